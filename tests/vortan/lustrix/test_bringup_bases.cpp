/*
 * Tests for the BringUpWorkerBase orchestrator, driven through the BringUpTest fixture's make,
 * events(), server, capture, logged and count. Construction takes worker options out of argv,
 * registers the instance in bringup_globals, names the topology and loads testbed files into
 * class-wide state. Launch and teardown always end by asking the server to stop, and one slot
 * holds stored exceptions, chaining each new one onto the last and raising it once. Signals during
 * launch lead to a teardown and a termination error, and logical devices are sorted into virtual
 * and physical. Recording and Bare are the plug-ins registered here.
 */
#include "bringup_fixture.hpp"

#include "vortan/errors.hpp"
#include "vortan/lustrix/exceptions.hpp"
#include "vortan/lustrix/signix.hpp"
#include "vortan/scoped.hpp"
#include "vortan/signals.hpp"

#include "../isolated.hpp"

#include <regex>

using namespace bringup_test;
using vortan::lustrix::bringup_globals;
namespace vlog = vortan::log;

LUSTRIX_REGISTER_ORCHESTRATOR(Recording, "tests.bringup.Recording", "vortan.lustrix.bases.BringUpWorkerBase");
LUSTRIX_REGISTER_ORCHESTRATOR(Bare, "tests.bringup.Bare", "vortan.lustrix.bases.BringUpWorkerBase");

