/*
 * Tests the bring-up orchestrator's testbed handling: mapping actual device and interface names
 * onto logical ones, merging logical, orchestrator and static testbed content, running per-device
 * readiness cleans, and writing the actual testbed file. Each test builds an orchestrator with the
 * fixture's make, sets the shared static configuration on BringUpWorkerBase or BringUpBase, and
 * calls either one private step or the whole launch_topology. It then checks testbed_config, the
 * captured log records and the files written. The three cleaners registered here write a marker
 * file, throw, or sleep, so the readiness tests can steer each device's outcome. The readiness
 * tests that launch cleans run inside run_isolated and check with ISO_CHECK.
 */
#include "bringup_fixture.hpp"

#include "vortan/errors.hpp"
#include "vortan/signals.hpp"

#include "../isolated.hpp"

#include <filesystem>
#include <fstream>

using namespace bringup_test;
namespace vlog = vortan::log;
namespace fs = std::filesystem;

namespace {

// Writes "<dir>/<device>.<tag>" from the child that cleaned the device.
struct MarkClean : vortan::lustrix::BaseCleaner {
    using BaseCleaner::BaseCleaner;
    // Writes the device's clean section, dumped as text, into a file named from the device and the
    // cleaner's "tag" attribute inside its "dir" attribute. The parent test reads the file back to
    // see what each device's clean received.
    Value clean(vortan::Device& device, vortan::lustrix::reporter::LustrixDeviceSteps*) override {
        // The ofstream is a temporary, so the file is opened, written and closed within this one
        // statement. With dir "/t" and tag "done", device x1 gives "/t/x1.done".
        std::ofstream(attr("dir").get<std::string>() + "/" + device.name + "." + attr("tag").get<std::string>())
            << device.clean.dump();
        // Logs from inside the clean, so a record goes to the log in effect for that device's
        // clean.
        vortan::lustrix::bases_logger().warning("readying {}", device.name);
        return nullptr;
    }
};
struct FailClean : vortan::lustrix::BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(vortan::Device& device, vortan::lustrix::reporter::LustrixDeviceSteps*) override {
        // The failing-launch test expects this exact text after the prefix "The readiness clean of
        // device x2 failed: ".
        throw vortan::RuntimeError("device " + device.name + " never came up");
    }
};
struct SlowClean : vortan::lustrix::BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(vortan::Device&, vortan::lustrix::reporter::LustrixDeviceSteps*) override {
        // Sixty seconds is far longer than any test here waits, so the device is still busy when
        // another clean fails or the time limit runs out. The tests then check that no child is
        // left rather than waiting it out.
        vortan::signals::sleep(60.0);
        return nullptr;
    }
};
// The registered names are module "tests.bringup" joined with the cleaner keys used in the autogen
// configurations below.
LUSTRIX_REGISTER_CLEANER(SlowClean, "tests.bringup.SlowClean", "vortan.lustrix.bases.BaseCleaner", false);
LUSTRIX_REGISTER_CLEANER(MarkClean, "tests.bringup.MarkClean", "vortan.lustrix.bases.BaseCleaner", false);
LUSTRIX_REGISTER_CLEANER(FailClean, "tests.bringup.FailClean", "vortan.lustrix.bases.BaseCleaner", false);

