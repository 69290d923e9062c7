/*
 * Tests the logging module: level names, dotted-name level inheritance, snapshot and restore of
 * global state, two-stage level filtering, record and exception formatting, banners, warnings
 * capture, the task log file, the fallback to stderr and the screen handler that drops out.
 * Loggers and handlers are process-wide, so the fixture saves that state before each test and puts
 * it back afterwards, letting tests change it freely. Tests that fork or redirect file descriptor
 * 1 run their bodies through run_isolated and check with ISO_CHECK.
 */
#include "vortan/log.hpp"
#include "vortan/process.hpp"
#include "vortan/signals.hpp"

#include "isolated.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl = vortan::log;
namespace vp = vortan::proc;

namespace {

// Handler that keeps a copy of every record it is given, in order, so a test can see which records
// got past the logger's level and the handler's own level.
struct Capture : vl::Handler {
    std::vector<vl::Record> records;
    void emit(const vl::Record& r) override { records.push_back(r); }
};

// Reads the whole file into a string; a file that cannot be opened yields an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LogTest : public ::testing::Test {
protected:
    // The snapshot is taken before the reset, so TearDown restores the state the process had
    // before this test, not the reset state.
    void SetUp() override {
        saved = vl::snapshot();
        vl::reset_for_tests();
    }
    // Resets before restoring, so loggers and handlers made during the test do not survive the
    // restore.
    void TearDown() override {
        vl::reset_for_tests();
        vl::restore(saved);
    }
    vl::Snapshot saved;
};

}  // namespace

