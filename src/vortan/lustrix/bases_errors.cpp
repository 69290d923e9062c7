// Errors stored by an orchestrator while its loop runs, and how they are raised.
#include "vortan/lustrix/bases.hpp"
#include "vortan/lustrix/internal.hpp"

#include "vortan/lustrix/server_shutdown.hpp"
#include "vortan/lustrix/signix.hpp"

#include "vortan/scoped.hpp"

#include <csignal>

namespace vortan::lustrix {

namespace {

// Every logging call in this file goes through the shared orchestrator logger returned by
// bases_logger().
log::Logger& logger() { return bases_logger(); }

// "TypeName('text')", or "TypeName()" for an empty text.
std::string exception_repr(const std::exception_ptr& e) {
    std::string msg = exception_message(e);
    return exception_type_name(e) + "(" + (msg.empty() ? "" : repr(std::string_view(msg))) + ")";
}

// Wraps the error in BringupExceptionWithTraceback and takes the exception meant for the user.
// _store_chained uses it for the logged text, and _raise_exception uses it for what is rethrown.
std::exception_ptr user_exception(const std::exception_ptr& e) {
    return BringupExceptionWithTraceback(e).get_user_exception();
}

// The signal number an error carries (0 when none).
int signum_of(const std::exception_ptr& e) {
    // A null pointer carries no signal.
    if (!e) return 0;
    try {
        std::rethrow_exception(e);
    } catch (const SignalError& s) {
        return s.signum;
    } catch (const ChainedLoopError& c) {
        // Unwraps chains recursively, so a SignalError under any number of ChainedLoopError layers
        // still yields its number.
        return signum_of(c.error());
    } catch (...) {
    }
    return 0;
}
}  // namespace

// Message and type name are copied from the wrapped error when it is built, so it can be reported
// without rethrowing; error_ keeps the original pointer.
ChainedLoopError::ChainedLoopError(std::exception_ptr error)
    : Error(exception_message(error)), error_(error), type_name_(exception_type_name(error)) {}

void BringUpWorkerBase::_store_exception(std::exception_ptr exceptionToSave) {
    // Captured before anything else, so the exception the caller is handling can later supply a
    // signal number when the stored one has none.
    std::exception_ptr handling = std::current_exception();
    if (!exceptionToSave) return;
    // The first error of a loop run is stored as it is.
    if (!_loop_stored_exception) {
        _store_chained(exceptionToSave, handling);
        return;
    }
    // Once an error is stored, only errors that is_ordinary_error accepts are chained. Any other
    // is rethrown at once, and the stored error stays in place.
    if (!is_ordinary_error(exceptionToSave)) std::rethrow_exception(exceptionToSave);
    std::exception_ptr chained;
    try {
        // The ChainedLoopError is built while the stored exception is the one being handled; it
        // then replaces the stored error.
        std::rethrow_exception(_loop_stored_exception);
    } catch (...) {
        chained = std::make_exception_ptr(ChainedLoopError(exceptionToSave));
    }
    _store_chained(chained, handling);
}

void BringUpWorkerBase::_store_chained(std::exception_ptr stored, std::exception_ptr handling) {
    // When the caller is handling the very exception being stored, it is dropped as a separate
    // source of a signal number.
    if (handling == stored) handling = nullptr;
    _loop_stored_exception = stored;
    int signum = signum_of(stored);
    if (!signum) signum = signum_of(handling);
    if (interactive && signum == SIGINT) return;
    std::string user_text;
    try {
        user_text = exception_message(user_exception(stored));
    } catch (const std::exception& e) {
        // If extracting the user exception throws, that error's text is logged instead, so storing
        // never fails here.
        user_text = e.what();
    }
    logger().error("The following exception was stored : {}\n{}", exception_repr(stored), user_text);
}

void BringUpWorkerBase::_raise_stored_exception_if_present(bool do_teardown) {
    if (!_loop_stored_exception) return;
    // Teardown runs before raising. A teardown failure is stored on top of the existing error, so
    // it is chained into what gets raised.
    if (do_teardown) {
        try {
            tear_down_topology(false);
        } catch (const std::exception& e) {
            if (called_as_context_mgr || runvale) log_phase_failure("tear_down_topology", e);
            _store_exception(std::current_exception());
        }
    }
    std::exception_ptr taken = _loop_stored_exception;
    // Cleared before raising, so a later call does not raise the same error again.
    _loop_stored_exception = nullptr;
    if (called_as_context_mgr || runvale) {
        ErrorRecord record = ErrorRecord::from_exception(user_exception(taken));
        // Only the first cause's message is logged.
        if (!record.causes.empty()) logger().error("{}", record.causes.front().message);
    }
    _raise_exception(taken);
}

void BringUpWorkerBase::_raise_exception(std::exception_ptr exception_to_raise) {
    // Shutdown is requested first, because nothing after the rethrow runs.
    request_bringup_worker_server_shutdown();
    std::rethrow_exception(user_exception(exception_to_raise));
}

// An empty what() gives the shorter message without a trailing colon.
void log_phase_failure(std::string_view phase, const std::exception& e) {
    const std::string_view text = e.what();
    if (text.empty())
        logger().error("{} failed due to an exception.", phase);
    else
        logger().error("{} failed due to an exception : {}", phase, text);
}

}  // namespace vortan::lustrix
