/*
 * Tests the BringUp manager. It picks an orchestrator class, starts a worker server process that
 * builds that orchestrator, and forwards calls to it over an XML-RPC connection guarded by a
 * secret. FakeOrchestrator, registered under FAKE, appends its construction, launch and tear-down
 * to a journal file, so a test can check the order of remote calls after the worker has ended.
 * Cases that fork, install signal handlers or start servers run inside run_isolated and report
 * through ISO_CHECK. The lifecycle is enter() and then exit(); exit() must leave the worker
 * process fully reaped. fast_timing shortens every wait so the forked cases finish quickly.
 */
#include "vortan/lustrix/raisel.hpp"

#include "vortan/isolated.hpp"
#include "vortan/log.hpp"
#include "vortan/lustrix/exceptions.hpp"
#include "vortan/lustrix/internal.hpp"
#include "vortan/lustrix/signix.hpp"
#include "vortan/lustrix/utils.hpp"
#include "vortan/process.hpp"
#include "vortan/scoped.hpp"
#include "vortan/signals.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

using vortan::Value;
namespace lx = vortan::lustrix;
namespace vlog = vortan::log;
namespace proc = vortan::proc;

namespace {

// Dotted name under which FakeOrchestrator is registered; tests pass it as the orchestrator
// setting.
constexpr const char* FAKE = "tests.raisel.FakeOrchestrator";

// Tests recognize this failure by its type_name, which also travels with the error when it comes
// back from the worker.
class EOFError : public vortan::Error {
public:
    using vortan::Error::Error;
    std::string type_name() const override { return "EOFError"; }
};

// An orchestrator whose launch and tear-down only write lines to a journal file.
// Settings: journal (path), logical (device names), help_mode, fail_construction,
// fail_launch, eof_launch, hold_launch_until (a file name).
class FakeOrchestrator : public lx::BringUpWorkerBase {
public:
    // A fail_construction setting makes the constructor throw ValueError before initialize runs;
    // the manager reports this as FailedToCreateBringupWorker.
    explicit FakeOrchestrator(const Value& settings) : BringUpWorkerBase(settings), settings_(settings) {
        if (settings.value("fail_construction", false)) throw vortan::ValueError("the fake cannot be built");
    }
    // Sets the values that the remote getters return: the topology name, the logical devices, the
    // output clean configuration, three usage pieces (newline, indent, flags) and one help text.
    // The journal line records the bringup_log_level setting as delivered; tests see "None" when
    // no level was given and "info" when one was.
    void initialize() override {
        BringUpWorkerBase::initialize();
        topology_name = "faketopo";
        if (settings_.contains("logical"))
            BringUpBase::logical_devices = vortan::as_string_list(settings_["logical"]);
        if (settings_.value("help_mode", false)) help = true;
        output_clean_config = Value::parse(R"({"from": "fake"})");
        cli_usage_details = {"\n", "  ", "[-fake X]"};
        cli_help_details = {"fake help"};
        note("constructed " + settings_.value("bringup_log_level", std::string("?")));
    }
    void launch_topology() override {
        // In help mode the launch writes nothing to the journal, so the journal shows only
        // construction, update_help and teardown.
        if (help) return;
        if (settings_.value("eof_launch", false)) throw EOFError("EOF when reading a line");
        if (settings_.contains("hold_launch_until")) {
            // Holds the launch until the file named by the setting exists (bounded).
            note("launch started");
            std::string until = settings_["hold_launch_until"].get<std::string>();
            // At most 600 checks 0.05 s apart, about 30 s, so a test that never creates the file
            // still ends.
            for (int i = 0; i < 600 && !std::ifstream(until).good(); ++i) vortan::signals::sleep(0.05);
        }
        // The server shutdown is requested before throwing, so the manager's later exit finds the
        // worker's server already stopping. The KeyError text comes back to the caller as a
        // RemoteError.
        if (settings_.value("fail_launch", false)) {
            lx::request_bringup_worker_server_shutdown();
            throw vortan::KeyError("'no such device'");
        }
        testbed_config = Value::parse(R"({"devices": {"r1": {"type": "router"}}})");
        note("launch");
    }
    using BringUpWorkerBase::tear_down_topology;
    // Marking shutting_down_ and requesting server shutdown lets the worker's serve loop end after
    // this answer, which lets the worker process exit and be reaped.
    void tear_down_topology(bool) override {
        note("teardown");
        shutting_down_ = true;
        lx::request_bringup_worker_server_shutdown();
    }
    void update_help() override { note("update_help"); }

private:
    // Without a journal setting nothing is written. The file is reopened in append mode on each
    // call, so lines from successive calls stay in call order.
    void note(const std::string& line) {
        if (!settings_.contains("journal")) return;
        std::ofstream(settings_["journal"].get<std::string>(), std::ios::app) << line << "\n";
    }
    Value settings_;
};
// Registers the fake under FAKE with the dotted name of its base class, which the manager uses to
// accept it as an orchestrator.
LUSTRIX_REGISTER_ORCHESTRATOR(FakeOrchestrator, FAKE, "vortan.lustrix.bases.BringUpWorkerBase");

// A registered class that is no orchestrator.
struct NotAnOrchestrator {};
// Registered as a plain class so the manager can be shown rejecting a class that does not derive
// from BringUpWorkerBase.
VORTAN_REGISTER_PLUGIN(NotAnOrchestrator, NotAnOrchestrator, "tests.raisel.NotAnOrchestrator",
                       vortan::plugins::Kind::Class, "", nullptr);

// Reads the whole file; a missing file yields an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The process id and a per-process counter give each call a distinct path, both across forked
// children and across tests in one process.
std::string journal_path() {
    static int n = 0;
    return "/tmp/lustrix_raisel_journal_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
}

// Quick pauses for the forked cases.
lx::BringUpTiming fast_timing() {
    // No settling pause before tear-down, 10 ms between connection attempts, 20 ms between port
    // checks and half a second of waiting for the worker to end.
    lx::BringUpTiming t;
    t.settling_before_teardown = std::chrono::seconds(0);
    t.connect_retry_interval = std::chrono::milliseconds(10);
    t.port_check_interval = std::chrono::milliseconds(20);
    t.worker_end_wait = std::chrono::milliseconds(500);
    return t;
}

// Settings that select the fake orchestrator with fast timing; kwargs become the fake's settings
// in the worker.
lx::BringUpSettings fake_settings(Value kwargs) {
    lx::BringUpSettings s;
    s.orchestrator = FAKE;
    s.timing = fast_timing();
    s.kwargs = std::move(kwargs);
    return s;
}

// Collects the warnings issued through the warnings channel.
struct WarningsCollector : vlog::Handler {
    std::vector<std::string> lines;
    // Only records on the "py.warnings" logger are kept; capture_warnings routes issued warnings
    // there, so retry warnings can be counted.
    void emit(const vlog::Record& r) override {
        if (r.logger == "py.warnings") lines.push_back(r.message);
    }
};

// The handler stays installed for the rest of the process, so tests that use it run inside
// run_isolated.
std::shared_ptr<WarningsCollector> collect_warnings() {
    auto collector = std::make_shared<WarningsCollector>();
    vlog::add_handler(collector);
    vlog::capture_warnings(true);
    return collector;
}

// ---- construction ------------------------------------------------------------------

TEST(BringUpConstruction, ChoosesTheOrchestratorClass) {
    // The class is chosen in this order: an -orchestrator option in argv, then the orchestrator
    // setting, then the "class" entry in the clean configuration's bringup section. An empty
    // setting counts as no setting. The option is taken out of argv, so "prog -x" remains in that
    // case.
    struct Case {
        const char* name;
        std::optional<std::string> orchestrator;
        std::vector<std::string> argv_tail;
        const char* configured;   // `class` in the clean file's section, or nullptr
        const char* expected;
    };
    const Case cases[] = {
        {"from the clean configuration", std::nullopt, {}, FAKE, FAKE},
        {"empty setting counts as none", std::string(""), {}, FAKE, FAKE},
        {"setting beats configuration", std::string(FAKE), {}, "tests.raisel.Other", FAKE},
        {"option beats setting", std::string("no.such.Class"), {"-orchestrator", FAKE, "-x"}, nullptr, FAKE},
        {"worker base itself", std::string(lx::BringUpWorkerBase::registered_name), {}, nullptr,
         lx::BringUpWorkerBase::registered_name},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"prog"};
        args.insert(args.end(), c.argv_tail.begin(), c.argv_tail.end());
        proc::ArgvGuard guard(args);
        // The configuration is shared through a pointer so the test can see the constructor remove
        // the "class" entry from the caller's object.
        auto config = std::make_shared<Value>(Value::parse(R"({"bringup": {"Fake": {"log_level": "info"}}})"));
        if (c.configured) (*config)["bringup"]["Fake"]["class"] = c.configured;
        lx::BringUpSettings s;
        s.orchestrator = c.orchestrator;
        s.clean_config = config;
        s.kwargs = Value::parse(R"({"taskid": "7"})");
        lx::BringUp m(std::move(s));
        EXPECT_EQ(m.bring_up_class, c.expected);
        // The `class` entry is taken out of the caller's configuration in every case.
        EXPECT_FALSE((*config)["bringup"]["Fake"].contains("class"));
        // The single section under "bringup" becomes the static bringup_clean_config, and the
        // whole configuration becomes the static clean_config.
        EXPECT_EQ(lx::BringUpBase::bringup_clean_config, Value::parse(R"({"log_level": "info"})"));
        EXPECT_EQ(lx::BringUpBase::clean_config, *config);
        auto expected_argv = c.argv_tail.empty() ? std::vector<std::string>{"prog"}
                                                 : std::vector<std::string>{"prog", "-x"};
        EXPECT_EQ(proc::argv(), expected_argv);
        EXPECT_EQ(m.bringup_kwargs, Value::parse(R"({"taskid": "7"})"));
        // Construction starts no server: the port is 0 and there is no worker process.
        EXPECT_EQ(m._serverport(), 0);
        EXPECT_FALSE(m._svr_process.has_value());
    }
}

