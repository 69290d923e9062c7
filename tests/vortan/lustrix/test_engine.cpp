/*
 * Exercises the clean engine in two stages: first building it from clean definitions and checking
 * its device mapping, time-out choice and testbed merging without starting any process, then
 * cleaning device sets in forked workers. Small cleaners, each provoking one behaviour (passing,
 * changing metadata, steps, raising, ignoring SIGTERM, killing or exiting itself, interrupting,
 * huge results, exhausting descriptors), are registered under "tests.engine." names that def()
 * builds. CleanRun prepares a scratch run directory, task log, job reporter and testbed, and reads
 * back reports, logs, marker files and the results file. Each cleaning test body runs through
 * run_isolated with ISO_CHECK and ends by checking that no child process is left.
 */
#include "vortan/lustrix/engine.hpp"

#include "vortan/errors.hpp"
#include "vortan/isolated.hpp"
#include "vortan/log.hpp"
#include "vortan/lustrix/exceptions.hpp"
#include "vortan/lustrix/reporter/clean.hpp"
#include "vortan/scoped.hpp"
#include "vortan/signals.hpp"
#include "vortan/testbed.hpp"
#include "vortan/yaml.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
    // Wall-clock seconds as a floating number; it is written into device metadata so the
    // debug-mode test can compare one worker's finish with the next worker's start.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Passing : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    // Returns an object naming the device; the tests expect every device it cleans to be reported
    // "passed".
    Value clean(Device& d, LustrixDeviceSteps*) override { return Value{{"cleaned", d.name}}; }
};
// Records the clean in the device's metadata, which goes back to the engine.
struct Retagging : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    // The 200 ms sleep between the two timestamps gives each clean a measurable span, so
    // overlapping workers would show a later start before an earlier finish; r1 keeps "keep"
    // because only these keys are set.
    Value clean(Device& d, LustrixDeviceSteps*) override {
        d.clean["image"] = "new-" + d.name;
        d.clean["started"] = wall_now();
        ::usleep(200'000);
        d.clean["finished"] = wall_now();
        return nullptr;
    }
};
// Registered with a last argument of true, as every cleaner here that uses steps is; it throws
// when handed no steps, so its "passed" result in the parallel test shows that it received them.
struct Stepping : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(Device&, LustrixDeviceSteps* steps) override {
        if (!steps) throw vortan::RuntimeError("no steps given");
        // A step with an empty body is enough to give r4's device report a "steps" entry, which
        // the parallel test checks.
        vortan::scoped(steps->start("load image"), [] {});
        return true;
    }
};
struct Raising : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    // The failure test looks for this message in the raised CleanExceptionWithTraceback and, in
    // the worker's log, between the start and finish lines.
    Value clean(Device&, LustrixDeviceSteps*) override { throw vortan::ValueError("image is corrupt"); }
};
// Ignores SIGTERM: only the kill after the grace period ends it.
struct Stubborn : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(Device&, LustrixDeviceSteps*) override {
        // The handler is changed inside the worker, so the engine's own signal handling stays as
        // it was; only the kill after the grace period ends this worker.
        std::signal(SIGTERM, SIG_IGN);
        // pause returns only after a handled signal, and the loop re-enters it, so clean never
        // returns a result.
        for (;;) ::pause();
    }
};
struct Crashing : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    // SIGKILL cannot be caught, so the worker dies before sending a result; the test expects "was
    // killed by signal 9 (SIGKILL) without sending its clean result".
    Value clean(Device&, LustrixDeviceSteps*) override {
        ::kill(::getpid(), SIGKILL);
        for (;;) ::pause();
    }
};
struct Quitting : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    // _exit ends the worker at once with status 0 and without running destructors, so the engine
    // sees a normal exit that carried no result.
    Value clean(Device&, LustrixDeviceSteps*) override { ::_exit(0); }
};
struct Interrupted : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    // The interrupt is thrown from the clean itself, not from a step; the test expects the
    // device's failure text "Device r2 failed: KeyboardInterrupt".
    Value clean(Device&, LustrixDeviceSteps*) override { throw vortan::KeyboardInterrupt{}; }
};
// Asks the engine's process to stop, as Control-C at the terminal would.
struct Interrupting : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    // getppid is the engine's process, so this worker interrupts the engine and then waits forever
    // for the engine to stop it.
    Value clean(Device&, LustrixDeviceSteps*) override {
        ::kill(::getppid(), SIGINT);
        for (;;) ::pause();
    }
};
struct Sleeping : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    // Does nothing but wait; in the interrupt test it is the bystander that the test still expects
    // to be failed as interrupted.
    Value clean(Device&, LustrixDeviceSteps*) override {
        for (;;) ::pause();
    }
};
// Waits inside a step, through the framework, until it is stopped.
struct Napping : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(Device&, LustrixDeviceSteps* steps) override {
        // The 60 second nap far outlasts the 2 second time-out of the deadline test; the test
        // expects this step, STEP_1, to be failed with "timed out after 2 seconds", which
        // Stubborn, having no step, cannot show.
        vortan::scoped(steps->start("nap"), [] { vortan::signals::sleep(60); });
        return nullptr;
    }
};
// A result far larger than a pipe's buffer.
struct Large : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    // 4 << 20 is 4,194,304 characters, so the worker cannot finish sending before the engine
    // starts reading.
    Value clean(Device&, LustrixDeviceSteps*) override { return std::string(4 << 20, 'x'); }
};