// True only when the process has no child at all: waitpid with -1 and WNOHANG returns -1 with
// ECHILD then. A child still running gives 0, and a finished but unreaped one gives its pid, so
// both make this false.
bool no_children_left() {
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Logical device r1 with two interfaces on link L1 and a loopback; the orchestrator made
// x1 with two interfaces on L1; s1 is a static device of the logical testbed.
Value logical_fixture() {
    // r1 carries the alias, role and descriptions that the processing tests expect to reach x1. r2
    // has no actual counterpart in those tests, and s1, not being logical, is treated as a static
    // device.
    return vortan::yaml_load(R"(
testbed: {name: user_tb}
devices:
  r1: {logical: true, type: router, alias: R1, role: core}
  r2: {logical: true, type: router}
  s1: {os: ios, type: switch}
topology:
  r1:
    interfaces:
      Gi0/0: {link: L1, type: ethernet, description: uplink-a}
      Gi0/1: {link: L1, type: ethernet, description: uplink-b}
      Gi0/2: {link: L2, type: ethernet}
      Loopback0: {ipv4: 10.0.0.1/32}
  r2:
    interfaces:
      Gi0/0: {link: L9, type: ethernet}
  s1:
    interfaces:
      Gi1: {link: L1, type: ethernet}
)");
}

// x1 starts with alias "old" and role "edge", which processing replaces. e0 and e1 match r1's two
// L1 ethernet interfaces in order, while e2 is serial on L2 and matches nothing.
Value orchestrator_fixture() {
    return vortan::yaml_load(R"(
testbed: {name: topo_123}
devices:
  x1: {os: iosxe, type: router, alias: old, role: edge}
topology:
  x1:
    interfaces:
      e0: {link: L1, type: ethernet}
      e1: {link: L1, type: ethernet}
      e2: {link: L2, type: serial}
)");
}

}  // namespace

// Device aliases, then interface aliases, then the cross-reference. The cross-reference reads the
// alias fields that the interface step writes, so the order matters.
TEST_F(BringUpTest, AliasesInterfaceBindingAndCrossReference) {
    auto orch = make();
    BringUpWorkerBase::logical_testbed_config = logical_fixture();
    orch->testbed_config = orchestrator_fixture();
    // dev_name_xref maps actual name to logical name; the device alias step copies the logical
    // name into the actual device's alias, replacing "old".
    orch->dev_name_xref = Value{{"x1", "r1"}};
    orch->_add_device_aliases();
    // e0 (L1, ethernet) takes Gi0/0 and marks it bound, so e1 gets Gi0/1. e2 (L2, serial) finds
    // Gi0/2 on L2, but its type differs, so nothing binds.
    orch->_add_interface_aliases();
    const Value& intfs = orch->testbed_config["topology"]["x1"]["interfaces"];
    EXPECT_EQ(orch->testbed_config["devices"]["x1"]["alias"], "r1");
    // First actual interface takes the first unbound matching logical one; a different
    // type (e2 serial vs Gi0/2 ethernet) binds nothing.
    EXPECT_EQ(intfs["e0"]["alias"], "Gi0/0");
    EXPECT_EQ(intfs["e1"]["alias"], "Gi0/1");
    EXPECT_FALSE(intfs["e2"].contains("alias"));
    const Value& logical_intfs = BringUpWorkerBase::logical_testbed_config["topology"]["r1"]["interfaces"];
    // The bound flag is expected in the shared logical configuration itself, which is why it is
    // read from BringUpWorkerBase.
    EXPECT_EQ(logical_intfs["Gi0/0"]["boundToInterface"], true);
    EXPECT_FALSE(logical_intfs["Gi0/2"].contains("boundToInterface"));

    // A bound logical interface is never offered again.
    Value extra{{"link", "L1"}, {"type", "ethernet"}};
    // A third L1 ethernet interface finds both L1 candidates already bound, so the assignment
    // returns false and adds no alias.
    EXPECT_FALSE(orch->_logical_itf_name_assign_succeeded("r1", extra));
    EXPECT_FALSE(extra.contains("alias"));

    // The cross-reference is keyed by logical device, then logical interface, and yields the
    // actual interface name; e2 has no alias, so it is left out.
    orch->_populate_intf_name_xref();
    EXPECT_EQ(orch->dev_intf_xref, (Value{{"r1", {{"Gi0/0", "e0"}, {"Gi0/1", "e1"}}}}));

    // An actual device the mapping lacks: the device alias step fails naming it.
    orch->testbed_config["devices"]["x9"] = Value::object();
    // x9 is absent from dev_name_xref, so rerunning the device alias step raises KeyError.
    EXPECT_THROW(orch->_add_device_aliases(), vortan::KeyError);
}

