/*
 * Tests the process helpers. fork_child runs a function in a child and returns a Child that can be
 * joined, stopped and asked for its exit code. FrameQueue carries Value frames from child to
 * parent, and SharedInt is a cell both processes see. Each test runs inside run_isolated, so
 * forked children, signal dispositions, stdout redirection and subreaper state stay out of the
 * test process. The usual path forks, closes the unused queue end in each process, reads frames in
 * the parent, then joins or stops the child and checks that it was reaped. Further tests cover
 * argv, temporary directories, process titles and buffered output across a fork.
 */
#include "vortan/log.hpp"
#include "vortan/process.hpp"
#include "vortan/signals.hpp"

#include "isolated.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vl = vortan::log;
namespace vp = vortan::proc;
namespace fs = std::filesystem;
using vortan::Value;

namespace {

// Reads the whole file so that logs and outputs can be searched or compared exactly.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sleeps two minutes, far beyond any wait in these tests, so the child stays alive until it is
// stopped or signalled.
int sleeper() {
    vortan::signals::sleep(120);
    return 0;
}

}  // namespace

TEST(ProcessTest, ParentSeesEveryWayAChildEnds) {
    // Each case gives the body run in the child, the exit code the parent must see, and whether a
    // frame arrives.
    struct Case {
        const char* name;
        std::function<int(vp::FrameQueue&)> body;
        int exitcode;
        bool frame;
    };
    // An escaped exception maps to 1, KeyboardInterrupt to 130 and ExitRequest to its own code.
    // Death by a signal gives the negated signal number, so SIGTERM gives -SIGTERM.
    const std::vector<Case> cases = {
        {"frame then 0", [](vp::FrameQueue& q) { q.put(Value{{"ok", true}}); return 0; }, 0, true},
        {"no frame", [](vp::FrameQueue&) { return 0; }, 0, false},
        {"ordinary error", [](vp::FrameQueue&) -> int { throw vortan::ValueError("boom"); }, 1, false},
        {"keyboard interrupt", [](vp::FrameQueue&) -> int { throw vortan::KeyboardInterrupt{}; }, 130, false},
        {"exit request", [](vp::FrameQueue&) -> int { throw vortan::ExitRequest{7}; }, 7, false},
        {"killed by signal", [](vp::FrameQueue&) { ::raise(SIGTERM); return 0; }, -SIGTERM, false},
    };
    run_isolated([&] {
        vp::TempDir dir("proc");
        auto tl = vl::managed_handlers().tasklog;
        // The task log is moved into the temporary directory and attached, so the child's error
        // report can be read back at the end.
        tl->changeFile(dir.name() + "/run.log");
        vl::add_handler(tl);
        for (const auto& c : cases) {
            vp::FrameQueue q;
            auto body = c.body;
            // The child closes its read end and the parent closes its write end, so once the child
            // exits the parent's queue sees the writer closed.
            vp::Child child = vp::fork_child([&q, body] {
                q.close_reader();
                return body(q);
            });
            q.close_writer();
            // Waits up to 30 seconds for one frame. An empty result means either no frame came
            // before the writer closed or the wait ran out.
            std::optional<Value> v = q.get(30);
            ISO_CHECK(child.join(30));
            // Prints the case name and the code seen (999 when there is none) before the failing
            // check, so the failing case can be identified.
            if (child.exitcode() != c.exitcode)
                std::fprintf(stderr, "%s: exit code %d\n", c.name, child.exitcode().value_or(999));
            ISO_CHECK(child.exitcode() == c.exitcode);
            ISO_CHECK(v.has_value() == c.frame);
            if (c.frame) ISO_CHECK((*v)["ok"] == true);
            // Nothing is left to read after the single expected frame, or after none.
            ISO_CHECK(!q.try_read());
            ISO_CHECK(q.writer_closed());
            ISO_CHECK(!child.is_alive());
            ISO_CHECK(fully_reaped(child.pid()));
        }
        // The escaped error was logged by the child through the root logger.
        std::string text = slurp(dir.name() + "/run.log");
        ISO_CHECK(text.find("%root-ERROR: Error in forked child process") != std::string::npos);
        ISO_CHECK(text.find("ValueError: boom") != std::string::npos);
    });
}