// A step fails; the cleaner goes on and returns normally.
struct StepFailing : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(Device&, LustrixDeviceSteps* steps) override {
        // The step's exception is swallowed here, so clean returns normally; the test still
        // expects STEP_1 failed and the whole clean to end with a RuntimeError naming ['r1'].
        try {
            vortan::scoped(steps->start("flash"), [] { throw vortan::RuntimeError("flash failed"); });
        } catch (const vortan::RuntimeError&) {
        }
        return nullptr;
    }
};
struct StepInterrupted : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(Device&, LustrixDeviceSteps* steps) override {
        // The interrupt leaves the step and then clean, so the return below is never reached; the
        // test expects step, device and marker all "failed".
        vortan::scoped(steps->start("wait"), [] { throw vortan::KeyboardInterrupt{}; });
        return nullptr;
    }
};
// Leaves the engine's process a single free descriptor (its descriptors below the one
// it holds for this worker are taken, see fill_descriptor_holes), so the next worker's
// pipe cannot be made while the results file still can.
struct Starving : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    // Targets of a process's descriptors.
    static std::vector<std::string> links(const std::string& pid) {
        // Errors are kept in ec and not thrown: an unreadable directory yields no entries, and a
        // descriptor that closes between listing and reading gives an empty target, which clean
        // counts.
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/" + pid + "/fd", ec))
            out.push_back(fs::read_symlink(e.path(), ec).string());
        return out;
    }
    // The engine has finished starting this worker: it holds its process descriptor and
    // no more ends of any pipe than this worker does (the queue's writing end is closed).
    static bool started(const std::vector<std::string>& parent) {
        // Exactly one process descriptor in the engine means this worker's start is done; a pipe
        // end the engine holds more often than the worker does, such as the queue's writing end
        // still open, means it is not.
        if (std::count(parent.begin(), parent.end(), "anon_inode:[pidfd]") != 1) return false;
        // "self" resolves to this worker's own /proc entry, so mine lists the worker's descriptors
        // to compare with the engine's.
        const std::vector<std::string> mine = links("self");
        return std::none_of(mine.begin(), mine.end(), [&](const std::string& l) {
            return l.rfind("pipe:", 0) == 0 &&
                   std::count(parent.begin(), parent.end(), l) > std::count(mine.begin(), mine.end(), l);
        });
    }
    // Polls the engine's descriptors every millisecond for up to 10 seconds until two successive
    // snapshots are equal, complete and show a finished start, then lowers the engine's open-file
    // limit.
    Value clean(Device&, LustrixDeviceSteps*) override {
        const std::string parent = std::to_string(::getppid());
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The engine may open a descriptor for a moment while it waits: count two equal
        // looks in a row, with none that closed while it was read.
        std::vector<std::string> open = links(parent), before;
        // The loop stops on a stable snapshot or at the deadline; after the deadline it goes on
        // with whatever it last read.
        while ((!started(open) || open != before || std::count(open.begin(), open.end(), "") != 0) &&
               std::chrono::steady_clock::now() < until) {
            ::usleep(1000);
            // The previous snapshot moves into before so the next comparison is between two
            // successive reads.
            before = std::move(open);
            open = links(parent);
        }
        // Two of them are this worker's pipe and process descriptor, closed once it ends.
        struct rlimit limit {};
        ::prlimit(::getppid(), RLIMIT_NOFILE, nullptr, &limit);
        // The limit caps descriptor numbers, and fill_descriptor_holes left none free below the
        // highest: with 20 open, the 2 closed when this worker ends leave 18, and a limit of 19
        // leaves one free number, enough for the results file but not a pipe's two ends.
        limit.rlim_cur = static_cast<rlim_t>(open.size() - 2 + 1);
        // Failing to lower the limit throws, which would fail r1 instead of leaving r2 unable to
        // start.
        if (::prlimit(::getppid(), RLIMIT_NOFILE, &limit, nullptr) != 0) throw vortan::RuntimeError("prlimit");
        return nullptr;
    }
};

// Registered outside the cleaner family.
struct Stray : BaseCleaner {
    using BaseCleaner::BaseCleaner;
};

// The family every test cleaner registers under except Stray, whose empty family makes
// from_cleandefs refuse it with a TypeError naming this class.
constexpr const char* kBase = "vortan.lustrix.bases.BaseCleaner";
// Each registration name must match what def() builds from the short class name; the last argument
// is true only for the cleaners that use steps.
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
LUSTRIX_REGISTER_CLEANER(Napping, "tests.engine.Napping", kBase, true);
LUSTRIX_REGISTER_CLEANER(StepFailing, "tests.engine.StepFailing", kBase, true);
LUSTRIX_REGISTER_CLEANER(StepInterrupted, "tests.engine.StepInterrupted", kBase, true);
LUSTRIX_REGISTER_CLEANER(Starving, "tests.engine.Starving", kBase, false);
// Registered with an empty family, so a definition naming it is refused even though its device
// list is empty.
LUSTRIX_REGISTER_CLEANER(Stray, "tests.engine.Stray", "", false);

// ---- fixture -----------------------------------------------------------------------

struct KeptRecords : vortan::log::Handler {
    std::vector<vortan::log::Record> records;
    // Keeps every record emitted while the handler is attached, so tests can inspect messages
    // after the engine has run.
    void emit(const vortan::log::Record& r) override { records.push_back(r); }
    // Returns the first record at exactly this level whose message begins with start, or null; a
    // higher or lower level does not match.
    const vortan::log::Record* find(int level, const std::string& start) const {
        for (const auto& r : records)
            if (r.level == level && r.message.rfind(start, 0) == 0) return &r;
        return nullptr;
    }
};

std::string read_file(const fs::path& p) {
    // A missing or unreadable file gives a failed stream, so the result is an empty string and
    // searches in it find nothing.
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Opens /dev/null into every free descriptor number below the highest one in use, so
// new descriptors come from the top.
void fill_descriptor_holes() {
    int highest = 0;
    // The highest descriptor number currently open; the directory iterator's own descriptor is
    // among those listed.
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(e.path().filename()));
    for (int fd = 0; fd < highest; ++fd)
        if (::fcntl(fd, F_GETFD) == -1) ::open("/dev/null", O_RDONLY);
}