TEST_F(BringUpTest, CrossReferenceNeedsAliasAndSameLink) {
    auto orch = make();
    // DEBUG on the bases logger, so the skip messages asserted below are captured.
    vlog::getLogger("vortan.lustrix.bases").setLevel(vlog::DEBUG);
    BringUpWorkerBase::logical_testbed_config = logical_fixture();
    orch->testbed_config = Value{{"topology",
                                  {{"x1",
                                    {{"interfaces",
                                      {{"e0", {{"link", "L2"}, {"alias", "Gi0/0"}}},   // alias on another link
                                       {"e1", {{"link", "L1"}}},                      // no alias
                                       {"e2", {{"link", "L1"}, {"alias", "Gi0/1"}}},
                                       {"e3", {{"link", "L1"}, {"alias", "Gi0/1"}}}}}}}}}};
    // x2 maps to r2 but has no topology entry, and x3 maps to r9, which the logical fixture lacks;
    // each is logged at DEBUG and skipped.
    orch->dev_name_xref = Value{{"x1", "r1"}, {"x2", "r2"}, {"x3", "r9"}};
    orch->testbed_config["topology"]["x3"] = Value{{"interfaces", {{"e0", {{"link", "L1"}}}}}};
    orch->_populate_intf_name_xref();
    // e0's alias Gi0/0 sits on L1 logically while e0 is on L2, so it is dropped; e1 has no alias.
    // e2 and e3 both claim Gi0/1, and the expected map holds e2, so the earlier claim is kept.
    EXPECT_EQ(orch->dev_intf_xref, (Value{{"r1", {{"Gi0/1", "e2"}}}}));
    EXPECT_TRUE(logged(vlog::DEBUG, "Found no interfaces for actual device x2 in testbed configuration"));
    EXPECT_TRUE(logged(vlog::DEBUG, "Found no link for actual device x3 interface e0."));

    struct Loop {
        const char* name;
        Value entry;
        bool loopback;
    };
    // An upper-case LOOPBACK7 counts with an empty entry, and type "Loopback" counts whatever the
    // name. Type "loopback2" does not count, and neither does a plain Gi0.
    const Loop loops[] = {{"LOOPBACK7", Value::object(), true},
                          {"lo0", Value{{"type", "Loopback"}}, true},
                          {"lo0", Value{{"type", "loopback2"}}, false},
                          {"Gi0", Value::object(), false}};
    // Streaming the name makes a failing case identify itself.
    for (const auto& l : loops) EXPECT_EQ(orch->_interface_is_loopback(l.name, l.entry), l.loopback) << l.name;
}