// Names match in any letter case; unknown or empty names give nullopt, and a number without a name
// prints as "Level N", e.g. 25 gives "Level 25".
TEST_F(LogTest, LevelNamesInAnyCase) {
    struct Case { const char* name; std::optional<vl::Level> level; };
    const Case cases[] = {{"debug", vl::DEBUG}, {"INFO", vl::INFO}, {"Warning", vl::WARNING},
                          {"eRRor", vl::ERROR}, {"critical", vl::CRITICAL}, {"verbose", std::nullopt},
                          {"", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(vl::level_from_name(c.name), c.level) << c.name;
    EXPECT_EQ(vl::level_name(vl::ERROR), "ERROR");
    EXPECT_EQ(vl::level_name(25), "Level 25");
}

// Levels are inherited by dotted segment: "a.b.c" has none of its own and takes DEBUG from "a",
// "a.b.c.d.e" takes CRITICAL from "a.b.c.d", and "ab.c" is not under "a" despite the shared
// prefix, so it falls back to the root's WARNING.
TEST_F(LogTest, EffectiveLevelComesFromNearestConfiguredAncestor) {
    vl::getLogger("a").setLevel(vl::DEBUG);
    vl::getLogger("a.b.c.d").setLevel(vl::CRITICAL);
    struct Case { const char* name; int level; };
    const Case before[] = {{"a.b.c", vl::DEBUG}, {"a", vl::DEBUG}, {"a.b.c.d", vl::CRITICAL},
                           {"a.b.c.d.e", vl::CRITICAL}, {"ab.c", vl::WARNING}, {"other", vl::WARNING}};
    for (const auto& c : before) EXPECT_EQ(vl::getLogger(c.name).getEffectiveLevel(), c.level) << c.name;

    // A level set on a middle logger later (the logger already exists below it) takes over.
    vl::getLogger("a.b").setLevel(vl::ERROR);
    // With "a.b" now at ERROR, it is the nearest set ancestor of "a.b.c", replacing "a"'s DEBUG;
    // "other" follows the root's new INFO.
    vl::root().setLevel(vl::INFO);
    EXPECT_EQ(vl::getLogger("a.b.c").getEffectiveLevel(), vl::ERROR);
    EXPECT_EQ(vl::getLogger("other").getEffectiveLevel(), vl::INFO);
    // Both the empty name and "root" resolve to the same root logger object.
    EXPECT_EQ(&vl::getLogger(""), &vl::root());
    EXPECT_EQ(&vl::getLogger("root"), &vl::root());
}

// Restore brings back the saved levels and handler list and undoes anything set after the
// snapshot: "kept.child" goes back to NOTSET, the root to WARNING, only `first` stays registered,
// and warnings capture is off again, so warn() produces no record in `first`.
TEST_F(LogTest, RestorePutsBackLevelsAndHandlers) {
    vl::getLogger("kept").setLevel(vl::ERROR);
    auto first = std::make_shared<Capture>();
    vl::add_handler(first);
    const vl::Snapshot before = vl::snapshot();

    vl::reset_for_tests();
    vl::getLogger("kept.child").setLevel(vl::DEBUG);
    vl::root().setLevel(vl::DEBUG);
    vl::add_handler(std::make_shared<Capture>());
    vl::capture_warnings(true);

    vl::restore(before);
    EXPECT_EQ(vl::getLogger("kept").level(), vl::ERROR);
    EXPECT_EQ(vl::getLogger("kept.child").level(), vl::NOTSET);
    EXPECT_EQ(vl::root().level(), vl::WARNING);
    EXPECT_EQ(vl::handlers(), std::vector<std::shared_ptr<vl::Handler>>{first});
    vl::warn("not captured");
    EXPECT_TRUE(first->records.empty());
}

// A record must pass the logger's effective level, then each handler's level. Traced: "svc.part"
// inherits INFO, so debug is dropped, info reaches only `all`, and error reaches both; "quiet"
// inherits the root's WARNING, so its info goes nowhere.
TEST_F(LogTest, RecordsReachRootHandlersThroughBothLevelFilters) {
    auto all = std::make_shared<Capture>();
    auto errors_only = std::make_shared<Capture>();
    errors_only->level = vl::ERROR;
    vl::add_handler(all);
    vl::add_handler(errors_only);
    vl::getLogger("svc").setLevel(vl::INFO);
    auto& lg = vl::getLogger("svc.part");
    lg.debug("dropped {}", 1);
    lg.info("kept {}", 2);
    lg.error("bad {}", 3);
    vl::getLogger("quiet").info("below root WARNING");
    ASSERT_EQ(all->records.size(), 2u);
    EXPECT_EQ(all->records[0].message, "kept 2");
    EXPECT_EQ(all->records[0].logger, "svc.part");
    // The record carries the pid of the process that logged it.
    EXPECT_EQ(all->records[0].pid, static_cast<int>(getpid()));
    ASSERT_EQ(errors_only->records.size(), 1u);
    EXPECT_EQ(errors_only->records[0].level, vl::ERROR);

    // After removal, the next error reaches only errors_only, so the counts are 2 and 2.
    vl::remove_handler(all);
    lg.error("after removal");
    EXPECT_EQ(all->records.size(), 2u);
    EXPECT_EQ(errors_only->records.size(), 2u);
}

// The line starts with a date and time, then " [pid]: %logger-LEVEL: message". Index 4 is the dash
// after a four-digit year, and index 10 is the 'T' after the ten-character date.
TEST_F(LogTest, RecordLineCarriesTimePidLoggerAndLevel) {
    vl::Record r{"vortan.x", vl::INFO, "hello", 0.0, 4242};
    std::string line = vl::format_record(r);
    EXPECT_NE(line.find(" [4242]: %vortan.x-INFO: hello"), std::string::npos) << line;
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], 'T');
}

