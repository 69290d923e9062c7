/*
 * Tests the clean reporters inside a fresh run directory: device reporters time a clean and its
 * numbered steps, and job and task reporters roll device reports up into pass and fail counts.
 * Stopping the upper reporter writes CleanResultsDetails.yaml where the task log points, and each
 * device reporter leaves a result marker, named from task id and device, in the results folder.
 * Reports travel as Value mappings keyed by device name or task id, applied to the parent reporter
 * or read back from a report store before the stop.
 */
#include "fixture.hpp"

#include "vortan/errors.hpp"
#include "vortan/lustrix/reporter.hpp"
#include "vortan/process.hpp"
#include "vortan/scoped.hpp"
#include "vortan/yaml.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>

using namespace vortan::lustrix::reporter;
using vortan::Value;
using vortan::scoped;
using vortan::results::Failed;
using vortan::results::Passed;
namespace fs = std::filesystem;

namespace {

// What a device worker does: logs into the device's own file, runs the clean inside the
// device reporter's block, and sends the report back as bytes.
template <typename Clean>
Value run_device(RunDirTest& t, std::shared_ptr<vortan::log::TaskLogHandler>& tasklog,
                 LustrixDeviceReporter& device, const std::string& device_log, Clean clean) {
    // Pointing the task log at the device's file for the clean is what puts the device's records
    // there; the test later checks that R1's logfile end is above zero.
    tasklog->changeFile(device_log);
    // The clean's ValueError is swallowed here, after the device reporter's block has seen it and
    // failed the device, as R2 shows.
    try {
        scoped(device, [&] { clean(device.steps); });
    } catch (const vortan::ValueError&) {
    }
    Value report = device.get_report_content();
    tasklog->changeFile(t.main_log());
    // Encoding to CBOR and decoding again hands the job only what a worker could send as bytes,
    // not the live Value.
    return Value::from_cbor(Value::to_cbor(report));
}

// Written by R1's clean just before its first step starts, then compared with that step's recorded
// xref line.
int line_of_step_1 = 0;

// Seconds of an "HH:MM:SS" run time, or -1 when it is not one.
long runtime_seconds(const Value& runtime) {
    // Anything but a text, null included, gives -1, so the caller's check for at least zero fails.
    if (!runtime.is_string()) return -1;
    const std::string text = runtime.get<std::string>();
    unsigned h = 0, m = 0, s = 0;
    int used = 0;
    // Exactly eight characters, three fields of at most two digits and %n equal to 8 reject short
    // fields: "1:02:033" consumes only seven characters, so used is 7 and the result is -1.
    if (text.size() != 8 || std::sscanf(text.c_str(), "%2u:%2u:%2u%n", &h, &m, &s, &used) != 3 || used != 8 || m > 59 ||
        s > 59)
        return -1;
    // Hours are bounded only by their two digits; "01:02:03" gives (1 * 60 + 2) * 60 + 3 = 3723.
    return (h * 60L + m) * 60L + s;
}

}  // namespace