TEST_F(BringUpTest, ProcessingCarriesLogicalContentAndMergesWithStaticOnTop) {
    vortan::proc::TempDir dir("bringup");
    vortan::yaml_dump_file(logical_fixture(), dir.name() + "/logical.yaml");
    // Given logical_testbed_file, make loads the logical file, and logical_devices lists only the
    // entries marked logical: r1 and r2, not s1.
    auto orch = make(Value{{"logical_testbed_file", dir.name() + "/logical.yaml"}});
    ASSERT_EQ(BringUpBase::logical_devices, (std::vector<std::string>{"r1", "r2"}));
    // The static configuration is merged last, so its role for x1 beats the role carried over from
    // r1, and its top-level "extra" key is added too.
    BringUpWorkerBase::static_testbed_config =
        Value{{"devices", {{"x1", {{"role", "static-wins"}}}}}, {"extra", {{"k", 1}}}};
    orch->testbed_config = orchestrator_fixture();
    orch->dev_name_xref = Value{{"x1", "r1"}};
    // One call runs aliasing, content transfer and the merges; everything below checks its
    // combined result.
    orch->_process_tb_config();

    const Value& tb = orch->testbed_config;
    EXPECT_EQ(orch->actual_devices, (std::vector<std::string>{"x1"}));
    // The orchestrator's testbed name stays; the user's becomes the alias.
    EXPECT_EQ(tb["testbed"], (Value{{"name", "topo_123"}, {"alias", "user_tb"}}));
    // Device content: logical keys left out, alias is the logical name, user's role
    // replaced the orchestrator's (with a warning), then the static file won.
    EXPECT_EQ(tb["devices"]["x1"]["alias"], "r1");
    EXPECT_EQ(tb["devices"]["x1"]["type"], "router");
    EXPECT_EQ(tb["devices"]["x1"]["role"], "static-wins");
    // Replacing an orchestrator value with a logical one logs the JSON-pointer-style path with the
    // old and new values.
    EXPECT_TRUE(logged(vlog::WARNING, "Replacing path=/devices/x1/role : old value='edge', new value='core'."));
    // Logical devices that are no actual device are not merged; static ones are.
    EXPECT_FALSE(tb["devices"].contains("r1"));
    EXPECT_FALSE(tb["devices"].contains("r2"));
    // s1 is not logical, so its device entry is copied as it stands.
    EXPECT_EQ(tb["devices"]["s1"], (Value{{"os", "ios"}, {"type", "switch"}}));
    EXPECT_FALSE(tb["topology"].contains("r2"));
    // Interface content under the actual names, the logical-only loopback copied whole.
    const Value& intfs = tb["topology"]["x1"]["interfaces"];
    EXPECT_EQ(intfs["e0"]["description"], "uplink-a");
    EXPECT_EQ(intfs["e0"]["alias"], "Gi0/0");
    EXPECT_EQ(intfs["e1"]["description"], "uplink-b");
    // Loopback0 has no link, so no actual interface binds it, and its logical entry is copied
    // under x1 with its own name.
    EXPECT_EQ(intfs["Loopback0"], (Value{{"ipv4", "10.0.0.1/32"}}));
    EXPECT_FALSE(intfs.contains("Gi0/0"));
    EXPECT_EQ(tb["extra"]["k"], 1);
}

TEST_F(BringUpTest, MergeRules) {
    auto orch = make();
    // Set by hand because no logical file is loaded here; merge decisions depend on these two
    // lists.
    BringUpBase::logical_devices = {"r1"};
    orch->actual_devices = {"x1"};
    // "a" is empty in the destination and is filled silently, and "b" is equal. "l" differs and is
    // the one conflict: the source list wins with a single warning.
    Value to{{"devices", {{"x1", {{"a", ""}, {"b", "same"}, {"l", Value::array({1, 2})}}}}},
             {"topology", Value::object()}};
    Value from{{"devices", {{"x1", {{"a", "user"}, {"b", "same"}, {"l", Value::array({3})}}}, {"r1", {{"k", 1}}},
                            {"s9", {{"k", 2}}}}},
               {"topology", {{"r1", Value::object()}}}};
    capture->records.clear();
    orch->_merge_testbed_configs(nullptr, from, nullptr, to);
    EXPECT_EQ(to["devices"]["x1"], (Value{{"a", "user"}, {"b", "same"}, {"l", Value::array({3})}}));
    // r1 is logical but not actual, so it is skipped. s9 is neither, so it is copied. The topology
    // entry for r1 is skipped the same way.
    EXPECT_FALSE(to["devices"].contains("r1"));
    EXPECT_EQ(to["devices"]["s9"], (Value{{"k", 2}}));
    EXPECT_TRUE(to["topology"].empty());
    EXPECT_EQ(count(vlog::WARNING, "merge conflict"), 1);   // only the list

    // A null devices section in the destination, while the source holds a mapping, raises
    // TypeError. Its message starts with the path and then the source.
    Value bad_to{{"devices", nullptr}};
    try {
        orch->_merge_testbed_configs(nullptr, Value{{"devices", {{"x", 1}}}}, nullptr, bad_to);
        FAIL() << "no error";
    } catch (const vortan::TypeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Invalid testbed YAML data, path=/devices, from=", 0), 0u) << e.what();
    }

    // Name/alias processing.
    struct Case {
        Value section, expected;
        bool warns;
    };
    // A name alone becomes the alias. A name with a different alias keeps the alias and drops the
    // name with a warning. A name equal to the alias is dropped silently.
    const Case cases[] = {{Value{{"name", "n"}}, Value{{"alias", "n"}}, false},
                          {Value{{"name", "n"}, {"alias", "a"}}, Value{{"alias", "a"}}, true},
                          {Value{{"name", "n"}, {"alias", "n"}}, Value{{"alias", "n"}}, false}};
    for (const auto& c : cases) {
        Value config{{"testbed", c.section}};
        capture->records.clear();
        orch->_testbed_name_alias_processing(config);
        EXPECT_EQ(config["testbed"], c.expected);
        // logged is compared against the bool, so it also proves that no warning is logged where
        // none is expected.
        EXPECT_EQ(logged(vlog::WARNING, "Removing name n from testbed config."), c.warns);
    }
}