// The logged message is the text, a newline, then a traceback that names the outer exception and
// the nested one it wraps.
TEST_F(LogTest, ExceptionLogsMessageTypeAndCause) {
    auto cap = std::make_shared<Capture>();
    vl::add_handler(cap);
    std::exception_ptr e;
    try {
        try {
            throw vortan::KeyError("inner");
        } catch (...) {
            std::throw_with_nested(vortan::ValueError("outer"));
        }
    } catch (...) {
        e = std::current_exception();
    }
    vl::getLogger("x").exception("it failed", e);
    ASSERT_EQ(cap->records.size(), 1u);
    const auto& m = cap->records[0].message;
    EXPECT_EQ(m.rfind("it failed\n", 0), 0u) << m;
    EXPECT_NE(m.find("ValueError: outer"), std::string::npos) << m;
    EXPECT_NE(m.find("KeyError: inner"), std::string::npos) << m;
    EXPECT_NE(m.find("Traceback"), std::string::npos) << m;

    // A custom formatter replaces everything after the newline, giving "again\ncustom".
    vl::set_exception_formatter([](const std::exception_ptr&) { return std::string("custom"); });
    vl::getLogger("x").exception("again", e);
    EXPECT_EQ(cap->records.back().message, "again\ncustom");
}

// Every line is padded to the longest one, with one space on each side: "three" is 5 wide, so the
// border has 7 dashes and "one" gets two trailing spaces.
TEST_F(LogTest, BannerFramesEveryLine) {
    EXPECT_EQ(vl::banner_text("Hi"), "+----+\n| Hi |\n+----+");
    EXPECT_EQ(vl::banner_text("one\nthree"),
              "+-------+\n| one   |\n| three |\n+-------+");
    auto cap = std::make_shared<Capture>();
    vl::add_handler(cap);
    // The root is raised to INFO because banner() logs at INFO, which the default WARNING would
    // drop.
    vl::root().setLevel(vl::INFO);
    vl::banner(vl::getLogger("b"), "Hi");
    ASSERT_EQ(cap->records.size(), 1u);
    EXPECT_EQ(cap->records[0].level, vl::INFO);
    EXPECT_NE(cap->records[0].message.find("| Hi |"), std::string::npos);
}

// Until captured, warn() writes "Category: message" to stderr, with UserWarning as the default
// category. Once captured, it becomes a WARNING record on logger "py.warnings" and nothing reaches
// stderr.
TEST_F(LogTest, WarningsGoToStderrUntilCaptured) {
    auto cap = std::make_shared<Capture>();
    vl::add_handler(cap);
    testing::internal::CaptureStderr();
    vl::warn("old option", "DeprecationWarning");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DeprecationWarning: old option\n");
    EXPECT_TRUE(cap->records.empty());

    vl::capture_warnings(true);
    testing::internal::CaptureStderr();
    vl::warn("careful");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(cap->records.size(), 1u);
    EXPECT_EQ(cap->records[0].logger, "py.warnings");
    EXPECT_EQ(cap->records[0].level, vl::WARNING);
    EXPECT_EQ(cap->records[0].message, "UserWarning: careful");
}

// The task log reports a position of 0 and an empty directory until a file is set. Switching to
// another file and back appends rather than truncates, so "second" lands only in other.log and
// "third" follows "first" in run.log.
TEST_F(LogTest, TaskLogFileAppendsAndReportsPosition) {
    vp::TempDir dir("logtest");
    auto tl = vl::managed_handlers().tasklog;
    EXPECT_EQ(tl->tell(), 0);
    EXPECT_EQ(tl->logdir(), "");
    std::string path = dir.name() + "/run.log";
    tl->changeFile(path);
    vl::add_handler(tl);
    vl::getLogger("t").warning("first");
    long pos = tl->tell();
    EXPECT_GT(pos, 0);
    EXPECT_EQ(tl->logdir(), dir.name());
    EXPECT_EQ(tl->logfile(), path);

    tl->changeFile(dir.name() + "/other.log");
    vl::getLogger("t").warning("second");
    tl->changeFile(path);   // reopening appends
    vl::getLogger("t").warning("third");
    std::string text = slurp(path);
    EXPECT_NE(text.find("%t-WARNING: first"), std::string::npos);
    EXPECT_EQ(text.find("second"), std::string::npos);
    EXPECT_GT(text.find("third"), text.find("first"));
    EXPECT_GT(tl->tell(), pos);

    tl->close();
    EXPECT_FALSE(tl->is_open());
    // A path whose directory does not exist raises OSError after close().
    EXPECT_THROW(tl->changeFile(dir.name() + "/missing/dir.log"), vortan::OSError);
}

