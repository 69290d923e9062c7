/*
 * Turns exceptions into ErrorRecord data and back, and renders them as traceback text. record_of
 * walks an exception in flight: a RemoteError gives its carried record, a
 * CleanExceptionWithTraceback adds the device failure's record as causes, and any
 * std::nested_exception cause is recorded in turn. flatten_into turns such a tree into a flat
 * list. to_value and from_value move records across process boundaries, and the exception classes
 * wrap them. format_exception and raw_traceback read the flattened chain in reverse, root cause
 * first. Loading the library installs format_exception as the loggers' exception formatter.
 */
#include "vortan/lustrix/exceptions.hpp"

#include "vortan/log.hpp"

#include <utility>

namespace vortan::lustrix {

namespace {

// Deepest cause chain followed; guards against a chain that loops back on itself.
constexpr int kMaxChain = 64;

// For example ("KeyError", "") gives "KeyError", and ("KeyError", "x") gives "KeyError: x".
std::string type_and_text(const std::string& type_name, const std::string& message) {
    return message.empty() ? type_name : type_name + ": " + message;
}

std::string describe(const std::exception_ptr& e) {
    return type_and_text(exception_type_name(e), exception_message(e));
}

// Only exceptions thrown through std::throw_with_nested derive from std::nested_exception; any
// other exception has no cause here and yields nullptr.
std::exception_ptr nested_cause(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::nested_exception& n) {
        return n.nested_ptr();
    } catch (...) {
    }
    return nullptr;
}

// The record and its causes as one list, the record first, nearest cause next.
void flatten_into(const ErrorRecord& record, std::vector<ErrorRecord>& out, int depth = 0) {
    // The copy is pushed with its causes emptied; they follow it as entries of their own, depth
    // first, so the output holds no nesting. Past kMaxChain levels nothing more is added.
    ErrorRecord link{record.type_name, record.message, record.stack, {}, record.raw_stack};
    out.push_back(std::move(link));
    if (depth >= kMaxChain) return;
    for (const auto& cause : record.causes) flatten_into(cause, out, depth + 1);
}

// The catch order matters: RemoteError and CleanExceptionWithTraceback are both vortan::Error, so
// a vortan::Error clause placed first would lose the carried record and the device failure.
ErrorRecord record_of(const std::exception_ptr& e, int depth) {
    ErrorRecord rec;
    rec.type_name = exception_type_name(e);
    rec.message = exception_message(e);
    if (!e) return rec;
    try {
        std::rethrow_exception(e);
    } catch (const RemoteError& remote) {
        // The remote record replaces everything, type name and message included, so the error
        // reads as the original from the other process.
        rec = remote.record();
    } catch (const CleanExceptionWithTraceback& clean) {
        rec.stack = clean.stack();
        rec.raw_stack = clean.raw_stack();
        // The worker's error and its causes become this record's causes, ahead of any nested cause
        // added below.
        flatten_into(clean.record(), rec.causes);
    } catch (const vortan::Error& err) {
        rec.stack = err.stack();
        rec.raw_stack = err.raw_stack();
    } catch (...) {
    }
    // A throw_with_nested cause is recorded by the same rules and appended after the causes
    // already listed; depth ends the recursion at kMaxChain.
    if (depth < kMaxChain) {
        if (auto cause = nested_cause(e)) flatten_into(record_of(cause, depth + 1), rec.causes);
    }
    return rec;
}

// A null value reads as an empty list; anything but a list of texts is a malformed record.
std::vector<std::string> text_list(const Value& v, const char* what) {
    std::vector<std::string> out;
    if (v.is_null()) return out;
    if (!v.is_array()) throw vortan::ValueError(std::string("malformed error record: ") + what);
    for (const auto& item : v) {
        if (!item.is_string())
            throw vortan::ValueError(std::string("malformed error record: ") + what);
        out.push_back(item.get<std::string>());
    }
    return out;
}

// A missing key and a null value both read as the empty text; a non-text value is a ValueError
// naming the key.
std::string text_field(const Value& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return "";
    if (!it->is_string())
        throw vortan::ValueError(std::string("malformed error record: ") + key);
    return it->get<std::string>();
}

}  // namespace

TopologyTerminatedDueToSignal::TopologyTerminatedDueToSignal()
    : Error("Topology terminated due to a signal") {}

FailedToCreateBringupWorker::FailedToCreateBringupWorker()
    : Error("Failed to create the bring-up worker") {}

NoOrchestratorSpecified::NoOrchestratorSpecified() : Error("No orchestrator specified") {}

ServerNotStarted::ServerNotStarted() : Error("The bring-up worker server did not start") {}

NoConnectionError::NoConnectionError(int port, int pid)
    : Error("Cannot connect to the bring-up worker server on port " + std::to_string(port) +
            " (pid " + std::to_string(pid) + ")"),
      port_(port),
      pid_(pid) {}

// ---- ErrorRecord ----

Value ErrorRecord::to_value() const {
    Value causes_value = Value::array();
    for (const auto& cause : causes) causes_value.push_back(cause.to_value());
    Value out{{"type", type_name},
              {"message", message},
              {"stack", stack},
              {"causes", std::move(causes_value)}};
    // raw_stack is written only when non-empty; from_value reads an absent one as empty, so the
    // round trip keeps it.
    if (!raw_stack.empty()) out["raw_stack"] = raw_stack;
    return out;
}

