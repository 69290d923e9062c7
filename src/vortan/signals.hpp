// Deferred signal delivery. The asynchronous handler only records the signal (a flag and
// a byte on a self-pipe); the registered handler runs at the next safe point on the main
// thread (run_pending, wait_readable, sleep) and whatever it throws comes out of there.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace vortan::signals {

using Handler = std::function<void(int signum)>;

// Routes `signum` through the self-pipe to `handler`. Faults the process raises itself
// (SIGBUS, SIGSYS, SIGTRAP, SIGABRT from the kernel or from abort() in this process) keep
// their default action; only such signals sent by another process reach the handler. A
// SIGPIPE raised by a write of this process to a closed pipe is dropped (the write fails
// with EPIPE); a SIGPIPE sent by another process reaches the handler.
void install(int signum, Handler handler);
// Back to the default action (and drops the handler).
void restore_default(int signum);
bool is_installed(int signum);

// SIGINT raises vortan::KeyboardInterrupt at the next safe point.
void install_keyboard_interrupt();
// SIGTERM, SIGHUP and a SIGPIPE sent by another process raise the same KeyboardInterrupt,
// so a run they end goes through the path of Control-C; termination_signal() tells the
// first of them that arrived.
void install_termination_interrupt();
std::optional<int> termination_signal();

// While it lives, the handlers of those interrupts call `relay` with the signal before
// they raise KeyboardInterrupt, in this process only (a forked child drops it): it passes
// the interrupt on to processes that a terminal's Control-C reaches but a signal sent to
// this process alone does not. `relay` must not throw.
class InterruptRelay {
public:
    explicit InterruptRelay(std::function<void(int signum)> relay);
    ~InterruptRelay();
    InterruptRelay(const InterruptRelay&) = delete;
    InterruptRelay& operator=(const InterruptRelay&) = delete;

private:
    unsigned long id_;
};

// Descriptor a poll loop or an event loop watches; readable when a signal is pending.
int wakeup_fd();
// Runs the handlers of every pending signal, in arrival order; may throw.
void run_pending();
bool has_pending();
// For callbacks that must not throw (a C library's progress callback): runs pending
// handlers and keeps what they throw in `error`. False when an error was kept.
bool run_pending_into(std::exception_ptr& error) noexcept;

// Waits until `fd` is readable or the time-out passes (nullopt: no limit), running
// pending handlers while it waits. Returns true when the fd became readable.
bool wait_readable(int fd, std::optional<double> timeout_seconds);
// Waits on several descriptors; returns the indexes of the ready ones (empty on time-out).
std::vector<int> wait_any(const std::vector<int>& fds, std::optional<double> timeout_seconds);

// Sleep that runs pending handlers as they arrive (and so ends with their error).
void sleep(double seconds);

// In a forked child: a fresh self-pipe, same handlers. Called by the fork helper.
void after_fork_child();

}  // namespace vortan::signals
