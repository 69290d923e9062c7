/*
 * Tests for the signal layer. Handlers installed with vs::install are queued when a signal arrives
 * and run later, at safe points such as waits, sleeps, joins or run_pending, and an exception from
 * a handler ends the wait it interrupted. Most tests run inside run_isolated and check with
 * ISO_CHECK. Helpers fork a child that signals this process, report whether a long sleep ended in
 * KeyboardInterrupt, test whether a descriptor is open, and turn off core files. The cases cover
 * timeouts that resume, pending order, interrupt and termination handling, behaviour across fork,
 * fault signals, broken pipes, and keeping the signal pipe off descriptors 0 to 2.
 */
#include "vortan/files.hpp"
#include "vortan/process.hpp"
#include "vortan/signals.hpp"

#include "isolated.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>
#include <sys/resource.h>

#include <fcntl.h>
#include <unistd.h>

namespace vs = vortan::signals;
namespace vp = vortan::proc;

namespace {

// Monotonic seconds as a double, so elapsed times compare directly with values like 0.5 and ignore
// wall-clock changes.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A child that sends `signum` to this process and ends.
vp::Child send_from_child(int signum) {
    // Read before forking; inside the child, getpid would give the child's own id.
    pid_t parent = getpid();
    return vp::fork_child([parent, signum] { return ::kill(parent, signum) == 0 ? 0 : 1; });
}

// True when a long sleep ends with a KeyboardInterrupt.
bool sleep_is_interrupted() {
    try {
        vs::sleep(60);
    } catch (const vortan::KeyboardInterrupt&) {
        return true;
    }
    return false;
}

// F_GETFD fails on a descriptor that is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A zero core-file limit keeps the death-test children that are killed on purpose from writing
// core files.
void no_core() {
    rlimit r{0, 0};
    setrlimit(RLIMIT_CORE, &r);
}

}  // namespace

// For each wait, with a 60 s timeout, a child sends SIGUSR1. The handler's error must end the
// wait, with that exact message, long before the timeout. The pipes are never written, so only the
// signal can end the first two waits, and join waits on a child sleeping 120 s.
TEST(SignalsTest, HandlerErrorEndsTheWaitItInterrupted) {
    struct Case {
        const char* name;
        std::function<void()> wait;
    };
    const std::vector<Case> cases = {
        {"wait_readable", [] {
             int fds[2];
             ISO_CHECK(::pipe(fds) == 0);
             vs::wait_readable(fds[0], 60);
         }},
        {"wait_any", [] {
             int fds[2];
             ISO_CHECK(::pipe(fds) == 0);
             vs::wait_any({fds[0], fds[0]}, 60);
         }},
        {"sleep", [] { vs::sleep(60); }},
        {"join", [] { vp::fork_child([] { vs::sleep(120); return 0; }).join(60); }},
    };
    run_isolated([&] {
        vs::install(SIGUSR1, [](int) { throw vortan::RuntimeError("usr1 arrived"); });
        for (const auto& c : cases) {
            auto sender = send_from_child(SIGUSR1);
            double start = now();
            bool thrown = false;
            try {
                c.wait();
            } catch (const vortan::RuntimeError& e) {
                thrown = std::string(e.what()) == "usr1 arrived";
            }
            if (!thrown) std::fprintf(stderr, "%s did not end with the handler's error\n", c.name);
            ISO_CHECK(thrown);
            ISO_CHECK(now() - start < 30);
            // Exit 0 from the sender means its kill succeeded.
            ISO_CHECK(sender.join(30) && sender.exitcode() == 0);
        }
    });
}

// A handler that returns normally must not cut the 0.5 s sleep short. The pipe checks show false
// on timeout and true once a byte is written. wait_any returns positions in its list, not
// descriptors: index 1 is the read end.
TEST(SignalsTest, WaitResumesWithTheRemainingTimeOut) {
    run_isolated([] {
        static int seen = 0;
        vs::install(SIGUSR2, [](int) { ++seen; });
        auto sender = send_from_child(SIGUSR2);
        double start = now();
        vs::sleep(0.5);
        ISO_CHECK(now() - start >= 0.5);
        ISO_CHECK(seen == 1);
        ISO_CHECK(sender.join(30));
        int fds[2];
        ISO_CHECK(::pipe(fds) == 0);
        start = now();
        ISO_CHECK(!vs::wait_readable(fds[0], 0.2));
        ISO_CHECK(now() - start >= 0.2);
        ISO_CHECK(::write(fds[1], "x", 1) == 1);
        ISO_CHECK(vs::wait_readable(fds[0], 10));
        ISO_CHECK(vs::wait_any({fds[1], fds[0]}, 10) == std::vector<int>{1});
    });
}