TEST_F(RunDirTest, JobReporterWritesTheResultsFileOfTwoDevices) {
    auto& clean_log = vortan::log::getLogger("vortan.lustrix.reporter.clean");
    // INFO on this logger lets through the step pass and fail lines checked in the kept handler
    // below; NOTSET is restored at the end of the test.
    clean_log.setLevel(vortan::log::INFO);
    LustrixJobScopeReporter job(ReporterOptions{
        .submitter = "alice", .cli = "lustrix -testbed_file tb.yaml -result_postback_token *****",
        .logfile = tasklog});
    job.testbed_name = "lab1";
    const std::string r1_log = (dir / "Lustrix.R1.log").string();
    const std::string r2_log = (dir / "Lustrix.R2.log").string();

    // Taken before the block starts, so the recorded run time can be bounded from above.
    const auto began = std::chrono::steady_clock::now();
    scoped(job, [&] {
        auto r1 = job.child({.device = "R1", .logfile = tasklog, .filename = r1_log});
        auto r2 = job.child({.device = "R2", .logfile = tasklog, .filename = r2_log});
        Value report1 = run_device(*this, tasklog, *r1, r1_log, [](LustrixDeviceSteps& steps) {
            // Plus one is the line of steps.start just below, which the step records as its xref.
            line_of_step_1 = __LINE__ + 1;
            auto& s1 = steps.start("load image");
            scoped(s1, [] { vortan::log::getLogger("cleaner").warning("loading"); });
            auto& s2 = steps.start("reload");
            scoped(s2, [] {});
        });
        // R2's second step throws, failing that step and the device while its first step still
        // passes.
        Value report2 = run_device(*this, tasklog, *r2, r2_log, [](LustrixDeviceSteps& steps) {
            scoped(steps.start("load image"), [] {});
            scoped(steps.start("copy"), [] { throw vortan::ValueError("image copy failed"); });
        });
        // Applied in R1, R2 order after both cleans; the devices mapping in the file keeps that
        // order.
        job.apply_device_report(report1);
        job.apply_device_report(report2);
    });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    // Read from the run directory because the task log points at Lustrix.log there when the job
    // stops.
    const Value file = vortan::yaml_load_file(dir / "CleanResultsDetails.yaml");
    EXPECT_EQ(file, job.clean_result_details);
    EXPECT_EQ(keys_of(file), (Keys{"initinfo", "summary", "starttime", "stoptime", "runtime",
                                   "result", "logfile", "devices"}));
    EXPECT_EQ(file["initinfo"],
              (Value{{"submitter", "alice"},
                     {"cli", "lustrix -testbed_file tb.yaml -result_postback_token *****"},
                     {"resultid", nullptr},
                     {"testbed_name", "lab1"},
                     {"host", vortan::proc::node_name()}}));
    // One pass out of two devices: 1 / 2 gives a success rate of 50.0.
    EXPECT_EQ(file["summary"], (Value{{"pass", 1}, {"fail", 1}, {"total", 2}, {"success_rate", 50.0}}));
    EXPECT_TRUE(file["starttime"].is_string());
    // Real clock: whole seconds, within the time the block took.
    const long runtime = runtime_seconds(file["runtime"]);
    EXPECT_GE(runtime, 0) << file["runtime"];
    EXPECT_LE(runtime, wall) << file["runtime"] << " for a block of " << wall << " s";
    EXPECT_EQ(file["result"], "failed");
    EXPECT_EQ(file["logfile"]["file"], main_log());
    EXPECT_EQ(keys_of(file["devices"]), (Keys{"R1", "R2"}));

    const Value& d1 = file["devices"]["R1"];
    // The device entry in the file has no result_obj key, unlike the reporter's own content
    // checked in a later test.
    EXPECT_EQ(keys_of(d1), (Keys{"starttime", "stoptime", "runtime", "result", "logfile", "diag", "steps"}));
    EXPECT_EQ(d1["result"], "passed");
    EXPECT_EQ(d1["diag"], Value::array());
    EXPECT_EQ(d1["logfile"]["file"], r1_log);
    EXPECT_GT(d1["logfile"]["end"].get<long>(), 0);   // the device's own log lines
    EXPECT_EQ(keys_of(d1["steps"]), (Keys{"STEP_1", "STEP_2"}));
    const Value& step1 = d1["steps"]["STEP_1"];
    EXPECT_EQ(keys_of(step1), (Keys{"name", "starttime", "stoptime", "runtime", "result", "logfile", "diag", "xref"}));
    EXPECT_EQ(step1["name"], "load image");
    EXPECT_EQ(step1["result"], "passed");
    // The xref names this source file and the line saved inside R1's clean.
    EXPECT_EQ(step1["xref"], (Value{{"file", __FILE__}, {"line", line_of_step_1}}));

    const Value& d2 = file["devices"]["R2"];
    EXPECT_EQ(d2["result"], "failed");
    EXPECT_EQ(d2["steps"]["STEP_1"]["result"], "passed");
    EXPECT_EQ(d2["steps"]["STEP_2"]["result"], "failed");
    const Value& step_diag = d2["steps"]["STEP_2"]["diag"];
    ASSERT_FALSE(step_diag.empty());
    EXPECT_NE(step_diag.dump().find("image copy failed"), std::string::npos);
    // The step's lines first, then the device's own lines of the same error.
    ASSERT_EQ(d2["diag"].size(), 2 * step_diag.size());
    for (size_t i = 0; i < step_diag.size(); ++i) EXPECT_EQ(d2["diag"][i], step_diag[i]);

    // No key or text containing result_obj reaches the written file.
    EXPECT_EQ(file.dump().find("result_obj"), std::string::npos);
    EXPECT_TRUE(fs::exists(results_dir() / "R1.passed"));
    EXPECT_TRUE(fs::exists(results_dir() / "R2.failed"));
    EXPECT_TRUE(kept->has(vortan::log::INFO, "STEP 2: reload - Passed"));
    // Step numbers restart for each device: R2's failing copy is STEP 2, just like R1's passing
    // reload.
    EXPECT_TRUE(kept->has(vortan::log::ERROR, "An error was caught in STEP 2: copy:"));
    EXPECT_TRUE(kept->has(vortan::log::INFO, "STEP 2: copy - Failed"));
    clean_log.setLevel(vortan::log::NOTSET);
}

