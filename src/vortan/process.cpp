#include "vortan/process.hpp"

#include "vortan/errors.hpp"
#include "vortan/log.hpp"
#include "vortan/signals.hpp"

#include <bsd/unistd.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdio_ext.h>
#include <iostream>
#include <new>
#include <time.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vortan::proc {

namespace {

bool forked_child_flag = false;

[[noreturn]] void throw_errno(const std::string& what) {
    throw OSError(fmt::format("{}: {}", what, std::strerror(errno)));
}

double monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// ---- argument list -------------------------------------------------------------

std::vector<std::string>& argv() {
    static auto* store = new std::vector<std::string>();
    return *store;
}

void set_argv(std::vector<std::string> args) { argv() = std::move(args); }

ArgvGuard::ArgvGuard() : saved_(argv()) {}
ArgvGuard::ArgvGuard(std::vector<std::string> replacement) : saved_(argv()) {
    argv() = std::move(replacement);
}
ArgvGuard::~ArgvGuard() { argv() = std::move(saved_); }

// ---- children ------------------------------------------------------------------

bool in_forked_child() { return forked_child_flag; }

namespace {

// The log handlers and the standard streams: what the parent has buffered goes out
// before the fork and the child writes only its own. Other stdio streams are never
// flushed by the child, so their buffered data is not written twice; a child body that
// opens a stream closes it itself. Streams without pending data are not touched: a write
// to them (even their lock) would copy a page in parent and child after the fork.
// std::cout and std::cerr stay synced with stdio: they buffer nothing of their own.
void flush_output() noexcept {
    try {
        log::flush_all();
    } catch (...) {
    }
    if (::__fpending(stdout) > 0) std::fflush(stdout);
    if (::__fpending(stderr) > 0) std::fflush(stderr);
}

[[noreturn]] void run_child(const std::function<int()>& body, const ForkOptions& options) {
    int code = 1;
    try {
        forked_child_flag = true;
        auto& tasklog = *log::managed_handlers().tasklog;
        if (!options.log_file_name.empty()) tasklog.set_next_forked_file(std::string(options.log_file_name));
        log::after_fork_child();
        if (!tasklog.next_forked_file().empty()) tasklog.set_next_forked_file("");   // even if not attached
        if (options.reopen_stdin) {
            int fd = ::open("/dev/stdin", O_RDONLY);
            if (fd >= 0 && fd != 0) {
                ::dup2(fd, 0);
                ::close(fd);
            }
            std::clearerr(stdin);
        }
        code = body();
    } catch (const KeyboardInterrupt&) {
        code = 130;
    } catch (const ExitRequest& r) {
        code = r.status;
    } catch (...) {
        try {
            log::root().exception("Error in forked child process", std::current_exception());
        } catch (...) {
        }
        code = 1;
    }
    flush_output();
    _exit(code & 0xff);
}

// The parent-death signal of a child with a group of its own arrives as kGroupDeathRelay,
// whose handler passes it on to the whole group (the helpers the child started have no
// parent-death signal of their own).
const int kGroupDeathRelay = SIGRTMAX;
volatile sig_atomic_t group_death_signal = SIGKILL;

extern "C" void on_group_death(int) { ::kill(0, group_death_signal); }

// In the child, before anything else runs: a group of its own, detached from the terminal.
void lead_own_group(int parent_death_signal) {
    ::setpgid(0, 0);
    if (parent_death_signal != 0) {
        group_death_signal = parent_death_signal;
        struct sigaction sa {};
        sa.sa_handler = on_group_death;
        sigemptyset(&sa.sa_mask);
        ::sigaction(kGroupDeathRelay, &sa, nullptr);
    }
    // Reading the terminal from outside its foreground group would stop the whole group.
    if (::isatty(0)) {
        int fd = ::open("/dev/null", O_RDONLY);
        if (fd > 0) {
            ::dup2(fd, 0);
            ::close(fd);
        }
    }
    ::signal(SIGTTIN, SIG_IGN);
    ::signal(SIGTTOU, SIG_IGN);
}

}  // namespace

Child fork_child(std::function<int()> body, const ForkOptions& options) {
    flush_output();

    // No signal handler may write to the inherited self-pipe while the child swaps it.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        int death_signal = options.parent_death_signal;
        if (options.own_process_group) {
            lead_own_group(death_signal);
            if (death_signal != 0) death_signal = kGroupDeathRelay;
        }
        // Never outlive the parent: the signal covers its later death, the check a death
        // before the signal was set.
        if (death_signal != 0 && (::prctl(PR_SET_PDEATHSIG, death_signal) != 0 || ::getppid() != parent))
            _exit(1);
        try {
            signals::after_fork_child();
        } catch (...) {
            _exit(1);
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        run_child(body, options);
    }
    int saved = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        errno = saved;
        throw_errno("fork failed");
    }
    Child c;
    c.pid_ = pid;
    c.owner_ = parent;
    if (options.own_process_group) {
        // Also here, so no signal to the group can come before the child made it.
        ::setpgid(pid, pid);
        c.group_ = true;
    }
    c.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (c.pidfd_ < 0) c.pidfd_ = -1;
    return c;
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), pidfd_(o.pidfd_), owner_(o.owner_), group_(o.group_), exitcode_(o.exitcode_) {
    o.pid_ = -1;
    o.pidfd_ = -1;
    o.exitcode_.reset();
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        this->~Child();
        pid_ = o.pid_;
        pidfd_ = o.pidfd_;
        owner_ = o.owner_;
        group_ = o.group_;
        exitcode_ = o.exitcode_;
        o.pid_ = -1;
        o.pidfd_ = -1;
        o.exitcode_.reset();
    }
    return *this;
}

