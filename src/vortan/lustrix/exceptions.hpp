// The package's exception types and the traceback formatter.
#pragma once

#include "vortan/errors.hpp"
#include "vortan/value.hpp"

#include <exception>
#include <string>
#include <vector>

namespace vortan::lustrix {

// Package base: every lustrix error is an ordinary error with a recorded stack.
class Error : public vortan::Error {
public:
    using vortan::Error::Error;
    std::string type_name() const override { return "Error"; }
};

VORTAN_ERROR_KIND(ArgsParseError, Error);
VORTAN_ERROR_KIND(CleanDeviceValidationError, Error);
VORTAN_ERROR_KIND(CleanImageValidationError, Error);
VORTAN_ERROR_KIND(YamlConfigError, Error);

class TopologyTerminatedDueToSignal : public Error {
public:
    TopologyTerminatedDueToSignal();
    std::string type_name() const override { return "TopologyTerminatedDueToSignal"; }
};

class FailedToCreateBringupWorker : public Error {
public:
    FailedToCreateBringupWorker();
    std::string type_name() const override { return "FailedToCreateBringupWorker"; }
};

class NoOrchestratorSpecified : public Error {
public:
    NoOrchestratorSpecified();
    std::string type_name() const override { return "NoOrchestratorSpecified"; }
};

class ServerNotStarted : public Error {
public:
    ServerNotStarted();
    std::string type_name() const override { return "ServerNotStarted"; }
};

class NoConnectionError : public Error {
public:
    NoConnectionError(int port, int pid);
    std::string type_name() const override { return "NoConnectionError"; }
    int port() const { return port_; }
    int pid() const { return pid_; }

private:
    int port_;
    int pid_;
};

// A failure as data: what crosses a process boundary (queue frame, XML-RPC fault).
struct ErrorRecord {
    std::string type_name;
    std::string message;
    std::vector<std::string> stack;
    std::vector<ErrorRecord> causes;   // nearest cause first
    std::vector<std::string> raw_stack = {};   // every captured frame, for the debug log

    Value to_value() const;
    static ErrorRecord from_value(const Value& v);
    // From an exception in flight, its nested causes included.
    static ErrorRecord from_exception(const std::exception_ptr& e);
};

// A failure that happened in another process, raised here under its original kind's
// name: type_name() and what() are the original's; record() holds its trace and causes.
class RemoteError : public vortan::Error {
public:
    explicit RemoteError(ErrorRecord record);
    std::string type_name() const override { return record_.type_name; }
    const ErrorRecord& record() const { return record_; }

private:
    ErrorRecord record_;
};

// Wraps one exception; get_user_exception() gives the exception to raise in its place.
class BringupExceptionWithTraceback : public Error {
public:
    explicit BringupExceptionWithTraceback(std::exception_ptr wrapped);
    // A failure reported by another process (for example an XML-RPC fault).
    explicit BringupExceptionWithTraceback(const ErrorRecord& remote);
    std::string type_name() const override { return "BringupExceptionWithTraceback"; }
    // The exception to raise: a local wrapped exception is given back as the very object
    // (so a catch of its own kind still works; its trace and nested causes come with it);
    // a remote failure comes back as a RemoteError with the original's type name, text,
    // trace and causes.
    std::exception_ptr get_user_exception() const;
    // The wrapped failure as data, its causes included.
    ErrorRecord record() const;
    const std::exception_ptr& wrapped() const { return wrapped_; }

private:
    std::exception_ptr wrapped_;
};

// A device worker's failure, carried across the queue to the engine and raised there.
class CleanExceptionWithTraceback : public Error {
public:
    CleanExceptionWithTraceback(const std::exception_ptr& exception, std::string device_name);
    explicit CleanExceptionWithTraceback(ErrorRecord record, std::string device_name);
    std::string type_name() const override { return "CleanExceptionWithTraceback"; }
    const std::string& device_name() const { return device_; }
    const ErrorRecord& record() const { return record_; }

    Value to_value() const;
    static CleanExceptionWithTraceback from_value(const Value& v);

private:
    ErrorRecord record_;
    std::string device_;
};

// Text pieces of an error in flight: the traceback header, the stack, "Type: message",
// and the same for each cause, joined by the usual "The above exception was the direct
// cause..." lines. Joined without separator they make the full report.
std::vector<std::string> format_exception(const std::exception_ptr& e);

// Every captured frame of the error and its causes, root cause first, unfiltered: for
// the log at debug level.
std::string raw_traceback(const std::exception_ptr& e);

}  // namespace vortan::lustrix