namespace {

// Gives the thrown object's type name as text, so tests compare kinds without catching each type.
std::string type_of(const std::exception_ptr& e) { return vortan::exception_type_name(e); }

// The nearest cause of an error, as data (empty type name when it has none).
vortan::lustrix::ErrorRecord cause_of(const std::exception_ptr& e) {
    // causes.front() is taken as the nearest cause; when there is none, an empty record is
    // returned so that callers can still read type_name and message.
    auto record = vortan::lustrix::ErrorRecord::from_exception(e);
    return record.causes.empty() ? vortan::lustrix::ErrorRecord{} : record.causes.front();
}

// Runs f and returns what it threw, or null when it returned normally, so a test can inspect a
// failure after the call instead of inside a catch block.
template <typename F>
std::exception_ptr caught(F&& f) {
    try {
        f();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Regex for the stamp appended to generated topology names: four digits, a capitalised
// three-letter word, two digits, three underscore-separated pairs, and six digits after a dot.
const std::string kStamp = R"(\d{4}[A-Z][a-z]{2}\d{2}_\d{2}_\d{2}_\d{2}\.\d{6})";

}  // namespace

// ---- construction ----------------------------------------------------------------------

TEST_F(BringUpTest, ConstructionRegistersTakesWorkerOptionsAndSetsClassState) {
    // The recognised worker options are removed from argv, leaving only "-keep me". The command
    // line beats the settings' "info", and the level is stored in lower case as "debug". "lab:1"
    // has its colon turned into an underscore before the stamp is added.
    vortan::proc::set_argv({"/opt/tools/bin/bringup", "-bringup_log_level", "DEBUG", "-keep", "me",
                            "-skip_teardown", "-topology_name", "lab:1"});
    // A stale class-wide clean_config is reset to an empty object by construction, while
    // bringup_clean_config is taken from the settings; the unknown "not_a_setting" is ignored
    // without error.
    BringUpBase::clean_config = Value{{"stale", true}};
    auto orch = make(Value{{"bringup_log_level", "info"},
                           {"not_a_setting", 3},
                           {"bringup_clean_config", {{"log_level", "error"}}}});

    ASSERT_EQ(bringup_globals().bringup_instances.size(), 1u);
    EXPECT_EQ(bringup_globals().bringup_instances[0].get(), orch.get());
    EXPECT_EQ(vortan::proc::argv(), (std::vector<std::string>{"/opt/tools/bin/bringup", "-keep", "me"}));
    EXPECT_EQ(orch->bringup_log_level, "debug");
    EXPECT_TRUE(orch->skip_teardown);
    EXPECT_FALSE(orch->help);
    EXPECT_TRUE(std::regex_match(*orch->topology_name, std::regex("lab_1_" + kStamp))) << *orch->topology_name;
    EXPECT_EQ(BringUpBase::clean_config, Value::object());
    EXPECT_EQ(BringUpBase::bringup_clean_config, (Value{{"log_level", "error"}}));
    EXPECT_EQ(vlog::getLogger("vortan.lustrix.bases").level(), vlog::DEBUG);
    EXPECT_TRUE(logged(vlog::DEBUG, "BringUpWorkerBase instantiated."));
    EXPECT_TRUE(logged(vlog::DEBUG, "interactive=False\nrunvale=False\ntaskid=None"));
    EXPECT_FALSE(orch->shutting_down());
    ASSERT_TRUE(orch->event_loop);
    EXPECT_FALSE(orch->event_loop->is_closed());
    // The maximum post-launch wait is kept in minutes, and multiplying by SECONDS_PER_MINUTE gives
    // the 2700 seconds checked here.
    EXPECT_EQ(orch->_max_post_launch_wait_min * vortan::lustrix::SECONDS_PER_MINUTE, 2700);

    // A second orchestrator finds no worker options left and is registered after the first.
    auto second = make(Value{{"skip_teardown", true}});
    ASSERT_EQ(bringup_globals().bringup_instances.size(), 2u);
    EXPECT_EQ(bringup_globals().bringup_instances[1].get(), second.get());
    EXPECT_TRUE(second->skip_teardown);
    // The first orchestrator already emptied argv of worker options, so the log level stays unset
    // unless the settings give one.
    EXPECT_FALSE(second->bringup_log_level.has_value());
}

TEST_F(BringUpTest, TopologyNameFollowsTheNamingRule) {
    struct Case {
        Value settings;
        std::string pattern;
    };
    // Without runvale, the name is the given name (or "bringup") plus the stamp. Under runvale, a
    // bare runinfo_dir gives its last part, then "_" and the taskid when one exists, with no
    // stamp. A given topology_name keeps its stamp and gets "_taskid" appended.
    const Case cases[] = {
        {Value{{"topology_name", "ring"}}, "ring_" + kStamp},
        {Value::object(), "bringup_" + kStamp},
        {Value{{"runvale", true}, {"taskid", 7}, {"runinfo_dir", "/tmp/runs/job_a"}}, "job_a_7"},
        {Value{{"runvale", true}, {"runinfo_dir", "/tmp/runs/job_a"}}, "job_a"},
        {Value{{"runvale", true}, {"topology_name", "ring"}}, "ring_" + kStamp},
        {Value{{"runvale", true}, {"topology_name", "ring"}, {"taskid", "7"}}, "ring_" + kStamp + "_7"},
    };
    for (const auto& c : cases) {
        auto orch = make(c.settings);
        EXPECT_TRUE(std::regex_match(*orch->topology_name, std::regex(c.pattern)))
            << c.settings.dump() << " -> " << *orch->topology_name;
    }
    // Nothing to name the topology after.
    EXPECT_THROW(make(Value{{"runvale", true}}), vortan::TypeError);
    vortan::proc::set_argv({"   "});
    // An argv holding only blanks leaves construction nothing to work with, and it fails with
    // IndexError.
    EXPECT_THROW(make(), vortan::IndexError);
}

TEST_F(BringUpTest, ProcessTitleNamesThePlugInClassAndTopology) {
    // Setting the process title changes the whole process, so the check runs in isolation. The
    // title is the bare plug-in class name, "_" and the generated topology name.
    run_isolated([] {
        auto orch = BringUpWorkerBase::make<Recording>(Value{{"set_proc_title", true}, {"topology_name", "ring"}});
        ISO_CHECK(vortan::proc::get_proctitle() == "Recording_" + *orch->topology_name);
    });
}

TEST_F(BringUpTest, BadWorkerOptionRaisesAfterShutdownRequestAndStaysRegistered) {
    const std::vector<std::string> args{"/opt/tools/bin/bringup", "-bringup_log_level", "verbose"};
    vortan::proc::set_argv(args);
    testing::internal::CaptureStdout();
    // An invalid level fails argument parsing, which prints the usage to stdout. By the time the
    // error arrives, the server has been asked to stop and the instance is already registered.
    // argv is left as it was, since nothing was consumed.
    auto err = caught([&] { make(); });
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err);
    EXPECT_EQ(type_of(err), "ArgsParseError");
    EXPECT_NE(out.find("usage:"), std::string::npos);
    EXPECT_TRUE(server.requested);
    EXPECT_EQ(bringup_globals().bringup_instances.size(), 1u);
    EXPECT_EQ(vortan::proc::argv(), args);
}

TEST_F(BringUpTest, CreateByRegisteredNameChecksTheClassKind) {
    // Creating by registered name builds and registers the plug-in, while a registered name that
    // is not an orchestrator is refused before any instance is registered.
    auto orch = BringUpWorkerBase::create("tests.bringup.Recording", Value{{"topology_name", "t"}});
    EXPECT_NE(dynamic_cast<Recording*>(orch.get()), nullptr);
    EXPECT_EQ(bringup_globals().bringup_instances.size(), 1u);
    EXPECT_THROW(BringUpWorkerBase::create("vortan.lustrix.bases.BaseCleaner"), vortan::TypeError);
    EXPECT_EQ(bringup_globals().bringup_instances.size(), 1u);
}

TEST_F(BringUpTest, TestbedFilesAreLoadedIntoClassState) {
    vortan::proc::TempDir dir("bringup");
    const std::string stat = dir.name() + "/static.yaml", logical = dir.name() + "/logical.yaml";
    vortan::yaml_dump_file(Value{{"devices", {{"s1", {{"os", "x"}}}}}}, stat);
    vortan::yaml_dump_file(Value{{"devices",
                                  {{"r2", {{"logical", true}, {"type", "virtual_router"}}},
                                   {"r1", {{"logical", true}, {"type", "router"}}},
                                   {"r3", {{"type", "virtual_router"}}}}}},
                           logical);
    // The logical testbed path comes from the command line and the static one from the settings.
    // Logical devices come back sorted by name, so r1 precedes r2 although r2 comes first in the
    // file. r3 is left out because it has no "logical" key, and only "virtual_router" types count
    // as virtual.
    vortan::proc::set_argv({"prog", "-logical_testbed_file", logical});
    make(Value{{"testbed_file", stat}});
    EXPECT_EQ(BringUpWorkerBase::static_testbed_config["devices"]["s1"]["os"], "x");
    EXPECT_EQ(BringUpBase::logical_devices, (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(BringUpWorkerBase::logical_virtual_devices, (std::vector<std::string>{"r2"}));
    EXPECT_EQ(BringUpWorkerBase::logical_physical_devices, (std::vector<std::string>{"r1"}));

    // A testbed path that does not exist makes construction fail with vortan::Error.
    EXPECT_THROW(make(Value{{"testbed_file", dir.name() + "/missing.yaml"}}), vortan::Error);
}

// ---- help, interactive, log levels ------------------------------------------------------

TEST_F(BringUpTest, HelpModeLaunchesNothingAndTeardownOnlyStopsTheServer) {
    vortan::proc::set_argv({"prog", "-help"});
    // In help mode, launch runs no plug-in step, logs nothing and leaves the server alone.
    // Teardown only asks the server to stop: no teardown step runs, the loop stays open and the
    // orchestrator is not marked as shutting down.
    auto orch = make();
    ASSERT_TRUE(orch->help);
    capture->records.clear();
    orch->launch_topology();
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(capture->records.empty());
    EXPECT_FALSE(server.requested);
    orch->tear_down_topology();
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(server.requested);
    EXPECT_FALSE(orch->event_loop->is_closed());
    EXPECT_FALSE(orch->shutting_down());
}

TEST_F(BringUpTest, UpdateHelpConsolidatesUsageAndHelp) {
    auto orch = make();
    // The usage is split into three pieces: a newline, a run of spaces and the options text, which
    // starts with '[' and has no trailing space or newline. The help becomes one piece, with its
    // "usage:" part removed and the option list kept.
    orch->update_help();
    ASSERT_EQ(orch->cli_usage_details.size(), 3u);
    EXPECT_EQ(orch->cli_usage_details[0], "\n");
    const std::string& first = orch->cli_usage_details[2];
    EXPECT_EQ(first.front(), '[');
    EXPECT_TRUE(first.back() != '\n' && first.back() != ' ');
    EXPECT_EQ(orch->cli_usage_details[1], std::string(orch->cli_usage_details[1].size(), ' '));
    ASSERT_EQ(orch->cli_help_details.size(), 1u);
    EXPECT_EQ(orch->cli_help_details[0].find("usage:"), std::string::npos);
    EXPECT_NE(orch->cli_help_details[0].find("-logical_testbed_file"), std::string::npos);

    // A usage without options appends no usage pieces, but still the help text.
    vortan::argparse::ArgumentParser bare(vortan::argparse::ParserSettings{.prog = "tool", .add_help = false});
    // After the call, the bare parser's usage reads SUPPRESS, and the usage list still has its
    // three earlier pieces.
    orch->_update_help(bare);
    EXPECT_EQ(orch->cli_usage_details.size(), 3u);
    EXPECT_EQ(bare.usage(), vortan::argparse::SUPPRESS);
}

TEST_F(BringUpTest, RemoteDispatchAnswersListedNamesOnly) {
    auto orch = make(Value{{"topology_name", "t"}, {"bringup_log_level", "debug"}});
    // Plain names read attributes and set_ names call setters with the array's items. A name
    // outside the answered set, such as _store_exception, raises AttributeError, and
    // set_interactive without its argument raises TypeError.
    EXPECT_EQ(orch->remote_dispatch("interactive"), false);
    orch->remote_dispatch("set_interactive", Value::array({true}));
    EXPECT_TRUE(orch->interactive);
    EXPECT_TRUE(logged(vlog::DEBUG, "Setting interactive to True."));
    EXPECT_EQ(orch->remote_dispatch("topology_name"), Value(*orch->topology_name));
    EXPECT_EQ(orch->remote_dispatch("logical_devices"), Value::array());
    EXPECT_THROW(orch->remote_dispatch("_store_exception"), vortan::AttributeError);
    EXPECT_THROW(orch->remote_dispatch("set_interactive"), vortan::TypeError);
}

TEST_F(BringUpTest, LogLevelDerivation) {
    struct Case {
        Value command_line;   // null: none
        Value clean_file;     // the bring-up clean configuration
        int expected;
    };
    // A valid command-line level wins and is read without regard to case. An invalid one
    // ("verbose") does not fall back to the clean file's "debug"; it ends at INFO. With no command
    // line, the clean file's level is used, and an unknown one ("chatty") or no level at all gives
    // INFO. Each case must reach all three loggers.
    const Case cases[] = {
        {"WARNING", nullptr, vlog::WARNING},
        {"Debug", nullptr, vlog::DEBUG},
        {"verbose", Value{{"log_level", "debug"}}, vlog::INFO},
        {nullptr, Value{{"log_level", "Error"}}, vlog::ERROR},
        {nullptr, nullptr, vlog::INFO},
        {"critical", nullptr, vlog::CRITICAL},
        {nullptr, Value{{"log_level", "chatty"}}, vlog::INFO},
    };
    auto orch = make();
    for (const auto& c : cases) {
        orch->bringup_log_level = c.command_line.is_null() ? std::nullopt : std::optional(c.command_line.get<std::string>());
        BringUpBase::bringup_clean_config = c.clean_file;
        orch->_derive_and_set_log_level();
        for (const char* name : {"vortan.lustrix.bases", "vortan.lustrix.signix", "vortan.lustrix.utils"})
            EXPECT_EQ(vlog::getLogger(name).level(), c.expected) << name << " for " << c.command_line.dump();
    }
    // A non-text level in the clean file fails before any logger is touched.
    orch->bringup_log_level.reset();
    BringUpBase::bringup_clean_config = Value{{"log_level", 10}};
    vlog::getLogger("vortan.lustrix.bases").setLevel(vlog::WARNING);
    EXPECT_THROW(orch->_derive_and_set_log_level(), vortan::AttributeError);
    EXPECT_EQ(vlog::getLogger("vortan.lustrix.bases").level(), vlog::WARNING);
    // "Set log level" shows only when the new level lets debug through.
    capture->records.clear();
    orch->_set_log_level(vlog::INFO);
    EXPECT_FALSE(logged(vlog::DEBUG, "Set log level"));
    orch->_set_log_level(vlog::DEBUG);
    EXPECT_TRUE(logged(vlog::DEBUG, "Set log level : DEBUG"));
}

// ---- stored exceptions --------------------------------------------------------------------

TEST_F(BringUpTest, StoredExceptionsChainAndRaiseOnce) {
    auto orch = make();
    // With nothing stored, the call neither runs a teardown nor asks the server to stop.
    orch->_raise_stored_exception_if_present();   // empty: nothing at all
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(server.requested);

    // Each store logs an ERROR giving the exception's repr and its message, and the second is
    // chained onto the first instead of replacing it.
    orch->_store_exception(std::make_exception_ptr(vortan::ValueError("first")));
    orch->_store_exception(std::make_exception_ptr(vortan::RuntimeError("second")));
    EXPECT_EQ(count(vlog::ERROR, "The following exception was stored : "), 2);
    EXPECT_TRUE(logged(vlog::ERROR, "The following exception was stored : RuntimeError('second')\nsecond"));

    // Only the newest exception is raised, with the first as its cause, and format_exception shows
    // both messages. The raise asks the server to stop and empties the slot, so a second call does
    // nothing; with false, no teardown step runs.
    auto err = caught([&] { orch->_raise_stored_exception_if_present(false); });
    ASSERT_TRUE(err);
    EXPECT_EQ(type_of(err), "RuntimeError");
    EXPECT_EQ(vortan::exception_message(err), "second");
    EXPECT_EQ(cause_of(err).type_name, "ValueError");
    EXPECT_EQ(cause_of(err).message, "first");
    std::string report;
    for (const auto& piece : vortan::lustrix::format_exception(err)) report += piece;
    EXPECT_NE(report.find("first"), std::string::npos);
    EXPECT_NE(report.find("second"), std::string::npos);
    EXPECT_TRUE(server.requested);
    EXPECT_FALSE(orch->_loop_stored_exception);
    EXPECT_NO_THROW(orch->_raise_stored_exception_if_present(false));
    EXPECT_TRUE(events().empty());
}

TEST_F(BringUpTest, InteractiveSigintIsStoredWithoutALogLine) {
    using vortan::lustrix::SignalError;
    for (bool interactive : {true, false}) {
        auto orch = make(Value{{"interactive", interactive}});
        capture->records.clear();
        try {
            throw SignalError(SIGINT, nullptr);
        } catch (const SignalError&) {
            orch->_store_exception(std::current_exception());
            // An exception object can be stored directly as well as an exception_ptr, and it is
            // chained onto the SignalError in the same way.
            orch->_store_exception(vortan::lustrix::TopologyTerminatedDueToSignal());
        }
        // In interactive mode, neither the SIGINT error nor the exception chained onto it writes
        // the ERROR line; otherwise each store writes one.
        EXPECT_EQ(count(vlog::ERROR, "The following exception was stored"), interactive ? 0 : 2);
        // The newest keeps its own kind and has the signal error as its cause.
        auto err = caught([&] { orch->_raise_stored_exception_if_present(false); });
        EXPECT_EQ(type_of(err), "TopologyTerminatedDueToSignal");
        EXPECT_EQ(cause_of(err).type_name, "SignalError");

        capture->records.clear();
        // The silence is only for SIGINT; a SIGTERM error is logged even in interactive mode.
        orch->_store_exception(std::make_exception_ptr(SignalError(SIGTERM, nullptr)));
        EXPECT_EQ(count(vlog::ERROR, "The following exception was stored"), 1);
        // Emptying the slot by hand lets the next loop pass start from nothing stored.
        orch->_loop_stored_exception = nullptr;
    }
}

TEST_F(BringUpTest, InterruptionPassesThroughAFullSlot) {
    auto orch = make();
    orch->_store_exception(std::make_exception_ptr(vortan::ValueError("kept")));
    bool passed = false;
    try {
        // A keyboard interrupt is rethrown at once rather than stored, so the slot keeps the
        // earlier "kept" error.
        orch->_store_exception(std::make_exception_ptr(vortan::KeyboardInterrupt{}));
    } catch (const vortan::KeyboardInterrupt&) {
        passed = true;
    }
    EXPECT_TRUE(passed);
    EXPECT_EQ(vortan::exception_message(orch->_loop_stored_exception), "kept");
}

// ---- launch and teardown -----------------------------------------------------------------

TEST_F(BringUpTest, LaunchThenTeardownRunsEachOnceAndClosesTheLoop) {
    auto orch = make();
    // A successful launch runs the plug-in's launch step and logs success, but it does not ask the
    // server to stop.
    orch->launch_topology();
    EXPECT_EQ(events(), (std::vector<std::string>{"launch"}));
    EXPECT_TRUE(logged(vlog::INFO, "Topology has been launched."));
    EXPECT_FALSE(server.requested);

    auto loop = orch->event_loop;
    // The first teardown marks the orchestrator as shutting down, closes its loop and asks the
    // server to stop. get_event_loop then hands out a new, open loop rather than the closed one.
    orch->tear_down_topology();
    EXPECT_EQ(events(), (std::vector<std::string>{"launch", "teardown (shutting down)"}));
    EXPECT_TRUE(orch->shutting_down());
    EXPECT_TRUE(loop->is_closed());
    EXPECT_TRUE(server.requested);
    auto fresh = vortan::lustrix::get_event_loop();
    EXPECT_NE(fresh.get(), loop.get());
    EXPECT_FALSE(fresh->is_closed());

    // Later requests only ask the server to stop.
    server.requested = false;
    orch->tear_down_topology();
    EXPECT_EQ(events().size(), 2u);
    EXPECT_TRUE(server.requested);
}

TEST_F(BringUpTest, FailedLaunchIsTornDownAndRaised) {
    struct Case {
        Value behaviour;
        std::string type, text, cause_type;
    };
    const Case cases[] = {
        {Value{{"launch_raise", "no capacity"}}, "RuntimeError", "no capacity", ""},
        {Value{{"launch_store", "bad image"}}, "ValueError", "bad image", ""},
        // The teardown's own failure is raised, with the launch failure as its cause.
        {Value{{"launch_raise", "no capacity"}, {"teardown_raise", "stuck"}}, "RuntimeError", "stuck", "RuntimeError"},
    };
    for (const auto& c : cases) {
        events().clear();
        server.requested = false;
        // In each case, the failed launch is followed by one teardown, the server is asked to
        // stop, the launch success line is missing, and the slot ends up empty, whether the launch
        // raised its error or stored it.
        auto orch = make(Value{{"runvale", true}, {"runinfo_dir", "/nonexistent"}}, c.behaviour);
        capture->records.clear();
        auto err = caught([&] { orch->launch_topology(); });
        ASSERT_TRUE(err) << c.behaviour.dump();
        EXPECT_EQ(type_of(err), c.type);
        EXPECT_EQ(vortan::exception_message(err), c.text);
        if (!c.cause_type.empty()) {
            EXPECT_EQ(cause_of(err).type_name, c.cause_type);
        }
        EXPECT_EQ(events(), (std::vector<std::string>{"launch", "teardown (shutting down)"}));
        EXPECT_FALSE(logged(vlog::INFO, "Topology has been launched."));
        EXPECT_TRUE(server.requested);
        EXPECT_FALSE(orch->_loop_stored_exception);
    }
    EXPECT_TRUE(logged(vlog::ERROR, "launch_topology failed due to an exception : no capacity"));
    EXPECT_TRUE(logged(vlog::ERROR, "tear_down_topology failed due to exception : stuck"));
}

TEST_F(BringUpTest, PlugInWithoutCoroutinesFailsWithBothNotImplementedErrors) {
    // Bare supplies neither step, so the launch fails with NotImplementedError. The teardown that
    // follows fails the same way, and its error is raised with the launch error as its cause; the
    // log line has no message text.
    auto orch = make<Bare>(Value{{"runvale", true}, {"runinfo_dir", "/x"}});
    auto err = caught([&] { orch->launch_topology(); });
    ASSERT_TRUE(err);
    EXPECT_EQ(type_of(err), "NotImplementedError");
    EXPECT_EQ(cause_of(err).type_name, "NotImplementedError");
    EXPECT_TRUE(logged(vlog::ERROR, "launch_topology failed due to an exception."));
}

TEST_F(BringUpTest, SkipTeardownUnderTheJobRunnerOnlyWarns) {
    // Under runvale, skip_teardown turns every teardown into a warning: no teardown step runs, the
    // loop stays open, and the server is still asked to stop each time.
    auto orch = make(Value{{"runvale", true}, {"runinfo_dir", "/x"}, {"skip_teardown", true}});
    orch->launch_topology();
    for (int i = 0; i < 2; ++i) orch->tear_down_topology();
    EXPECT_EQ(count(vlog::WARNING, "Topology is not being torn down.  It is now the user's responsibility"), 2);
    EXPECT_EQ(events(), (std::vector<std::string>{"launch"}));
    EXPECT_FALSE(orch->shutting_down());
    EXPECT_FALSE(orch->event_loop->is_closed());
    EXPECT_TRUE(server.requested);

    // Without the job runner the flag has no effect.
    auto plain = make(Value{{"skip_teardown", true}});
    plain->tear_down_topology();
    EXPECT_TRUE(plain->shutting_down());
}

TEST_F(BringUpTest, ScopedBlockLaunchesAndTearsDownOnlyWithLogicalDevices) {
    auto orch = make();
    // With no logical devices, the scoped block logs the launch and teardown lines but runs
    // neither step; it also records that it was used as a context manager.
    vortan::scoped(*orch, [] {});
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(logged(vlog::INFO, "Launching dynamic topology ..."));
    EXPECT_TRUE(logged(vlog::INFO, "Tearing down dynamic topology ..."));
    EXPECT_TRUE(orch->called_as_context_mgr);

    BringUpBase::logical_devices = {"r1"};
    // Once a logical device exists, both steps run around the block even when the block throws,
    // and the block's own error is what reaches the caller.
    auto err = caught([&] { vortan::scoped(*orch, [] { throw vortan::ValueError("in block"); }); });
    EXPECT_EQ(vortan::exception_message(err), "in block");
    EXPECT_EQ(events(), (std::vector<std::string>{"launch", "teardown (shutting down)"}));
}

TEST_F(BringUpTest, SignalDuringLaunchEndsInTeardownAndTerminationError) {
    run_isolated([this] {
        // Real signals and their handlers are involved, so the run is isolated. The "signal"
        // behaviour sends SIGTERM during the launch, which leads to a teardown and a
        // TopologyTerminatedDueToSignal whose cause is the SignalError.
        auto orch = make(Value::object(), Value{{"signal", true}});
        auto err = caught([&] { orch->launch_topology(); });
        ISO_CHECK(err != nullptr);
        ISO_CHECK(type_of(err) == "TopologyTerminatedDueToSignal");
        ISO_CHECK(cause_of(err).type_name == "SignalError");
        ISO_CHECK(cause_of(err).message == "SIGNAL RECEIVED: SIGTERM");
        ISO_CHECK(logged(vlog::INFO, "Received : SIGNAL RECEIVED: SIGTERM"));
        ISO_CHECK(events() == (std::vector<std::string>{"launch", "teardown (shutting down)"}));
        ISO_CHECK(orch->shutting_down());
        ISO_CHECK(server.requested);
        // Once shutting down, a termination signal is ignored.
        ::kill(::getpid(), SIGTERM);
        // No check follows; the isolated run only has to finish after the pending signal handler
        // has run.
        vortan::signals::run_pending();
    });
}

// A signal counts for the launch even when the launch ended before the loop looked; a
// second signal queued in the same step runs at the loop's next step (the teardown,
// which ignores it); the teardown still asks the server to stop.
TEST_F(BringUpTest, EverySignalOfALaunchIsHandled) {
    struct Case {
        Value behaviour;
        bool second_ignored;
    };
    // "signal_unseen" covers a signal whose launch ended first. The second case queues two signals
    // in one step, and only there does the ignore message appear. has_pending must be false
    // afterwards, so every queued signal was consumed.
    for (const Case& c : {Case{Value{{"signal_unseen", true}}, false},
                          Case{Value{{"signal", {SIGTERM, SIGHUP}}}, true}}) {
        run_isolated([this, &c] {
            vlog::capture_warnings(true);
            auto orch = make(Value::object(), c.behaviour);
            auto err = caught([&] { orch->launch_topology(); });
            ISO_CHECK(err != nullptr);
            ISO_CHECK(type_of(err) == "TopologyTerminatedDueToSignal");
            ISO_CHECK(cause_of(err).message == "SIGNAL RECEIVED: SIGTERM");
            ISO_CHECK(events() == (std::vector<std::string>{"launch", "teardown (shutting down)"}));
            ISO_CHECK(server.requested);
            bool ignored = false;
            for (const auto& r : capture->records)
                ignored |= r.message.find("Ignoring received 1 signal -- shutting down already") != std::string::npos;
            ISO_CHECK(ignored == c.second_ignored);
            ISO_CHECK(!vortan::signals::has_pending());
        });
    }
}

// ---- device classification ---------------------------------------------------------------

TEST_F(BringUpTest, LogicalDeviceClassification) {
    auto orch = make();
    // No logical testbed: empty lists, nothing logged, every name non-logical with a warning.
    capture->records.clear();
    EXPECT_TRUE(orch->_get_logical_devices().empty());
    EXPECT_TRUE(capture->records.empty());
    vlog::getLogger("vortan.lustrix.bases").setLevel(vlog::DEBUG);
    EXPECT_EQ(orch->_is_logical_device("r1"), false);
    EXPECT_TRUE(logged(vlog::WARNING, "Did not find device r1 in the testbed configuration."));

    // A "logical" value counts when it is truthy: true, "yes please" and 1 count, while false or a
    // missing key do not. The type must be exactly "virtual_router", so "Virtual_Router" makes r10
    // physical. Sorting is by text, which puts r10 between r1 and r2.
    BringUpWorkerBase::logical_testbed_config = Value{
        {"devices",
         {{"r2", {{"logical", true}, {"type", "virtual_router"}}},
          {"r10", {{"logical", "yes please"}, {"type", "Virtual_Router"}}},
          {"r1", {{"logical", 1}}},
          {"r3", {{"type", "virtual_router"}}},
          {"r4", {{"logical", false}}}}}};
    EXPECT_EQ(orch->_get_logical_devices(), (std::vector<std::string>{"r1", "r10", "r2"}));
    EXPECT_EQ(orch->_get_logical_virtual_devices(), (std::vector<std::string>{"r2"}));
    EXPECT_EQ(orch->_get_logical_physical_devices(), (std::vector<std::string>{"r1", "r10"}));
    // The stored "logical" value itself is returned rather than a bool. _is_virtual_device reads
    // the type even for a device that is not logical, and a name not in the testbed counts as
    // physical.
    EXPECT_EQ(orch->_is_logical_device("r10"), "yes please");
    EXPECT_TRUE(orch->_is_virtual_device("r3"));
    EXPECT_TRUE(orch->_is_physical_device("unknown"));

    BringUpWorkerBase::logical_testbed_config = Value{{"devices", Value::array({"r1", "r2"})}};
    capture->records.clear();
    // When devices is a list, each entry is looked up as a name, not found and warned about once,
    // so the result is empty; a plain number instead raises TypeError.
    EXPECT_TRUE(orch->_get_logical_devices().empty());
    EXPECT_EQ(count(vlog::WARNING, "Did not find device"), 2);
    BringUpWorkerBase::logical_testbed_config = Value{{"devices", 5}};
    EXPECT_THROW(orch->_get_logical_devices(), vortan::TypeError);

    orch->dev_name_xref = Value{{"a2", "r1"}, {"a1", "r1"}, {"a3", "r2"}};
    // The lookup runs backwards from logical name to actual name and returns the first match in
    // the mapping's order, which is a2 here even though a1 maps to r1 as well; a name with no
    // match gives nullopt.
    EXPECT_EQ(orch->_get_actual_device_name("r1"), "a2");
    EXPECT_EQ(orch->_get_actual_device_name("r9"), std::nullopt);
}
