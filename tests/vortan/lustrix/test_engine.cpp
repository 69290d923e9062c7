#include "vortan/lustrix/engine.hpp"

#include "vortan/errors.hpp"
#include "vortan/isolated.hpp"
#include "vortan/log.hpp"
#include "vortan/lustrix/exceptions.hpp"
#include "vortan/lustrix/reporter/clean.hpp"
#include "vortan/scoped.hpp"
#include "vortan/signals.hpp"
#include "vortan/testbed.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using vortan::Device;
using vortan::Value;
using vortan::lustrix::BaseCleaner;
using vortan::lustrix::CleanExceptionWithTraceback;
using vortan::lustrix::LustrixEngine;
using vortan::lustrix::reporter::LustrixDeviceSteps;
using vortan::lustrix::reporter::LustrixJobScopeReporter;

namespace {

// ---- cleaners of the tests ---------------------------------------------------------

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Passing : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(Device& d, LustrixDeviceSteps*) override { return Value{{"cleaned", d.name}}; }
};
// Records the clean in the device's metadata, which goes back to the engine.
struct Retagging : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(Device& d, LustrixDeviceSteps*) override {
        d.clean["image"] = "new-" + d.name;
        d.clean["started"] = wall_now();
        ::usleep(200'000);
        d.clean["finished"] = wall_now();
        return nullptr;
    }
};
struct Stepping : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(Device&, LustrixDeviceSteps* steps) override {
        if (!steps) throw vortan::RuntimeError("no steps given");
        vortan::scoped(steps->start("load image"), [] {});
        return true;
    }
};
struct Raising : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(Device&, LustrixDeviceSteps*) override { throw vortan::ValueError("image is corrupt"); }
};
// Ignores SIGTERM: only the kill after the grace period ends it.
struct Stubborn : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(Device&, LustrixDeviceSteps*) override {
        std::signal(SIGTERM, SIG_IGN);
        for (;;) ::pause();
    }
};
struct Crashing : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(Device&, LustrixDeviceSteps*) override {
        ::kill(::getpid(), SIGKILL);
        for (;;) ::pause();
    }
};
struct Quitting : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(Device&, LustrixDeviceSteps*) override { ::_exit(0); }
};
struct Interrupted : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(Device&, LustrixDeviceSteps*) override { throw vortan::KeyboardInterrupt{}; }
};
// Asks the engine's process to stop, as Control-C at the terminal would.
struct Interrupting : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(Device&, LustrixDeviceSteps*) override {
        ::kill(::getppid(), SIGINT);
        for (;;) ::pause();
    }
};
struct Sleeping : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(Device&, LustrixDeviceSteps*) override {
        for (;;) ::pause();
    }
};
// A result far larger than a pipe's buffer.
struct Large : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(Device&, LustrixDeviceSteps*) override { return std::string(4 << 20, 'x'); }
};

// Registered outside the cleaner family.
struct Stray : BaseCleaner {
    using BaseCleaner::BaseCleaner;
};

constexpr const char* kBase = "vortan.lustrix.bases.BaseCleaner";
LUSTRIX_REGISTER_CLEANER(Passing, "tests.engine.Passing", kBase, false);
LUSTRIX_REGISTER_CLEANER(Retagging, "tests.engine.Retagging", kBase, false);
LUSTRIX_REGISTER_CLEANER(Stepping, "tests.engine.Stepping", kBase, true);
LUSTRIX_REGISTER_CLEANER(Raising, "tests.engine.Raising", kBase, false);
LUSTRIX_REGISTER_CLEANER(Stubborn, "tests.engine.Stubborn", kBase, false);
LUSTRIX_REGISTER_CLEANER(Crashing, "tests.engine.Crashing", kBase, false);
LUSTRIX_REGISTER_CLEANER(Quitting, "tests.engine.Quitting", kBase, false);
LUSTRIX_REGISTER_CLEANER(Interrupted, "tests.engine.Interrupted", kBase, false);
LUSTRIX_REGISTER_CLEANER(Large, "tests.engine.Large", kBase, false);
LUSTRIX_REGISTER_CLEANER(Interrupting, "tests.engine.Interrupting", kBase, false);
LUSTRIX_REGISTER_CLEANER(Sleeping, "tests.engine.Sleeping", kBase, false);
LUSTRIX_REGISTER_CLEANER(Stray, "tests.engine.Stray", "", false);