bool no_children_left() {
    // errno is cleared first so an old ECHILD cannot count; the result is true only when the
    // process has no children at all, since a running child makes waitpid return 0 and a finished
    // one returns its pid.
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// A run directory with the task log in it, a job reporter, and a testbed whose devices
// are r1, r2, ... each with a little clean metadata of its own.
struct CleanRun {
    // `sub`: the run directory's path below the scratch directory, which is made in
    // `base`.
    explicit CleanRun(int devices, const fs::path& sub = "run", const fs::path& base = fs::temp_directory_path()) {
        // The scratch directory carries the process id so that runs of separate test processes do
        // not share it, and it is emptied first in case an earlier run left it behind.
        top = base / ("engine_" + std::to_string(::getpid()));
        dir = top / sub;
        fs::remove_all(top);
        // The results folder is made up front because the marker checks look for files inside it.
        fs::create_directories(dir / vortan::lustrix::reporter::CLEAN_RESULTS_FOLDER_NAME);
        vortan::log::root().setLevel(vortan::log::DEBUG);
        tasklog = vortan::log::managed_handlers().tasklog;
        // The task log is pointed into the run directory; the tests expect per-device worker logs
        // such as Lustrix.r1.log or Lustrix_T7.r1.log next to it.
        tasklog->changeFile((dir / "Lustrix.log").string());
        vortan::log::add_handler(tasklog);
        kept = std::make_shared<KeptRecords>();
        vortan::log::add_handler(kept);
        // The job reporter writes through the same task log handler; its device_reports are what
        // reported, result_of and diag_of read.
        job = std::make_unique<LustrixJobScopeReporter>(
            vortan::lustrix::reporter::ReporterOptions{.logfile = tasklog});
        testbed.name = "tb";
        for (int i = 1; i <= devices; ++i) {
            const std::string name = "r" + std::to_string(i);
            // Device r<i> gets clean metadata {"keep": i}, which a clean's returned metadata must
            // leave in place: r3 still holds keep 3 after Retagging.
            testbed.devices.add(std::make_shared<Device>(name, Value{{"clean", {{"keep", i}}}}));
        }
    }
    ~CleanRun() {
        // Handlers are detached before the log is closed and the directory removed, so later
        // logging reaches neither a closed file nor a deleted directory.
        vortan::log::remove_handler(kept);
        vortan::log::remove_handler(tasklog);
        tasklog->close();
        fs::remove_all(top);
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
        // The definitions move into defs before pointers to them are taken, so the pointers refer
        // to the member that outlives this call.
        defs = std::move(list);
        std::vector<Value*> ptrs;
        for (auto& d : defs) ptrs.push_back(&d);
        return LustrixEngine::from_cleandefs(ptrs, *job, debug);
    }
    std::set<std::string> reported() const {
        std::set<std::string> out;
        // Names of the devices that have a report, whatever their result.
        for (const auto& item : job->device_reports.items()) out.insert(item.key());
        return out;
    }
    std::string result_of(const std::string& device) const {
        return job->device_reports.at(device).at("result").get<std::string>();
    }
    std::string diag_of(const std::string& device) const {
        std::string all;
        // Diagnostic lines are joined without separators, so a search may match text that spans
        // two lines.
        for (const auto& line : job->device_reports.at(device).at("diag")) all += line.get<std::string>();
        return all;
    }
    Value results_file() const { return vortan::yaml_load_file(dir / "CleanResultsDetails.yaml"); }
    // A marker is a file named "<device>.<result>" in the results folder, such as r1.passed.
    bool marker(const std::string& name) const {
        return fs::exists(dir / vortan::lustrix::reporter::CLEAN_RESULTS_FOLDER_NAME / name);
    }

    fs::path top, dir;
    std::shared_ptr<vortan::log::TaskLogHandler> tasklog;
    std::shared_ptr<KeptRecords> kept;
    std::unique_ptr<LustrixJobScopeReporter> job;
    vortan::Testbed testbed;
    Value defs;
};

// Builds {"class": "tests.engine.<cls>", "devices": [...]} and copies extra keys over it, so
// def("Passing", {"r1"}, {{"timeout", 600}}) also carries a time-out of 600.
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
    // d3 names no class, so the test expects a plain base cleaner that cleans nothing.
    auto engine = LustrixEngine::from_cleandefs({&d1, &d2, &d3}, job);

    // Building the engine removes the "devices" key from each caller's definition but leaves the
    // others, such as "class".
    for (const Value* d : {&d1, &d2, &d3}) EXPECT_FALSE(d->contains("devices"));
    EXPECT_EQ(d1.at("class"), "tests.engine.Passing");
    std::vector<std::string> names;
    for (const auto& [name, cleaner] : engine.mapping()) names.push_back(name);
    // Each device appears once in the mapping, in the order the definitions first name it.
    EXPECT_EQ(names, (std::vector<std::string>{"r1", "r2", "r3"}));
    EXPECT_EQ(engine.cleaner_for("r1")->class_name(), "tests.engine.Passing");
    EXPECT_EQ(engine.cleaner_for("r1")->attr("timeout"), 600);
    EXPECT_EQ(engine.cleaner_for("r2"), engine.cleaner_for("r3"));   // the later definition wins
    Device r1("r1", Value::object());
    // has_cleandef is checked with a Device as well as with a bare name.
    EXPECT_TRUE(engine.has_cleandef(r1));
    EXPECT_FALSE(engine.has_cleandef("r4"));
}