// A job stopped without start or device reports still writes a complete file: no testbed or start
// time, a zero run time, no devices, and a pass.
TEST_F(RunDirTest, StopBeforeAnyReportWritesAnEmptyPassingFile) {
    LustrixJobScopeReporter job(ReporterOptions{.logfile = tasklog});
    job.stop();
    const Value file = vortan::yaml_load_file(dir / "CleanResultsDetails.yaml");
    EXPECT_EQ(file["initinfo"]["testbed_name"], nullptr);
    EXPECT_EQ(file["summary"], (Value{{"pass", 0}, {"fail", 0}, {"total", 0}, {"success_rate", 0.0}}));
    EXPECT_EQ(file["starttime"], nullptr);
    EXPECT_EQ(file["runtime"], "00:00:00");
    EXPECT_EQ(file["result"], "passed");
    EXPECT_EQ(file["devices"], Value::object());
    // Any name starting with a dot counts as a leftover temporary here.
    for (const auto& entry : fs::directory_iterator(dir))   // no temporary left behind
        EXPECT_NE(entry.path().filename().string().front(), '.');
}

TEST_F(RunDirTest, ResultsFileThatCannotBeWrittenReplacesTheErrorInFlight) {
    LustrixJobScopeReporter job(ReporterOptions{.logfile = tasklog});
    // The file goes where the task log is at the stop, here a directory that is gone.
    fs::create_directories(dir / "gone");
    // The task log is pointed into a folder that is then removed, so writing the results file
    // beside it has to fail.
    tasklog->changeFile((dir / "gone" / "Lustrix.log").string());
    fs::remove_all(dir / "gone");
    // The OSError from writing takes the place of the block's own ValueError.
    EXPECT_THROW(scoped(job, [] { throw vortan::ValueError("set failed"); }), vortan::OSError);
    ASSERT_TRUE(job.clean_result_details.is_object());
    // The details were built in memory before the write failed, and with no device reports they
    // read passed despite the block's error.
    EXPECT_EQ(job.clean_result_details["result"], "passed");
    EXPECT_FALSE(fs::exists(dir / "CleanResultsDetails.yaml"));
}

TEST_F(RunDirTest, ResultMarkerNames) {
    struct Case { std::string device; std::optional<std::string> task; std::string marker; };
    // Each case pairs a device name and optional task id with the single marker expected: the task
    // id comes first, '/', '-', spaces and brackets are dropped, non-ASCII letters and digits
    // stay, an empty task id counts as none, and a byte that is not valid UTF-8 is dropped.
    const std::vector<Case> cases{
        {"R1", std::nullopt, "R1.passed"},
        {"R1", "t7", "t7.R1.passed"},
        {"core/sw-1 (lab)", std::nullopt, "coresw1lab.passed"},
        {"-- :/", std::nullopt, ".passed"},
        {"rö_1.ü٣", std::nullopt, "rö_1.ü٣.passed"},
        {"R1", "../up", "..up.R1.passed"},
        {"R1", "", "R1.passed"},
        {"bad\xff" "byte", std::nullopt, "badbyte.passed"},
    };
    for (const auto& c : cases) {
        // Emptied for each case so the listing below holds only this case's marker.
        fs::remove_all(results_dir());
        fs::create_directories(results_dir());
        LustrixDeviceReporter d({.device = c.device, .task_id = c.task, .logfile = tasklog});
        d.stop();
        // Worked out ahead for other names, the marker follows the names it stops with.
        LustrixDeviceReporter ahead({.device = "other", .task_id = "x", .logfile = tasklog});
        // The marker is worked out for "other" and "x" first; after the names change, the stop
        // must still produce the same one marker as d.
        ahead.prepare_marker();
        ahead.device = c.device;
        ahead.task_id = c.task;
        ahead.stop();
        std::vector<std::string> made;
        for (const auto& e : fs::directory_iterator(results_dir())) made.push_back(e.path().filename().string());
        EXPECT_EQ(made, (std::vector<std::string>{c.marker})) << c.device;
    }
    // The task id "../up" must not put a marker in the run directory above the results folder.
    EXPECT_FALSE(fs::exists(dir / "up.R1.passed"));
}