// ---- fixture -----------------------------------------------------------------------

struct KeptRecords : vortan::log::Handler {
    std::vector<vortan::log::Record> records;
    void emit(const vortan::log::Record& r) override { records.push_back(r); }
    const vortan::log::Record* find(int level, const std::string& start) const {
        for (const auto& r : records)
            if (r.level == level && r.message.rfind(start, 0) == 0) return &r;
        return nullptr;
    }
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool no_children_left() {
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// A run directory with the task log in it, a job reporter, and a testbed whose devices
// are r1, r2, ... each with a little clean metadata of its own.
struct CleanRun {
    explicit CleanRun(int devices) {
        dir = fs::temp_directory_path() / ("engine_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / vortan::lustrix::reporter::CLEAN_RESULTS_FOLDER_NAME);
        vortan::log::root().setLevel(vortan::log::DEBUG);
        tasklog = vortan::log::managed_handlers().tasklog;
        tasklog->changeFile((dir / "Lustrix.log").string());
        vortan::log::add_handler(tasklog);
        kept = std::make_shared<KeptRecords>();
        vortan::log::add_handler(kept);
        job = std::make_unique<LustrixJobScopeReporter>(
            vortan::lustrix::reporter::ReporterOptions{.logfile = tasklog});
        testbed.name = "tb";
        for (int i = 1; i <= devices; ++i) {
            const std::string name = "r" + std::to_string(i);
            testbed.devices.add(std::make_shared<Device>(name, Value{{"clean", {{"keep", i}}}}));
        }
    }
    ~CleanRun() {
        vortan::log::remove_handler(kept);
        vortan::log::remove_handler(tasklog);
        tasklog->close();
        fs::remove_all(dir);
    }
    std::shared_ptr<Device> dev(const std::string& name) const { return testbed.devices.at(name); }
    LustrixEngine::DeviceSet devs(std::initializer_list<const char*> names) const {
        LustrixEngine::DeviceSet out;
        for (const char* n : names) out.push_back(dev(n));
        return out;
    }
    // `defs`: a list of clean definitions; kept alive here because the engine takes
    // the caller's definitions.
    LustrixEngine engine(Value list, bool debug = false) {
        defs = std::move(list);
        std::vector<Value*> ptrs;
        for (auto& d : defs) ptrs.push_back(&d);
        return LustrixEngine::from_cleandefs(ptrs, *job, debug);
    }
    std::set<std::string> reported() const {
        std::set<std::string> out;
        for (const auto& item : job->device_reports.items()) out.insert(item.key());
        return out;
    }
    std::string result_of(const std::string& device) const {
        return job->device_reports.at(device).at("result").get<std::string>();
    }

    fs::path dir;
    std::shared_ptr<vortan::log::TaskLogHandler> tasklog;
    std::shared_ptr<KeptRecords> kept;
    std::unique_ptr<LustrixJobScopeReporter> job;
    vortan::Testbed testbed;
    Value defs;
};

Value def(const char* cls, std::vector<std::string> devices, Value extra = Value::object()) {
    Value d{{"class", std::string("tests.engine.") + cls}, {"devices", devices}};
    for (const auto& [k, v] : extra.items()) d[k] = v;
    return d;
}

}  // namespace

// ---- building the engine (no processes) --------------------------------------------

TEST(LustrixEngineTest, FromCleandefsMapsDevicesAndConsumesDevicesEntries) {
    LustrixJobScopeReporter job;
    Value d1 = def("Passing", {"r1", "r2"}, {{"timeout", 600}});
    Value d2 = def("Retagging", {"r2", "r3"});
    Value d3{{"devices", Value::array()}};   // a plain BaseCleaner that cleans nothing
    auto engine = LustrixEngine::from_cleandefs({&d1, &d2, &d3}, job);

    for (const Value* d : {&d1, &d2, &d3}) EXPECT_FALSE(d->contains("devices"));
    EXPECT_EQ(d1.at("class"), "tests.engine.Passing");
    std::vector<std::string> names;
    for (const auto& [name, cleaner] : engine.mapping()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"r1", "r2", "r3"}));
    EXPECT_EQ(engine.cleaner_for("r1")->class_name(), "tests.engine.Passing");
    EXPECT_EQ(engine.cleaner_for("r1")->attr("timeout"), 600);
    EXPECT_EQ(engine.cleaner_for("r2"), engine.cleaner_for("r3"));   // the later definition wins
    Device r1("r1", Value::object());
    EXPECT_TRUE(engine.has_cleandef(r1));
    EXPECT_FALSE(engine.has_cleandef("r4"));
}

