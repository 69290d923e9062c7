// Signal and exit handling of the bring-up processes: termination signals become one
// SignalError raised in the interrupted code, SIGUSR1 opens a debugger console on the
// live process, and an optional exit handler tears the registered topologies down.
//
// Handlers are delivered through vortan::signals: the asynchronous handler only records
// the signal, the handlers below run at the next safe point on the main thread (poll
// loops, the event loop, vortan::signals::sleep / wait_readable / run_pending) and what
// they throw comes out of that point.
#pragma once

#include "vortan/errors.hpp"

#include <boost/stacktrace/stacktrace_fwd.hpp>

#include <exception>
#include <memory>
#include <string>

namespace vortan::lustrix::signix {

// The interrupted code's call stack, as captured when its handler ran; may be null.
using Frame = std::shared_ptr<const boost::stacktrace::stacktrace>;

// Captures the current call stack as a Frame.
Frame current_frame();

class SignalError : public vortan::Error {
public:
    SignalError(int signum, Frame frame);
    std::string type_name() const override { return "SignalError"; }

    // Name of `signum` ("SIGTERM"), or the number in decimal when it has none.
    std::string _get_signame() const;

    int signum;
    Frame frame;
    std::string signame;
};

// Makes _signal_handler the handler of SIGUSR2, SIGHUP, SIGINT, SIGQUIT, SIGABRT,
// SIGPIPE, SIGTERM, SIGBUS, SIGSYS and SIGTRAP (in that order). Faults the process
// raises itself keep their default action; the SIGPIPE of its own write to a pipe without
// a reader is no signal (the write fails with EPIPE).
void install_signal_handlers();

// Decides by the orchestrator registry: raises SignalError, warns, enters the debugger
// (SIGQUIT) or returns.
void _signal_handler(int signum, const Frame& frame);

// The SIGUSR1 handler, installed when the library is loaded: prints the banner with the
// stack listing and, on a terminal with gdb available, attaches gdb to this process
// until the user leaves it.
void _break_into_debug(int unused_sig, const Frame& frame);

// Runs _exit_handler at normal exit of this process (once more for every call). Errors
// are logged, never propagated into the runtime; forked children never run it.
void _install_exit_handler();
// Tears down every registered orchestrator that is not shutting down; the first
// teardown error propagates.
void _exit_handler();

// Post-mortem debugging of an error caught in a worker: prints the error with its
// traces and, on a terminal with gdb available, attaches gdb until the user leaves it.
void post_mortem(const std::exception_ptr& error);

// The stack listing of `frame`: one entry per frame, outermost call first, each
//   File "<file>", line <n>, in <function>
//     <source line>
// ending in a line break. The signal machinery's own innermost frames are left out.
std::string format_stack(const Frame& frame);

// The console banner for `frame`: a one-line header (its "\n" pieces are literal
// backslash-n) directly followed by format_stack(frame).
std::string console_banner(const Frame& frame);

}  // namespace vortan::lustrix::signix

namespace vortan::lustrix {
using signix::SignalError;
}  // namespace vortan::lustrix