Child::~Child() {
    if (valid() && !exitcode_ && owner_ == ::getpid()) stop();
    close_fd(pidfd_);
    pid_ = -1;
}

bool Child::reap(bool block) {
    if (exitcode_) return true;
    if (!valid() || owner_ != ::getpid()) return false;
    if (group_) {
        // While the ended child is not reaped its id still names the group: what it left
        // behind goes first.
        siginfo_t info{};
        int w;
        do {
            w = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
        } while (w < 0 && errno == EINTR);
        if (w == 0 && info.si_pid == 0) return false;
        if (w == 0) ::kill(-pid_, SIGKILL);
    }
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    if (r < 0) {
        // Reaped elsewhere: the status is lost, the child is gone.
        exitcode_ = 255;
    } else if (WIFEXITED(status)) {
        exitcode_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exitcode_ = -WTERMSIG(status);
    } else {
        return false;
    }
    close_fd(pidfd_);
    return true;
}

bool Child::is_alive() { return valid() && !reap(false); }

bool Child::join(std::optional<double> timeout_seconds) {
    if (!valid()) return true;
    if (exitcode_) return true;
    if (owner_ != ::getpid()) return false;
    if (pidfd_ >= 0) {
        if (!signals::wait_readable(pidfd_, timeout_seconds)) return reap(false);
        return reap(true);
    }
    const double deadline = timeout_seconds ? monotonic_now() + *timeout_seconds : 0.0;
    while (!reap(false)) {
        if (timeout_seconds && monotonic_now() >= deadline) return false;
        signals::sleep(0.01);
    }
    return true;
}

// Waits without running signal handlers (pending ones stay pending).
bool Child::wait_quietly(std::optional<double> timeout_seconds) noexcept {
    const double deadline = timeout_seconds ? monotonic_now() + *timeout_seconds : 0.0;
    while (!reap(false)) {
        double left = timeout_seconds ? deadline - monotonic_now() : 1.0;
        if (left <= 0) return false;
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
        } else {
            timespec ts{0, 10'000'000};
            ::nanosleep(&ts, nullptr);
        }
    }
    return true;
}

void Child::signal(int signum) {
    if (!valid() || exitcode_ || owner_ != ::getpid()) return;
    if (group_) {
        // Not reaped yet, so the group's id cannot have been taken by another.
        if (::kill(-pid_, signum) != 0 && errno != ESRCH)
            throw_errno(fmt::format("cannot signal process group {}", pid_));
        if (signum != SIGKILL && signum != SIGCONT) ::kill(-pid_, SIGCONT);
        return;
    }
    if (pidfd_ >= 0) {
        if (::syscall(SYS_pidfd_send_signal, pidfd_, signum, nullptr, 0) == 0) return;
        if (errno == ESRCH) return;
        if (errno != ENOSYS) throw_errno(fmt::format("cannot signal process {}", pid_));
    }
    if (::kill(pid_, signum) != 0 && errno != ESRCH)
        throw_errno(fmt::format("cannot signal process {}", pid_));
}

void Child::terminate() { signal(SIGTERM); }
void Child::kill() { signal(SIGKILL); }