TEST(ProcessTest, LargeFramesCrossTheQueueWhileTheParentPumps) {
    run_isolated([] {
        vp::FrameQueue q;
        // The 1 MiB blob makes a frame far larger than a small transfer, so it must cross while
        // the parent is reading. Frames must still arrive whole and in order.
        Value big = {{"blob", std::string(1 << 20, 'x')}, {"list", Value::array({1, 2, 3})}};
        auto child = vp::fork_child([&] {
            q.close_reader();
            q.put(big);
            q.put(Value{{"n", 2}});
            q.put(Value("third"));
            return 0;
        });
        q.close_writer();
        std::vector<Value> got;
        for (int i = 0; i < 3; ++i) {
            auto v = q.get(60);
            ISO_CHECK(v.has_value());
            got.push_back(*v);
        }
        ISO_CHECK(got[0] == big);
        ISO_CHECK(got[1]["n"] == 2);
        ISO_CHECK(got[2] == "third");
        // After three frames and the child's exit, get returns nothing and the writer is reported
        // closed.
        ISO_CHECK(!q.get(30).has_value());
        ISO_CHECK(q.writer_closed());
        ISO_CHECK(child.join(30) && child.exitcode() == 0);
    });
}

TEST(ProcessTest, GetTimesOutWithoutAFrame) {
    run_isolated([] {
        vp::FrameQueue q;
        auto child = vp::fork_child([&] {
            q.close_reader();
            return sleeper();
        });
        q.close_writer();
        // A 50 ms wait while the child sleeps returns nothing but leaves the writer open, which
        // tells a time-out apart from an end.
        ISO_CHECK(!q.get(0.05).has_value());
        ISO_CHECK(!q.writer_closed());
        // Stopping the child closes its end, so the next get ends without a frame and now reports
        // the writer closed.
        child.stop(5);
        ISO_CHECK(!q.get(30).has_value());
        ISO_CHECK(q.writer_closed());
    });
}

TEST(ProcessTest, StopEndsASleeperAfterAJoinTimeOut) {
    struct Case { const char* name; bool ignore_term; int exitcode; };
    // A child that ignores SIGTERM is expected to be ended by SIGKILL once stop has waited.
    const Case cases[] = {{"honours SIGTERM", false, -SIGTERM}, {"ignores SIGTERM", true, -SIGKILL}};
    run_isolated([&] {
        for (const auto& c : cases) {
            vp::SharedInt ready(0);
            bool ignore = c.ignore_term;
            auto child = vp::fork_child([&ready, ignore] {
                if (ignore) ::signal(SIGTERM, SIG_IGN);
                // Signals that the SIGTERM disposition is in place. Without waiting for this, stop
                // could send SIGTERM before SIG_IGN applies.
                ready.store(1);
                return sleeper();
            });
            // Polls up to 3000 times at 10 ms, about 30 seconds.
            for (int i = 0; i < 3000 && ready.load() == 0; ++i) vortan::signals::sleep(0.01);
            ISO_CHECK(ready.load() == 1);
            // A 50 ms join times out, and the child stays alive with no exit code yet.
            ISO_CHECK(!child.join(0.05));
            ISO_CHECK(child.is_alive());
            ISO_CHECK(!child.exitcode());
            child.stop(0.2);
            ISO_CHECK(child.exitcode() == c.exitcode);
            ISO_CHECK(fully_reaped(child.pid()));
            // A second stop on an ended child must be harmless.
            child.stop();   // again: nothing left to do
        }
    });
}

