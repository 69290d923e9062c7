#include "vortan/lustrix/exceptions.hpp"
#include "vortan/lustrix/loader.hpp"
#include "vortan/plugins.hpp"
#include "vortan/signals.hpp"
#include "vortan/test_plugin_dir.hpp"

#include "../isolated.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

using namespace vortan;
using namespace vortan::lustrix;
namespace fs = std::filesystem;
namespace pl = vortan::plugins;

namespace {

struct Base {
    virtual ~Base() = default;
};
struct FlashCleaner : Base {};

}  // namespace

VORTAN_REGISTER_PLUGIN(FlashCleaner, Base, "lxload.cleaners.FlashCleaner", pl::Kind::Cleaner, "");

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        pl::set_plugin_dirs({vortan_test::test_plugin_dir()});
        char tmpl[] = "/tmp/lxloaderXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        pl::set_plugin_dirs({});
        fs::remove_all(dir_);
    }
    fs::path write(const std::string& name, const std::string& text) {
        fs::path p = dir_ / name;
        std::ofstream(p) << text;
        return p;
    }
    static std::string error_of(const std::function<void()>& f) {
        try {
            f();
        } catch (const YamlConfigError& e) {
            return e.what();
        }
        return "<loaded>";
    }
    fs::path dir_;
};

TEST_F(LoaderTest, NothingGivesEmptyCleanersAndDevices) {
    Value empty = {{"cleaners", Value::object()}, {"devices", Value::object()}};
    EXPECT_EQ(LustrixFileLoader().load(), empty);
    EXPECT_EQ(LustrixFileLoader().load(Value()), empty);
    EXPECT_EQ(LustrixFileLoader().load(static_cast<const char*>(nullptr)), empty);
}

TEST_F(LoaderTest, FileWithExtendsGroupsAndBringupIsResolved) {
    write("base.yaml", R"(
cleaners:
  DiskCleaner:
    module: lxtest.cleaners
    timeout: 10
devices:
  r1: {timeout: 5, images: base.bin}
)");
    fs::path top = write("clean.yaml", R"(
extends: base.yaml
cleaners:
  DiskCleaner:
    devices: [r1]
    groups: [edge]
  FlashCleaner:
    module: lxload.cleaners
    groups: [edge]
devices:
  r1: {images: [top.bin]}
  r2: {timeout: 7}
groups:
  edge:
    devices: [r2, edge-alias]
    timeout: 99
    images: {os: {file: e.bin}}
bringup:
  DeepOrchestrator:
    module: lxtest.sub.deep
    log_level: info
)");
    Value testbed = {{"devices", {{"r3", {{"alias", "edge-alias"}}}, {"r1", Value::object()}}}};
    Value cfg = LustrixFileLoader(testbed).load(top);

    const Value& disk = cfg["cleaners"]["DiskCleaner"];
    EXPECT_EQ(disk["module"], "lxtest.cleaners");
    EXPECT_EQ(disk["class"], "lxtest.cleaners.DiskCleaner");
    EXPECT_EQ(disk["timeout"], 10) << "from the extended file";
    EXPECT_EQ(disk["devices"], (Value{"r1", "r2", "r3"}));
    EXPECT_EQ(cfg["cleaners"]["FlashCleaner"]["class"], "lxload.cleaners.FlashCleaner");
    EXPECT_EQ(cfg["cleaners"]["FlashCleaner"]["devices"], (Value{"r2", "r3"}));

    EXPECT_EQ(cfg["devices"]["r1"], (Value{{"timeout", 5}, {"images", {"top.bin"}}}));
    // Group settings fill what the device leaves out; the device's own value wins.
    Value edge_images = {{"os", {{"transfer_options", Value::object()}, {"file", {"e.bin"}}}}};
    EXPECT_EQ(cfg["devices"]["r2"], (Value{{"timeout", 7}, {"images", edge_images}}));
    EXPECT_EQ(cfg["devices"]["r3"], (Value{{"timeout", 99}, {"images", edge_images}}));

    EXPECT_EQ(cfg["bringup"]["DeepOrchestrator"]["class"], "lxtest.sub.deep.DeepOrchestrator");
    EXPECT_EQ(cfg["bringup"]["DeepOrchestrator"]["log_level"], "info");
    EXPECT_EQ(cfg["extends"], Value::array({"base.yaml"}));

    // Without a testbed the alias stays as written.
    Value plain = LustrixFileLoader().load(top);
    EXPECT_EQ(plain["cleaners"]["FlashCleaner"]["devices"], (Value{"r2", "edge-alias"}));
}

