/*
 * Unit tests for result outcomes, result contexts, counters, scoped blocks, the file report store
 * and log positions. Outcomes combine by severity and convert to and from names. A chain of result
 * contexts passes each set outcome up to its parents. A counter totals outcomes and serialises
 * through Value. StoreTest gives each test a fresh directory and removes it afterwards; the store
 * test leaves creating the store directory to FileReportStore, while the log test creates it
 * itself.
 */
#include "vortan/errors.hpp"
#include "vortan/report.hpp"
#include "vortan/results.hpp"
#include "vortan/scoped.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace vortan::results;
namespace fs = std::filesystem;

// Each case checks that + and += both give the more severe result: Null and Skipped rank below
// Passed, Passed below Failed, Failed below Errored, Aborted below Failed, and Passx below
// Blocked.
TEST(TestResult, CombinationKeepsTheMoreSevereAndNamesRoundTrip) {
    struct Case { TestResult a, b, sum; };
    const std::vector<Case> cases{
        {Passed, Passed, Passed}, {Passed, Failed, Failed}, {Failed, Passed, Failed},
        {Null, Passed, Passed},   {Skipped, Passed, Passed}, {Failed, Errored, Errored},
        {Aborted, Failed, Failed}, {Passx, Blocked, Blocked},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a + c.b, c.sum) << c.a.name() << " + " << c.b.name();
        TestResult r = c.a;
        r += c.b;
        EXPECT_EQ(r, c.sum);
    }
    // Every name must parse back to its own value, while capitalised "Passed" gives nothing, so
    // from_name is case sensitive and names are lower case, as str() also shows.
    for (auto r : {Null, Skipped, Passed, Passx, Blocked, Aborted, Failed, Errored})
        EXPECT_EQ(TestResult::from_name(r.name()), r);
    EXPECT_FALSE(TestResult::from_name("Passed").has_value());
    EXPECT_EQ(str({Passed, Failed}), "[passed, failed]");
}

// leaf's parent is mid and mid's parent is top. Setting leaf combines its result into each
// ancestor's stored result, so a later Passed cannot undo Failed there. Clearing with nullopt
// resets only leaf, whose result() reports Passed again.
TEST(TestResultContext, RollsUpThroughTheChainAndClearingDoesNot) {
    TestResultContext top, mid(&top), leaf(&mid);
    EXPECT_EQ(leaf.result(), Passed);
    leaf.set_result(Failed);
    EXPECT_EQ(mid.stored_result(), Failed);
    EXPECT_EQ(top.stored_result(), Failed);
    leaf.set_result(Passed);   // parents combine: Failed + Passed stays Failed
    EXPECT_EQ(top.stored_result(), Failed);
    leaf.set_result(std::nullopt);
    EXPECT_EQ(leaf.result(), Passed);
    EXPECT_EQ(mid.stored_result(), Failed);
}

// success_rate is a percentage of total: 2 passed out of 4 counted gives 50.0, and an empty
// counter reports 0.0. A key never set reads as 0, and from_value refuses a non-mapping or a
// non-integer count with ValueError.
TEST(ResultCounter, CountsTotalRateAndDataRoundTrip) {
    ResultCounter c;
    EXPECT_EQ(c.total(), 0);
    EXPECT_EQ(c.success_rate(), 0.0);
    c.data["passed"] = 2;
    c.data["failed"] = 1;
    c.data["skipped"] = 1;
    EXPECT_EQ(c["passed"], 2);
    EXPECT_EQ(c["errored"], 0);
    EXPECT_EQ(c.total(), 4);
    EXPECT_DOUBLE_EQ(c.success_rate(), 50.0);
    EXPECT_EQ(ResultCounter::from_value(c.to_value()).data, c.data);
    EXPECT_THROW(ResultCounter::from_value(vortan::Value("passed")), vortan::ValueError);
    EXPECT_THROW(ResultCounter::from_value(vortan::Value{{"passed", "two"}}), vortan::ValueError);
}