TEST(LustrixEngineTest, FromCleandefsRefusesBadDefinitions) {
    LustrixJobScopeReporter job;
    struct Case {
        Value definition;
        const char* kind;
    };
    const Case cases[] = {
        {Value{{"class", "tests.engine.Passing"}}, "KeyError"},
        {def("Passing", {"reporter"}), "TypeError"},
        {def("Passing", {"debug_"}), "TypeError"},
        {def("Stray", {}), "TypeError"},   // still built for an empty device list
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.definition.dump());
        Value d = c.definition;
        try {
            LustrixEngine::from_cleandefs({&d}, job);
            ADD_FAILURE() << "built an engine";
        } catch (const vortan::Error& e) {
            EXPECT_EQ(e.type_name(), c.kind);
            if (c.definition.value("class", "") == "tests.engine.Stray") {
                EXPECT_STREQ(e.what(), "'tests.engine.Stray' is not a subclass of class "
                                       "'vortan.lustrix.bases.BaseCleaner'");
            }
        }
    }
}

TEST(LustrixEngineTest, WorkerTimeoutsFollowTheDeviceThenTheCleanerThenTheEarlierChoice) {
    LustrixJobScopeReporter job;
    Value with600 = def("Passing", {"r1"}, {{"timeout", 600}});
    Value without = def("Passing", {"r2", "r3", "r4"});
    auto engine = LustrixEngine::from_cleandefs({&with600, &without}, job);
    auto r1 = std::make_shared<Device>("r1", Value::object());
    auto r2 = std::make_shared<Device>("r2", Value::object());
    auto r3 = std::make_shared<Device>("r3", Value{{"clean", {{"timeout", nullptr}}}});
    auto r1_900 = std::make_shared<Device>("r1", Value{{"clean", {{"timeout", 900}}}});
    auto r9 = std::make_shared<Device>("r9", Value::object());
    struct Case {
        LustrixEngine::DeviceSet devices;
        std::optional<double> timeout;
        std::vector<Value> expected;
    };
    const Case cases[] = {
        {{r1, r2}, std::nullopt, {600, 600}},    // r2 keeps r1's choice
        {{r2, r1}, std::nullopt, {nullptr, 600}},
        {{r1, r2}, 300.0, {300, 300}},
        {{r1, r2}, 0.0, {600, 600}},             // a caller's 0 is no time-out
        {{r1_900}, std::nullopt, {900}},         // the device's setting wins
        {{r1, r3}, std::nullopt, {600, nullptr}},
    };
    for (const auto& c : cases) EXPECT_EQ(engine.worker_timeouts(c.devices, c.timeout), c.expected);

    // A device without a cleaner is refused also when the caller gives the time-out.
    for (const std::optional<double> timeout : {std::optional<double>{}, std::optional<double>{300.0}}) {
        try {
            engine.worker_timeouts({r1, r9}, timeout);
            ADD_FAILURE() << "no error for a device without a cleaner";
        } catch (const vortan::ValueError& e) {
            EXPECT_STREQ(e.what(),
                         "No known clean configuration/class for device 'r9'. (known devices: "
                         "['r1', 'r2', 'r3', 'r4'])");
        }
    }
}