TEST(BringUpConstruction, RefusesWhatCannotRun) {
    proc::ArgvGuard guard({"prog"});
    // Errors are rendered as "type_name: message" so one string covers both the kind and the text.
    auto message_of = [](lx::BringUpSettings s) -> std::string {
        try {
            lx::BringUp m(std::move(s));
        } catch (const vortan::Error& e) {
            return e.type_name() + ": " + e.what();
        }
        return "no error";
    };
    lx::BringUpSettings none;
    // With no setting, no option and no configuration, NoOrchestratorSpecified is raised. The
    // static clean_config is then not an object, and the section is an empty object.
    EXPECT_EQ(message_of(none).rfind("NoOrchestratorSpecified", 0), 0u);
    EXPECT_FALSE(lx::BringUpBase::clean_config.is_object());
    EXPECT_EQ(lx::BringUpBase::bringup_clean_config, Value::object());

    lx::BringUpSettings empty_section;
    empty_section.clean_config = std::make_shared<Value>(Value::parse(R"({"bringup": {}})"));
    // An empty bringup section names no class and fails the same way.
    EXPECT_EQ(message_of(empty_section).rfind("NoOrchestratorSpecified", 0), 0u);

    lx::BringUpSettings no_dot;
    no_dot.orchestrator = "nodots";
    // A name without a dot cannot be resolved. It gives a generic Error whose nested exception is
    // the resolution failure.
    EXPECT_EQ(message_of(no_dot), "Error: Could not import bringup class.");
    try {
        lx::BringUp m(no_dot);
    } catch (const vortan::Error& e) {
        // The resolution failure is kept as the cause.
        EXPECT_THROW(std::rethrow_if_nested(e), std::exception);
    }

    lx::BringUpSettings wrong_base;
    wrong_base.orchestrator = "tests.raisel.NotAnOrchestrator";
    // A registered class that is not an orchestrator is refused with a message naming the class.
    EXPECT_EQ(message_of(wrong_base),
              "Error: The specified bringup class <class 'tests.raisel.NotAnOrchestrator'> does not "
              "inherit from BringUpWorkerBase as required.");

    // A class entry or section that cannot name a class says what is wrong with it.
    struct Bad {
        const char* clean_config;
        const char* section;   // given bring-up section, or null
        const char* message;
    };
    // Three cases: a non-string class entry, a dotted name that is not registered, and a given
    // section that is a list rather than a mapping. Each gives a TypeError describing the value.
    for (const Bad& c : {
             Bad{R"({"bringup": {"Fake": {"class": 42}}})", nullptr,
                 "TypeError: The bringup class must be given by its dotted class name, not 42."},
             Bad{R"({"bringup": {"Fake": {"class": "tests.raisel.Missing"}}})", nullptr,
                 "TypeError: The bringup class tests.raisel.Missing is not a known class."},
             Bad{R"({"bringup": {}})", R"(["x"])",
                 "TypeError: The bringup clean configuration is not a mapping: ['x']"},
         }) {
        SCOPED_TRACE(c.clean_config);
        lx::BringUpSettings bad;
        bad.clean_config = std::make_shared<Value>(Value::parse(c.clean_config));
        if (c.section) bad.bringup_clean_config = std::make_shared<Value>(Value::parse(c.section));
        EXPECT_EQ(message_of(bad), c.message);
    }

    // A second manager from the same configuration finds the class taken out already.
    lx::BringUpSettings shared;
    // The first manager removes "class" from the shared configuration, so a second manager built
    // from the same settings finds no class.
    shared.clean_config = std::make_shared<Value>(
        Value::parse(R"({"bringup": {"Fake": {"class": "tests.raisel.FakeOrchestrator"}}})"));
    { lx::BringUp first(shared); }
    EXPECT_EQ(message_of(shared).rfind("NoOrchestratorSpecified", 0), 0u);
}