TEST_F(RunDirTest, ResultMarkerLimitExistingFileAndMissingFolder) {
    // The limit holds for the marker's name in bytes, whatever the folder's path.
    const long limit = vortan::report::get_max_file_length(results_dir());
    // The byte limit less the seven bytes of ".passed", so fits_name makes a marker exactly at the
    // limit.
    const long room = limit - static_cast<long>(std::string(".passed").size());
    const std::string fits_name(static_cast<size_t>(room), 'a');
    const std::string long_a(static_cast<size_t>(room + 40), 'b');
    const std::string long_b = long_a.substr(0, long_a.size() - 1) + "c";   // differs at the end only
    std::string multibyte;   // fits in characters, not in bytes
    // Each "é" is two bytes: room / 2 + 5 of them make room + 10 bytes, too long, while the
    // character count stays below room.
    for (long i = 0; i < room / 2 + 5; ++i) multibyte += "\xc3\xa9";
    // long_a appears twice; its second stop must reuse the same shortened marker rather than add a
    // fifth file.
    for (const std::string& name : {fits_name, long_a, long_b, long_a, multibyte})
        LustrixDeviceReporter({.device = name, .logfile = tasklog}).stop();
    std::set<std::string> made;
    for (const auto& e : fs::directory_iterator(results_dir())) made.insert(e.path().filename().string());
    EXPECT_EQ(made.size(), 4u);   // the repeated name found its marker again
    EXPECT_TRUE(made.count(fits_name + ".passed"));
    for (const auto& name : made) {
        EXPECT_LE(static_cast<long>(name.size()), limit) << name;
        EXPECT_TRUE(name.size() > 7 && name.compare(name.size() - 7, 7, ".passed") == 0) << name;
        if (name != fits_name + ".passed") {
            EXPECT_NE(name.find('~'), std::string::npos) << name;
            // Names starting with 'b' are the ASCII long_a and long_b; the other cut name is the
            // two-byte one, where an even offset of '~' means the cut fell between characters.
            if (name[0] != 'b') {
                EXPECT_EQ(name.find('~') % 2, 0u) << "cut inside a character";
            }
        }
    }

    { std::ofstream(results_dir() / "R1.passed") << "keep"; }
    // "R-1" loses its '-' and maps to R1.passed, which already exists; the check below shows its
    // text is left as it was.
    LustrixDeviceReporter again({.device = "R-1", .logfile = tasklog});
    again.stop();
    std::ifstream in(results_dir() / "R1.passed");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");

    // A marker that cannot be written is a warning; the pass stays a pass.
    fs::remove_all(results_dir());
    // With the results folder gone, the marker cannot be written.
    LustrixDeviceReporter lost({.device = "R1", .logfile = tasklog});
    EXPECT_NO_THROW(lost.stop());
    EXPECT_EQ(lost.result(), Passed);
    bool warned = false;
    for (const auto& r : kept->records)
        warned = warned || (r.level == vortan::log::WARNING && r.message.find("R1.passed") != std::string::npos);
    EXPECT_TRUE(warned);

    // A device reporter made without a task log raises AttributeError at once.
    EXPECT_THROW(LustrixDeviceReporter({.device = "R1"}), vortan::AttributeError);
}