TEST(LustrixEngineTest, UpdateTestbedMergesKnownDevicesAndWarnsAboutOthers) {
    auto kept = std::make_shared<KeptRecords>();
    vortan::log::add_handler(kept);
    vortan::Testbed tb;
    tb.name = "tb";
    tb.devices.add(std::make_shared<Device>(
        "r1", Value{{"clean", {{"images", {{"a", 1}}}, {"timeout", 5}}}}));
    LustrixEngine::update_testbed(tb, Value{{"r1", {{"images", {{"b", 2}}}, {"timeout", 9}}},
                                            {"r7", {{"timeout", 1}}}});
    vortan::log::remove_handler(kept);
    EXPECT_EQ(tb.devices.at("r1")->clean,
              (Value{{"images", {{"a", 1}, {"b", 2}}}, {"timeout", 9}}));
    ASSERT_NE(kept->find(vortan::log::WARNING, "Device 'r7'"), nullptr);
    EXPECT_EQ(kept->find(vortan::log::WARNING, "Device 'r7'")->message,
              "Device 'r7' is specified in clean configuration but does not exist in testbed "
              "'tb'.  Ignoring this device.");
    for (const Value& bad : {Value::array({1}), Value()})
        EXPECT_THROW(LustrixEngine::update_testbed(tb, bad), vortan::TypeError);

    // Settings that are no mapping fail the merge instead of replacing the device's
    // clean metadata; the devices before them stay merged.
    tb.devices.add(std::make_shared<Device>("r2", Value{{"clean", {{"timeout", 5}}}}));
    EXPECT_THROW(LustrixEngine::update_testbed(tb, Value{{"r1", {{"image", "a"}}}, {"r2", nullptr}}),
                 vortan::TypeError);
    EXPECT_EQ(tb.devices.at("r1")->clean.at("image"), "a");
    EXPECT_EQ(tb.devices.at("r2")->clean, (Value{{"timeout", 5}}));
}

// ---- cleaning (forked workers) -----------------------------------------------------

TEST(LustrixEngineTest, SetIsCleanedInParallelWorkersWithReportsLogsAndMetadata) {
    run_isolated([] {
        CleanRun run(5);
        auto engine = run.engine(Value::array({def("Passing", {"r1", "r2"}), def("Retagging", {"r3"}),
                                               def("Stepping", {"r4"}), def("Large", {"r5"})}));
        engine.clean(run.devs({"r1", "r2", "r3", "r4", "r5"}), std::nullopt, std::string("T7"));

        ISO_CHECK(run.reported() == std::set<std::string>{"r1", "r2", "r3", "r4", "r5"});
        for (const char* d : {"r1", "r2", "r3", "r4", "r5"}) ISO_CHECK(run.result_of(d) == "passed");
        ISO_CHECK(run.job->device_reports.at("r4").contains("steps"));
        // The clean's changes to the device's metadata came back; the rest stays.
        const Value& r3 = run.dev("r3")->clean;
        ISO_CHECK(r3.at("image") == "new-r3" && r3.at("keep") == 3);
        ISO_CHECK(!run.dev("r1")->clean.contains("image"));
        // Each device logged into its own file; the results file holds every device.
        const std::string log1 = read_file(run.dir / "Lustrix_T7.r1.log");
        ISO_CHECK(log1.find("Starting to clean device 'r1' using 'Passing'") != std::string::npos);
        ISO_CHECK(log1.find("Finished cleaning device 'r1' using 'Passing'.") != std::string::npos);
        ISO_CHECK(log1.find("'r2'") == std::string::npos);
        const std::string results = read_file(run.dir / "CleanResultsDetails.yaml");
        ISO_CHECK(results.find("r5") != std::string::npos);
        ISO_CHECK(run.kept->find(vortan::log::INFO,
                                 "   devices to clean: ['r1', 'r2', 'r3', 'r4', 'r5']"));
        ISO_CHECK(no_children_left());
    });
}