TEST(LustrixEngineTest, FromCleandefsRefusesBadDefinitions) {
    LustrixJobScopeReporter job;
    struct Case {
        Value definition;
        const char* kind;
        const char* message;
    };
    // A null message means only the error's kind is checked; a definition without "devices" must
    // fail with a KeyError.
    const Case cases[] = {
        {Value{{"class", "tests.engine.Passing"}}, "KeyError", nullptr},
        // still built for an empty device list
        {def("Stray", {}), "TypeError", "'tests.engine.Stray' is not a subclass of class "
                                        "'vortan.lustrix.bases.BaseCleaner'"},
        // the engine's own settings name no device
        {def("Passing", {"r1", "reporter"}), "TypeError",
         "Device 'reporter' cannot be cleaned: 'reporter' and 'debug_' are the clean engine's own settings, so no "
         "device of a clean definition may be named so."},
        {def("Passing", {"debug_"}), "TypeError",
         "Device 'debug_' cannot be cleaned: 'reporter' and 'debug_' are the clean engine's own settings, so no "
         "device of a clean definition may be named so."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.definition.dump());
        // Each definition is copied because from_cleandefs changes the definition it is given.
        Value d = c.definition;
        try {
            LustrixEngine::from_cleandefs({&d}, job);
            ADD_FAILURE() << "built an engine";
        } catch (const vortan::Error& e) {
            EXPECT_EQ(e.type_name(), c.kind);
            if (c.message) {
                EXPECT_STREQ(e.what(), c.message);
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
        std::optional<vortan::Seconds> timeout;
        std::vector<Value> expected;
    };
    // Tracing the first row: r1 takes its cleaner's 600, and r2's cleaner has none, so r2 keeps
    // 600; in the second row r2 comes first with nothing earlier and gets null. r3's explicit null
    // does not inherit 600.
    const Case cases[] = {
        {{r1, r2}, std::nullopt, {600, 600}},    // r2 keeps r1's choice
        {{r2, r1}, std::nullopt, {nullptr, 600}},
        {{r1, r2}, vortan::Seconds(300), {300, 300}},
        {{r1, r2}, vortan::Seconds(2.5), {2.5, 2.5}},
        {{r1, r2}, vortan::Seconds(0), {600, 600}},             // a caller's 0 is no time-out
        {{r1_900}, std::nullopt, {900}},         // the device's setting wins
        {{r1, r3}, std::nullopt, {600, nullptr}},
    };
    // worker_timeouts returns one value per device, in the order of the given set.
    for (const auto& c : cases) EXPECT_EQ(engine.worker_timeouts(c.devices, c.timeout), c.expected);

    // A negative time-out is refused, naming where it was set; one too long for the clock
    // is kept as given.
    Value cleaner_minus5 = def("Passing", {"r5"}, {{"timeout", -5}});
    // A separate engine, because only a cleaner's own negative time-out is checked here.
    auto engine2 = LustrixEngine::from_cleandefs({&cleaner_minus5}, job);
    auto with = [](const char* name, Value t) { return std::make_shared<Device>(name, Value{{"clean", {{"timeout", t}}}}); };
    const std::string tail = "; a time-out is a number of seconds, 0 or more (0: none).";
    struct Refused {
        LustrixEngine::DeviceSet devices;
        std::optional<vortan::Seconds> timeout;
        std::string kind, message;
    };
    // A negative device setting is refused even after a valid r1; NaN is called not a number, a
    // text is a TypeError, and the caller's negative value is named as the clean time-out.
    const Refused refused[] = {
        {{with("r1", -5)}, std::nullopt, "ValueError", "The 'timeout' of device 'r1' is negative" + tail},
        {{r1, with("r2", -0.5)}, std::nullopt, "ValueError", "The 'timeout' of device 'r2' is negative" + tail},
        {{with("r1", std::nan(""))}, std::nullopt, "ValueError", "The 'timeout' of device 'r1' is not a number" + tail},
        {{with("r1", "10")}, std::nullopt, "TypeError",
         "The 'timeout' of device 'r1' must be a number of seconds, not a text"},
        {{r1}, vortan::Seconds(-5), "ValueError", "The clean time-out is negative" + tail},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.message);
        try {
            engine.worker_timeouts(c.devices, c.timeout);
            ADD_FAILURE() << "accepted";
        } catch (const vortan::Error& e) {
            EXPECT_EQ(e.type_name(), c.kind);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    try {
        engine2.worker_timeouts({std::make_shared<Device>("r5", Value::object())}, std::nullopt);
        ADD_FAILURE() << "accepted";
    } catch (const vortan::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "The 'timeout' of the cleaner of device 'r5' is negative" + tail);
    }
    // 9223372036854775807 is the largest signed 64-bit value; it is kept as given and carried on
    // to r2, which has no setting of its own.
    EXPECT_EQ(engine.worker_timeouts({with("r1", 9223372036854775807LL), r2}, std::nullopt),
              (std::vector<Value>{9223372036854775807LL, 9223372036854775807LL}));

    // A device without a cleaner is refused also when the caller gives the time-out.
    using Limit = std::optional<vortan::Seconds>;
    // The unknown device is refused with and without a caller's time-out, listing the known
    // devices in mapping order.
    for (const Limit timeout : {Limit{}, Limit{vortan::Seconds(300)}}) {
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
    // Known devices are merged into their clean metadata: nested "images" gain b beside a, and the
    // scalar timeout 5 becomes 9; r7 is missing from the testbed.
    LustrixEngine::update_testbed(tb, Value{{"r1", {{"images", {{"b", 2}}}, {"timeout", 9}}},
                                            {"r7", {{"timeout", 1}}}});
    vortan::log::remove_handler(kept);
    EXPECT_EQ(tb.devices.at("r1")->clean,
              (Value{{"images", {{"a", 1}, {"b", 2}}}, {"timeout", 9}}));
    ASSERT_NE(kept->find(vortan::log::WARNING, "Device 'r7'"), nullptr);
    EXPECT_EQ(kept->find(vortan::log::WARNING, "Device 'r7'")->message,
              "Device 'r7' is specified in clean configuration but does not exist in testbed "
              "'tb'.  Ignoring this device.");
    // A top-level array or null is not a mapping of device settings, so it raises a TypeError.
    for (const Value& bad : {Value::array({1}), Value()})
        EXPECT_THROW(LustrixEngine::update_testbed(tb, bad), vortan::TypeError);

    // Settings that are no mapping fail the merge instead of replacing the device's
    // clean metadata; the devices before them stay merged.
    tb.devices.add(std::make_shared<Device>("r2", Value{{"clean", {{"timeout", 5}}}}));
    // r1 is merged before r2's null settings fail the call, so r1 keeps image "a" while r2's
    // metadata is left unchanged.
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
        // The third argument appears in the per-device log names, as in Lustrix_T7.r1.log.
        engine.clean(run.devs({"r1", "r2", "r3", "r4", "r5"}), std::nullopt, std::string("T7"));

        ISO_CHECK(run.reported() == std::set<std::string>{"r1", "r2", "r3", "r4", "r5"});
        for (const char* d : {"r1", "r2", "r3", "r4", "r5"}) ISO_CHECK(run.result_of(d) == "passed");
        // Only r4's cleaner opened a step, so only its report is expected to hold steps.
        ISO_CHECK(run.job->device_reports.at("r4").contains("steps"));
        // The clean's changes to the device's metadata came back; the rest stays.
        const Value& r3 = run.dev("r3")->clean;
        ISO_CHECK(r3.at("image") == "new-r3" && r3.at("keep") == 3);
        // Passing returns no metadata changes, so r1 gains no image.
        ISO_CHECK(!run.dev("r1")->clean.contains("image"));
        // Each device logged into its own file; the results file holds every device.
        const std::string log1 = read_file(run.dir / "Lustrix_T7.r1.log");
        ISO_CHECK(log1.find("Starting to clean device 'r1' using 'Passing'") != std::string::npos);
        ISO_CHECK(log1.find("Finished cleaning device 'r1' using 'Passing'.") != std::string::npos);
        // r1 and r2 share a definition, yet r1's log must not mention r2: each worker logs only
        // its own device.
        ISO_CHECK(log1.find("'r2'") == std::string::npos);
        const std::string results = read_file(run.dir / "CleanResultsDetails.yaml");
        ISO_CHECK(results.find("r5") != std::string::npos);
        ISO_CHECK(run.kept->find(vortan::log::INFO,
                                 "   devices to clean: ['r1', 'r2', 'r3', 'r4', 'r5']"));
        ISO_CHECK(no_children_left());
    });
}

TEST(LustrixEngineTest, HugeTimeOutsAreNoLimit) {
    // Past the clock's range: no practical limit, never an at-once time-out.
    struct Case {
        Value device_timeout;
        std::optional<vortan::Seconds> timeout;
        bool debug;
    };
    // Ten billion seconds, the largest 64-bit value, 1e300 in debug mode, infinity, and a caller's
    // 1e300: each must let both devices pass instead of overflowing into an immediate time-out.
    const Case cases[] = {
        {10000000000LL, std::nullopt, false},
        {9223372036854775807LL, std::nullopt, false},
        {1e300, std::nullopt, true},
        {std::numeric_limits<double>::infinity(), std::nullopt, false},
        {nullptr, vortan::Seconds(1e300), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device_timeout.dump());
        run_isolated([&] {
            CleanRun run(2);
            run.dev("r2")->clean["timeout"] = c.device_timeout;   // the last worker's: the set's deadline
            auto engine = run.engine(Value::array({def("Passing", {"r1", "r2"})}), c.debug);
            // With no caller's time-out the device's own setting is used, except in the last row,
            // which gives one.
            engine.clean(run.devs({"r1", "r2"}), c.timeout);
            ISO_CHECK(run.result_of("r1") == "passed" && run.result_of("r2") == "passed");
            ISO_CHECK(no_children_left());
        });
    }
}

TEST(LustrixEngineTest, LargeSetGathersEveryResultWhateverOrderTheWorkersEndIn) {
    run_isolated([] {
        // Quick workers end while those with large results are still being read.
        constexpr int kDevices = 96;
        CleanRun run(kDevices);
        std::vector<std::string> quick, large;
        LustrixEngine::DeviceSet all;
        for (int i = 1; i <= kDevices; ++i) {
            const std::string name = "r" + std::to_string(i);
            (i % 16 == 1 ? large : quick).push_back(name);
            all.push_back(run.dev(name));
        }
        auto engine = run.engine(Value::array({def("Passing", quick), def("Large", large)}));
        engine.clean(all);

        ISO_CHECK(run.reported().size() == static_cast<size_t>(kDevices));
        for (const auto& d : all) {
            ISO_CHECK(run.result_of(d->name) == "passed");
            // Each device also needs its marker file, not only a report entry.
            ISO_CHECK(run.marker(d->name + ".passed"));
        }
        ISO_CHECK(no_children_left());
    });
}

// The running device fails as timed out whether it ends when stopped (waiting through the
// framework, inside a step) or only when killed.
TEST(LustrixEngineTest, DeadlineKeepsFinishedResultsAndFailsTheRunningDevices) {
  // The same checks run for a cleaner that can only be killed and for one that stops inside a
  // step.
  for (const char* cleaner : {"Stubborn", "Napping"}) {
    SCOPED_TRACE(cleaner);
    run_isolated([cleaner] {
        CleanRun run(2);
        // r2 is the last worker, so its time-out is the set's deadline.
        auto engine = run.engine(
            Value::array({def("Passing", {"r1"}), def(cleaner, {"r2"}, {{"timeout", 2}})}));
        try {
            engine.clean(run.devs({"r1", "r2"}));
            // Negating a string literal is always false, so reaching this check records a failure.
            ISO_CHECK(!"the clean did not time out");
        } catch (const vortan::TimeoutError& e) {
            ISO_CHECK(std::string(e.what()) == "Not all clean processes finished running.");
        }
        // The error lists only workers still running at the deadline, each with its PID, cleaner
        // and device, so r1, already finished, must not appear.
        const auto* line = run.kept->find(vortan::log::ERROR,
                                          "The following cleaners are still running after 2 seconds:\n"
                                          "    PID-");
        ISO_CHECK(line != nullptr);
        ISO_CHECK(line->message.find("cleaner=<tests.engine." + std::string(cleaner) + " object>, device=<Device r2>\n") !=
                  std::string::npos);
        ISO_CHECK(line->message.find("<Device r1>") == std::string::npos);
        // The finished device keeps its result; the running one failed, saying why.
        ISO_CHECK(run.result_of("r1") == "passed");
        ISO_CHECK(run.result_of("r2") == "failed");
        // Every diagnostic line of r2 must start with its pid text and end with the time-out
        // reason.
        for (const Value& diag : run.job->device_reports.at("r2").at("diag")) {
            ISO_CHECK(diag.get<std::string>().rfind("Clean of device 'r2' (pid ", 0) == 0);
            ISO_CHECK(diag.get<std::string>().find(") timed out after 2 seconds.\n") != std::string::npos);
        }
        const Value file = run.results_file();
        ISO_CHECK(file["result"] == "failed");
        ISO_CHECK(file["summary"]["pass"] == 1 && file["summary"]["fail"] == 1);
        ISO_CHECK(file["devices"]["r2"]["result"] == "failed");
        // Only Napping opened a step, so only it can show the step failed by the deadline.
        if (std::string(cleaner) == "Napping") {
            const Value& step = file["devices"]["r2"]["steps"]["STEP_1"];
            ISO_CHECK(step["result"] == "failed");
            ISO_CHECK(vortan::str(step["diag"]).find("timed out after 2 seconds") != std::string::npos);
        }
        ISO_CHECK(run.marker("r1.passed") && run.marker("r2.failed"));
        ISO_CHECK(no_children_left());
    });
  }
}

TEST(LustrixEngineTest, InterruptWhileWaitingRecordsTheDevicesAsInterrupted) {
    run_isolated([] {
        // The test expects the SIGINT that Interrupting sends to reach the engine as a
        // KeyboardInterrupt from clean.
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
        // Both devices must fail as interrupted, the Sleeping bystander as well as the one whose
        // cleaner sent the signal.
        for (const char* d : {"r1", "r2"}) {
            ISO_CHECK(run.result_of(d) == "failed");
            ISO_CHECK(run.diag_of(d).find("interrupted") != std::string::npos);
        }
        const Value file = run.results_file();
        ISO_CHECK(file["result"] == "failed" && file["summary"]["fail"] == 2);
        ISO_CHECK(no_children_left());
    });
}

TEST(LustrixEngineTest, WorkerThatCannotStartFailsItsDeviceAndKeepsTheOthers) {
#ifdef LUSTRIX_SANITIZE
    // The sanitizer's first type check of an object probes memory through a new pipe.
    GTEST_SKIP() << "needs free descriptors in a sanitized build";
#endif
    run_isolated([] {
        CleanRun run(2);
        // With no holes left below the highest descriptor, counting open descriptors matches the
        // numbers the limit allows, which Starving's arithmetic needs.
        fill_descriptor_holes();
        // Debug mode starts r2 only after r1 has ended, when r1 has left no room for it.
        auto engine = run.engine(Value::array({def("Starving", {"r1"}), def("Passing", {"r2"})}), true);
        bool raised = false;
        try {
            engine.clean(run.devs({"r1", "r2"}));
        } catch (const vortan::OSError&) {
            raised = true;
        }
        // The soft limit goes back up to the hard one so the checks and the teardown can open
        // files again.
        struct rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ISO_CHECK(raised);
        ISO_CHECK(run.result_of("r1") == "passed");
        ISO_CHECK(run.result_of("r2") == "failed");
        // r2's worker could not be made, so its diagnostic says it was not started, quoting the
        // OSError.
        ISO_CHECK(run.diag_of("r2").find("Clean of device 'r2' not started: OSError: ") != std::string::npos);
        const Value file = run.results_file();
        ISO_CHECK(file["result"] == "failed");
        ISO_CHECK(file["summary"]["pass"] == 1 && file["summary"]["fail"] == 1);
        ISO_CHECK(no_children_left());
    });
}

// Number of tasks (processes and threads) of user `uid`.
long tasks_of(uid_t uid) {
    long n = 0;
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const std::string name = proc.path().filename();
        // Only numeric entries are processes; errors are kept in ec, so a process that exits
        // during the scan is skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;   // self, thread-self
        struct stat st {};
        // A process counts for uid when its /proc directory is owned by uid; each entry under its
        // task directory is one thread.
        if (::stat(proc.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
        for ([[maybe_unused]] const auto& task : fs::directory_iterator(proc.path() / "task", ec)) ++n;
    }
    return n;
}

// Workers already running when a later one cannot start are stopped: they say why, not
// that they were interrupted.
TEST(LustrixEngineTest, WorkersStoppedBecauseALaterOneCannotStartSaySo) {
    // Switching to another user and back for cleanup needs root, so other users skip the test.
    if (::getuid() != 0) GTEST_SKIP() << "needs to run as a user of its own, whose processes it can limit";
    constexpr uid_t kNobody = 65534;
    // A private TMPDIR is closed to that user: its scratch folder is made here and
    // reached from the working directory, which stays open to it.
    const fs::path scratch = fs::temp_directory_path() / ("engine_nobody_" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    // The scratch folder is handed to that user so the process can still write there after giving
    // up root.
    ASSERT_EQ(::chown(scratch.c_str(), kNobody, kNobody), 0);
    run_isolated([&] {
        // The run directory is made relative to ".", so the process must first stand in the
        // scratch folder.
        ISO_CHECK(::chdir(scratch.c_str()) == 0);
        // As a user of its own, the process limit lets this process start one worker only.
        ISO_CHECK(::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0);
        ::prctl(PR_SET_DUMPABLE, 1);
        struct rlimit procs {};
        // The limit is the user's current task count plus one: with 3 tasks the limit is 4, so one
        // fork succeeds, for r1's worker, and the next one fails.
        procs.rlim_cur = procs.rlim_max = static_cast<rlim_t>(tasks_of(kNobody) + 1);
        ISO_CHECK(::setrlimit(RLIMIT_NPROC, &procs) == 0);
        // As in the command: a stop that comes before the clean began waits for it.
        vortan::signals::install_termination_interrupt();
        CleanRun run(2, "run", ".");
        // Napping keeps r1's worker running in a step, so it is still alive when r2's fork fails
        // and must be stopped.
        auto engine = run.engine(Value::array({def("Napping", {"r1"}), def("Passing", {"r2"})}));
        bool raised = false;
        try {
            engine.clean(run.devs({"r1", "r2"}));
        } catch (const vortan::OSError& e) {
            // Only an OSError whose message begins with "fork failed" counts.
            raised = std::string(e.what()).rfind("fork failed", 0) == 0;
        }
        ISO_CHECK(raised);
        ISO_CHECK(run.result_of("r1") == "failed" && run.result_of("r2") == "failed");
        ISO_CHECK(run.diag_of("r2").rfind("Clean of device 'r2' not started: OSError: fork failed", 0) == 0);
        for (const Value& diag : run.job->device_reports.at("r1").at("diag"))
            ISO_CHECK(diag.get<std::string>().find(") stopped: OSError: fork failed") != std::string::npos);
        const Value file = run.results_file();
        ISO_CHECK(vortan::str(file["devices"]["r1"]["steps"]["STEP_1"]["diag"]).find("stopped: OSError") !=
                  std::string::npos);
        ISO_CHECK(no_children_left());
    });
    // The scratch folder lies outside the run directory, so it is removed separately here.
    fs::remove_all(scratch);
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
        {"Interrupted", "Device r2 failed: KeyboardInterrupt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cleaner);
        run_isolated([&] {
            CleanRun run(2);
            // r1's metadata change must be applied even though r2's worker fails.
            auto engine = run.engine(Value::array({def("Retagging", {"r1"}), def(c.cleaner, {"r2"})}));
            try {
                engine.clean(run.devs({"r1", "r2"}));
                ISO_CHECK(!"no failure raised");
            } catch (const CleanExceptionWithTraceback& e) {
                ISO_CHECK(e.device_name() == "r2");
                ISO_CHECK(std::string(e.what()).find(c.message_part) != std::string::npos);
            }
            // Only a raised error writes the traceback into the worker's log, so only that case
            // checks its order.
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
                // The corrupt-image text is searched from the error line onward and must come
                // before the finish line.
                ISO_CHECK(log2.find("image is corrupt", error) < finish);
            }
            ISO_CHECK(run.result_of("r1") == "passed");
            ISO_CHECK(run.result_of("r2") == "failed");
            ISO_CHECK(!run.job->device_reports.at("r2").at("diag").empty());
            // r1 finished normally, so its returned metadata is merged despite the failure raised
            // for r2.
            ISO_CHECK(run.dev("r1")->clean.at("image") == "new-r1");
            ISO_CHECK(fs::exists(run.dir / "CleanResultsDetails.yaml"));
            ISO_CHECK(no_children_left());
        });
    }
}

TEST(LustrixEngineTest, SetIsRefusedBeforeAnyWorkerStarts) {
    struct Case {
        const char* device;
        std::optional<vortan::Seconds> timeout;
        const char* kind;
        const char* message;
    };
    const char* unknown_r9 =
        "No known clean configuration/class for device 'r9'. (known devices: ['r1', '../r2'])";
    // r9 exists in the testbed but has no cleaner; "../r2" has a cleaner, and only its error kind
    // is checked.
    const Case cases[] = {
        {"r9", std::nullopt, "ValueError", unknown_r9},
        {"r9", vortan::Seconds(300), "ValueError", unknown_r9},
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
            // Neither a worker log nor the results file may exist: the refusal comes before the
            // reporter is entered or any worker starts.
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
            // The sets are cleaned one after another; the failure of the first must keep the
            // second from starting.
            engine.clean(std::vector<LustrixEngine::DeviceSet>{run.devs({"r1"}), run.devs({"r2"})});
        } catch (const CleanExceptionWithTraceback& e) {
            raised = e.device_name() == "r1";
        }
        ISO_CHECK(raised);
        ISO_CHECK(run.reported() == std::set<std::string>{"r1"});
        // r2's worker never ran, so it has neither a report nor a log file.
        ISO_CHECK(!fs::exists(run.dir / "Lustrix.r2.log"));
        ISO_CHECK(no_children_left());
    });
}