TEST_F(RunDirTest, InterruptsFailTheStepAndTheDevice) {
    LustrixDeviceReporter d({.device = "R1", .logfile = tasklog});
    EXPECT_THROW(scoped(d, [&] {
                     scoped(d.steps.start("load"), [] {});
                     // KeyboardInterrupt fails this step and then the device, and still propagates
                     // out of both blocks.
                     scoped(d.steps.start("wait"), [] { throw vortan::KeyboardInterrupt{}; });
                 }),
                 vortan::KeyboardInterrupt);
    auto content = d.get_report_content()["R1"];
    EXPECT_EQ(content["result"], "failed");
    EXPECT_EQ(content["steps"]["STEP_1"]["result"], "passed");
    EXPECT_EQ(content["steps"]["STEP_2"]["result"], "failed");
    // The step's diag is a single line with the exception type and its message.
    EXPECT_EQ(content["steps"]["STEP_2"]["diag"], Value::array({"KeyboardInterrupt: interrupted\n"}));
    EXPECT_EQ(content["diag"].size(), 2u);   // the step's line, then the device's
    EXPECT_TRUE(kept->has(vortan::log::ERROR, "STEP 2: wait was interrupted."));
    EXPECT_TRUE(fs::exists(results_dir() / "R1.failed"));
    EXPECT_FALSE(fs::exists(results_dir() / "R1.passed"));

    // Outside any step as well.
    LustrixDeviceReporter r2({.device = "R2", .logfile = tasklog});
    // ExitRequest raised directly in the device block also fails the device and leaves a failed
    // marker.
    EXPECT_THROW(scoped(r2, [] { throw vortan::ExitRequest{2}; }), vortan::ExitRequest);
    EXPECT_EQ(r2.get_report_content()["R2"]["result"], "failed");
    EXPECT_TRUE(fs::exists(results_dir() / "R2.failed"));
}

TEST_F(RunDirTest, StepNumbersCrossReferencesAndCaughtFailures) {
    LustrixDeviceReporter d({.device = "R1", .logfile = tasklog});
    scoped(d, [&] {
        scoped(d.steps.start("one"), [] {});
        // Started but never entered: the step keeps the file it was given, has no line yet and
        // refuses nested steps.
        auto& never_entered = d.steps.start("two", "cleaner.cpp");
        EXPECT_EQ(never_entered.xref.line, nullptr);
        EXPECT_EQ(never_entered.xref.file_, "cleaner.cpp");
        EXPECT_THROW(never_entered.start("nested"), vortan::RuntimeError);
        // Catching the step's failure inside the device block still leaves the device failed.
        try {
            scoped(d.steps.start("three"), [] { throw vortan::ValueError("boom"); });
        } catch (const vortan::ValueError&) {   // the cleaner goes on
        }
    });
    auto content = d.get_report_content()["R1"];
    // Unlike the written file, the reporter's own content includes result_obj.
    EXPECT_EQ(keys_of(content), (Keys{"starttime", "stoptime", "runtime", "result", "logfile", "diag", "result_obj", "steps"}));
    // The never-entered STEP_2 is left out, yet STEP_3 keeps its number.
    EXPECT_EQ(keys_of(content["steps"]), (Keys{"STEP_1", "STEP_3"}));
    EXPECT_EQ(content["result"], "failed");
    EXPECT_EQ(content["result_obj"], "failed");
    // The error never left the device block, so the device's diag holds the step's lines only
    // once.
    EXPECT_EQ(content["diag"], content["steps"]["STEP_3"]["diag"]);   // recorded once
    EXPECT_TRUE(fs::exists(results_dir() / "R1.failed"));

    // A step made without a reporter has number 0 and empty xref fields, and cannot be entered.
    LustrixDeviceStep direct("made directly", nullptr);
    EXPECT_EQ(direct.xref.get_report_content(), (Value{{"file", ""}, {"line", ""}}));
    EXPECT_EQ(direct.str(), "STEP 0: made directly");
    EXPECT_THROW(scoped(direct, [] {}), vortan::AttributeError);   // no reporter to time it

    LustrixDeviceReporter quiet({.device = "R2", .logfile = tasklog});
    quiet.steps.start("made only");
    // Steps that were only started, never entered, give no steps key at all.
    EXPECT_FALSE(quiet.get_report_content()["R2"].contains("steps"));
}