void Child::stop(double grace_seconds, int signum) noexcept {
    if (!valid() || exitcode_ || owner_ != ::getpid()) return;
    try {
        if (signum != 0) signal(signum);
    } catch (...) {
    }
    if (wait_quietly(grace_seconds)) return;
    try {
        kill();
    } catch (...) {
    }
    reap(true);
}

// ---- queues --------------------------------------------------------------------

namespace {
constexpr size_t kHeader = 8;
constexpr uint64_t kMaxFrame = uint64_t{1} << 32;
}  // namespace

FrameQueue::FrameQueue() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("cannot create queue pipe");
    rfd_ = fds[0];
    wfd_ = fds[1];
    int flags = ::fcntl(rfd_, F_GETFL);
    ::fcntl(rfd_, F_SETFL, flags | O_NONBLOCK);
}

FrameQueue::~FrameQueue() {
    close_fd(rfd_);
    close_fd(wfd_);
}

FrameQueue::FrameQueue(FrameQueue&& o) noexcept
    : rfd_(o.rfd_), wfd_(o.wfd_), buf_(std::move(o.buf_)), eof_(o.eof_) {
    o.rfd_ = o.wfd_ = -1;
}

FrameQueue& FrameQueue::operator=(FrameQueue&& o) noexcept {
    if (this != &o) {
        close_fd(rfd_);
        close_fd(wfd_);
        rfd_ = o.rfd_;
        wfd_ = o.wfd_;
        buf_ = std::move(o.buf_);
        eof_ = o.eof_;
        o.rfd_ = o.wfd_ = -1;
    }
    return *this;
}

void FrameQueue::put(const Value& v) {
    if (wfd_ < 0) throw ValueError("queue writer is closed");
    std::vector<std::uint8_t> body = Value::to_cbor(v);
    std::string frame(kHeader, '\0');
    uint64_t len = body.size();
    for (size_t i = 0; i < kHeader; ++i) frame[i] = static_cast<char>((len >> (8 * i)) & 0xff);
    frame.append(body.begin(), body.end());
    size_t done = 0;
    while (done < frame.size()) {
        ssize_t n = ::write(wfd_, frame.data() + done, frame.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot write to queue");
        }
        done += static_cast<size_t>(n);
    }
}

void FrameQueue::close_reader() { close_fd(rfd_); }
void FrameQueue::close_writer() { close_fd(wfd_); }

std::optional<Value> FrameQueue::try_read() {
    auto complete = [this]() -> std::optional<Value> {
        if (buf_.size() < kHeader) return std::nullopt;
        uint64_t len = 0;
        for (size_t i = 0; i < kHeader; ++i)
            len |= static_cast<uint64_t>(static_cast<unsigned char>(buf_[i])) << (8 * i);
        if (len > kMaxFrame) throw ValueError(fmt::format("queue frame too large ({} bytes)", len));
        if (buf_.size() - kHeader < len) return std::nullopt;
        Value v;
        try {
            v = value_from_cbor(std::string_view(buf_).substr(kHeader, len));
        } catch (const std::exception& e) {
            buf_.erase(0, kHeader + len);
            throw ValueError(fmt::format("bad queue frame: {}", e.what()));
        }
        buf_.erase(0, kHeader + len);
        return v;
    };
    if (auto v = complete()) return v;
    if (rfd_ < 0 || eof_) return std::nullopt;
    char chunk[65536];
    while (true) {
        ssize_t n = ::read(rfd_, chunk, sizeof chunk);
        if (n > 0) {
            buf_.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            eof_ = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        throw_errno("cannot read from queue");
    }
    return complete();
}

std::optional<Value> FrameQueue::get(std::optional<double> timeout_seconds) {
    if (rfd_ < 0) throw ValueError("queue reader is closed");
    const double deadline = timeout_seconds ? monotonic_now() + *timeout_seconds : 0.0;
    while (true) {
        if (auto v = try_read()) return v;
        if (eof_) return std::nullopt;
        std::optional<double> left;
        if (timeout_seconds) {
            left = deadline - monotonic_now();
            if (*left <= 0) return std::nullopt;
        }
        if (!signals::wait_readable(rfd_, left) && timeout_seconds &&
            monotonic_now() >= deadline)
            return try_read();
    }
}

// ---- shared integer cell -------------------------------------------------------

namespace {
// Memory that children forked later share with this process.
void* map_shared(std::size_t size, const std::string& what) {
    void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) throw_errno("cannot map shared " + what);
    return mem;
}
}  // namespace