TEST_F(BringUpTest, ContentTransferFailingPartWayLeavesTheEnhancedConfigurationSet) {
    auto orch = make();
    BringUpWorkerBase::logical_testbed_config = logical_fixture();
    // x1 is handled; r9 has no device entry, which ends the transfer.
    orch->dev_name_xref = Value{{"x1", "r1"}, {"x9", "r9"}};
    EXPECT_THROW(orch->_populate_enhanced_logical_testbed_config(), vortan::KeyError);
    const Value& enhanced = orch->enhanced_logical_testbed_config;
    ASSERT_TRUE(enhanced.contains("devices"));
    // Of r1's keys only role is carried: logical, type and alias are not.
    EXPECT_EQ(enhanced["devices"]["x1"], (Value{{"role", "core"}}));
    // After the partial transfer, the shared logical devices section is expected to compare equal
    // to the enhanced one.
    EXPECT_EQ(enhanced["devices"], BringUpWorkerBase::logical_testbed_config["devices"]);
}

TEST_F(BringUpTest, ProcessingRejectsAMissingNameMapping) {
    auto orch = make();
    orch->dev_name_xref = nullptr;
    orch->testbed_config = Value{{"devices", {{"x1", Value::object()}}}};
    // A null name mapping fails before any alias is written, as the next check confirms.
    EXPECT_THROW(orch->_process_tb_config(), vortan::AssertionError);
    EXPECT_FALSE(orch->testbed_config["devices"]["x1"].contains("alias"));
}

// ---- readiness clean -----------------------------------------------------------------------

TEST_F(BringUpTest, ReadinessCleanRunsEachDeviceInAChildWithForkedLogs) {
    run_isolated([this] {
        vortan::proc::TempDir dir("ready");
        auto tasklog = vlog::managed_handlers().tasklog;
        // Points the task log into the temporary directory, so each device's own log file lands
        // there and can be counted.
        tasklog->changeFile(dir.name() + "/run.log");
        vlog::add_handler(tasklog);
        // x1 brings a clean section of its own, and x2 already has auto_bringup "own". The autogen
        // devices section gives x1 and x2 different wait values.
        auto orch = make(Value{{"tb_yaml_output_file_name", dir.name() + "/actual.yaml"}},
                         Value{{"testbed", {{"devices", {{"x1", {{"os", "a"}, {"clean", {{"x", 1}}}}},
                                                          {"x2", {{"os", "b"}, {"auto_bringup", "own"}}}}}}},
                               {"xref", {{"x1", "r1"}, {"x2", "r2"}}},
                               {"autogen",
                                {{"cleaners",
                                  {{"MarkClean",
                                    {{"module", "tests.bringup"}, {"devices", {"x1", "x2"}}, {"dir", dir.name()},
                                     {"tag", "done"}}}}},
                                 {"devices", {{"x1", {{"wait", 5}}}, {"x2", {{"wait", 6}}}}}}}});
        orch->launch_topology();
        // Every child the launch started has been reaped by the time launch_topology returns.
        ISO_CHECK(no_children_left());
        ISO_CHECK(fs::exists(dir.name() + "/x1.done"));
        ISO_CHECK(fs::exists(dir.name() + "/x2.done"));
        std::ifstream in(dir.name() + "/x1.done");
        Value clean_meta = Value::parse(in);
        // The clean section x1's cleaner saw holds wait 5 from its autogen entry, without the
        // cleaner definition's devices list.
        ISO_CHECK(clean_meta.value("wait", 0) == 5);
        ISO_CHECK(!clean_meta.contains("devices"));
        // x1's autogen entry became its auto_bringup, while x2's existing "own" was left as it
        // was.
        ISO_CHECK(orch->testbed_config["devices"]["x1"]["auto_bringup"] == (Value{{"wait", 5}}));
        ISO_CHECK(orch->testbed_config["devices"]["x2"]["auto_bringup"] == "own");
        // The handler is as it was; each child logged into its own file.
        ISO_CHECK(!tasklog->forkRegistered());
        ISO_CHECK(tasklog->forked_file_pattern().empty());
        int forked_logs = 0;
        for (const auto& entry : fs::directory_iterator(dir.name()))
            if (entry.path().filename().string().rfind("run_DeviceLaunch_:pid-", 0) == 0) ++forked_logs;
        ISO_CHECK(forked_logs == 2);
        // The actual testbed file carries the result.
        ISO_CHECK(vortan::yaml_load_file(dir.name() + "/actual.yaml") == orch->testbed_config);
        // Removing and closing the handler keeps later tests from logging into the deleted
        // directory.
        vlog::remove_handler(tasklog);
        tasklog->close();
    });
}