TEST_F(LoaderTest, MappingSourceIsValidatedLikeAFile) {
    Value cfg = LustrixFileLoader().load(Value{{"cleaners", {{"DiskCleaner", {{"module", "lxtest.cleaners"}}}}}});
    EXPECT_EQ(cfg["cleaners"]["DiskCleaner"]["class"], "lxtest.cleaners.DiskCleaner");
    EXPECT_EQ(cfg["cleaners"]["DiskCleaner"]["devices"], Value::array()) << "readers take it out";
    EXPECT_EQ(cfg["devices"], Value::object());
    EXPECT_FALSE(cfg.contains("bringup"));
}

TEST_F(LoaderTest, EachBadInputIsOneErrorNamingTheFileAndKey) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"cleaners: [unclosed\n", "Invalid clean file '@': "},
        {"- a\n- b\n", "Invalid clean file '@': expected a mapping at the top level"},
        {"", "Invalid clean file '@': Key 'cleaners': missing required key"},
        {"cleaners: {}\nbogus: 1\n", "Invalid clean file '@': Key 'bogus': unknown key"},
        {"cleaners: {X: {module: lxtest.cleaners, timeout: soon}}\n",
         "Invalid clean file '@': Key 'cleaners.X.timeout': expected an integer, got a text"},
        {"cleaners: {X: {module: lxnowhere.mod}}\n",
         "Invalid clean file '@': Key 'cleaners.X.module': No module named 'lxnowhere.mod'"},
        {"cleaners: {X: {module: lxtest.cleaners}}\n",
         "Invalid clean file '@': key 'cleaners.X': cannot find class 'lxtest.cleaners.X': module "
         "'lxtest.cleaners' has no attribute 'X'"},
        {"cleaners: {twice: {module: lxtest.cleaners}}\n",
         "Invalid clean file '@': key 'cleaners.twice': cannot find class 'lxtest.cleaners.twice': "
         "'lxtest.cleaners.twice' is a callable, not a class"},
        {"cleaners: {}\ndevices: {r1: {images: {os: {file: a, include: '(x'}}}}\n",
         "Invalid clean file '@': Key 'devices.r1.images': Invalid regular expression '(x'"},
        {"cleaners: {X: {module: lxtest.cleaners, groups: [nope]}}\ngroups: {}\n",
         "Invalid clean file '@': key 'cleaners.X.groups.0': unknown group (not a key of 'groups')"},
        {"cleaners: {DiskCleaner: {module: lxtest.cleaners, groups: [nope]}}\n",
         "Invalid clean file '@': key 'cleaners.DiskCleaner.groups.0': unknown group"},
        {"cleaners: {X: {module: lxtest.cleaners, groups: [g, {a: 1}]}}\ngroups: {g: {devices: []}}\n",
         "Invalid clean file '@': key 'cleaners.X.groups.1': expected a group name, got a mapping"},
        {"extends: [self.yaml]\ncleaners: {}\n", "key 'extends': the file extends itself"},
        {"extends: missing.yaml\ncleaners: {}\n", "missing.yaml"},
    };
    for (const auto& c : cases) {
        fs::path p = write("self.yaml", c.text);
        std::string expected = c.expected;
        if (auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, p.string());
        std::string got = error_of([&] { LustrixFileLoader().load(p); });
        EXPECT_NE(got.find(expected), std::string::npos) << "got: " << got << "\nwant: " << expected;
    }
    EXPECT_NE(error_of([&] { LustrixFileLoader().load(dir_ / "absent.yaml"); }).find("absent.yaml"),
              std::string::npos);
}