// An invalid -bringup_log_level makes construction fail with ArgsParseError after printing the
// usage to stdout, and argv keeps all four entries.
TEST(BringUpConstruction, BadLevelOptionPrintsUsageAndLeavesArgvAlone) {
    proc::ArgvGuard guard({"prog", "-bringup_log_level", "loud", "-other"});
    testing::internal::CaptureStdout();
    EXPECT_THROW(lx::BringUp m(fake_settings(Value::object())), lx::ArgsParseError);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("usage:"), std::string::npos);
    EXPECT_EQ(proc::argv(), (std::vector<std::string>{"prog", "-bringup_log_level", "loud", "-other"}));
}

// A level of "None" counts as no level. The raisel logger then takes DEBUG from the section's
// log_level, and bringup_log_level stays empty.
TEST(BringUpConstruction, LevelNoneDefersToTheCleanConfiguration) {
    proc::ArgvGuard guard({"prog"});
    lx::BringUpSettings s = fake_settings(Value::object());
    s.bringup_log_level = "None";
    s.bringup_clean_config = std::make_shared<Value>(Value::parse(R"({"log_level": "DEBUG"})"));
    lx::BringUp m(std::move(s));
    EXPECT_FALSE(m.bringup_log_level.has_value());
    EXPECT_EQ(lx::raisel_logger().level(), vlog::DEBUG);
    lx::init_raisel_module();
}

// ---- remote operations without a worker ------------------------------------------

TEST(BringUpRemote, WithoutWorkerEverythingIsNone) {
    // Without enter() there is no worker. Every remote getter returns null, launch and tear-down
    // do nothing, and only _terminate_server raises AttributeError.
    proc::ArgvGuard guard({"prog"});
    lx::BringUp m(fake_settings(Value::object()));
    EXPECT_TRUE(m.topology_config().is_null());
    EXPECT_TRUE(m.output_clean_config().is_null());
    EXPECT_TRUE(m.cli_usage_details().is_null());
    EXPECT_TRUE(m.cli_help_details().is_null());
    EXPECT_TRUE(m.topology_name().is_null());
    EXPECT_TRUE(m.help().is_null());
    EXPECT_TRUE(m.logical_devices().is_null());
    m.launch_topology();
    m.tear_down_topology();
    m.set_interactive(false);   // logs an error line, raises nothing
    try {
        m._terminate_server();
        ADD_FAILURE() << "no error";
    } catch (const vortan::AttributeError& e) {
        EXPECT_STREQ(e.what(), "No bringup worker server process to terminate: none was started.");
    }
}

// _update_help turns a parser into three usage pieces and one help text. The pieces are a newline,
// an indent as wide as "usage: twelve_chars " (7 + 12 + 1 = 20 spaces) and the flags "[-zz ZZ]".
// The help text has the usage line removed.
TEST(BringUpRemote, UsageAndHelpConsolidation) {
    proc::ArgvGuard guard({"prog"});
    lx::BringUp m(fake_settings(Value::object()));
    vortan::argparse::ParserSettings ps;
    ps.prog = "twelve_chars";
    ps.add_help = false;
    lx::ArgvQuotingParser parser(ps);
    parser.add_argument("-zz", {.help = "the zz option"});
    m._update_help(parser);
    ASSERT_EQ(m.manager_cli_usage_details.size(), 3u);
    EXPECT_EQ(m.manager_cli_usage_details[0], "\n");
    EXPECT_EQ(m.manager_cli_usage_details[1], std::string(std::string("usage: twelve_chars ").size(), ' '));
    EXPECT_EQ(m.manager_cli_usage_details[2], "[-zz ZZ]");
    ASSERT_EQ(m.manager_cli_help_details.size(), 1u);
    EXPECT_EQ(m.manager_cli_help_details[0].find("usage:"), std::string::npos);
    EXPECT_NE(m.manager_cli_help_details[0].find("the zz option"), std::string::npos);

    // The manager's own options are hidden: no usage pieces, no help text.
    m.update_help();
    EXPECT_EQ(m.manager_cli_usage_details.size(), 3u);
    EXPECT_EQ(m.manager_cli_help_details.size(), 1u);

    // The indent is as wide as the head in characters, not in bytes.
    ps.prog = "pr\u00f6gr\u00e2m";
    lx::ArgvQuotingParser wide(ps);
    wide.add_argument("-zz", {.help = "the zz option"});
    m._update_help(wide);
    ASSERT_EQ(m.manager_cli_usage_details.size(), 6u);
    EXPECT_EQ(m.manager_cli_usage_details[4], std::string(std::string("usage: program ").size(), ' '));
}