// The first failure ends the readiness clean at once, though another device is still
// busy for far longer: the error names the device, the busy child is stopped.
TEST_F(BringUpTest, FailingReadinessCleanFailsTheLaunchAtOnceAndLeavesNoChild) {
    run_isolated([this] {
        vortan::proc::TempDir dir("ready");
        auto orch = make(Value{{"tb_yaml_output_file_name", dir.name() + "/actual.yaml"}},
                         Value{{"testbed", {{"devices", {{"x1", Value::object()}, {"x2", Value::object()},
                                                         {"x3", Value::object()}}}}},
                               {"xref", {{"x1", "r1"}, {"x2", "r2"}, {"x3", "r3"}}},
                               {"autogen",
                                {{"cleaners",
                                  {{"MarkClean", {{"module", "tests.bringup"}, {"devices", {"x1"}}, {"dir", dir.name()},
                                                  {"tag", "done"}}},
                                   {"SlowClean", {{"module", "tests.bringup"}, {"devices", {"x3"}}}},
                                   {"FailClean", {{"module", "tests.bringup"}, {"devices", {"x2"}}}}}},
                                 {"devices", {{"x1", Value::object()}, {"x2", Value::object()},
                                              {"x3", Value::object()}}}}}});
        // The exception is kept rather than asserted with EXPECT_THROW, so its message can be
        // checked afterwards.
        std::exception_ptr err;
        try {
            orch->launch_topology();
        } catch (...) {
            err = std::current_exception();
        }
        ISO_CHECK(err != nullptr);
        ISO_CHECK(vortan::exception_message(err) ==
                  "The readiness clean of device x2 failed: device x2 never came up");
        ISO_CHECK(logged(vlog::ERROR, "The readiness clean of device x2 failed: device x2 never came up"));
        ISO_CHECK(no_children_left());
        // A failed readiness clean triggers teardown, recorded as shutting down, after the launch.
        ISO_CHECK(events() == (std::vector<std::string>{"launch", "teardown (shutting down)"}));
        // No actual testbed file is written when the launch fails.
        ISO_CHECK(!fs::exists(dir.name() + "/actual.yaml"));
    });
}

