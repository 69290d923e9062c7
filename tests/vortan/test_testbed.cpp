/*
 * Tests how testbed files are loaded. load_testbed reads a YAML file into a Testbed with a name,
 * the raw config and a Devices collection that keeps file order and looks devices up by name or
 * alias. load_arbitrary accepts a file path, a stream or an already-parsed mapping and yields the
 * same mapping from each. testbed_from_config refuses a devices section that is not a mapping.
 * Each test writes its files into its own proc::TempDir.
 */
#include "vortan/testbed.hpp"

#include "vortan/errors.hpp"
#include "vortan/process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace vortan;

namespace {
// "xr-2" has no alias, and "host" has no value at all, so it loads with no alias, type or clean
// section.
const char* const TESTBED_YAML = R"(testbed:
  name: lab7
devices:
  xr-1:
    alias: r1
    type: router
    clean:
      images: [a.bin]
  xr-2:
    type: router
  host:
)";
}

TEST(Testbed, LoadsNameDevicesInOrderAliasesAndCleanMetadata) {
    proc::TempDir dir("tbtest");
    const std::string file = dir.name() + "/mylab.yaml";
    // The temporary ofstream flushes and closes at the end of the statement, so the file is
    // complete before load_testbed reads it.
    std::ofstream(file) << TESTBED_YAML;

    auto tb = load_testbed(file);
    ASSERT_TRUE(tb);
    EXPECT_EQ(tb->name, "lab7");
    // Device order follows the file, not the sorted order of the names.
    EXPECT_EQ(tb->devices.names(), (std::vector<std::string>{"xr-1", "xr-2", "host"}));
    EXPECT_EQ(tb->config["devices"]["xr-2"]["type"], "router");

    // A device answers to its name and to its alias; unknown names find nothing.
    EXPECT_EQ(tb->devices.find("r1"), tb->devices.find("xr-1"));
    EXPECT_EQ(tb->devices.at("r1")->name, "xr-1");
    EXPECT_EQ(tb->devices.find("r9"), nullptr);
    EXPECT_THROW(tb->devices.at("r9"), KeyError);

    // Clean metadata is the entry's mapping, or an empty one, and can be changed in place.
    EXPECT_EQ(tb->devices.at("xr-1")->clean, Value::parse(R"({"images": ["a.bin"]})"));
    EXPECT_EQ(tb->devices.at("host")->clean, Value::object());
    tb->devices.at("host")->clean["timeout"] = 5;
    EXPECT_EQ(tb->devices.find("host")->clean["timeout"], 5);

    // Without a testbed name the file's stem names it.
    std::ofstream(dir.name() + "/other.yaml") << "devices:\n  d1: {}\n";
    // other.yaml has no testbed section, so the stem "other" names the testbed.
    EXPECT_EQ(load_testbed(dir.name() + "/other.yaml")->name, "other");
}

TEST(Testbed, NamesWinOverAliasesAndAReplacedDeviceKeepsItsPlace) {
    Devices devices;
    auto make = [](const std::string& name, const std::string& alias) {
        // Each device's config is only a mapping holding its alias.
        return std::make_shared<Device>(name, Value{{"alias", alias}});
    };
    devices.add(make("a", "shared"));
    devices.add(make("b", "shared"));
    devices.add(make("c", "a"));   // an alias equal to another device's name
    // Both "a" and "b" claim "shared", and the one added earlier is found.
    EXPECT_EQ(devices.at("shared")->name, "a") << "first device with the alias";
    EXPECT_EQ(devices.at("a")->name, "a") << "a name wins over an alias";

    // Adding under an existing name keeps the device's position, and its old alias "shared" then
    // passes to "b".
    devices.add(make("a", "renamed"));   // replaces "a" in place
    EXPECT_EQ(devices.names(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(devices.at("renamed")->name, "a");
    EXPECT_EQ(devices.at("shared")->name, "b");
    devices.add(make("d", "renamed"));
    // "d" claims "renamed", which "a" already holds, so lookups still reach "a" while d's own
    // alias field reads "renamed".
    EXPECT_EQ(devices.at("renamed")->name, "a");
    EXPECT_EQ(devices.at("d")->alias, "renamed");
}

TEST(Testbed, NoFileGivesAnEmptyTestbed) {
    // A missing path and an empty path both mean that there is no file.
    for (const auto& none : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        auto tb = load_testbed(none);
        ASSERT_TRUE(tb);
        EXPECT_TRUE(tb->devices.empty());
        EXPECT_EQ(tb->name, "");
    }
}

TEST(Testbed, LoadArbitraryTakesMappingFileOrStream) {
    proc::TempDir dir("tbtest");
    const std::string file = dir.name() + "/t.yaml";
    std::ofstream(file) << TESTBED_YAML;
    const Value from_file = load_arbitrary(Value(file));
    EXPECT_EQ(from_file["testbed"]["name"], "lab7");

    std::istringstream stream(TESTBED_YAML);
    EXPECT_EQ(load_arbitrary(stream), from_file);
    EXPECT_EQ(load_arbitrary(from_file), from_file);

    std::ofstream(dir.name() + "/empty.yaml") << "# nothing\n";
    // A file with only a comment parses to nothing and yields an empty mapping, not null.
    EXPECT_EQ(load_arbitrary(Value(dir.name() + "/empty.yaml")), Value::object());

    std::ofstream(dir.name() + "/list.yaml") << "- a\n- b\n";
    // A top-level list is not a mapping and raises ValueError; a missing file need only raise some
    // std::exception; a number is neither a path nor a mapping and raises TypeError.
    EXPECT_THROW(load_arbitrary(Value(dir.name() + "/list.yaml")), ValueError);
    EXPECT_THROW(load_arbitrary(Value(dir.name() + "/missing.yaml")), std::exception);
    EXPECT_THROW(load_arbitrary(Value(5)), TypeError);
    EXPECT_THROW(testbed_from_config(Value::parse(R"({"devices": ["a"]})")), ValueError);
}