// ---- worker side -------------------------------------------------------------------

TEST(BringUpWorkerSide, DispatchAnswersOnlyListedPublicMembers) {
    // Only listed public names are answered. Names with a leading underscore, dotted names, plain
    // settings such as testbed_file and taskid, unknown names and the empty name all raise
    // RuntimeError with the same message. set_interactive writes the flag, and interactive reads
    // it back.
    run_isolated([] {
        proc::ArgvGuard guard({"prog"});
        auto orch = lx::BringUpWorkerBase::make<FakeOrchestrator>(Value::parse(R"({"logical": ["r1"]})"));
        auto fault = [&](const std::string& name) -> std::string {
            try {
                lx::_dispatch(*orch, name, Value::array());
            } catch (const vortan::RuntimeError& e) {
                return e.what();
            }
            return "answered";
        };
        for (const char* refused : {"_dispatch", "_serverport", "test_connection.x", "testbed_file", "taskid",
                                    "no_such_member", "remote_dispatch", ""}) {
            ISO_CHECK(fault(refused) == fmt::format("method \"{}\" is not supported", refused));
        }
        ISO_CHECK(lx::_dispatch(*orch, "test_connection", Value::array()) == Value(true));
        ISO_CHECK(lx::_dispatch(*orch, "topology_name", Value::array()) == Value("faketopo"));
        ISO_CHECK(lx::_dispatch(*orch, "output_clean_config", Value::array()) == Value::parse(R"({"from": "fake"})"));
        ISO_CHECK(lx::_dispatch(*orch, "launch_topology", Value::array()).is_null());
        ISO_CHECK(lx::_dispatch(*orch, "set_interactive", Value::array({true})).is_null());
        ISO_CHECK(lx::_dispatch(*orch, "interactive", Value::array()) == Value(true));
    });
}

// A registry entry that records its tear-down.
struct RecordingOrchestrator : lx::RegisteredOrchestrator {
    // shutting_down returns false so the serve loop still tears this entry down; the counter shows
    // how many times it did.
    int teardowns = 0;
    bool shutting_down() const override { return false; }
    void tear_down_topology(bool) override { ++teardowns; }
};

TEST(BringUpWorkerSide, ServeLoopTearsDownOnSignalErrorAndReturns) {
    run_isolated([] {
        auto rec = std::make_shared<RecordingOrchestrator>();
        // The serve loop tears down whatever is in bringup_instances, so this entry alone receives
        // the tear-down.
        lx::bringup_globals().bringup_instances = {rec};
        // The handler turns SIGUSR2 into a SignalError thrown wherever the pending signal is run.
        vortan::signals::install(SIGUSR2, [](int sig) { throw lx::SignalError(sig, nullptr); });
        lx::WorkerServer server("127.0.0.1", 0, "s3cret");
        ::raise(SIGUSR2);
        // The signal raised before the loop is handled inside serve_forever. The SignalError makes
        // the loop tear down the instance once and return, with the server shut down and no
        // shutdown request left pending.
        lx::serve_forever(server, 0.05);
        ISO_CHECK(rec->teardowns == 1);
        ISO_CHECK(!server.shutdown_requested());
        ISO_CHECK(server.is_shut_down());
    });
}

TEST(BringUpWorkerSide, ShutdownRequestEndsLoopAfterTheCurrentAnswer) {
    run_isolated([] {
        lx::WorkerServer server("127.0.0.1", 0, "s3cret");
        // Registering the server lets request_bringup_worker_server_shutdown reach it from inside
        // the dispatch function.
        lx::bringup_server_instance().push_back(&server);
        int port = server.port();
        int served = 0;
        // The answer requests shutdown twice; the loop still sends this answer before it stops.
        server.set_dispatch([&](const std::string&, const Value&) -> Value {
            ++served;
            lx::request_bringup_worker_server_shutdown();
            lx::request_bringup_worker_server_shutdown();   // a second request changes nothing
            return "bye";
        });
        // Two callers in forked children; only the first is served.
        auto caller = [port] {
            // Child exit codes: 0 for the expected answer, 5 for a wrong one, 7 when the
            // connection is refused.
            return proc::fork_child([port] {
                try {
                    auto v = vortan::xmlrpc::Client("http://127.0.0.1:" + std::to_string(port), "s3cret", 5.0)
                                 .call("anything");
                    return v == Value("bye") ? 0 : 5;
                } catch (const vortan::ConnectionError&) {
                    return 7;
                }
            });
        };
        auto first = caller();
        // Waits until the first caller's connection is pending on the listening socket, so
        // serve_forever has a request to answer before any shutdown.
        while (!vortan::signals::wait_readable(server.fd(), 0.05)) {
        }
        lx::serve_forever(server, 0.05);
        ISO_CHECK(served == 1);
        ISO_CHECK(!server.shutdown_requested() && server.is_shut_down());
        ISO_CHECK(first.join(10.0) && first.exitcode() == 0);
        // After close nothing listens, so the second caller's connection is refused and it exits
        // with 7.
        server.close();
        auto second = caller();
        ISO_CHECK(second.join(10.0) && second.exitcode() == 7);
    });
}