TEST_F(RunDirTest, DeviceRollUpCountsEveryDeviceOnceWithItsOwnResult) {
    LustrixJobScopeReporter job;
    job.apply_device_report({{"R1", {{"result", "failed"}, {"result_obj", "failed"}}}});
    job.apply_device_report({{"R2", {{"result", "passed"}}}});   // no result object: a pass
    // A later report for the same device replaces the earlier one, as R1's "again" key shows.
    job.apply_device_report({{"R1", {{"result", "failed"}, {"result_obj", "failed"}, {"again", true}}}});
    EXPECT_EQ(keys_of(job.device_reports), (Keys{"R1", "R2"}));
    EXPECT_TRUE(job.device_reports["R1"]["again"]);
    // A text, null or an array is no mapping of devices and is refused with AttributeError.
    for (const Value& bad : {Value("R3"), Value(), Value::array({"R3"})})
        EXPECT_THROW(job.apply_device_report(bad), vortan::AttributeError) << bad.dump();

    auto first = job.get_summary_counts();
    EXPECT_EQ(first.content(), (Value{{"pass", 1}, {"fail", 1}, {"total", 2}, {"success_rate", 50.0}}));
    EXPECT_EQ(job.result(), Failed);
    // Counting takes result_obj out of each device report.
    EXPECT_FALSE(job.device_reports["R1"].contains("result_obj"));
    // Rolled up again (a later set, another stop): every device once, with its own result.
    auto second = job.get_summary_counts();
    EXPECT_EQ(second.content(), first.content());
    EXPECT_EQ(second.item("content"), second.content());
    EXPECT_EQ(second.item("passed"), 1);
    job.apply_device_report({{"R1", {{"result", "passed"}, {"result_obj", "passed"}}}});
    // R1's replacing report now passes, giving two passes.
    EXPECT_EQ(job.get_summary_counts().content()["pass"], 2);   // R1's new report counts

    // A result object of "errored" makes counting raise ValueError.
    job.apply_device_report({{"R3", {{"result_obj", "errored"}}}});
    EXPECT_THROW(job.get_summary_counts(), vortan::ValueError);
}

TEST(LustrixResultCounter, AccumulatesResultsAndOnlyPassFailOfCounters) {
    LustrixResultCounter other;
    // other holds five skips, but only its passed and failed counts are added, so c ends with its
    // own single skip.
    other.data = {{"passed", 2}, {"failed", 1}, {"skipped", 5}};
    LustrixResultCounter c;
    c.accumulate(Passed);
    c.accumulate(vortan::results::Skipped);
    c.accumulate(other);
    EXPECT_EQ(c.data, (decltype(c.data){{"passed", 3}, {"failed", 1}, {"skipped", 1}}));
    EXPECT_EQ(keys_of(c.content()), (Keys{"pass", "fail", "total", "success_rate"}));
    EXPECT_EQ(LustrixResultCounter::from_value(c.to_value()).data, c.data);

    // As carried in report content: a result name or a mapping of counts.
    LustrixResultCounter carried;
    carried.accumulate(Value("failed"));
    carried.accumulate(Value{{"passed", 2}, {"skipped", 4}});
    // The total of 3 comes from 2 passes and 1 fail, without the four skips, and 2 / 3 shows as
    // 66.67.
    EXPECT_EQ(carried.content(), (Value{{"pass", 2}, {"fail", 1}, {"total", 3}, {"success_rate", 66.67}}));
    // An unknown result name, null, a number and an array each get the same TypeError message.
    for (const Value& bad : {Value("two"), Value(), Value(3), Value::array({"passed"})}) {
        try {
            carried.accumulate(bad);
            ADD_FAILURE() << "accepted " << bad.dump();
        } catch (const vortan::TypeError& e) {
            EXPECT_STREQ(e.what(), "It is only possible to accumulate from a Result or another "
                                   "ResultCounter object.");
        }
    }
    // The refused inputs left the counts untouched.
    EXPECT_EQ(carried.total(), 3);
}

