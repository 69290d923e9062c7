/*
 * Tests for the reporter foundation, in three parts. First, LustrixResultContext rolls a result up
 * through its parent chain and refuses results other than passed and failed. Second,
 * format_runtime turns a start and stop pair into hours, minutes and seconds by floor division.
 * Third, LustrixBaseReporter builds its report content, its run time and the stretch of the log
 * file written since it was built. The RunDirTest fixture supplies `kept`, the captured log
 * records, along with `tasklog` and `main_log()`, which the last two tests read.
 */
#include "fixture.hpp"

#include "vortan/errors.hpp"
#include "vortan/lustrix/reporter/base.hpp"
#include "vortan/lustrix/reporter/context.hpp"

#include <chrono>
#include <ctime>

using namespace vortan::lustrix::reporter;
using vortan::Value;
using vortan::results::Errored;
using vortan::results::Failed;
using vortan::results::Passed;
using namespace std::chrono_literals;

TEST(LustrixResultContext, RollsUpTheWholeChainInOneAssignment) {
    // Each context takes its parent's address, so one assignment on the child reaches every
    // ancestor; with nothing stored yet, result() already reads Passed.
    LustrixResultContext grandparent, parent(&grandparent), child(&parent);
    EXPECT_EQ(child.result(), Passed);

    child.set_result(Passed);   // unset parents take the value as it is
    EXPECT_EQ(parent.stored_result(), Passed);
    EXPECT_EQ(grandparent.stored_result(), Passed);

    // The parents already hold Passed, and combining that with Failed gives Failed at each level,
    // so a failure outranks a pass.
    child.set_result(Failed);   // set parents combine with it
    EXPECT_EQ(parent.stored_result(), Failed);
    EXPECT_EQ(grandparent.stored_result(), Failed);

    // Clearing only the child leaves the parent's Failed in place, so a reset cannot undo a
    // failure that has already rolled up.
    child.set_result(std::nullopt);   // clearing reads Passed and never rolls up
    EXPECT_FALSE(child.stored_result().has_value());
    EXPECT_EQ(child.result(), Passed);
    EXPECT_EQ(parent.stored_result(), Failed);
}

TEST(LustrixResultContext, RefusesUnsupportedResultsAndChangesNothing) {
    LustrixResultContext parent, child(&parent);
    child.set_result(Passed);
    try {
        // The refusal happens before anything is stored: the checks after the catch find both the
        // child and the parent still at Passed.
        child.set_result(Errored);
        FAIL() << "accepted errored";
    } catch (const vortan::ValueError& e) {
        EXPECT_STREQ(e.what(),
                     "Cannot set lustrix context result to errored : only the following results "
                     "are supported : [passed, failed].");
    }
    EXPECT_EQ(child.stored_result(), Passed);
    EXPECT_EQ(parent.stored_result(), Passed);

    // A parent that keeps no result cannot take the roll-up; the child keeps its value.
    vortan::report::ContextReporter plain;
    LustrixResultContext orphan(&plain);
    // The child stores Failed before it reaches the parent, and only the roll-up throws, so the
    // error is a TypeError rather than the ValueError seen for an unsupported result.
    EXPECT_THROW(orphan.set_result(Failed), vortan::TypeError);
    EXPECT_EQ(orphan.stored_result(), Failed);
}

TEST(RunTime, FloorDivisionOfTheFullPrecisionLength) {
    const TimePoint t0 = std::chrono::system_clock::now();
    struct Case { std::chrono::duration<double> length; const char* text; };
    // The length is cut to microseconds and then floored to whole seconds before being split. For
    // example, -0.5s floors to -1s, which is -1 hour plus 3599 s, giving "-1:59:59". Likewise -5s
    // gives -1 hour plus 3595 s, which is "-1:59:55". Hours are padded to two digits but can grow
    // past 99, as in "100:00:00".
    const std::vector<Case> cases{
        {1h + 2min + 5.9s, "01:02:05"},
        {0.4s, "00:00:00"},
        {99h + 59min + 59s, "99:59:59"},
        {100h, "100:00:00"},
        {24h, "24:00:00"},
        {-0.5s, "-1:59:59"},
        {-5s, "-1:59:55"},
        {-24h, "-24:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_runtime(t0, t0 + std::chrono::duration_cast<std::chrono::microseconds>(c.length)),
                  c.text)
            << c.length.count();
}

namespace {
// Builds a local wall-clock time on one fixed day. tm_mon counts from 0, so 2 is the "03" in the
// expected texts. tm_isdst = -1 lets mktime work out daylight saving itself, so the requested hour
// is kept.
TimePoint local_time(int h, int m, int s, int micros) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}
}  // namespace