ErrorRecord ErrorRecord::from_value(const Value& v) {
    if (!v.is_object()) throw vortan::ValueError("malformed error record: " + repr(v));
    ErrorRecord rec;
    rec.type_name = text_field(v, "type");
    rec.message = text_field(v, "message");
    rec.stack = text_list(v.value("stack", Value()), "stack");
    rec.raw_stack = text_list(v.value("raw_stack", Value()), "raw_stack");
    // causes may be absent or null; any other non-list is rejected, and each entry is parsed
    // recursively with the same checks.
    Value causes = v.value("causes", Value());
    if (!causes.is_null() && !causes.is_array())
        throw vortan::ValueError("malformed error record: causes");
    for (const auto& cause : causes) rec.causes.push_back(from_value(cause));
    return rec;
}

ErrorRecord ErrorRecord::from_exception(const std::exception_ptr& e) { return record_of(e, 0); }

// ---- RemoteError ----

RemoteError::RemoteError(ErrorRecord record)
    : vortan::Error(record.message), record_(std::move(record)) {}

// ---- BringupExceptionWithTraceback ----

BringupExceptionWithTraceback::BringupExceptionWithTraceback(std::exception_ptr wrapped)
    : Error(describe(wrapped)), wrapped_(std::move(wrapped)) {}

// The remote record is held as a RemoteError, so get_user_exception hands back an exception
// carrying the original's type name and text.
BringupExceptionWithTraceback::BringupExceptionWithTraceback(const ErrorRecord& remote)
    : BringupExceptionWithTraceback(std::make_exception_ptr(RemoteError(remote))) {}

// Nested wrappers are peeled recursively: a wrapper around a wrapper around E gives E. A wrapper
// holding a null pointer gives a fresh RuntimeError.
std::exception_ptr BringupExceptionWithTraceback::get_user_exception() const {
    if (!wrapped_) return std::make_exception_ptr(vortan::RuntimeError("no exception was stored"));
    try {
        std::rethrow_exception(wrapped_);
    } catch (const BringupExceptionWithTraceback& inner) {
        return inner.get_user_exception();
    } catch (...) {
    }
    return wrapped_;
}

ErrorRecord BringupExceptionWithTraceback::record() const {
    return ErrorRecord::from_exception(wrapped_);
}

// ---- CleanExceptionWithTraceback ----

CleanExceptionWithTraceback::CleanExceptionWithTraceback(const std::exception_ptr& exception,
                                                         std::string device_name)
    : CleanExceptionWithTraceback(ErrorRecord::from_exception(exception), std::move(device_name)) {}

// For device r1 failing with ValueError "bad", the message reads "Device r1 failed: ValueError:
// bad".
CleanExceptionWithTraceback::CleanExceptionWithTraceback(ErrorRecord record, std::string device_name)
    : Error("Device " + device_name + " failed: " + type_and_text(record.type_name, record.message)),
      record_(std::move(record)),
      device_(std::move(device_name)) {}

Value CleanExceptionWithTraceback::to_value() const {
    return Value{{"device", device_}, {"error", record_.to_value()}};
}

// Only the error entry is required; a missing device name reads as the empty text.
CleanExceptionWithTraceback CleanExceptionWithTraceback::from_value(const Value& v) {
    if (!v.is_object() || !v.contains("error"))
        throw vortan::ValueError("malformed device failure: " + repr(v));
    return CleanExceptionWithTraceback(ErrorRecord::from_value(v["error"]), text_field(v, "device"));
}

// ---- format_exception ----

std::vector<std::string> format_exception(const std::exception_ptr& e) {
    if (!e) return {"NoneType: None\n"};
    std::vector<ErrorRecord> chain;
    flatten_into(ErrorRecord::from_exception(e), chain);
    std::vector<std::string> pieces;
    // Root cause first, the error in flight last.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        // The separator goes between blocks, never before the first, so a chain of n records gets
        // n-1 of them.
        if (it != chain.rbegin())
            pieces.emplace_back(
                "\nThe above exception was the direct cause of the following exception:\n\n");
        pieces.emplace_back("Traceback (most recent call last):\n");
        // Stacks are kept innermost first; a traceback shows the outermost call first.
        for (auto frame = it->stack.rbegin(); frame != it->stack.rend(); ++frame)
            pieces.push_back("  " + *frame + "\n");
        pieces.push_back(type_and_text(it->type_name, it->message) + "\n");
    }
    return pieces;
}

// Walks the same reversed chain as format_exception, but prints raw_stack in stored order and uses
// no separators; a record without raw frames says so.
std::string raw_traceback(const std::exception_ptr& e) {
    if (!e) return "";
    std::vector<ErrorRecord> chain;
    flatten_into(ErrorRecord::from_exception(e), chain);
    std::string text;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        text += "Raw stack of " + type_and_text(it->type_name, it->message) + ":\n";
        if (it->raw_stack.empty()) text += "  (none recorded)\n";
        for (const auto& frame : it->raw_stack) text += "  " + frame + "\n";
    }
    return text;
}

}  // namespace vortan::lustrix

namespace {
// Errors the loggers print carry the package's full traceback report.
const bool formatter_installed = [] {
    // Runs during static initialisation of this file, so exceptions printed by the loggers after
    // the library loads get this report; the pieces are joined with no separator.
    vortan::log::set_exception_formatter([](const std::exception_ptr& e) {
        std::string text;
        for (const auto& piece : vortan::lustrix::format_exception(e)) text += piece;
        return text;
    });
    return true;
}();
}  // namespace