SharedInt::SharedInt(int32_t initial) {
    cell_ = new (map_shared(sizeof(std::atomic<int32_t>), "cell")) std::atomic<int32_t>(initial);
}

SharedInt::~SharedInt() { ::munmap(cell_, sizeof(std::atomic<int32_t>)); }

int32_t SharedInt::load() const { return cell_->load(); }
void SharedInt::store(int32_t v) { cell_->store(v); }

// ---- shared text ---------------------------------------------------------------

namespace {
// The length first, then the bytes.
constexpr std::size_t kTextHeader = alignof(std::max_align_t);
std::atomic<uint32_t>& text_length(void* area) { return *static_cast<std::atomic<uint32_t>*>(area); }
char* text_bytes(void* area) { return static_cast<char*>(area) + kTextHeader; }
}  // namespace

SharedText::SharedText(std::size_t capacity) : capacity_(capacity) {
    area_ = map_shared(kTextHeader + capacity, "text");
    new (area_) std::atomic<uint32_t>(0);
}

SharedText::~SharedText() { ::munmap(area_, kTextHeader + capacity_); }

void SharedText::set(std::string_view text) {
    const std::size_t n = std::min(text.size(), capacity_);
    std::memcpy(text_bytes(area_), text.data(), n);
    text_length(area_).store(static_cast<uint32_t>(n), std::memory_order_release);
}

std::string SharedText::get() const {
    const uint32_t n = text_length(area_).load(std::memory_order_acquire);
    return std::string(text_bytes(area_), n);
}

// ---- temporary directory -------------------------------------------------------

TempDir::TempDir(const std::string& prefix) : owner_(::getpid()) {
    const char* env = std::getenv("TMPDIR");
    std::string base = (env && *env) ? env : "/tmp";
    std::string templ = base + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(templ.data())) throw_errno(fmt::format("cannot create temporary directory in {}", base));
    path_ = templ;
}

TempDir::~TempDir() { cleanup(); }

void TempDir::cleanup() {
    if (removed_ || path_.empty() || owner_ != ::getpid()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    removed_ = true;
}

// ---- process title -------------------------------------------------------------

namespace {
bool proctitle_ready = false;
std::string& last_title() {
    static auto* t = new std::string();
    return *t;
}

// The memory the kernel shows as the command line: the argument strings, and the
// environment strings right after them (free once the title code has moved them).
struct CmdlineArea {
    char* base = nullptr;
    char* args_end = nullptr;   // one past the last argument's NUL
    char* end = nullptr;
} cmdline_area;

// End of the strings of `list` that follow one another from `from` on.
char* contiguous_end(char* from, char** list, int count) {
    for (int i = 0; i < count && list[i] == from; ++i) from += std::strlen(list[i]) + 1;
    return from;
}
}  // namespace

void init_proctitle(int argc, char** argv, char** envp) {
    if (proctitle_ready) return;
    if (argc > 0 && argv && argv[0]) {
        cmdline_area.base = argv[0];
        cmdline_area.args_end = contiguous_end(argv[0], argv, argc);
        int envc = 0;
        while (envp && envp[envc]) ++envc;
        cmdline_area.end = contiguous_end(cmdline_area.args_end, envp, envc);
    }
    ::setproctitle_init(argc, argv, envp);
    proctitle_ready = true;
}

void set_cmdline(const std::vector<std::string>& args) {
    auto& area = cmdline_area;
    if (!proctitle_ready || !area.base) return;
    std::string text;
    for (const auto& a : args) text += a + '\0';
    const auto room = static_cast<std::size_t>(area.end - area.base);
    if (text.size() > static_cast<std::size_t>(area.args_end - area.base)) {
        // Past the arguments' own room the kernel shows one string up to the first NUL.
        text.pop_back();
        std::replace(text.begin(), text.end(), '\0', ' ');
        text.resize(std::min(text.size(), room - 1));
    }
    std::memset(area.base, 0, room);
    std::memcpy(area.base, text.data(), text.size());
}

void set_proctitle(const std::string& title) {
    last_title() = title;
    if (proctitle_ready)
        ::setproctitle("-%s", title.c_str());
    else
        ::prctl(PR_SET_NAME, title.c_str(), 0, 0, 0);
}

std::string get_proctitle() { return last_title(); }

std::string node_name() {
    utsname u{};
    if (::uname(&u) != 0) return "";
    return u.nodename;
}

}  // namespace vortan::proc