TEST_F(RunDirTest, TaskScopeGathersTaskReportsSortedByTaskId) {
    auto store = std::make_shared<vortan::report::FileReportStore>(dir / "store");
    fs::remove_all(results_dir());   // no run driver made the marker folder
    LustrixTaskScopeReporter top({.remote_reports_dict = store, .reporter = {.cli = "job"}});
    // A child given an explicit parent is refused with TypeError.
    EXPECT_THROW(top.child({.parent = &top}), vortan::TypeError);

    // Each task applies every device's report to itself; a failing device's ValueError is
    // swallowed so the next device still runs.
    auto run_task = [&](const std::string& id, const std::vector<std::pair<std::string, bool>>& devices) {
        auto task = top.child({.taskid = id, .remote_reports_dict = store, .logfile = tasklog});
        scoped(*task, [&] {
            for (const auto& [name, ok] : devices) {
                auto dev = task->child({.device = name, .task_id = id, .logfile = tasklog});
                try {
                    scoped(*dev, [&] { if (!ok) throw vortan::ValueError("down"); });
                } catch (const vortan::ValueError&) {
                }
                task->apply_device_report(dev->get_report_content());
            }
        });
    };
    top.start();
    // Task b runs before a, yet the file lists a first: tasks are sorted by id.
    run_task("b", {{"R1", true}, {"R2", false}});
    run_task("a", {{"R3", true}});
    // Markers carry the task id first, and they appear even though the folder was removed before
    // the top reporter started.
    EXPECT_TRUE(fs::exists(results_dir() / "b.R2.failed"));
    EXPECT_TRUE(fs::exists(results_dir() / "a.R3.passed"));

    for (int round = 0; round < 2; ++round) {   // every stop counts each task once
        top.stop();
        const Value file = vortan::yaml_load_file(dir / "CleanResultsDetails.yaml");
        EXPECT_EQ(keys_of(file), (Keys{"initinfo", "summary", "starttime", "stoptime", "runtime",
                                       "result", "tasks"}));
        // Counted over the devices of all tasks: R1 and R3 pass, R2 fails.
        EXPECT_EQ(file["summary"]["pass"], 2);
        EXPECT_EQ(file["summary"]["fail"], 1);
        // The top level has no times in the file, although start and stop were both called.
        EXPECT_EQ(file["starttime"], nullptr);
        EXPECT_EQ(file["stoptime"], nullptr);
        EXPECT_EQ(file["runtime"], nullptr);
        EXPECT_EQ(file["result"], "failed");
        EXPECT_EQ(keys_of(file["tasks"]), (Keys{"a", "b"}));
        EXPECT_EQ(keys_of(file["tasks"]["b"]),
                  (Keys{"summary", "starttime", "stoptime", "runtime", "result", "logfile", "devices"}));
        EXPECT_TRUE(file["tasks"]["b"]["starttime"].is_string());
        EXPECT_EQ(file["tasks"]["b"]["result"], "failed");
        EXPECT_EQ(file["tasks"]["b"]["summary"]["fail"], 1);
        EXPECT_EQ(keys_of(file["tasks"]["b"]["devices"]), (Keys{"R1", "R2"}));
        EXPECT_EQ(file.dump().find("_obj"), std::string::npos);
    }
    // Content built again without a stop: every task is one pass.
    EXPECT_EQ(top.get_report_content()["summary"]["pass"], 2);
    EXPECT_EQ(top.get_report_content()["summary"]["fail"], 0);
}

TEST_F(RunDirTest, TaskScopeWithoutReportsOrStore) {
    // With no task reports in the store, stopping writes no file and leaves the details null, yet
    // both times are set.
    auto store = std::make_shared<vortan::report::MemoryReportStore>();
    LustrixTaskScopeReporter top({.remote_reports_dict = store});
    top.start();
    top.stop();
    EXPECT_FALSE(fs::exists(dir / "CleanResultsDetails.yaml"));
    EXPECT_TRUE(top.clean_result_details.is_null());
    EXPECT_TRUE(top.start_time && top.stop_time);

    // A task stopped with no device reports stores a passing report with an empty summary and no
    // devices key.
    LustrixTaskReporter empty_task({.taskid = "t1", .remote_reports_dict = store});
    empty_task.stop();
    Value stored = deserialize_report(store->get("t1"));
    EXPECT_EQ(stored["result"], "passed");
    EXPECT_EQ(stored["summary_obj"], Value::object());
    EXPECT_FALSE(stored.contains("devices"));

    // A stored entry that is not a report makes the next stop raise ValueError, and no file is
    // written.
    store->set("t2", "not a report");
    EXPECT_THROW(top.stop(), vortan::ValueError);
    EXPECT_FALSE(fs::exists(dir / "CleanResultsDetails.yaml"));
    // A summary_obj of 5 is no counter, so the stop fails with TypeError.
    store->set("t2", serialize_report({{"result_obj", "passed"}, {"summary_obj", 5}}));
    EXPECT_THROW(top.stop(), vortan::TypeError);   // a summary that is no counter
    EXPECT_FALSE(fs::exists(dir / "CleanResultsDetails.yaml"));

    // Without a store the top reporter cannot stop: it raises RuntimeError and keeps no stop time.
    LustrixTaskScopeReporter no_store;
    EXPECT_THROW(no_store.stop(), vortan::RuntimeError);
    EXPECT_FALSE(no_store.stop_time.has_value());
    LustrixTaskReporter task_no_store({.taskid = "t3"});
    // The task builds its details before failing for want of a store.
    EXPECT_THROW(task_no_store.stop(), vortan::RuntimeError);
    EXPECT_FALSE(task_no_store.clean_result_details.is_null());
}