TEST(ProcessTest, DestructorStopsOnlyTheOwnersChildren) {
    run_isolated([] {
        pid_t pid;
        {
            // The Child leaves scope unjoined, and its destructor is expected to stop and reap the
            // sleeper.
            auto dropped = vp::fork_child(sleeper);
            pid = dropped.pid();
        }
        ISO_CHECK(fully_reaped(pid));

        // A copy of a Child inherited by another child must leave the process alone.
        auto sibling = vp::fork_child(sleeper);
        // The second child inherits a copy of sibling's handle. Destroying a moved copy and
        // stopping the moved-from handle there must not touch the sibling, which that process did
        // not fork.
        auto other = vp::fork_child([&sibling] {
            { vp::Child taken = std::move(sibling); }
            sibling.stop(0);
            return 0;
        });
        ISO_CHECK(other.join(30) && other.exitcode() == 0);
        ISO_CHECK(sibling.is_alive());
        sibling.stop(5);
        // Only the forking process's own stop ends the sibling, here by SIGTERM.
        ISO_CHECK(sibling.exitcode() == -SIGTERM);
    });
}

TEST(ProcessTest, ChildEndsWithTheProcessThatForkedIt) {
    const int cases[] = {SIGKILL, SIGTERM};
    run_isolated([&] {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);   // the orphan comes here, to be watched
        for (const int signum : cases) {
            vp::SharedInt grandchild(0), started(0);
            auto middle = vp::fork_child([&grandchild, &started, signum] {
                vp::ForkOptions options;
                // The grandchild is given the signal to receive when its forking process dies.
                // Each signal is tried once.
                options.parent_death_signal = signum;
                auto orphan = vp::fork_child(
                    [&started] {
                        started.store(1);
                        return sleeper();
                    },
                    options);
                grandchild.store(orphan.pid());
                // Up to 3000 polls of 1 ms, so the middle process dies only once the grandchild is
                // running.
                for (int i = 0; i < 3000 && started.load() == 0; ++i) ::usleep(1000);
                ::kill(::getpid(), SIGKILL);   // dies without stopping its child
                return 0;
            });
            // The middle process ended by its own SIGKILL, which shows up as -SIGKILL.
            ISO_CHECK(middle.join(30) && middle.exitcode() == -SIGKILL);
            const pid_t pid = grandchild.load();
            ISO_CHECK(pid > 0);
            int status = 0;
            pid_t reaped = 0;
            // As subreaper this process can wait on the orphaned grandchild. It polls 3000 × 10
            // ms, about 30 seconds, then kills the grandchild so it cannot outlive the test.
            for (int i = 0; i < 3000 && reaped == 0; ++i) {
                reaped = ::waitpid(pid, &status, WNOHANG);
                if (reaped == 0) ::usleep(10000);
            }
            if (reaped == 0) ::kill(pid, SIGKILL);
            // The grandchild must have ended by exactly the configured death signal.
            ISO_CHECK(reaped == pid && WIFSIGNALED(status) && WTERMSIG(status) == signum);
        }
    });
}

namespace {
// A process started as a plug-in starts one (no fork helper): it waits until it is ended.
pid_t plain_child() {
    // A bare fork, so none of fork_child's setup applies. The child never leaves the loop, so only
    // a signal ends it.
    const pid_t pid = ::fork();
    if (pid == 0)
        for (;;) ::pause();
    return pid;
}

// The signal that ended `orphan`, once it has come to this process (a subreaper) and
// ended; 0 when it is still running after a while (then it is killed).
int end_signal_of_orphan(pid_t orphan) {
    int status = 0;
    // 3000 polls of 1 ms give about 3 seconds. A normal exit is also reported as 0.
    for (int i = 0; i < 3000; ++i) {
        if (::waitpid(orphan, &status, WNOHANG) == orphan) return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        ::usleep(1000);
    }
    ::kill(orphan, SIGKILL);
    return 0;
}
}  // namespace