// Raised signals are only queued. run_pending runs them in arrival order, and when SIGUSR2's
// handler throws it stops there and keeps SIGUSR1 for the next call.
TEST(SignalsTest, PendingHandlersRunInArrivalOrderAndSurviveAThrow) {
    run_isolated([] {
        static std::vector<int> order;
        auto record = [](int s) { order.push_back(s); };
        vs::install(SIGUSR1, record);
        vs::install(SIGHUP, record);
        vs::install(SIGUSR2, [](int s) {
            order.push_back(s);
            throw vortan::RuntimeError("usr2");
        });
        ::raise(SIGHUP);
        ::raise(SIGUSR2);
        ::raise(SIGUSR1);
        ISO_CHECK(vs::has_pending());
        ISO_CHECK(order.empty());   // nothing runs until a safe point
        bool thrown = false;
        try {
            vs::run_pending();
        } catch (const vortan::RuntimeError&) {
            thrown = true;
        }
        ISO_CHECK(thrown);
        ISO_CHECK((order == std::vector<int>{SIGHUP, SIGUSR2}));
        ISO_CHECK(vs::has_pending());
        vs::run_pending();
        ISO_CHECK((order == std::vector<int>{SIGHUP, SIGUSR2, SIGUSR1}));
        ISO_CHECK(!vs::has_pending());

        // Removes only the given signal's handler.
        vs::restore_default(SIGHUP);
        ISO_CHECK(!vs::is_installed(SIGHUP));
        ISO_CHECK(vs::is_installed(SIGUSR1));
    });
}

// With both installs, SIGINT, SIGHUP and SIGTERM each end the next sleep with KeyboardInterrupt.
// termination_signal keeps the first termination signal, so it stays SIGHUP after SIGTERM, and
// SIGINT is never recorded.
TEST(SignalsTest, ControlCAndTerminationSignalsAreAKeyboardInterruptAtTheNextSafePoint) {
    run_isolated([] {
        vs::install_keyboard_interrupt();
        vs::install_termination_interrupt();
        // static so the capture-free relay callback can reach it.
        static std::vector<int> relayed;
        std::optional<vs::InterruptRelay> relay(std::in_place, [](int signum) { relayed.push_back(signum); });
        struct Case { int signum; std::optional<int> recorded; };
        // the first termination signal stays recorded; each is relayed as it is
        for (const Case& c : {Case{SIGINT, std::nullopt}, Case{SIGHUP, SIGHUP}, Case{SIGTERM, SIGHUP}}) {
            ::raise(c.signum);
            ISO_CHECK(sleep_is_interrupted());
            ISO_CHECK(vs::termination_signal() == c.recorded);
            ISO_CHECK(!relayed.empty() && relayed.back() == c.signum);
        }
        ISO_CHECK(relayed.size() == 3);
        // a forked child starts without the record and relays nothing, with the same handlers
        auto child = vp::fork_child([] {
            // Exit codes 10 to 12 say which check failed in the child.
            if (vs::termination_signal()) return 10;
            ::raise(SIGTERM);
            try {
                vs::sleep(60);
            } catch (const vortan::KeyboardInterrupt&) {
                // relayed is the child's copy, so 3 entries means nothing was relayed in the
                // child.
                return vs::termination_signal() == SIGTERM && relayed.size() == 3 ? 0 : 11;
            }
            return 12;
        });
        ISO_CHECK(child.join(30) && child.exitcode() == 0);
        // After the relay is destroyed, SIGINT still interrupts but adds no entry.
        relay.reset();
        ::raise(SIGINT);
        ISO_CHECK(sleep_is_interrupted());
        ISO_CHECK(relayed.size() == 3);
    });
}

// The child sees nothing pending from the parent, and its own raise runs the inherited handler, so
// its copy of count becomes 1.
TEST(SignalsTest, ForkedChildKeepsHandlersButNotPendingSignals) {
    run_isolated([] {
        static int count = 0;
        vs::install(SIGUSR1, [](int) { ++count; });
        ::raise(SIGUSR1);
        ISO_CHECK(vs::has_pending());
        auto child = vp::fork_child([] {
            if (vs::has_pending()) return 10;
            ::raise(SIGUSR1);
            vs::run_pending();
            return count == 1 ? 0 : 12;
        });
        ISO_CHECK(child.join(30));
        ISO_CHECK(child.exitcode() == 0);
        ISO_CHECK(count == 1);   // the parent's own signal ran at the join, once
    });
}

// Each case runs in a death-test child. Even with a handler installed, a fault signal the process
// sends itself must kill it with that signal, rather than reach the handler (exit 5) or fall
// through (exit 6).
TEST(SignalsTest, SelfRaisedFaultsKeepTheirDefaultAction) {
    struct Case { int signum; std::function<void()> raise_it; };
    const Case cases[] = {
        {SIGABRT, [] { std::abort(); }},
        {SIGBUS, [] { ::raise(SIGBUS); }},
        {SIGTRAP, [] { ::raise(SIGTRAP); }},
        {SIGSYS, [] { ::kill(getpid(), SIGSYS); }},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                no_core();
                vs::install(c.signum, [](int) { _exit(5); });
                c.raise_it();
                vs::run_pending();
                _exit(6);
            },
            ::testing::KilledBySignal(c.signum), "")
            << strsignal(c.signum);
    }
}