TEST(LustrixEngineTest, FailedStepDoesNotStopLaterSetsButFailsTheClean) {
    run_isolated([] {
        CleanRun run(2);
        auto engine = run.engine(Value::array({def("StepFailing", {"r1"}), def("Passing", {"r2"})}));
        std::string message;
        try {
            // A failed step fails the clean only after every set has run, with a RuntimeError
            // naming the device.
            engine.clean(std::vector<LustrixEngine::DeviceSet>{run.devs({"r1"}), run.devs({"r2"})});
        } catch (const vortan::RuntimeError& e) {
            message = e.what();
        }
        ISO_CHECK(message.find("['r1']") != std::string::npos);
        ISO_CHECK(run.reported() == std::set<std::string>{"r1", "r2"});
        // The file of the last set counts each device once, with its own result.
        const Value file = run.results_file();
        // Across both sets the results file must count each device once: one pass, one fail, two
        // in total.
        ISO_CHECK(file["summary"]["pass"] == 1 && file["summary"]["fail"] == 1 && file["summary"]["total"] == 2);
        ISO_CHECK(file["result"] == "failed");
        ISO_CHECK(file["devices"]["r1"]["steps"]["STEP_1"]["result"] == "failed");
        ISO_CHECK(no_children_left());
    });
}

TEST(LustrixEngineTest, InterruptInsideAStepFailsTheStepAndTheDevice) {
    run_isolated([] {
        CleanRun run(1);
        auto engine = run.engine(Value::array({def("StepInterrupted", {"r1"})}));
        bool raised = false;
        try {
            engine.clean(run.devs({"r1"}));
        } catch (const CleanExceptionWithTraceback& e) {
            raised = std::string(e.what()).find("KeyboardInterrupt") != std::string::npos;
        }
        ISO_CHECK(raised);
        const Value file = run.results_file();
        ISO_CHECK(file["result"] == "failed");
        ISO_CHECK(file["devices"]["r1"]["result"] == "failed");
        ISO_CHECK(file["devices"]["r1"]["steps"]["STEP_1"]["result"] == "failed");
        ISO_CHECK(run.diag_of("r1").find("interrupted") != std::string::npos);
        // Only the failed marker may exist for r1.
        ISO_CHECK(run.marker("r1.failed") && !run.marker("r1.passed"));
        ISO_CHECK(no_children_left());
    });
}