// ---- the worker server process and the scoped lifecycle ----------------------------

TEST(BringUpLifecycle, LaunchesServesAndTearsDownWithLogicalDevices) {
    // enter() starts the worker process, connects and launches because a logical device is given.
    // Port 0 means no port and 1 marks a failed construction, so a working server reports a port
    // above 1.
    run_isolated([] {
        proc::ArgvGuard guard({"prog"});
        std::string journal = journal_path();
        lx::BringUp m(fake_settings(Value{{"journal", journal}, {"logical", {"r1"}}, {"interactive", false}}));
        m.enter();
        ISO_CHECK(m._svr_process && m._serverpid == m._svr_process->pid());
        int port = m._serverport();
        ISO_CHECK(port > 1);

        ISO_CHECK(m.topology_config() == Value::parse(R"({"devices": {"r1": {"type": "router"}}})"));
        ISO_CHECK(m.output_clean_config() == Value::parse(R"({"from": "fake"})"));
        ISO_CHECK(m.topology_name() == Value("faketopo"));
        ISO_CHECK(m.logical_devices() == Value::array({"r1"}));
        ISO_CHECK(m.help() == Value(false));
        Value usage = m.cli_usage_details();
        // The worker's usage pieces are the manager's own pieces followed by the fake's three,
        // ending with "[-fake X]".
        ISO_CHECK(usage.size() == m.manager_cli_usage_details.size() + 3 && usage.back() == Value("[-fake X]"));
        ISO_CHECK(m.cli_help_details().back() == Value("fake help"));

        // Writing interactive reaches the worker; the cached read stays.
        ISO_CHECK(m.interactive() == Value(false));
        // set_interactive reaches the worker, while the manager's interactive() keeps the value it
        // read before. Only a direct call on the worker proxy shows true.
        m.set_interactive(true);
        ISO_CHECK(m.interactive() == Value(false));
        ISO_CHECK(m.bringup_worker->call("interactive") == Value(true));

        // Only the listed public names, and only with the secret.
        try {
            // The worker refuses private names through the connection too, as an XML-RPC fault
            // carrying the dispatch message.
            m.bringup_worker->call("_dispatch");
            ISO_CHECK(false);
        } catch (const vortan::xmlrpc::Fault& f) {
            ISO_CHECK(std::string(f.what()) == "method \"_dispatch\" is not supported");
        }
        try {
            // A client with the wrong secret is refused with HTTP status 403 before any method
            // runs.
            vortan::xmlrpc::Client("http://127.0.0.1:" + std::to_string(port), "not-the-secret", 5.0)
                .call("test_connection");
            ISO_CHECK(false);
        } catch (const vortan::xmlrpc::ProtocolError& e) {
            ISO_CHECK(e.status() == 403);
        }

        pid_t pid = m._svr_process->pid();
        // exit() returns false, so it does not suppress an exception. Afterwards the worker is
        // reaped, the server counts as stopped, the journal shows the four steps in order and the
        // topology configuration is null again.
        ISO_CHECK(m.exit(nullptr) == false);
        ISO_CHECK(fully_reaped(pid));
        ISO_CHECK(!m._isserverstarted);
        ISO_CHECK(slurp(journal) == "constructed None\nupdate_help\nlaunch\nteardown\n");
        ISO_CHECK(m.topology_config().is_null());
        std::remove(journal.c_str());
    });
}

TEST(BringUpLifecycle, WithoutLogicalDevicesNothingIsLaunched) {
    run_isolated([] {
        proc::ArgvGuard guard({"prog"});
        std::string journal = journal_path();
        // Without logical devices nothing is launched: the journal ends after update_help. The
        // level given here reaches the worker as "info".
        lx::BringUpSettings s = fake_settings(Value{{"journal", journal}, {"taskid", ""}});
        s.bringup_log_level = "info";
        lx::BringUp m(std::move(s));
        vortan::scoped(m, [&] { ISO_CHECK(m.logical_devices() == Value::array()); });
        ISO_CHECK(fully_reaped(m._svr_process->pid()));
        ISO_CHECK(slurp(journal) == "constructed info\nupdate_help\n");
        std::remove(journal.c_str());
    });
}

// With fail_launch, the worker's KeyError comes back from enter() as a RemoteError carrying the
// remote type name and message.
TEST(BringUpLifecycle, RemoteFailureComesBackAsTheUserException) {
    run_isolated([] {
        proc::ArgvGuard guard({"prog"});
        lx::BringUp m(fake_settings(Value{{"logical", {"r1"}}, {"fail_launch", true}}));
        try {
            m.enter();
            ISO_CHECK(false);
        } catch (const lx::RemoteError& e) {
            ISO_CHECK(e.type_name() == "KeyError");
            ISO_CHECK(std::string(e.what()) == "'no such device'");
        }
        // The failed launch stopped the worker's server; leaving finds it gone or
        // refusing, and either way ends with no process left.
        pid_t pid = m._svr_process->pid();
        // The failed launch already stopped the worker's server, so the worker process ends
        // without a tear-down request.
        ISO_CHECK(m._svr_process->join(10.0));
        ISO_CHECK(m.exit(nullptr) == false);
        ISO_CHECK(fully_reaped(pid));
    });
}

