/*
 * Tests signix's signal and exit handling by running each scenario in a forked child that reports
 * events, one line each, over a pipe the test process reads. A child fills the orchestrator
 * registry with fakes, installs the handlers, signals that it is ready and then blocks. The test
 * sends a signal, waits until the child has taken it, and only then releases any poll with a go
 * byte, which fixes the order of the report lines. Log records and warnings become report lines
 * too, so each expected output lists log text, teardowns and the final outcome in the order they
 * happened. Covered are SignalError naming, the termination handler's choice to raise, warn or
 * ignore, faults of the process itself, inheritance across fork, the SIGUSR1 console, post mortem
 * and exit-time teardown.
 */
#include "vortan/lustrix/signix.hpp"

#include "vortan/log.hpp"
#include "vortan/lustrix/exceptions.hpp"
#include "vortan/lustrix/internal.hpp"
#include "vortan/lustrix/utils.hpp"
#include "vortan/process.hpp"
#include "vortan/signals.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

using vortan::lustrix::RegisteredOrchestrator;
using vortan::lustrix::bringup_globals;
namespace signix = vortan::lustrix::signix;
namespace vlog = vortan::log;

// SignalError belongs to the general error hierarchy but not to the lustrix one, so a handler
// catching lustrix errors does not catch it.
static_assert(std::is_base_of_v<vortan::Error, signix::SignalError>);
static_assert(!std::is_base_of_v<vortan::lustrix::Error, signix::SignalError>);

// ---- plumbing for forked children ------------------------------------------------

// Where a child reports what happened, one line per event.
int g_report_fd = -1;