// SIGABRT from another process is queued like any signal and run during the sleeps, polled in 10
// ms steps for up to about 30 s.
TEST(SignalsTest, FaultSignalsFromAnotherProcessAreDeferred) {
    run_isolated([] {
        static int got = 0;
        vs::install(SIGABRT, [](int s) { got = s; });
        auto sender = send_from_child(SIGABRT);
        for (int i = 0; i < 3000 && got == 0; ++i) vs::sleep(0.01);
        ISO_CHECK(got == SIGABRT);
        ISO_CHECK(sender.join(30) && sender.exitcode() == 0);
    });
}

// A write to a pipe nobody reads fails with EPIPE and is no signal of the process; a
// SIGPIPE sent by another process is a termination signal like SIGTERM.
TEST(SignalsTest, BrokenPipeOfOwnWriteIsAnErrorNotASignal) {
    run_isolated([] {
        vs::install_keyboard_interrupt();
        vs::install_termination_interrupt();
        int fds[2];
        ISO_CHECK(::pipe(fds) == 0);
        ::close(fds[0]);
        errno = 0;
        ISO_CHECK(::write(fds[1], "x", 1) == -1 && errno == EPIPE);
        ISO_CHECK(!vs::has_pending());
        // The sleep is a safe point; returning normally shows no SIGPIPE was queued by the failed
        // write.
        vs::sleep(0.01);   // nothing to raise
        ISO_CHECK(!vs::termination_signal());

        // The same signal number from another process ends the next sleep with KeyboardInterrupt
        // and is recorded.
        auto sender = send_from_child(SIGPIPE);
        ISO_CHECK(sleep_is_interrupted());
        ISO_CHECK(vs::termination_signal() == SIGPIPE);
        ISO_CHECK(sender.join(30) && sender.exitcode() == 0);
    });
}

// Started with the standard descriptors closed, neither the signal pipe (also the one a
// forked child makes) nor anything opened later may land on them.
TEST(SignalsTest, SignalPipeNeverTakesAStandardDescriptor) {
    run_isolated([] {
        // A close-on-exec copy of stderr at 10 or above survives the closes below and is put back
        // on 2 at the end.
        const int err = ::fcntl(2, F_DUPFD_CLOEXEC, 10);   // for the checks' messages
        ::close(0);
        ::close(1);
        ::close(2);
        vs::after_fork_child();   // a fresh pipe, as at start
        // Results are kept in booleans and checked only after descriptor 2 is restored.
        const bool parent_clear = vs::wakeup_fd() > 2 && !is_open(0) && !is_open(1) && !is_open(2);
        auto child = vp::fork_child([] { return vs::wakeup_fd() > 2 && !is_open(0) && !is_open(1) && !is_open(2) ? 0 : 1; });
        const bool child_ok = child.join(30) && child.exitcode() == 0;
        // A signal still arrives through the pipe.
        static int got = 0;
        vs::install(SIGUSR1, [](int s) { got = s; });
        ::raise(SIGUSR1);
        vs::run_pending();

        // Must be true since 0, 1 and 2 were all closed; stderr then goes back over the new 2.
        ISO_CHECK(vortan::files::open_missing_standard_descriptors());
        ::dup2(err, 2);
        ISO_CHECK(parent_clear);
        ISO_CHECK(child_ok);
        ISO_CHECK(got == SIGUSR1);
    });
}

// Only the closed ones are opened, on /dev/null, readable as 0 and writable as 1 and 2.
TEST(SignalsTest, MissingStandardDescriptorsAreOpenedOnDevNull) {
    run_isolated([] {
        int fds[2];
        // Descriptor 1 is pointed at this pipe so a byte written to it can be read back, showing
        // it was kept.
        ISO_CHECK(::pipe2(fds, O_CLOEXEC) == 0);
        const int err = ::fcntl(2, F_DUPFD_CLOEXEC, 10);
        ::dup2(fds[1], 1);   // 1 stays as it is
        ::close(0);
        ::close(2);
        const bool opened = vortan::files::open_missing_standard_descriptors();
        auto target = [](int fd) {
            std::error_code ec;
            // The /proc entry is a link to what the descriptor refers to; on error the string is
            // empty and the check fails.
            return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
        };
        const std::string t0 = target(0), t2 = target(2);
        // O_ACCMODE keeps only the access-mode bits of the status flags.
        const int mode0 = ::fcntl(0, F_GETFL) & O_ACCMODE, mode2 = ::fcntl(2, F_GETFL) & O_ACCMODE;
        const bool one_kept = ::write(1, "k", 1) == 1;
        ::dup2(err, 2);
        ISO_CHECK(opened);
        ISO_CHECK(t0 == "/dev/null" && mode0 == O_RDONLY);
        ISO_CHECK(t2 == "/dev/null" && mode2 == O_WRONLY);
        char c = 0;
        ISO_CHECK(one_kept && ::read(fds[0], &c, 1) == 1 && c == 'k');
    });
}