TEST_F(BringUpTest, ReadinessCleanTimeLimitStopsEveryChild) {
    run_isolated([this] {
        auto orch = make();
        orch->testbed_config = Value{{"devices", {{"x1", Value::object()}, {"x2", Value::object()}}}};
        BringUpBase::autogenerated_clean_config =
            Value{{"cleaners", {{"SlowClean", {{"module", "tests.bringup"}, {"devices", {"x1", "x2"}}}}}},
                  {"devices", {{"x1", Value::object()}, {"x2", Value::object()}}}};
        // 0.01 minutes is 0.6 s, well below SlowClean's 60 s sleep, so both devices are still
        // running at the limit.
        orch->_max_post_launch_wait_min = 0.01;
        auto start = std::chrono::steady_clock::now();
        bool timed_out = false;
        try {
            orch->_wait_for_devices_to_be_ready();
        } catch (const vortan::TimeoutError& e) {
            // The timeout message ends by listing the devices still running, x1 and x2 here.
            timed_out = std::string(e.what()).ends_with("Still running: x1, x2.");
        }
        ISO_CHECK(timed_out);
        // Finishing well under 60 s shows the children were stopped rather than waited for.
        ISO_CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(30));
        ISO_CHECK(no_children_left());
        // The task log's fork registration is undone even on the timeout path.
        ISO_CHECK(!vlog::managed_handlers().tasklog->forkRegistered());
    });
}

TEST_F(BringUpTest, ReadinessCleanConfigurationErrors) {
    auto orch = make();
    // x5 is present but null, so it is not a mapping.
    orch->testbed_config = Value{{"devices", {{"x1", Value::object()}, {"x5", nullptr}}}};
    struct Case {
        Value autogen;
        std::string text;
        std::string cause;   // text the nested cause contains ("" = no cause expected)
    };
    // The cases cover an empty cleaners section, a device with autogen content but no cleaner
    // (x7), and a cleaner naming a device with no testbed entry (x8). The last case is the null
    // entry x5.
    const Case cases[] = {
        {Value{{"cleaners", Value::object()}, {"devices", {{"x1", Value::object()}}}},
         "No cleaners found in autogenerated clean configuration.", ""},
        {Value{{"cleaners", {{"MarkClean", {{"module", "tests.bringup"}, {"devices", {"x1"}}}}}},
               {"devices", {{"x1", Value::object()}, {"x7", Value::object()}}}},
         "Autogenerated clean configuration without cleaner definition has been detected for the following "
         "device(s) : {'x7'}.",
         ""},
        {Value{{"cleaners", {{"MarkClean", {{"module", "tests.bringup"}, {"devices", {"x8"}}}}}},
               {"devices", {{"x8", Value::object()}}}},
         "Could not apply autogenerated clean configuration for device x8 : Cleaner: MarkClean, Cleaner config: ",
         "x8"},
        // An actual device entry that is no mapping cannot be readied (nor given auto_bringup).
        {Value{{"cleaners", {{"MarkClean", {{"module", "tests.bringup"}, {"devices", {"x5"}}}}}},
               {"devices", {{"x5", Value::object()}}}},
         "Could not apply autogenerated clean configuration for device x5 : Cleaner: MarkClean, Cleaner config: ",
         "x5"},
    };
    for (const auto& c : cases) {
        BringUpBase::autogenerated_clean_config = c.autogen;
        try {
            orch->_wait_for_devices_to_be_ready();
            ADD_FAILURE() << "no error for " << c.autogen.dump();
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
            // Returns the nested cause if e was thrown with one, otherwise null: rethrow_if_nested
            // throws the inner exception, which is caught here.
            auto cause = [&]() -> std::exception_ptr {
                try {
                    std::rethrow_if_nested(e);
                } catch (...) {
                    return std::current_exception();
                }
                return nullptr;
            }();
            if (!c.cause.empty()) {
                ASSERT_TRUE(cause);
                EXPECT_NE(vortan::exception_message(cause).find(c.cause), std::string::npos);
            }
        }
    }
    // The failed readying gave x5 no auto_bringup; it stays null.
    EXPECT_TRUE(orch->testbed_config["devices"]["x5"].is_null());
    BringUpBase::autogenerated_clean_config = nullptr;
    EXPECT_NO_THROW(orch->_wait_for_devices_to_be_ready());
}

// ---- actual testbed file ----------------------------------------------------------------