TEST_F(LoaderTest, ErrorKeepsItsCause) {
    fs::path p = write("c.yaml", "cleaners: {}\ndevices: {r1: {images: {os: {file: [a, b], cardinality: 3}}}}\n");
    try {
        LustrixFileLoader().load(p);
        FAIL();
    } catch (const YamlConfigError& e) {
        const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        ASSERT_NE(nested, nullptr);
        try {
            nested->rethrow_nested();
        } catch (const std::exception& outer) {
            const auto* inner = dynamic_cast<const std::nested_exception*>(&outer);
            ASSERT_NE(inner, nullptr);
            EXPECT_THROW(inner->rethrow_nested(), CleanImageValidationError);
        }
    }
}

namespace {

// Every message of an error and of the errors it was raised from.
std::string whole_chain(const std::exception& e) {
    std::string out = e.what();
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
        out += "\n" + whole_chain(cause);
    }
    return out;
}

}  // namespace

TEST_F(LoaderTest, ExtendsOfWhatIsNoCleanFileNamesTheFileButNeverItsContent) {
    const std::string secret = "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW";
    write("id_key", "-----BEGIN OPENSSH PRIVATE KEY-----\n" + secret + "\n-----END OPENSSH PRIVATE KEY-----\n");
    write("list.yaml", "- " + secret + "\n");
    write("binary.bin", std::string("\x01\x02 ") + secret);
    fs::create_directory(dir_ / "adir");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string target;
        std::string expected;
    } cases[] = {
        {"id_key", "'" + (dir_ / "id_key").string() + "': expected a mapping at the top level, got a text"},
        {"list.yaml", "expected a mapping at the top level, got a list"},
        {"binary.bin", (dir_ / "binary.bin").string() + ", line 1, column 1: "},
        {"adir", "a directory, not a regular file"},
        {"fifo", "a FIFO, not a regular file"},
        {"/dev/zero", "/dev/zero: cannot read: a character device, not a regular file"},
    };
    for (const auto& c : cases) {
        const fs::path top = write("top.yaml", "extends: " + c.target + "\ncleaners: {}\n");
        try {
            LustrixFileLoader().load(top);
            ADD_FAILURE() << c.target << " loaded";
        } catch (const YamlConfigError& e) {
            const std::string chain = whole_chain(e);
            EXPECT_NE(chain.find(c.expected), std::string::npos) << chain;
            EXPECT_EQ(chain.find(secret.substr(0, 12)), std::string::npos) << chain;
        }
    }
}

// Each file of an `extends` diamond is read once per load: thirty files that each name the
// next one twice would otherwise be 2^30 reads. The merge is what the files say.
TEST_F(LoaderTest, ExtendsDiamondReadsEachFileOnce) {
    const int levels = 30;
    Value devices = {{"d0", {{"timeout", 0}, {"note", "deepest"}}}};
    for (int i = 0; i < levels; ++i) {
        const std::string next = "f" + std::to_string(i + 1) + ".yaml";
        write("f" + std::to_string(i) + ".yaml", "extends: [" + next + ", ./" + next + "]\ndevices: {d" +
                                                     std::to_string(i) + ": {timeout: " + std::to_string(i) + "}}\n");
        if (i > 0) devices["d" + std::to_string(levels - i)] = {{"timeout", levels - i}};
    }
    write("f" + std::to_string(levels) + ".yaml",
          "cleaners: {DiskCleaner: {module: lxtest.cleaners}}\ndevices: {d0: {timeout: 99, note: deepest}}\n");
    Value cfg = LustrixFileLoader().load(dir_ / "f0.yaml");
    EXPECT_EQ(cfg["devices"], devices);
    EXPECT_EQ(cfg["cleaners"]["DiskCleaner"]["class"], "lxtest.cleaners.DiskCleaner");
}