TEST(BringUpLifecycle, HelpModeSkipsTheSettlingWait) {
    run_isolated([] {
        proc::ArgvGuard guard({"prog"});
        std::string journal = journal_path();
        lx::BringUp m(fake_settings(Value{{"journal", journal}, {"logical", {"r1"}}, {"help_mode", true}}));
        // A 600 s settling pause would stop the test if it were taken. Help mode skips it, so the
        // whole scope ends in well under 60 s, and the journal has no launch line.
        m.timing.settling_before_teardown = std::chrono::seconds(600);
        auto start = std::chrono::steady_clock::now();
        vortan::scoped(m, [&] { ISO_CHECK(m.help() == Value(true)); });
        ISO_CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(60));
        ISO_CHECK(fully_reaped(m._svr_process->pid()));
        ISO_CHECK(slurp(journal) == "constructed None\nupdate_help\nteardown\n");
        std::remove(journal.c_str());
    });
}

// A termination signal that ended the run before the teardown skips the settling wait
// and the hold.
TEST(BringUpLifecycle, TerminationSignalSkipsTheSettlingWait) {
    run_isolated([] {
        proc::ArgvGuard guard({"prog"});
        // With this handler a SIGTERM, once run, raises KeyboardInterrupt and is recorded as the
        // termination signal.
        vortan::signals::install_termination_interrupt();
        std::string journal = journal_path();
        lx::BringUp m(fake_settings(Value{{"journal", journal}, {"logical", {"r1"}}, {"interactive", true}}));
        // The 30 s settling pause and the interactive hold are both skipped after the termination
        // signal, so exit() returns within 15 s.
        m.timing.settling_before_teardown = std::chrono::seconds(30);
        m.enter();
        ::raise(SIGTERM);
        try {
            vortan::signals::run_pending();
        } catch (const vortan::KeyboardInterrupt&) {
        }
        ISO_CHECK(vortan::signals::termination_signal() == SIGTERM);
        auto start = std::chrono::steady_clock::now();
        ISO_CHECK(!m.exit(nullptr));
        ISO_CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(15));
        ISO_CHECK(fully_reaped(m._svr_process->pid()));
        ISO_CHECK(slurp(journal) == "constructed None\nupdate_help\nlaunch\nteardown\n");
        std::remove(journal.c_str());
    });
}

// In interactive mode exit() prints a prompt and holds until Control-C. Stdout is redirected to a
// pipe so a helper child can read the prompt and then send SIGINT to this process.
TEST(BringUpLifecycle, InteractiveHoldEndsWithControlC) {
    run_isolated([] {
        proc::ArgvGuard guard({"prog"});
        vortan::signals::install_keyboard_interrupt();
        std::string journal = journal_path();
        lx::BringUp m(fake_settings(Value{{"journal", journal}, {"logical", {"r1"}}, {"interactive", true}}));
        m.enter();
        // The prompt goes to a pipe; a helper sends Control-C once it has read it.
        int fds[2];
        ISO_CHECK(::pipe(fds) == 0);
        // The original stdout is kept so it can be restored after exit() returns.
        int saved = ::dup(1);
        ::dup2(fds[1], 1);
        pid_t self = ::getpid();
        auto helper = proc::fork_child([&] {
            ::close(fds[1]);
            std::string seen;
            char c;
            // Reads one byte at a time until the whole prompt line has arrived or the pipe ends;
            // in either case it then sends SIGINT.
            while (seen.find("*** Press Control-C to take down the testbed.\n") == std::string::npos &&
                   ::read(fds[0], &c, 1) == 1)
                seen += c;
            ::kill(self, SIGINT);
            return 0;
        });
        ::close(fds[0]);
        bool result = m.exit(nullptr);
        // Buffered output is flushed into the pipe before stdout is pointed back at the saved
        // descriptor.
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(fds[1]);
        ISO_CHECK(!result);
        ISO_CHECK(helper.join(10.0) && helper.exitcode() == 0);
        ISO_CHECK(fully_reaped(m._svr_process->pid()));
        ISO_CHECK(slurp(journal) == "constructed None\nupdate_help\nlaunch\nteardown\n");
        std::remove(journal.c_str());
    });
}

TEST(BringUpStart, FailedOrchestratorConstructionIsReported) {
    run_isolated([] {
        proc::ArgvGuard guard({"prog"});
        // Both settings are expected to make worker creation fail. enter() then raises
        // FailedToCreateBringupWorker, the port is set to the failure marker, and the server
        // counts as started with no pid.
        for (Value kwargs : {Value{{"fail_construction", true}}, Value{{"set_proc_title", false}}}) {
            lx::BringUp m(fake_settings(kwargs));
            bool raised = false;
            try {
                m.enter();
            } catch (const lx::FailedToCreateBringupWorker&) {
                raised = true;
            }
            ISO_CHECK(raised);
            ISO_CHECK(m._serverport() == lx::BRINGUP_OBJ_INSTANTIATE_FAILED_PORT);
            ISO_CHECK(!m._serverpid && m._isserverstarted);
            // A second start only warns and reports what it has.
            auto info = m._start_server();
            ISO_CHECK(!info.pid && info.port == 1 && info.host == "127.0.0.1");
            pid_t pid = m._svr_process->pid();
            ISO_CHECK(m.exit(nullptr) == false);
            ISO_CHECK(m._svr_process->join(10.0));
            ISO_CHECK(fully_reaped(pid));
        }
    });
}

TEST(BringUpStart, ServerThatNeverReportsItsPort) {
    run_isolated([] {
        auto warnings = collect_warnings();
        proc::ArgvGuard guard({"prog"});
        lx::BringUp m(fake_settings(Value::object()));
        // An unusable host name keeps the worker's server from being made, so the port is never
        // reported. Warnings start at attempt 6: attempts 6, 7 and 8 give three warnings, then
        // ServerNotStarted is raised and the port stays 0.
        m.timing.port_check_attempts = 8;
        m._hostname = "not-an-address";   // the worker's server cannot be made
        bool raised = false;
        try {
            m._start_server();
        } catch (const lx::ServerNotStarted&) {
            raised = true;
        }
        ISO_CHECK(raised);
        ISO_CHECK(m._serverport() == 0);
        ISO_CHECK(warnings->lines.size() == 3);   // reads 6, 7 and 8
        ISO_CHECK(warnings->lines[0] == "UserWarning: Attempt 6 out of 8 to launch bringup worker server");
        pid_t pid = m._svr_process->pid();
        ISO_CHECK(m._svr_process->join(10.0));
        ISO_CHECK(fully_reaped(pid));
    });
}