TEST(LustrixEngineTest, DeadlineTerminatesRunningWorkersAndRaises) {
    run_isolated([] {
        CleanRun run(2);
        // r2 is the last worker, so its time-out is the set's deadline.
        auto engine = run.engine(
            Value::array({def("Passing", {"r1"}), def("Stubborn", {"r2"}, {{"timeout", 2}})}));
        try {
            engine.clean(run.devs({"r1", "r2"}));
            ISO_CHECK(!"the clean did not time out");
        } catch (const vortan::TimeoutError& e) {
            ISO_CHECK(std::string(e.what()) == "Not all clean processes finished running.");
        }
        const auto* line = run.kept->find(vortan::log::ERROR,
                                          "The following cleaners are still running after 2 seconds:\n"
                                          "    PID-");
        ISO_CHECK(line != nullptr);
        ISO_CHECK(line->message.find("cleaner=<tests.engine.Stubborn object>, device=<Device r2>\n") !=
                  std::string::npos);
        ISO_CHECK(line->message.find("<Device r1>") == std::string::npos);
        ISO_CHECK(run.reported().empty());   // no report of the set is applied
        ISO_CHECK(no_children_left());
    });
}

TEST(LustrixEngineTest, InterruptWhileWaitingEndsTheSetAndReapsItsWorkers) {
    run_isolated([] {
        vortan::signals::install_keyboard_interrupt();
        CleanRun run(2);
        auto engine = run.engine(Value::array({def("Sleeping", {"r1"}), def("Interrupting", {"r2"})}));
        bool interrupted = false;
        try {
            engine.clean(run.devs({"r1", "r2"}));
        } catch (const vortan::KeyboardInterrupt&) {
            interrupted = true;
        }
        ISO_CHECK(interrupted);
        ISO_CHECK(run.reported().empty());
        ISO_CHECK(no_children_left());
    });
}

TEST(LustrixEngineTest, FailedOrVanishedWorkerFailsItsDeviceAfterTheOthersAreApplied) {
    struct Case {
        const char* cleaner;
        const char* message_part;
    };
    const Case cases[] = {
        {"Raising", "image is corrupt"},
        {"Crashing", "was killed by signal 9 (SIGKILL) without sending its clean result"},
        {"Quitting", "exited with status 0 without sending its clean result"},
        {"Interrupted", "exited with status 130 without sending its clean result"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cleaner);
        run_isolated([&] {
            CleanRun run(2);
            auto engine = run.engine(Value::array({def("Retagging", {"r1"}), def(c.cleaner, {"r2"})}));
            try {
                engine.clean(run.devs({"r1", "r2"}));
                ISO_CHECK(!"no failure raised");
            } catch (const CleanExceptionWithTraceback& e) {
                ISO_CHECK(e.device_name() == "r2");
                ISO_CHECK(std::string(e.what()).find(c.message_part) != std::string::npos);
            }
            if (std::string(c.cleaner) == "Raising") {
                // The worker's lines: start, the error with the traceback, then finish.
                const std::string log2 = read_file(run.dir / "Lustrix.r2.log");
                const auto start = log2.find("Starting to clean device 'r2' using 'Raising'");
                const auto error = log2.find(
                    "Caught error while attempting to clean device:\n  cleaner = Raising\n"
                    "   device = <Device r2>\n      pid = ");
                const auto finish = log2.find("Finished cleaning device 'r2' using 'Raising'.");
                ISO_CHECK(start != std::string::npos && error != std::string::npos &&
                          finish != std::string::npos);
                ISO_CHECK(start < error && error < finish);
                ISO_CHECK(log2.find("image is corrupt", error) < finish);
            }
            ISO_CHECK(run.result_of("r1") == "passed");
            ISO_CHECK(run.result_of("r2") == "failed");
            ISO_CHECK(!run.job->device_reports.at("r2").at("diag").empty());
            ISO_CHECK(run.dev("r1")->clean.at("image") == "new-r1");
            ISO_CHECK(fs::exists(run.dir / "CleanResultsDetails.yaml"));
            ISO_CHECK(no_children_left());
        });
    }
}