TEST(LustrixEngineTest, LongLogDirectoryKeepsMarkersAndTooLongLogNamesAreRefused) {
    run_isolated([] {
        // A run directory whose path alone is longer than a file name may be.
        CleanRun run(1, fs::path(std::string(120, 'd')) / std::string(120, 'e') / "run");
        const std::string long_name(250, 'x');
        run.testbed.devices.add(std::make_shared<Device>(long_name, Value::object()));
        // The 250-character device name has a cleaner, but its log file name would be too long.
        auto engine = run.engine(Value::array({def("Passing", {"r1", long_name})}));
        // Cleaning only r1 works, and its marker is made despite the long directory path.
        engine.clean(run.devs({"r1"}));
        ISO_CHECK(run.marker("r1.passed"));

        // The results file is removed so its absence afterwards shows that the refused set started
        // nothing.
        fs::remove(run.dir / "CleanResultsDetails.yaml");
        try {
            engine.clean(LustrixEngine::DeviceSet{run.dev("r1"), run.dev(long_name)});
            ISO_CHECK(!"a device whose log file cannot be made was cleaned");
        } catch (const vortan::ValueError& e) {
            ISO_CHECK(std::string(e.what()).find("is too long: its log file name") != std::string::npos);
        }
        ISO_CHECK(!fs::exists(run.dir / "CleanResultsDetails.yaml"));   // nothing started
        ISO_CHECK(no_children_left());
    });
}