// changeFile refuses symbolic links, including dangling ones, and FIFOs, with the reason in the
// error text. It leaves the handler closed, does not write through the link, and does not create
// the dangling link's target.
TEST_F(LogTest, TaskLogRefusesALinkOrAnythingButARegularFile) {
    vp::TempDir dir("logtrap");
    const std::string outside = dir.name() + "/outside.txt";
    std::ofstream(outside) << "keep";
    const std::string linked = dir.name() + "/linked.log", dangling = dir.name() + "/dangling.log",
                      fifo = dir.name() + "/fifo.log";
    std::filesystem::create_symlink(outside, linked);
    std::filesystem::create_symlink(dir.name() + "/made.txt", dangling);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto tl = vl::managed_handlers().tasklog;
    for (const auto& [path, why] : {std::pair{linked, "it is a symbolic link"},
                                    std::pair{dangling, "it is a symbolic link"},
                                    std::pair{fifo, "not a regular file"}}) {
        try {
            tl->changeFile(path);   // a FIFO without a reader must not block here
            ADD_FAILURE() << path << " was opened";
        } catch (const vortan::OSError& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
        EXPECT_FALSE(tl->is_open());
    }
    EXPECT_EQ(slurp(outside), "keep");
    EXPECT_FALSE(std::filesystem::exists(dir.name() + "/made.txt"));
}

// With no handler added, the INFO record is dropped by the root's WARNING and the error is printed
// to stderr as the bare message. Once a handler exists, stderr gets nothing.
TEST_F(LogTest, WarningsAndErrorsReachStderrBeforeAnyHandlerIsSet) {
    testing::internal::CaptureStderr();
    vl::getLogger("early").info("quiet");
    vl::getLogger("early").error("cannot go on");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cannot go on\n");
    auto cap = std::make_shared<Capture>();
    vl::add_handler(cap);
    testing::internal::CaptureStderr();
    vl::getLogger("early").error("handled");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(cap->records.size(), 1u);
}

// Each fork_child runs the lambda in a child, which must exit with 0 within the join limit, and
// returns its pid.
TEST_F(LogTest, ForkedChildrenLogToTheirOwnFiles) {
    run_isolated([] {
        vp::TempDir dir("logfork");
        auto tl = vl::managed_handlers().tasklog;
        const std::string parent = dir.name() + "/run.log";
        tl->changeFile(parent);
        vl::add_handler(tl);
        // {parent} takes the parent file's name without ".log", and ".log" is added back, e.g. pid
        // 1234 gives run_DeviceLaunch_:pid-1234.log in the same directory.
        tl->set_forked_file_pattern("{parent}_DeviceLaunch_:pid-{pid}");
        auto child_logs = [](const char* text, const vp::ForkOptions& opts = {}) {
            auto c = vp::fork_child(
                [text] {
                    vl::getLogger("child").warning("{}", text);
                    return 0;
                },
                opts);
            ISO_CHECK(c.join(30) && c.exitcode() == 0);
            return c.pid();
        };

        // Forked logging not enabled: the pattern does not apply.
        child_logs("not enabled");
        // Until enableForked() is called, children keep writing to the parent's file.
        ISO_CHECK(slurp(parent).find("not enabled") != std::string::npos);

        tl->enableForked();
        pid_t pid = child_logs("by pattern");
        std::string own = dir.name() + "/run_DeviceLaunch_:pid-" + std::to_string(pid) + ".log";
        ISO_CHECK(slurp(own).find("%child-WARNING: by pattern") != std::string::npos);
        ISO_CHECK(slurp(parent).find("by pattern") == std::string::npos);

        // An explicit name beats the pattern, once; a bare name lands in the log directory.
        child_logs("explicit", vp::ForkOptions{"device1.log", false});
        // The explicit name is used for one child only: afterwards next_forked_file() is empty and
        // the next child goes back to the pattern.
        ISO_CHECK(slurp(dir.name() + "/device1.log").find("explicit") != std::string::npos);
        ISO_CHECK(tl->next_forked_file().empty());
        pid = child_logs("pattern again");
        own = dir.name() + "/run_DeviceLaunch_:pid-" + std::to_string(pid) + ".log";
        ISO_CHECK(slurp(own).find("pattern again") != std::string::npos);

        // The parent keeps its own file throughout.
        vl::getLogger("parent").warning("still here");
        // Forking never moves the parent's own handler off run.log.
        ISO_CHECK(tl->logfile() == parent);
        ISO_CHECK(slurp(parent).find("still here") != std::string::npos);
    });
}

// The screen is only a view: once a write to it fails (a pipe nobody reads, a terminal
// that is gone) the other handlers get every record and one warning why, the screen gets
// nothing more, and the process goes on (no SIGPIPE kills it or reaches its handlers).
TEST_F(LogTest, ScreenThatFailsIsDroppedAndTheLogGoesOn) {
    // open_dead_screen returns a descriptor whose writes fail; `why` is the error text the
    // fallback warning must quote.
    struct Case {
        const char* name;
        std::function<int()> open_dead_screen;
        const char* why;
    };
    const Case cases[] = {
        {"pipe without a reader",
         [] {
             // With the read end closed, any write to fds[1] fails with EPIPE ("Broken pipe").
             int fds[2];
             ISO_CHECK(::pipe(fds) == 0);
             ::close(fds[0]);
             return fds[1];
         },
         "Broken pipe"},
        {"terminal that is gone",
         [] {
             // The slave end is opened and then the master is closed, so writes to the terminal
             // fail with "Input/output error".
             int master = ::posix_openpt(O_RDWR | O_NOCTTY);
             ISO_CHECK(master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0);
             int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
             ISO_CHECK(terminal >= 0);
             ::close(master);
             return terminal;
         },
         "Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_isolated([&] {
            vortan::signals::install_termination_interrupt();   // SIGPIPE as the program has it
            // Putting the dead descriptor on 1 makes it the screen handler's output.
            ISO_CHECK(::dup2(c.open_dead_screen(), 1) == 1);
            auto cap = std::make_shared<Capture>();
            const auto& screen = vl::managed_handlers().screen;
            vl::root().setLevel(vl::INFO);
            vl::add_handler(screen);
            vl::add_handler(cap);
            vl::getLogger("run").info("first");
            vl::getLogger("run").info("second");
            ISO_CHECK(screen->closed());
            // The first write fails, so cap receives "first", then the one warning about the
            // screen, then "second": three records, with the warning in the middle.
            ISO_CHECK(cap->records.size() == 3);
            ISO_CHECK(cap->records[0].message == "first" && cap->records[2].message == "second");
            ISO_CHECK(cap->records[1].level == vl::WARNING);
            ISO_CHECK(cap->records[1].message ==
                      std::string("The screen output failed (") + c.why +
                          "); the run goes on, logging to the log file only.");
            // No signal is pending, so the failed write raised no SIGPIPE that could reach the
            // installed handlers.
            ISO_CHECK(!vortan::signals::has_pending());

            // A working output in its place gets nothing from the dropped screen.
            int fds[2];
            // The pipe is non-blocking so that an empty read returns EAGAIN instead of hanging.
            // flush_all() makes sure any buffered screen output would already have arrived.
            ISO_CHECK(::pipe2(fds, O_NONBLOCK) == 0 && ::dup2(fds[1], 1) == 1);
            vl::getLogger("run").info("third");
            vl::flush_all();
            char byte;
            ISO_CHECK(::read(fds[0], &byte, 1) == -1 && errno == EAGAIN);
            ISO_CHECK(cap->records.size() == 4);
        });
    }
}