// A child with a group of its own takes along what it started, however it ends; its
// terminal on standard input is replaced.
TEST(ProcessTest, ChildWithAGroupOfItsOwnTakesWhatItStartedAlong) {
    struct Case {
        const char* name;
        bool child_returns;   // else it waits until stopped
        bool parent_dies;
        int helper_signal;
    };
    // The helper's expected signal is SIGTERM when the leader is stopped, and SIGKILL when the
    // leader returns or its parent is killed.
    const Case cases[] = {{"stopped", false, false, SIGTERM},
                          {"returned", true, false, SIGKILL},
                          {"parent killed", false, true, SIGKILL}};
    run_isolated([&] {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);   // orphans come here, to be watched
        // A pseudo-terminal replica becomes standard input. A child still attached to it would see
        // isatty(0) as true, but the check later expects 0.
        const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
        ISO_CHECK(terminal >= 0 && ::grantpt(terminal) == 0 && ::unlockpt(terminal) == 0);
        const int replica = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
        ISO_CHECK(replica >= 0 && ::dup2(replica, 0) == 0 && ::isatty(0));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // reads_terminal starts at -1, so a child that never stored a value is told apart from
            // one that saw no terminal.
            vp::SharedInt helper(0), group(0), reads_terminal(-1);
            const bool returns = c.child_returns;
            auto leader = [&helper, &group, &reads_terminal, returns] {
                vp::ForkOptions options;
                // The child leads a new group. group records whether its group id equals its pid.
                options.own_process_group = true;
                return vp::fork_child(
                    [&helper, &reads_terminal, returns] {
                        reads_terminal.store(::isatty(0));
                        // The helper is started by a bare fork, so it stays in the leader's group
                        // and is reached through that group.
                        helper.store(plain_child());
                        return returns ? 0 : sleeper();
                    },
                    options);
            };
            if (c.parent_dies) {
                vp::SharedInt orphan(0);
                auto middle = vp::fork_child([&] {
                    auto child = leader();
                    orphan.store(child.pid());
                    group.store(::getpgid(child.pid()) == child.pid());
                    // Waits until the helper exists, so the group to be taken along is complete
                    // before the middle process dies.
                    for (int i = 0; i < 3000 && helper.load() == 0; ++i) ::usleep(1000);
                    ::kill(::getpid(), SIGKILL);   // dies without stopping its child
                    return 0;
                });
                ISO_CHECK(middle.join(30) && middle.exitcode() == -SIGKILL);
                // The orphaned leader comes to this subreaper and is expected to end by SIGKILL.
                ISO_CHECK(end_signal_of_orphan(orphan.load()) == SIGKILL);
            } else {
                auto child = leader();
                group.store(::getpgid(child.pid()) == child.pid());
                for (int i = 0; i < 3000 && helper.load() == 0; ++i) ::usleep(1000);
                if (c.child_returns) {
                    ISO_CHECK(child.join(30) && child.exitcode() == 0);
                } else {
                    child.stop(5);
                    ISO_CHECK(child.exitcode() == -SIGTERM);
                }
                ISO_CHECK(fully_reaped(child.pid()));
            }
            ISO_CHECK(group.load() == 1);
            ISO_CHECK(reads_terminal.load() == 0);
            ISO_CHECK(helper.load() > 0);
            // The helper, orphaned to this subreaper, must end by the signal of its case.
            ISO_CHECK(end_signal_of_orphan(helper.load()) == c.helper_signal);
        }
    });
}

TEST(ProcessTest, ChildStartsWithCopiesAndSharesOnlyTheCell) {
    run_isolated([] {
        vp::ArgvGuard guard({"prog", "-a", "1"});
        vp::SharedInt cell(5);
        auto child = vp::fork_child([&cell] {
            // Distinct return codes show which check failed: 10 when the child is not marked as
            // forked, 11 when argv was not inherited.
            if (!vp::in_forked_child()) return 10;
            if (vp::argv() != std::vector<std::string>{"prog", "-a", "1"}) return 11;
            vp::set_argv({"changed"});
            // Only the cell is shared: 5 + 37 gives 42 in the parent, while the child's set_argv
            // leaves the parent's three entries.
            cell.store(cell.load() + 37);
            return 0;
        });
        ISO_CHECK(!vp::in_forked_child());
        ISO_CHECK(child.join(30) && child.exitcode() == 0);
        ISO_CHECK(cell.load() == 42);
        ISO_CHECK(vp::argv().size() == 3);
    });
}