TEST(LustrixEngineTest, SetIsRefusedBeforeAnyWorkerStarts) {
    struct Case {
        const char* device;
        std::optional<double> timeout;
        const char* kind;
        const char* message;
    };
    const char* unknown_r9 =
        "No known clean configuration/class for device 'r9'. (known devices: ['r1', '../r2'])";
    const Case cases[] = {
        {"r9", std::nullopt, "ValueError", unknown_r9},
        {"r9", 300.0, "ValueError", unknown_r9},
        {"../r2", std::nullopt, "ValueError", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        run_isolated([&] {
            CleanRun run(1);
            run.testbed.devices.add(std::make_shared<Device>("r9", Value::object()));
            run.testbed.devices.add(std::make_shared<Device>("../r2", Value::object()));
            auto engine = run.engine(Value::array({def("Passing", {"r1", "../r2"})}));
            try {
                engine.clean(LustrixEngine::DeviceSet{run.dev("r1"), run.dev(c.device)}, c.timeout);
                ISO_CHECK(!"no error raised");
            } catch (const vortan::Error& e) {
                ISO_CHECK(e.type_name() == c.kind);
                ISO_CHECK(!c.message || std::string(e.what()) == c.message);
            }
            ISO_CHECK(!fs::exists(run.dir / "Lustrix.r1.log"));
            ISO_CHECK(!fs::exists(run.dir / "CleanResultsDetails.yaml"));   // reporter not entered
            ISO_CHECK(no_children_left());
        });
    }
}

TEST(LustrixEngineTest, LaterSetIsNotStartedAfterAFailedOne) {
    run_isolated([] {
        CleanRun run(2);
        auto engine = run.engine(Value::array({def("Raising", {"r1"}), def("Passing", {"r2"})}));
        bool raised = false;
        try {
            engine.clean(std::vector<LustrixEngine::DeviceSet>{run.devs({"r1"}), run.devs({"r2"})});
        } catch (const CleanExceptionWithTraceback& e) {
            raised = e.device_name() == "r1";
        }
        ISO_CHECK(raised);
        ISO_CHECK(run.reported() == std::set<std::string>{"r1"});
        ISO_CHECK(!fs::exists(run.dir / "Lustrix.r2.log"));
        ISO_CHECK(no_children_left());
    });
}

TEST(LustrixEngineTest, CleanTestbedCleansOnlyDevicesWithACleaner) {
    run_isolated([] {
        CleanRun run(3);
        auto engine = run.engine(Value::array({def("Passing", {"r1"})}));
        engine.clean_testbed(run.testbed);
        ISO_CHECK(run.kept->find(vortan::log::INFO, "Cleaning testbed 'tb':"));
        ISO_CHECK(run.kept->find(vortan::log::INFO, "    devices ignored: ['r2', 'r3']"));
        ISO_CHECK(run.reported() == std::set<std::string>{"r1"});

        // An engine without cleaners cleans one empty set: the reporter is still entered
        // and left, so the results file is written.
        fs::remove(run.dir / "CleanResultsDetails.yaml");
        auto empty = run.engine(Value::array());
        empty.clean(std::vector<LustrixEngine::DeviceSet>{});
        ISO_CHECK(run.kept->find(vortan::log::INFO, "   devices to clean: []"));
        ISO_CHECK(fs::exists(run.dir / "CleanResultsDetails.yaml"));
        ISO_CHECK(no_children_left());
    });
}

TEST(LustrixEngineTest, DebugModeCleansOneDeviceAfterAnother) {
    run_isolated([] {
        CleanRun run(3);
        auto engine = run.engine(Value::array({def("Retagging", {"r1", "r2"}), def("Large", {"r3"})}),
                                 /*debug=*/true);
        engine.clean(run.devs({"r1", "r2", "r3"}));
        ISO_CHECK(run.dev("r1")->clean.at("finished").get<double>() <=
                  run.dev("r2")->clean.at("started").get<double>());
        ISO_CHECK(run.result_of("r3") == "passed");
        ISO_CHECK(no_children_left());
    });
}