TEST(BringUpStart, ConnectGivesUpWithNoConnectionError) {
    run_isolated([] {
        auto warnings = collect_warnings();
        proc::ArgvGuard guard({"prog"});
        lx::BringUp m(fake_settings(Value::object()));
        m.timing.connect_attempts = 7;
        // A port on which nothing listens.
        int port;
        {
            // The probe server is closed when this block ends, which leaves a port on which
            // nothing listens.
            vortan::xmlrpc::Server probe("127.0.0.1", 0, "x");
            port = probe.port();
        }
        m._serverport(port);
        // An arbitrary pid; it only has to come back unchanged in the error.
        m._serverpid = 4242;
        try {
            // Attempts 6 and 7 warn, giving two warnings, and the last failure raises
            // NoConnectionError with the port and pid. The warning's retry interval of 0.01 s is
            // the 10 ms from fast_timing.
            m._connect();
            ISO_CHECK(false);
        } catch (const lx::NoConnectionError& e) {
            ISO_CHECK(e.port() == port && e.pid() == 4242);
        }
        ISO_CHECK(warnings->lines.size() == 2);
        ISO_CHECK(warnings->lines[0] == fmt::format("UserWarning: Attempt 6 out of 7 {} could not connect on port {}.Trying to "
                                                    "reconnect in 0.01 sec...",
                                                    m.repr(), port));
    });
}

TEST(BringUpStart, ConnectRetriesUntilTheProbeIsAnswered) {
    run_isolated([] {
        auto warnings = collect_warnings();
        proc::ArgvGuard guard({"prog"});
        lx::BringUp m(fake_settings(Value::object()));
        // A server whose first six probes fail with a fault: the seventh attempt connects.
        lx::WorkerServer server("127.0.0.1", 0, m.secret());
        m._serverport(server.port());
        auto child = proc::fork_child([&server] {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);   // never outlives a failed test
            int probes = 0;
            server.set_dispatch([&](const std::string& name, const Value&) -> Value {
                // The first six test_connection probes fail. The seventh succeeds, so "stop"
                // answers 7 and only the sixth attempt's warning is issued. The "50" in that
                // warning is the default number of attempts.
                if (name == "test_connection" && ++probes <= 6) throw vortan::RuntimeError("not yet");
                if (name == "stop") server.request_shutdown();
                return probes;
            });
            lx::serve_forever(server, 0.05);
            return 0;
        });
        server.close();
        auto proxy = m._connect();
        ISO_CHECK(proxy->call("stop") == Value(7));
        ISO_CHECK(warnings->lines.size() == 1);
        ISO_CHECK(warnings->lines[0].find("Attempt 6 out of 50 ") != std::string::npos);
        ISO_CHECK(child.join(10.0) && child.exitcode() == 0);
    });
}

TEST(BringUpStart, TeardownLimitComesFromTheEnvironment) {
    run_isolated([] {
        ::unsetenv("LUSTRIX_TEARDOWN_LIMIT");
        ISO_CHECK(lx::BringUpTiming::teardown_limit_setting().count() == 600);
        ::setenv("LUSTRIX_TEARDOWN_LIMIT", "2.5", 1);
        ISO_CHECK(lx::BringUpTiming().teardown_limit.count() == 2.5);
        for (const char* bad : {"", "abc", "0", "-3", "inf", "nan", "5s", "1e999"}) {
            ::setenv("LUSTRIX_TEARDOWN_LIMIT", bad, 1);
            bool refused = false;
            try {
                (void)lx::BringUpTiming::teardown_limit_setting();
            } catch (const vortan::ValueError& e) {
                refused = std::string(e.what()) == "LUSTRIX_TEARDOWN_LIMIT must be a number of seconds greater than 0.";
            }
            // Any non-empty value that is not a finite number of seconds above zero is refused
            // with ValueError. An empty value counts as unset, so nothing is refused.
            ISO_CHECK(refused == (*bad != '\0'));   // empty: not set
        }
    });
}

// Control-C while a connection attempt waits for its answer is no failed attempt: it
// reaches the caller.
TEST(BringUpStart, ControlCDuringAConnectionAttemptReachesTheCaller) {
    // The helper accepts the connection, never answers and sends SIGINT. The KeyboardInterrupt
    // from the waiting connection attempt must reach the caller instead of being counted as one of
    // the three attempts.
    run_isolated([] {
        proc::ArgvGuard guard({"prog"});
        vortan::signals::install_keyboard_interrupt();
        lx::BringUp m(fake_settings(Value::object()));
        m.timing.connect_attempts = 3;
        // A server that takes the connection and never answers.
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ISO_CHECK(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener, 4) == 0);
        socklen_t len = sizeof addr;
        ISO_CHECK(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
        m._serverport(ntohs(addr.sin_port));
        pid_t self = ::getpid();
        auto helper = proc::fork_child([&] {
            int conn = ::accept(listener, nullptr, nullptr);
            ::kill(self, SIGINT);
            // The child waits until it is killed; the return is never reached.
            for (;;) ::pause();   // ends with its parent
            return conn;
        });
        ::close(listener);
        bool interrupted = false;
        try {
            m._connect();
        } catch (const vortan::KeyboardInterrupt&) {
            interrupted = true;
        } catch (const std::exception&) {
        }
        ISO_CHECK(interrupted);
        helper.kill();
        ISO_CHECK(helper.join(10.0));
    });
}