// A file reached through a link finds its own `extends` from the link's directory, as
// before; it is not taken for the same file reached directly.
TEST_F(LoaderTest, ExtendsThroughALinkResolveFromTheLink) {
    fs::create_directory(dir_ / "sub");
    write("base.yaml", "devices: {r1: {timeout: 1}}\n");
    write("sub/base.yaml", "devices: {r2: {timeout: 2}}\n");
    write("real.yaml", "extends: base.yaml\n");
    fs::create_symlink("../real.yaml", dir_ / "sub" / "link.yaml");
    fs::path top = write("top.yaml", "extends: [real.yaml, sub/link.yaml]\ncleaners: {}\n");
    EXPECT_EQ(LustrixFileLoader().load(top)["devices"], (Value{{"r1", {{"timeout", 1}}}, {"r2", {{"timeout", 2}}}}));
}

// The values merged for `extends` are bounded per load, a file counting each time it is
// named; nesting and cycles fail as they always did, a file read before included.
TEST_F(LoaderTest, ExtendsWorkIsBoundedAndNestingFailsAsBefore) {
    std::string big = "cleaners: {}\ndevices: {";
    for (int i = 0; i < 100; ++i) big += (i ? ", d" : "d") + std::to_string(i) + ": {timeout: 1}";
    write("big.yaml", big + "}\n");   // 203 values: the file, 2 sections, 100 x 2
    fs::path top = write("top.yaml", "extends: [big.yaml, big.yaml, big.yaml]\n");
    LustrixFileLoader loader;
    loader.set_max_extended_values(3 * 203);
    EXPECT_EQ(loader.load(top)["devices"].size(), 100u);
    loader.set_max_extended_values(3 * 203 - 1);
    EXPECT_EQ(error_of([&] { loader.load(top); }),
              "Invalid clean file '" + top.string() +
                  "': key 'extends': the files extended in this load add up to more than 608 values (a file "
                  "counts each time it is named)");

    // a -> a1 -> a2 is read first near the top, then again at the end of a chain of
    // `chain` files, where a1 is past the nesting limit once the chain is 30 long.
    write("a.yaml", "extends: a1.yaml\n");
    write("a1.yaml", "extends: a2.yaml\n");
    write("a2.yaml", "devices: {r1: {timeout: 1}}\n");
    auto chain_to_a = [&](int chain) {
        for (int i = 1; i <= chain; ++i)
            write("b" + std::to_string(i) + ".yaml",
                  "extends: " + (i == chain ? std::string("a.yaml") : "b" + std::to_string(i + 1) + ".yaml") + "\n");
        return write("top.yaml", "extends: [a.yaml, b1.yaml]\ncleaners: {}\n");
    };
    EXPECT_EQ(LustrixFileLoader().load(chain_to_a(29))["devices"], (Value{{"r1", {{"timeout", 1}}}}));
    EXPECT_EQ(error_of([&] { LustrixFileLoader().load(chain_to_a(30)); }),
              "Invalid clean file '" + (dir_ / "a1.yaml").string() + "': key 'extends': nested too deeply");

    write("c1.yaml", "extends: [a.yaml, c2.yaml]\n");
    write("c2.yaml", "extends: [a.yaml, c1.yaml]\n");
    top = write("top.yaml", "extends: [c1.yaml]\ncleaners: {}\n");
    EXPECT_EQ(error_of([&] { LustrixFileLoader().load(top); }),
              "Invalid clean file '" + (dir_ / "c1.yaml").string() + "': key 'extends': the file extends itself");
}

// A signal that arrives while files are loaded takes effect before the load goes on.
TEST_F(LoaderTest, SignalsAreSeenBetweenExtendedFiles) {
    write("base.yaml", "cleaners: {}\n");
    const fs::path top = write("top.yaml", "extends: base.yaml\n");
    run_isolated([&] {
        signals::install_keyboard_interrupt();
        ::kill(::getpid(), SIGINT);
        ISO_CHECK(signals::has_pending());
        try {
            LustrixFileLoader().load(top);
            ISO_CHECK(!"loaded");
        } catch (const KeyboardInterrupt&) {
        }
    });
}