namespace {
// Records the calls scoped() makes and tags each exit by whether an exception was in flight and
// whether is_ordinary_error counts it as ordinary.
struct Block {
    std::vector<std::string> calls;
    void enter() { calls.push_back("enter"); }
    void exit(std::exception_ptr e) {
        calls.push_back(!e ? "exit:none" : vortan::is_ordinary_error(e) ? "exit:error" : "exit:other");
    }
};
}  // namespace

// scoped() returns the callable's value and still calls exit when the callable throws. The same
// exception type then leaves scoped(): ValueError exits as ordinary, KeyboardInterrupt as other.
TEST(Scoped, ExitSeesTheErrorInFlightAndNeverSwallowsIt) {
    Block b;
    EXPECT_EQ(vortan::scoped(b, [] { return 7; }), 7);
    EXPECT_THROW(vortan::scoped(b, [] { throw vortan::ValueError("x"); }), vortan::ValueError);
    EXPECT_THROW(vortan::scoped(b, [] { throw vortan::KeyboardInterrupt{}; }), vortan::KeyboardInterrupt);
    EXPECT_EQ(b.calls, (std::vector<std::string>{"enter", "exit:none", "enter", "exit:error",
                                                  "enter", "exit:other"}));
}

class StoreTest : public ::testing::Test {
protected:
    // The store lives one level down, so what a key such as "../x" would reach is ours too.
    void SetUp() override {
        // The process id in the name keeps separate test processes apart, and wiping before
        // creating clears leftovers of an earlier run.
        root = fs::temp_directory_path() / ("store_test_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        dir = root / "store";
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root, dir;
};

// Writing t2 twice keeps only the binary value with its embedded NUL. A second store on the same
// directory lists the keys sorted and reads the bytes back whole. Keys that are empty, are dot
// names, hold a slash or hold a NUL are refused, and the last check confirms "../x" created
// nothing beside the store.
TEST_F(StoreTest, FileStoreReplacesEntriesAndRefusesUnsafeKeys) {
    vortan::report::FileReportStore store(dir);
    std::string binary("a\0b", 3);
    store.set("t2", "old");
    store.set("t2", binary);
    store.set("t1", "x");
    // Another process sees the same entries through its own store object.
    vortan::report::FileReportStore reader(dir);
    EXPECT_EQ(reader.keys(), (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(reader.get("t2"), binary);
    EXPECT_THROW(reader.get("t9"), vortan::KeyError);
    for (const std::string& bad : std::vector<std::string>{"../x", "a/b", "..", ".", "", std::string("a\0b", 3)})
        EXPECT_THROW(store.set(bad, "x"), vortan::ValueError) << bad;
    EXPECT_FALSE(fs::exists(dir.parent_path() / "x"));
}

TEST_F(StoreTest, LogPositionsGiveTheStretchWrittenBetweenThem) {
    fs::create_directories(dir);
    auto handler = std::make_shared<vortan::log::TaskLogHandler>();
    handler->changeFile((dir / "run.log").string());
    { std::ofstream((dir / "run.log").string(), std::ios::app) << "0123456789"; }
    // The file holds 10 bytes here, so first sits at 10; after 5 more bytes, second, built from
    // first, sits at 15, and the summary of their difference is the stretch from 10 to 15.
    vortan::report::ReportingLogFile first(handler);
    EXPECT_EQ(first.dirname(), dir.string());
    { std::ofstream((dir / "run.log").string(), std::ios::app) << "abcde"; }
    vortan::report::ReportingLogFile second(first, std::nullopt);
    auto summary = first.get_summary(second - first);
    EXPECT_EQ(summary, (vortan::Value{{"file", (dir / "run.log").string()}, {"begin", 10}, {"end", 15}}));

    // A position in a file that does not exist yet starts at 0.
    vortan::report::ReportingLogFile device(handler, (dir / "dev.log").string());
    EXPECT_EQ(device.position, 0);
    // dirname comes from the given path even though no file exists there yet.
    EXPECT_EQ(device.dirname(), dir.string());
    // Closing the handler before TearDown removes the directory that holds its file.
    handler->close();
}