// Writes the whole line plus a newline, retrying after a partial write or an interruption. On any
// other failure the line is dropped silently.
void report(std::string line) {
    line += "\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(g_report_fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Every log record as "<logger> <LEVEL>: <message>" (a multi-line message on one line).
class ReportHandler : public vlog::Handler {
public:
    // Newlines become '|' so a multi-line record, such as one carrying a stack, stays one report
    // line; kErrorLogged depends on this.
    void emit(const vlog::Record& r) override {
        std::string msg = r.message;
        for (auto& c : msg)
            if (c == '\n') c = '|';
        report(fmt::format("{} {}: {}", r.logger, vlog::level_name(r.level), msg));
    }
};

// Warnings are captured into logging so the "shutting down already" warning arrives as a
// py.warnings record. The signix logger is opened to DEBUG so its "Received" records are reported.
void capture_logs() {
    vlog::add_handler(std::make_shared<ReportHandler>());
    vlog::getLogger("vortan.lustrix.signix").setLevel(vlog::DEBUG);
    vlog::capture_warnings(true);
}

// Reports each teardown and marks itself shutting down before it may throw, so a second walk over
// the registry skips it.
class FakeOrchestrator : public RegisteredOrchestrator {
public:
    FakeOrchestrator(std::string name, bool shutting, bool fail_teardown = false)
        : name_(std::move(name)), shutting_(shutting), fail_(fail_teardown) {}
    bool shutting_down() const override { return shutting_; }
    void tear_down_topology(bool) override {
        report("teardown " + name_);
        shutting_ = true;
        if (fail_) throw vortan::RuntimeError("teardown of " + name_ + " failed");
    }

private:
    std::string name_;
    bool shutting_;
    bool fail_;
};

// Registry entries: nullopt is an empty entry, otherwise whether it is shutting down.
using RegistryShape = std::vector<std::optional<bool>>;

// Non-empty entries are named a, b, c in order, and empty entries use no letter. For example,
// {nullopt, true, false} gives nullptr, a (shutting) and b (live).
void fill_registry(const RegistryShape& shape) {
    auto& list = bringup_globals().bringup_instances;
    list.clear();
    char name = 'a';
    for (const auto& e : shape) {
        if (e) {
            list.push_back(std::make_shared<FakeOrchestrator>(std::string(1, name++), *e));
        } else {
            list.push_back(nullptr);
        }
    }
}

// Opens path and moves it onto fd, e.g. /dev/null onto standard error.
void redirect(int fd, const char* path, int flags) {
    int f = open(path, flags);
    dup2(f, fd);
    close(f);
}

// Uses monotonic seconds, so deadlines are unaffected by wall-clock changes.
double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reads `fd` until end of file or until `timeout` seconds have passed.
std::string read_until_eof(int fd, double timeout) {
    std::string out;
    double deadline = now() + timeout;
    char buf[4096];
    while (now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Polls in 100 ms slices so the deadline is checked even while the writer stays silent. A
        // read of 0, meaning every write end has closed, or a read error ends the loop.
        int n = poll(&p, 1, 100);
        if (n <= 0) continue;
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

// "a\nb\n" gives {"a","b"}: a final newline adds no empty line, while "a\n\nb" keeps the empty
// middle line.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

// Both ends carry O_CLOEXEC, so a program a child execs does not hold them open and delay end of
// file. If pipe2 fails, both stay -1 and the destructor closes nothing.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Pipe() {
        if (r >= 0) close(r);
        if (w >= 0) close(w);
    }
    void close_w() {
        close(w);
        w = -1;
    }
    void close_r() {
        close(r);
        r = -1;
    }
};

// A forked child running `body` with its reports on a pipe; the body may wait for a go
// byte. Killed and reaped on scope exit.
class Probe {
public:
    explicit Probe(const std::function<void(int go_fd)>& body) {
        // Flushes stdio first so buffered output is not written twice, once by each process.
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // Each side closes the ends it does not use. The parent sees end of file on the report
            // pipe only once every write end is closed, and the child's end of the go pipe
            // likewise depends on the parent's write end.
            go_.close_w();
            out_.close_r();
            g_report_fd = out_.w;
            // What the fork helper does; not used here so the child stays a process of
            // its own kind (exit handlers run in it).
            vortan::signals::after_fork_child();
            vlog::after_fork_child();
            // An exception escaping the body becomes a report line naming its type and message, so
            // it shows up among the compared lines.
            try {
                body(go_.r);
            } catch (...) {
                report("unexpected " + vortan::exception_type_name(std::current_exception()) + ": " +
                       vortan::exception_message(std::current_exception()));
            }
            // _exit skips exit functions and stdio flushing, so bodies that need those, such as
            // the exit-handler cases, end the process themselves with std::exit.
            _exit(0);
        }
        go_.close_r();
        out_.close_w();
    }
    ~Probe() {
        // An unreaped child is killed and reaped, so a test that returned early after a failed
        // assertion leaves no process behind.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The child may have ended already (a raise ends its wait): no SIGPIPE for that.
    void go() {
        // SIGPIPE is ignored only around this write and its previous action is restored
        // afterwards; while it is ignored, a write to an ended child just fails.
        struct sigaction ignore {}, saved {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &saved);
        ssize_t n = write(go_.w, "g", 1);
        (void)n;
        sigaction(SIGPIPE, &saved, nullptr);
    }
    // The child's report lines, once it has ended (bounded wait), and its wait status.
    std::vector<std::string> finish(double timeout = 30.0) {
        // The deadline is taken before reading, so reading and reaping share one timeout. A child
        // still running when it passes is killed, and the extra line "child did not end" makes the
        // comparison fail.
        double deadline = now() + timeout;
        auto lines = split_lines(read_until_eof(out_.r, timeout));
        while (!reaped_ && now() < deadline) {
            reaped_ = waitpid(pid_, &status_, WNOHANG) == pid_;
            if (!reaped_) poll(nullptr, 0, 10);
        }
        if (!reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            reaped_ = true;
            lines.push_back("child did not end");
        }
        return lines;
    }
    int status() const { return status_; }
    // Writes one byte that the test side polls for before it sends a signal, so the handlers are
    // installed by then.
    static void ready_signal(int fd) {
        ssize_t n = write(fd, "r", 1);
        (void)n;
    }

private:
    Pipe go_, out_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// Waits (bounded) until `signum` is no longer pending for `pid`: its asynchronous
// handler has taken it. Data sent after that cannot overtake the signal in a wait.
bool wait_delivered(pid_t pid, int signum) {
    // Each signal is bit signum-1 of the masks; e.g. SIGTERM (15) is bit 14, 0x4000. SigPnd is the
    // thread's pending set and ShdPnd the process's, so the bit in either means the signal is
    // still pending. A status file that cannot be opened returns false.
    const unsigned long long bit = 1ULL << (signum - 1);
    double deadline = now() + 20.0;
    while (now() < deadline) {
        FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
        if (!f) return false;
        bool pending = false;
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long long mask = 0;
            if (std::sscanf(line, "SigPnd: %llx", &mask) == 1 || std::sscanf(line, "ShdPnd: %llx", &mask) == 1)
                pending = pending || (mask & bit);
        }
        std::fclose(f);
        if (!pending) return true;
        poll(nullptr, 0, 1);
    }
    return false;
}

// Poll waits for the go byte and can report "continued". Sleep gets no go byte, so before 20 s
// only a raise ends it.
enum class Wait { Poll, Sleep };

// Runs one signal case in its own child: registry, handlers installed, then a blocking
// wait that `signum` (sent by this process) interrupts. The report lines: log records,
// then "raised ..." or "continued".
std::vector<std::string> run_signal_case(const RegistryShape& registry, int signum, Wait wait) {
    // The ready pipe tells the test side that the handlers are installed, so the signal cannot
    // arrive before them.
    Pipe ready;
    Probe child([&](int go_fd) {
        redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
        redirect(STDERR_FILENO, "/dev/null", O_WRONLY);
        capture_logs();
        fill_registry(registry);
        signix::install_signal_handlers();
        Probe::ready_signal(ready.w);
        try {
            if (wait == Wait::Poll) {
                report(vortan::signals::wait_readable(go_fd, 20.0) ? "continued" : "timed out");
            } else {
                vortan::signals::sleep(20.0);
                report("slept");
            }
        } catch (const signix::SignalError& e) {
            report(fmt::format("raised {} {} {}", e.signum, e.signame, e.what()));
        }
    });
    ready.close_w();
    pollfd p{ready.r, POLLIN, 0};
    // Without the ready byte within 20 s the case yields "child not ready", and the Probe
    // destructor kills the child.
    if (poll(&p, 1, 20000) <= 0) return {"child not ready"};
    kill(child.pid(), signum);
    // The go byte is sent only after the signal has left the pending sets, so the poll cannot see
    // data and report "continued" before the handler runs. If delivery is never confirmed, no byte
    // is sent and the poll ends with "timed out".
    if (wait == Wait::Poll && wait_delivered(child.pid(), signum)) child.go();
    return child.finish();
}

// These are the signix logger's DEBUG lines as ReportHandler formats them; e.g. received(15) is
// "vortan.lustrix.signix DEBUG: Received 15 signal".
const std::string kSignix = "vortan.lustrix.signix DEBUG: ";

std::string received(int n) { return kSignix + fmt::format("Received {} signal", n); }
std::string warned(int n) {
    return fmt::format("py.warnings WARNING: UserWarning: Ignoring received {} signal -- shutting down already", n);
}
// The report of a raised SignalError: number, name, then its text. For example, raised(15,
// "SIGTERM") gives "raised 15 SIGTERM SIGNAL RECEIVED: SIGTERM".
std::string raised(int n, const char* name) {
    return fmt::format("raised {} {} SIGNAL RECEIVED: {}", n, name, name);
}
const std::string kQuit = kSignix + "Received SIGQUIT : entering debugger";
const std::string kUsr2 = kSignix + "Received exit signal due to async exception (SIGUSR2)";
const std::string kContinued = "continued";

// ---- SignalError -----------------------------------------------------------------

TEST(SignalError, NameAndTextFromTheSignalNumber) {
    struct Case {
        int signum;
        std::string name;
    };
    // Known numbers get their symbolic name, SIGRTMIN included. Unknown, zero and negative numbers
    // fall back to the number as text, so 100 gives the name "100" and the text "SIGNAL RECEIVED:
    // 100".
    const Case cases[] = {
        {100, "100"},      {11, "SIGSEGV"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"},
        {SIGQUIT, "SIGQUIT"}, {SIGABRT, "SIGABRT"}, {SIGRTMIN, "SIGRTMIN"}, {0, "0"},
        {-3, "-3"},
    };
    for (const auto& c : cases) {
        signix::SignalError e(c.signum, nullptr);
        EXPECT_EQ(e.signum, c.signum);
        EXPECT_EQ(e.signame, c.name);
        EXPECT_EQ(e._get_signame(), c.name);
        EXPECT_EQ(std::string(e.what()), "SIGNAL RECEIVED: " + c.name);
        EXPECT_EQ(e.frame, nullptr);
    }
}

// ---- the termination-signal handler ----------------------------------------------

TEST(SignalHandler, RegistryTimesSignalDecidesRaiseWarnOrIgnore) {
    // The outcome depends on the signal and on each registry entry. With no entries nothing
    // happens and the wait continues; a live entry logs Received and raises; a shutting entry only
    // warns; empty entries are skipped. SIGUSR2 raises once any entry exists, shutting or not, and
    // SIGQUIT logs once per non-empty entry and continues.
    const RegistryShape empty{};
    const RegistryShape live{false};
    const RegistryShape shutting{true};
    const RegistryShape shutting_then_live{std::nullopt, true, false};   // an empty entry first
    struct Case {
        const char* registry_name;
        const RegistryShape* registry;
        int signum;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"empty", &empty, SIGTERM, {kContinued}},
        {"empty", &empty, SIGINT, {kContinued}},
        {"empty", &empty, SIGUSR2, {kContinued}},
        {"empty", &empty, SIGQUIT, {kContinued}},
        {"empty", &empty, SIGHUP, {kContinued}},
        {"live", &live, SIGTERM, {received(15), raised(15, "SIGTERM")}},
        {"live", &live, SIGINT, {received(2), raised(2, "SIGINT")}},
        {"live", &live, SIGUSR2, {kUsr2, raised(12, "SIGUSR2")}},
        {"live", &live, SIGQUIT, {kQuit, kContinued}},
        {"live", &live, SIGHUP, {received(1), raised(1, "SIGHUP")}},
        {"live", &live, SIGPIPE, {received(13), raised(13, "SIGPIPE")}},
        // Not one of the ten: the console answers it, whatever the registry holds.
        {"live", &live, SIGUSR1, {kContinued}},
        {"shutting", &shutting, SIGTERM, {warned(15), kContinued}},
        {"shutting", &shutting, SIGINT, {warned(2), kContinued}},
        {"shutting", &shutting, SIGUSR2, {kUsr2, raised(12, "SIGUSR2")}},
        {"shutting", &shutting, SIGQUIT, {kQuit, kContinued}},
        {"shutting", &shutting, SIGHUP, {warned(1), kContinued}},
        {"shutting+live", &shutting_then_live, SIGTERM, {warned(15), received(15), raised(15, "SIGTERM")}},
        {"shutting+live", &shutting_then_live, SIGINT, {warned(2), received(2), raised(2, "SIGINT")}},
        {"shutting+live", &shutting_then_live, SIGUSR2, {kUsr2, raised(12, "SIGUSR2")}},
        {"shutting+live", &shutting_then_live, SIGQUIT, {kQuit, kQuit, kContinued}},
        {"shutting+live", &shutting_then_live, SIGHUP, {warned(1), received(1), raised(1, "SIGHUP")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("registry {}, signal {}", c.registry_name, c.signum));
        EXPECT_EQ(run_signal_case(*c.registry, c.signum, Wait::Poll), c.expected) << "in a poll";
        // The sleep variant runs only for raising cases, since without a go byte any other outcome
        // would sit out the full 20 s sleep.
        if (c.expected.back().rfind("raised", 0) == 0) {
            EXPECT_EQ(run_signal_case(*c.registry, c.signum, Wait::Sleep), c.expected) << "in a sleep";
        }
    }
}

// SIGABRT and SIGBUS sent with kill are handled like termination signals, but the same signals
// caused by the process itself keep their default action and kill it.
TEST(SignalHandler, FaultsOfTheProcessKeepTheirDefaultAction) {
    // Sent by another process, SIGABRT and SIGBUS are turned into the error.
    EXPECT_EQ(run_signal_case({false}, SIGABRT, Wait::Poll),
              (std::vector<std::string>{received(SIGABRT), raised(SIGABRT, "SIGABRT")}));
    EXPECT_EQ(run_signal_case({false}, SIGBUS, Wait::Poll),
              (std::vector<std::string>{received(SIGBUS), raised(SIGBUS, "SIGBUS")}));

    auto prepare = [] {
        rlimit none{0, 0};
        // A core size of 0 keeps the deliberate crashes from writing core files.
        setrlimit(RLIMIT_CORE, &none);
        fill_registry({false});
        signix::install_signal_handlers();
    };
    EXPECT_EXIT(
        {
            prepare();
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    // A real bus error: reading a mapping past the end of its (empty) file.
    EXPECT_EXIT(
        {
            prepare();
            FILE* f = std::tmpfile();
            auto* p = static_cast<volatile char*>(
                mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(f), 0));
            if (p == MAP_FAILED) _exit(5);
            char c = p[0];
            (void)c;
            _exit(6);
        },
        ::testing::KilledBySignal(SIGBUS), "");
}

// The SIGPIPE of the process's own write to a pipe without a reader (its screen gone) is
// no signal: the write fails with EPIPE and the topology stays.
TEST(SignalHandler, BrokenPipeOfOwnWriteIsNoSignal) {
    Probe child([](int) {
        redirect(STDERR_FILENO, "/dev/null", O_WRONLY);
        capture_logs();
        fill_registry({false});
        signix::install_signal_handlers();
        int fds[2];
        if (pipe(fds) != 0) report("no pipe");
        close(fds[0]);
        errno = 0;
        report(write(fds[1], "x", 1) == -1 && errno == EPIPE ? "EPIPE" : "no EPIPE");
        try {
            // The short sleep gives any error left pending by the broken pipe a chance to be
            // raised; "slept" shows there was none.
            vortan::signals::sleep(0.05);
            report("slept");
        } catch (const signix::SignalError& e) {
            report(fmt::format("raised {}", e.signum));
        }
    });
    EXPECT_EQ(child.finish(), (std::vector<std::string>{"EPIPE", "slept"}));
}

// The grandchild raises on its own SIGTERM while the parent's wakeup stays untouched ("parent
// quiet"). The parent's own SIGTERM afterwards still raises in the parent.
TEST(SignalHandler, ForkedChildKeepsHandlersWithItsOwnWakeup) {
    Probe parent([](int) {
        redirect(STDERR_FILENO, "/dev/null", O_WRONLY);
        fill_registry({false});
        signix::install_signal_handlers();
        Pipe ready;
        auto grandchild = vortan::proc::fork_child([&] {
            Probe::ready_signal(ready.w);
            try {
                vortan::signals::sleep(20.0);
                report("grandchild slept");
            } catch (const signix::SignalError& e) {
                report(fmt::format("grandchild raised {}", e.signum));
            }
            return 0;
        });
        ready.close_w();
        pollfd p{ready.r, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) report("grandchild not ready");
        kill(grandchild.pid(), SIGTERM);
        // Joining first means the grandchild's signal has been fully handled, so a wakeup shared
        // with the parent would show as pending in the next check.
        grandchild.join(20.0);
        report(vortan::signals::has_pending() ? "parent has pending" : "parent quiet");
        kill(getpid(), SIGTERM);   // still handled here, through this process's own wakeup
        try {
            vortan::signals::sleep(20.0);
            report("parent slept");
        } catch (const signix::SignalError& e) {
            report(fmt::format("parent raised {}", e.signum));
        }
    });
    auto lines = parent.finish(60.0);
    EXPECT_EQ(lines, (std::vector<std::string>{"grandchild raised 15", "parent quiet", "parent raised 15"}));
}

// ---- the SIGUSR1 console ---------------------------------------------------------

[[gnu::noinline]] bool usr1_wait_point(int go_fd) {
    // The empty asm with a memory clobber keeps the call from being this function's last action,
    // so this frame stays on the stack during the wait. The stack dumps can then name
    // usr1_wait_point and its source line.
    bool ready = vortan::signals::wait_readable(go_fd, 20.0);
    asm volatile("" ::: "memory");
    return ready;
}

// With no terminal on standard input, the console writes a banner and the stack to standard error
// and returns, so the child's wait goes on.
TEST(Console, WithoutTerminalPrintsBannerAndStackAndGoesOn) {
    Pipe err;
    Pipe ready;
    Probe child([&](int go_fd) {
        redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
        dup2(err.w, STDERR_FILENO);
        bringup_globals().bringup_instances.clear();   // the console needs no orchestrator
        Probe::ready_signal(ready.w);
        report(usr1_wait_point(go_fd) ? "continued" : "timed out");
    });
    err.close_w();
    ready.close_w();
    pollfd p{ready.r, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 20000), 0);
    kill(child.pid(), SIGUSR1);
    ASSERT_TRUE(wait_delivered(child.pid(), SIGUSR1));
    child.go();
    EXPECT_EQ(child.finish(), (std::vector<std::string>{"continued"}));
    ASSERT_TRUE(WIFEXITED(child.status()));
    // The child has ended and the parent closed its write end, so this read stops at end of file.
    std::string banner = read_until_eof(err.r, 10.0);

    // Each \\n in the expected text is a literal backslash-n pair in the banner, not a line break.
    const std::string head = "Signal recieved : entering gdb shell.\\nTraceback:\\n  File \"";
    ASSERT_EQ(banner.substr(0, head.size()), head) << banner;
    // The header is one line with the first stack entry.
    EXPECT_LT(banner.find("Traceback:\\n"), banner.find('\n'));
    // Outermost call first; the interrupted function is the last entry, with its source.
    auto outer = banner.find(", in main");
    auto inner = banner.find("usr1_wait_point(int)");
    ASSERT_NE(outer, std::string::npos) << banner;
    ASSERT_NE(inner, std::string::npos) << banner;
    EXPECT_LT(outer, inner);
    EXPECT_NE(banner.find("\n    bool ready = vortan::signals::wait_readable(go_fd, 20.0);\n"),
              std::string::npos)
        << banner;
    // No "  File \"" entry follows the interrupted function, so frames of the signal machinery are
    // left out of the stack.
    EXPECT_EQ(banner.find("  File \"", inner), std::string::npos) << "machinery frames listed:\n"
                                                                 << banner;
    EXPECT_EQ(banner.back(), '\n');
}

TEST(Console, OnATerminalAttachesGdbUntilTheUserLeaves) {
    if (access("/usr/bin/gdb", X_OK) != 0) GTEST_SKIP() << "no gdb";
    int master = -1, slave = -1;
    // The pseudo-terminal becomes the child's standard input, output and error, which switches the
    // console to attaching gdb.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    Pipe ready;
    Probe child([&](int go_fd) {
        close(master);
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        Probe::ready_signal(ready.w);
        report(usr1_wait_point(go_fd) ? "continued" : "timed out");
    });
    close(slave);
    ready.close_w();
    pollfd p{ready.r, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 20000), 0);
    // The commands are queued on the terminal before the signal, so gdb reads them once attached:
    // it prints the stack, detaches and quits, and then the child continues.
    const std::string input = "set pagination off\nbt\ndetach\nquit\n";
    ASSERT_EQ(write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    kill(child.pid(), SIGUSR1);
    ASSERT_TRUE(wait_delivered(child.pid(), SIGUSR1));
    child.go();
    // Drain the terminal while the child and its debugger run.
    std::string screen;
    double deadline = now() + 90.0;
    while (now() < deadline) {
        pollfd t{master, POLLIN, 0};
        if (poll(&t, 1, 100) > 0) {
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) screen.append(buf, static_cast<size_t>(n));
        }
        siginfo_t info{};
        // WNOWAIT leaves the ended child unreaped so finish still collects its status; an error or
        // a non-zero si_pid ends the drain.
        if (waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid != 0)
            break;
    }
    EXPECT_EQ(child.finish(5.0), (std::vector<std::string>{"continued"})) << screen;
    close(master);
    // The skip comes only after the child has been checked to continue even when a debugger cannot
    // attach.
    if (screen.find("ptrace: Operation not permitted") != std::string::npos)
        GTEST_SKIP() << "this host does not allow attaching a debugger";
    EXPECT_NE(screen.find("Signal recieved : entering gdb shell."), std::string::npos) << screen;
    // gdb's own backtrace shows the interrupted function.
    EXPECT_NE(screen.find("usr1_wait_point", screen.find("(gdb)")), std::string::npos) << screen;
}

TEST(Console, PostMortemWithoutTerminalPrintsTheErrorAndGoesOn) {
    // With no terminal on input, post_mortem prints the error to standard error and returns, so
    // the output regex finds the message followed by "went on".
    EXPECT_EXIT(
        {
            redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
            signix::post_mortem(std::make_exception_ptr(vortan::RuntimeError("device worker failed")));
            std::fprintf(stderr, "went on\n");
            std::fflush(nullptr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "device worker failed.*\nwent on");
}

// ---- the exit handler ------------------------------------------------------------

struct ExitCase {
    const char* name;
    std::function<void()> body;   // ends the process with std::exit
    std::vector<std::string> expected;
};

// This is the fixed header of the error record; the '|' is the first newline as ReportHandler
// rewrites it. The error text and stack after it vary, so matching lines are cut back to this
// header below.
const std::string kErrorLogged = "vortan.lustrix.signix ERROR: Error in _exit_handler|";

// Each case runs in its own child because the exit handler runs only when that process ends.
// Teardowns, log records and other exit functions are reported in the order they run.
TEST(ExitHandler, TearsDownLiveOrchestratorsAtNormalExit) {
    const std::string in_handler = kSignix + "In _exit_handler.";
    auto with = [](std::vector<std::shared_ptr<RegisteredOrchestrator>> entries) {
        bringup_globals().bringup_instances = std::move(entries);
    };
    const ExitCase cases[] = {
        {"shutting-down entry skipped",
         [&] {
             with({std::make_shared<FakeOrchestrator>("a", true), nullptr});
             signix::_install_exit_handler();
             std::exit(0);
         },
         {in_handler}},
        {"a raising teardown ends the walk, later exit functions still run",
         [&] {
             // Registered before the exit handler, so it runs after it; its line shows that a
             // throwing teardown does not stop the remaining exit functions.
             std::atexit([] { report("later exit function"); });
             with({std::make_shared<FakeOrchestrator>("a", false, true),
                   std::make_shared<FakeOrchestrator>("b", false)});
             signix::_install_exit_handler();
             std::exit(0);
         },
         {in_handler, "teardown a",
          kErrorLogged,
          "later exit function"}},
        {"installed twice runs twice, the second run skips what the first tore down",
         [&] {
             with({std::make_shared<FakeOrchestrator>("a", false),
                   std::make_shared<FakeOrchestrator>("b", false)});
             signix::_install_exit_handler();
             // The second registration runs the handler again, but each FakeOrchestrator marked
             // itself shutting down during the first run, so the second run only logs.
             signix::_install_exit_handler();
             std::exit(0);
         },
         {in_handler, "teardown a", "teardown b", in_handler}},
        {"a forked copy of the process does not run it",
         [&] {
             with({std::make_shared<FakeOrchestrator>("a", false)});
             signix::_install_exit_handler();
             std::fflush(nullptr);
             // The copy inherits the registered handler but exits without tearing down a; only the
             // original runs it, after reaping the copy.
             pid_t pid = fork();
             if (pid == 0) {
                 report("copy exits");
                 std::exit(0);
             }
             waitpid(pid, nullptr, 0);
             std::exit(0);
         },
         {"copy exits", in_handler, "teardown a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The body ends with std::exit, so Probe's _exit is never reached and the exit functions
        // run.
        Probe child([&](int) {
            capture_logs();
            c.body();
        });
        auto lines = child.finish();
        ASSERT_TRUE(WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 0);
        // The error record carries the formatted error and its stack.
        for (auto& l : lines) {
            // The message check ties the shortened line to a's failed teardown; any other error
            // record stays whole and fails the comparison.
            if (l.rfind(kErrorLogged, 0) == 0 && l.find("teardown of a failed") != std::string::npos)
                l = kErrorLogged;
        }
        EXPECT_EQ(lines, c.expected);
    }
}

}  // namespace
