#include "vortan/signals.hpp"

#include "vortan/errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <time.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace vortan::signals {

namespace {

int pipe_r = -1;
int pipe_w = -1;
volatile sig_atomic_t pending_flag = 0;
// Set by the handler of install_termination_interrupt, at a safe point.
std::optional<int> received_termination;

std::map<int, Handler>& handler_table() {
    static auto* t = new std::map<int, Handler>();
    return *t;
}

struct Relay {
    unsigned long id;
    std::function<void(int)> relay;
};
std::vector<Relay>& relays() {
    static auto* r = new std::vector<Relay>();
    return *r;
}

void relay_interrupt(int signum) {
    const std::vector<Relay> now = relays();   // a relay may end another
    for (const Relay& r : now) r.relay(signum);
}

// Signals read from the pipe whose handlers have not run yet.
std::deque<int>* queue_store = nullptr;
std::deque<int>& queue() {
    if (!queue_store) queue_store = new std::deque<int>();
    return *queue_store;
}

// Async-signal-safe.
void set_default_action(int signum) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(signum, &sa, nullptr);
}

bool self_raised_fault(int signum) {
    return signum == SIGBUS || signum == SIGSYS || signum == SIGTRAP || signum == SIGABRT;
}

// The SIGPIPE of a write of this process to a pipe or socket with no reader: the kernel
// sends it as from this process. The write itself fails with EPIPE, and the writer decides.
bool own_broken_pipe(int signum, const siginfo_t* info) {
    return signum == SIGPIPE && info && info->si_code == SI_USER && info->si_pid == getpid();
}

extern "C" void on_signal(int signum, siginfo_t* info, void*) {
    int saved = errno;
    if (own_broken_pipe(signum, info)) return;
    if (self_raised_fault(signum) && info &&
        (info->si_code > 0 || info->si_pid == getpid())) {
        // A fault of this process: the default action, as if nothing were installed.
        set_default_action(signum);
        raise(signum);
        errno = saved;
        return;
    }
    pending_flag = 1;
    if (pipe_w >= 0) {
        unsigned char b = static_cast<unsigned char>(signum);
        ssize_t n = write(pipe_w, &b, 1);
        (void)n;   // a full pipe drops the byte; the flag still records a pending signal
    }
    errno = saved;
}

// Above the standard descriptors, even when some of them were closed: otherwise a line
// printed on the screen would be read back as a signal.
void make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw OSError(fmt::format("cannot create signal pipe: {}", std::strerror(errno)));
    for (int& fd : fds) {
        if (fd > STDERR_FILENO) continue;
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        int err = errno;
        ::close(fd);
        fd = moved;
        if (moved < 0) {
            for (int other : fds)
                if (other >= 0) ::close(other);
            throw OSError(fmt::format("cannot create signal pipe: {}", std::strerror(err)));
        }
    }
    pipe_r = fds[0];
    pipe_w = fds[1];
}

void ensure_pipe() {
    if (pipe_r < 0) make_pipe();
}

void drain_pipe() {
    pending_flag = 0;
    unsigned char buf[256];
    while (true) {
        ssize_t n = read(pipe_r, buf, sizeof buf);
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i) queue().push_back(buf[i]);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
}

double monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

void install(int signum, Handler handler) {
    ensure_pipe();
    handler_table()[signum] = std::move(handler);
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(signum, &sa, nullptr) != 0) {
        handler_table().erase(signum);
        throw OSError(fmt::format("cannot install handler for signal {}: {}", signum,
                                  std::strerror(errno)));
    }
}

void restore_default(int signum) {
    set_default_action(signum);
    handler_table().erase(signum);
}

bool is_installed(int signum) { return handler_table().count(signum) != 0; }

void install_keyboard_interrupt() {
    install(SIGINT, [](int s) {
        relay_interrupt(s);
        throw KeyboardInterrupt{};
    });
}

void install_termination_interrupt() {
    for (int signum : {SIGTERM, SIGHUP, SIGPIPE})
        install(signum, [](int s) {
            if (!received_termination) received_termination = s;
            relay_interrupt(s);
            throw KeyboardInterrupt{};
        });
}

std::optional<int> termination_signal() { return received_termination; }

InterruptRelay::InterruptRelay(std::function<void(int signum)> relay) {
    static unsigned long next_id = 0;
    id_ = ++next_id;
    relays().push_back(Relay{id_, std::move(relay)});
}

InterruptRelay::~InterruptRelay() {
    std::erase_if(relays(), [this](const Relay& r) { return r.id == id_; });
}

int wakeup_fd() {
    ensure_pipe();
    return pipe_r;
}

void run_pending() {
    if (pipe_r < 0) return;
    drain_pipe();
    auto& q = queue();
    while (!q.empty()) {
        int signum = q.front();
        q.pop_front();
        auto it = handler_table().find(signum);
        if (it == handler_table().end()) continue;
        Handler h = it->second;   // the handler may reinstall or remove itself
        h(signum);
    }
}

bool run_pending_into(std::exception_ptr& error) noexcept {
    try {
        run_pending();
        return true;
    } catch (...) {
        error = std::current_exception();
        return false;
    }
}

bool has_pending() {
    if (pipe_r < 0) return false;
    if (!queue().empty() || pending_flag) return true;
    pollfd p{pipe_r, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

std::vector<int> wait_any(const std::vector<int>& fds, std::optional<double> timeout_seconds) {
    ensure_pipe();
    const double deadline = timeout_seconds ? monotonic_now() + *timeout_seconds : 0.0;
    std::vector<pollfd> pfds(fds.size() + 1);
    while (true) {
        run_pending();
        for (size_t i = 0; i < fds.size(); ++i) pfds[i] = pollfd{fds[i], POLLIN, 0};
        pfds.back() = pollfd{pipe_r, POLLIN, 0};
        timespec ts{};
        timespec* tsp = nullptr;
        if (timeout_seconds) {
            // A wait longer than the clock can tell is no limit in practice: waited in parts.
            double left = std::min(deadline - monotonic_now(), 1e9);
            if (!(left > 0)) left = 0;
            ts.tv_sec = static_cast<time_t>(left);
            ts.tv_nsec = static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
            tsp = &ts;
        }
        int n = ppoll(pfds.data(), pfds.size(), tsp, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(fmt::format("poll failed: {}", std::strerror(errno)));
        }
        // A signal that arrived together with a ready descriptor still ends this wait.
        if (pfds.back().revents || pending_flag) run_pending();
        std::vector<int> ready;
        for (size_t i = 0; i < fds.size(); ++i)
            if (pfds[i].revents) ready.push_back(static_cast<int>(i));
        if (!ready.empty()) return ready;
        if (timeout_seconds && monotonic_now() >= deadline) return {};
    }
}

bool wait_readable(int fd, std::optional<double> timeout_seconds) {
    return !wait_any({fd}, timeout_seconds).empty();
}

void sleep(double seconds) { wait_any({}, seconds); }

void after_fork_child() {
    if (pipe_r >= 0) {
        ::close(pipe_r);
        ::close(pipe_w);
        pipe_r = pipe_w = -1;
    }
    if (queue_store && !queue_store->empty()) queue_store->clear();   // no allocation in a fresh child
    pending_flag = 0;
    received_termination.reset();
    relays().clear();   // they pass on the parent's interrupts only
    make_pipe();
}

}  // namespace vortan::signals