// True once `pid` has ended (gone, or a zombie nobody reaped yet).
bool process_ended(pid_t pid) {
    // A missing /proc entry means the process is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state letter sits two characters after the last ')', because the command name in
    // parentheses may itself contain ')'. "Z" marks a zombie.
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(BringUpStart, WorkerEndsWithTheManagersProcess) {
    run_isolated([] {
        proc::FrameQueue queue;
        // A manager process that enters and dies without leaving.
        auto manager = proc::fork_child([&queue] {
            proc::ArgvGuard guard({"prog"});
            lx::BringUp m(fake_settings(Value::object()));
            m.enter();
            queue.put(Value(m._svr_process->pid()));
            ::_exit(0);
            return 0;
        });
        queue.close_writer();
        auto frame = queue.get(30.0);
        ISO_CHECK(frame.has_value());
        pid_t worker = frame->get<int>();
        ISO_CHECK(manager.join(30.0));
        bool ended = false;
        for (int i = 0; i < 600 && !(ended = process_ended(worker)); ++i) vortan::signals::sleep(0.05);
        ISO_CHECK(ended);
    });
}

TEST(BringUpLifecycle, EndOfFileWhileEnteringIsDroppedOnlyInHelpMode) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        bool dropped;
    };
    // Help mode counts as on whenever "-h" appears anywhere in argv, even inside a path or in the
    // program name. Only then is the EOFError from the launch dropped and enter() returns the
    // manager.
    const Case cases[] = {
        {"-h inside a path", {"prog", "/tmp/dir-host/x"}, true},
        {"-h in the program name", {"/opt/my-helper/prog"}, true},
        {"no -h", {"prog", "-x"}, false},
    };
    for (const auto& c : cases) {
        run_isolated([&c] {
                proc::ArgvGuard guard(c.argv);
            lx::BringUp m(fake_settings(Value{{"logical", {"r1"}}, {"eof_launch", true}}));
            bool raised = false;
            try {
                // When the error is dropped, enter() returns the manager itself.
                ISO_CHECK(&m.enter() == &m);
            } catch (const vortan::Error& e) {
                raised = e.type_name() == "EOFError";
            }
            ISO_CHECK(raised != c.dropped);
            ISO_CHECK(m.exit(nullptr) == false);
            ISO_CHECK(fully_reaped(m._svr_process->pid()));
        });
    }
}

TEST(BringUpLifecycle, WorkerLogsToItsTaskLogFile) {
    run_isolated([] {
        proc::ArgvGuard guard({"prog"});
        // The worker logs to BringUp_<taskid>.log in the directory of the main task log. Its log
        // shows it became ready, never contains the secret, and its lines do not go into
        // TaskLog.main.
        proc::TempDir dir("raisel_tasklog");
        auto tasklog = vlog::managed_handlers().tasklog;
        tasklog->changeFile(dir.name() + "/TaskLog.main");
        vlog::add_handler(tasklog);
        lx::BringUpSettings s = fake_settings(Value{{"taskid", "7"}});
        s.bringup_log_level = "debug";
        lx::BringUp m(std::move(s));
        vortan::scoped(m, [] {});
        std::string worker_log = slurp(dir.name() + "/BringUp_7.log");
        ISO_CHECK(worker_log.find("ready to receive requests") != std::string::npos);
        ISO_CHECK(worker_log.find(m.secret()) == std::string::npos);
        ISO_CHECK(slurp(dir.name() + "/TaskLog.main").find("ready to receive requests") == std::string::npos);

        // A task id that would lead the log file out of the task log's directory is
        // refused before any process is made.
        for (const char* bad : {"../7", "sub/7"}) {
            lx::BringUp other(fake_settings(Value{{"taskid", bad}}));
            bool refused = false;
            try {
                other.enter();
            } catch (const vortan::ValueError&) {
                refused = true;
            }
            ISO_CHECK(refused && !other._svr_process);
        }
    });
}

// Control-C that reaches the manager alone during the remote launch: it reaches the
// caller, and the manager passes it on, so the worker's launch ends too.
TEST(BringUpLifecycle, ControlCDuringRemoteLaunchReachesTheCallerAndTheWorker) {
    // The hold file is never created, so the worker's launch waits after writing "launch started".
    // The helper sends SIGINT once it sees that line. enter() must raise KeyboardInterrupt, and
    // the worker's launch must stop too: the journal shows tear-down right after "launch started"
    // and never "launch".
    run_isolated([] {
        proc::ArgvGuard guard({"prog"});
        vortan::signals::install_keyboard_interrupt();
        std::string journal = journal_path();
        std::string never = journal + ".never";   // the launch would wait for it (bounded)
        lx::BringUp m(fake_settings(Value{{"journal", journal}, {"logical", {"r1"}}, {"hold_launch_until", never}}));
        pid_t self = ::getpid();
        // Sends Control-C to the manager once the worker's launch has started.
        auto helper = proc::fork_child([&] {
            // Checks the journal every 0.05 s for up to 600 rounds; if the line never appears the
            // helper exits with 1 and the join check fails.
            for (int i = 0; i < 600; ++i) {
                if (slurp(journal).find("launch started") != std::string::npos) {
                    ::kill(self, SIGINT);
                    return 0;
                }
                vortan::signals::sleep(0.05);
            }
            return 1;
        });
        bool interrupted = false;
        try {
            m.enter();
        } catch (const vortan::KeyboardInterrupt&) {
            interrupted = true;
        }
        ISO_CHECK(interrupted);
        ISO_CHECK(helper.join(10.0) && helper.exitcode() == 0);
        ISO_CHECK(m.exit(nullptr) == false);
        ISO_CHECK(fully_reaped(m._svr_process->pid()));
        // The launch was cut short, and the topology torn down.
        const std::string seen = slurp(journal);
        ISO_CHECK(seen.find("launch started\nteardown\n") != std::string::npos);
        ISO_CHECK(seen.find("\nlaunch\n") == std::string::npos);
        std::remove(journal.c_str());
    });
}

}  // namespace