// Buffered output is written exactly once: the parent's pending stdout goes out before
// the fork, the child's own stdout and log lines reach their files, and a stream the
// parent holds unflushed is never written by the child.
TEST(ProcessTest, BufferedOutputIsWrittenOnce) {
    run_isolated([] {
        vp::TempDir dir("flushonce");
        const std::string out = dir.name() + "/stdout.txt";
        const std::string other = dir.name() + "/other.txt";
        const std::string log = dir.name() + "/run.log";
        ISO_CHECK(std::freopen(out.c_str(), "w", stdout) != nullptr);
        // Full buffering of 4096 bytes keeps "parent-out;" pending at the fork, which is the case
        // where it could be written twice.
        std::setvbuf(stdout, nullptr, _IOFBF, 4096);
        auto tl = vl::managed_handlers().tasklog;
        tl->changeFile(log);
        vl::add_handler(tl);
        // This stream stays unflushed across the fork, and the child must not write its copy of
        // the buffer.
        std::FILE* f = std::fopen(other.c_str(), "w");
        ISO_CHECK(f != nullptr);
        std::fputs("parent-other;", f);
        std::fputs("parent-out;", stdout);
        auto child = vp::fork_child([] {
            std::fputs("child-out;", stdout);
            vl::getLogger("child").warning("from the child");
            return 0;
        });
        ISO_CHECK(child.join(30) && child.exitcode() == 0);
        // Closing flushes "parent-other;" once, after the child has gone.
        std::fclose(f);
        std::fflush(stdout);
        // The parent's text comes first because it went out before the fork.
        ISO_CHECK(slurp(out) == "parent-out;child-out;");
        ISO_CHECK(slurp(other) == "parent-other;");
        const std::string logged = slurp(log);
        // find equal to rfind means the line appears exactly once.
        ISO_CHECK(logged.find("from the child") != std::string::npos &&
                  logged.find("from the child") == logged.rfind("from the child"));
        tl->close();
    });
}

TEST(ProcessTest, ArgvGuardRestores) {
    vp::set_argv({"prog", "x"});
    {
        vp::ArgvGuard g({"other"});
        EXPECT_EQ(vp::argv(), std::vector<std::string>{"other"});
        // argv() returns a changeable list, and the guard restores the saved one regardless.
        vp::argv().push_back("y");
    }
    EXPECT_EQ(vp::argv(), (std::vector<std::string>{"prog", "x"}));
}

TEST(ProcessTest, TempDirIsRemovedOnlyByItsCreator) {
    run_isolated([] {
        std::string path;
        {
            vp::TempDir dir("lxtest");
            path = dir.name();
            // rfind at position 0 tests that the directory name starts with the given prefix.
            ISO_CHECK(fs::path(path).filename().string().rfind("lxtest", 0) == 0);
            fs::create_directories(path + "/a/b");
            std::ofstream(path + "/a/b/f.txt") << "data";
            // Allocated on the heap so that delete can run its destructor in the child while the
            // parent still holds it.
            auto* held = new vp::TempDir("lxheld");
            auto child = vp::fork_child([&dir, held] {
                // Neither cleanup nor the destructor in the child may remove a directory that the
                // child did not create.
                dir.cleanup();
                delete held;   // the destructor runs in the child
                return 0;
            });
            ISO_CHECK(child.join(30) && child.exitcode() == 0);
            ISO_CHECK(fs::exists(path + "/a/b/f.txt"));
            ISO_CHECK(fs::exists(held->name()));
            std::string held_path = held->name();
            delete held;
            ISO_CHECK(!fs::exists(held_path));
        }
        // When the creator's object leaves scope, the whole tree is removed, nested files
        // included.
        ISO_CHECK(!fs::exists(path));
    });
}

TEST(ProcessTest, ProcTitleAndNodeName) {
    run_isolated([] {
        // No title is set before the first set_proctitle.
        ISO_CHECK(vp::get_proctitle().empty());
        vp::set_proctitle("lustrix-worker-title");
        ISO_CHECK(vp::get_proctitle() == "lustrix-worker-title");
        // The kernel keeps 15 characters of the command name, so the 20-character title becomes
        // "lustrix-worker-", and the file ends with a newline.
        ISO_CHECK(slurp("/proc/self/comm") == "lustrix-worker-\n");
        utsname u{};
        ::uname(&u);
        // node_name matches the node name the kernel reports through uname.
        ISO_CHECK(vp::node_name() == u.nodename);
    });
}