TEST(LustrixEngineTest, SetLargerThanTheOpenFileLimitIsRefusedBeforeAnyStart) {
    run_isolated([] {
        CleanRun run(3);
        auto engine = run.engine(Value::array({def("Passing", {"r1", "r2", "r3"})}));
        long open = 0;
        // The count includes the directory iterator's own descriptor, which is closed again once
        // the loop ends.
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++open;
        struct rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(open + 4);   // room for two workers, not three
        ISO_CHECK(::setrlimit(RLIMIT_NOFILE, &limit) == 0);
        try {
            engine.clean(run.devs({"r1", "r2", "r3"}));
            ISO_CHECK(!"the set was cleaned");
        } catch (const vortan::OSError& e) {
            const std::string text = e.what();
            ISO_CHECK(text.find("a set of 3 devices") != std::string::npos);
            // The message must state the set's size and the limit that was set here.
            ISO_CHECK(text.find("the open-file limit is " + std::to_string(open + 4)) != std::string::npos);
        }
        ISO_CHECK(!fs::exists(run.dir / "Lustrix.r1.log"));
        ISO_CHECK(!fs::exists(run.dir / "CleanResultsDetails.yaml"));
        // Two devices fit within the same limit and are cleaned normally.
        engine.clean(run.devs({"r1", "r2"}));
        ISO_CHECK(run.reported() == std::set<std::string>{"r1", "r2"});
        ISO_CHECK(no_children_left());
    });
}