TEST_F(RunDirTest, BaseContentCutsStampsToSecondsAndWarnsOnOneMissingTime) {
    LustrixBaseReporter fresh;
    // A reporter that was never started reports every time as null, and its result is still
    // "passed" because the context default applies.
    EXPECT_EQ(fresh.get_report_content(),
              (Value{{"starttime", nullptr}, {"stoptime", nullptr}, {"runtime", nullptr}, {"result", "passed"}}));

    LustrixBaseReporter r;
    r.start_time = local_time(10, 0, 0, 900000);
    r.stop_time = local_time(10, 0, 1, 100000);
    // The start at 10:00:00.9 and the stop at 10:00:01.1 are cut to whole seconds in the stamps,
    // but the run time comes from the full 0.2 s length, which floors to "00:00:00".
    auto content = r.get_report_content();
    EXPECT_EQ(content["starttime"], "2024-03-05T10:00:00");
    EXPECT_EQ(content["stoptime"], "2024-03-05T10:00:01");
    EXPECT_EQ(content["runtime"], "00:00:00");

    r.stop_time.reset();
    // With one time unset, get_runtime falls back to "00:00:00" and logs a warning that prints the
    // unset side as None.
    EXPECT_EQ(r.get_runtime(), "00:00:00");
    EXPECT_TRUE(kept->has(vortan::log::WARNING,
                          "Could not get runtime details : start 2024-03-05 10:00:00.900000 stop None : "
                          "cannot subtract an unset time."));

    LustrixBaseReporter only_stop;
    only_stop.stop_time = local_time(10, 0, 1, 0);
    EXPECT_EQ(only_stop.get_runtime(), "00:00:00");
    EXPECT_TRUE(kept->has(vortan::log::WARNING,
                          "Could not get runtime details : start None stop 2024-03-05 10:00:01 : "
                          "cannot subtract an unset time."));

    // Started again after a stop: the old stop time stays and the run time is negative.
    r.stop_time = local_time(10, 0, 1, 0);
    r.start();
    EXPECT_EQ(r.get_report_content()["stoptime"], "2024-03-05T10:00:01");
    // Starting again sets a new start time later than the kept stop time, so the floored length is
    // negative and the text begins with '-'.
    EXPECT_EQ(r.get_runtime()->front(), '-');
}

TEST_F(RunDirTest, LogStretchCoversWhatWasWrittenSinceConstruction) {
    vortan::log::getLogger("reporter.test").warning("before");
    // Only a reporter given a logfile option reports a "logfile" stretch; one given just a
    // filename reports none. begin is past 0 because "before" was written before construction, and
    // end is past begin because "during" was written afterwards.
    LustrixBaseReporter r(BaseReporterOptions{.logfile = tasklog});
    LustrixBaseReporter no_log(BaseReporterOptions{.filename = "ignored.log"});
    vortan::log::getLogger("reporter.test").warning("during");
    auto content = r.get_report_content();
    EXPECT_EQ(keys_of(content), (Keys{"starttime", "stoptime", "runtime", "result", "logfile"}));
    const auto& stretch = content["logfile"];
    EXPECT_EQ(stretch["file"], main_log());
    EXPECT_GT(stretch["begin"].get<long>(), 0);
    EXPECT_GT(stretch["end"].get<long>(), stretch["begin"].get<long>());
    EXPECT_FALSE(no_log.get_report_content().contains("logfile"));
}