TEST_F(BringUpTest, ActualTestbedFileNameAndContent) {
    vortan::proc::TempDir dir("actual");
    const std::string d = dir.name();
    struct Case {
        Value settings;
        Value testbed;
        std::string written;   // "" = nothing written
    };
    const Value tb{{"devices", {{"x1", {{"os", "yes"}}}}}};   // "yes" must read back as text
    // An explicit file name wins over the run directory settings. With runvale and a task id the
    // name is testbed_<taskid>.actual.yaml, and without a task id it is testbed.actual.yaml. An
    // empty testbed writes nothing even when a name is given, and no settings write nothing.
    const Case cases[] = {
        {Value{{"tb_yaml_output_file_name", d + "/given.yaml"}, {"runvale", true}, {"runinfo_dir", d}, {"taskid", "t"}},
         tb, d + "/given.yaml"},
        {Value{{"runvale", true}, {"runinfo_dir", d}, {"taskid", "task7"}}, tb, d + "/testbed_task7.actual.yaml"},
        {Value{{"runvale", true}, {"runinfo_dir", d}}, tb, d + "/testbed.actual.yaml"},
        {Value{{"tb_yaml_output_file_name", d + "/empty.yaml"}}, Value::object(), ""},
        {Value::object(), tb, ""},
    };
    for (const auto& c : cases) {
        auto orch = make(c.settings);
        orch->testbed_config = c.testbed;
        // Counting directory entries catches any file written, not only one with the expected
        // name.
        std::size_t before = std::distance(fs::directory_iterator(d), fs::directory_iterator());
        orch->_write_final_actual_tb_yaml_file();
        std::size_t after = std::distance(fs::directory_iterator(d), fs::directory_iterator());
        if (c.written.empty()) {
            EXPECT_EQ(after, before) << c.settings.dump();
        } else {
            ASSERT_TRUE(fs::exists(c.written)) << c.written;
            // Each written file must load back equal to tb, so "yes" has to survive as a string.
            EXPECT_EQ(vortan::yaml_load_file(c.written), tb);
        }
    }
    // A task id that would leave the run directory is refused.
    auto orch = make(Value{{"runvale", true}, {"runinfo_dir", d}, {"taskid", "../evil"}});
    orch->testbed_config = tb;
    EXPECT_THROW(orch->_write_final_actual_tb_yaml_file(), vortan::ValueError);
}

// ---- the example orchestrator ---------------------------------------------------------------

TEST_F(BringUpTest, DemoOrchestratorRealisesTheLogicalDevices) {
    vortan::proc::TempDir dir("demo");
    vortan::yaml_dump_file(logical_fixture(), dir.name() + "/logical.yaml");
    auto orch = BringUpWorkerBase::create(
        "demo.orchestrator.DemoOrchestrator",
        Value{{"logical_testbed_file", dir.name() + "/logical.yaml"}, {"topology_name", "demo"}});
    orch->launch_topology();
    // The demo orchestrator names actual devices demo-<logical>-<pid>, so the expected names are
    // built from this process id.
    const std::string suffix = std::to_string(::getpid());
    const Value& tb = orch->testbed_config;
    EXPECT_EQ(orch->dev_name_xref, (Value{{"demo-r1-" + suffix, "r1"}, {"demo-r2-" + suffix, "r2"}}));
    EXPECT_EQ(tb["devices"]["demo-r1-" + suffix]["alias"], "r1");
    // role "core" comes from logical r1, and the description from r1's Gi0/0, here bound to eth0.
    EXPECT_EQ(tb["devices"]["demo-r1-" + suffix]["role"], "core");
    EXPECT_EQ(tb["topology"]["demo-r1-" + suffix]["interfaces"]["eth0"]["description"], "uplink-a");
    EXPECT_EQ(tb["testbed"]["alias"], "user_tb");
    orch->tear_down_topology();
    // After tear_down_topology, the orchestrator reports that it is shutting down.
    EXPECT_TRUE(orch->shutting_down());
}