TEST(LustrixEngineTest, CleanTestbedCleansOnlyDevicesWithACleaner) {
    run_isolated([] {
        CleanRun run(3);
        auto engine = run.engine(Value::array({def("Passing", {"r1"})}));
        // Only r1 has a cleaner; r2 and r3 are logged as ignored and get no report.
        engine.clean_testbed(run.testbed);
        ISO_CHECK(run.kept->find(vortan::log::INFO, "Cleaning testbed 'tb':"));
        ISO_CHECK(run.kept->find(vortan::log::INFO, "    devices ignored: ['r2', 'r3']"));
        ISO_CHECK(run.reported() == std::set<std::string>{"r1"});

        // An engine without cleaners cleans one empty set: the reporter is still entered
        // and left, so the results file is written.
        fs::remove(run.dir / "CleanResultsDetails.yaml");
        auto empty = run.engine(Value::array());
        // An empty list of sets still runs one empty set, which writes the results file again.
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
        // In debug mode r2's clean may start only once r1's has finished, which the stored
        // timestamps show.
        ISO_CHECK(run.dev("r1")->clean.at("finished").get<double>() <=
                  run.dev("r2")->clean.at("started").get<double>());
        // A result larger than a pipe's buffer must also be read correctly when workers run one at
        // a time.
        ISO_CHECK(run.result_of("r3") == "passed");
        ISO_CHECK(no_children_left());
    });
}
