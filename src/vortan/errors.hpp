// Error kinds of the framework. Ordinary errors derive from std::exception; the two
// interruptions (KeyboardInterrupt, ExitRequest) do not, so that
// `catch (const std::exception&)` means exactly "an ordinary error".
#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vortan {

// Return addresses of the calling point, innermost first; `skip` frames above the
// caller are left out.
std::vector<void*> capture_frames(int skip = 0);

// The frames a traceback shows, innermost first, one "file:line in function" each: only
// frames with a source file of their own (no C runtime, system headers or unresolved
// frames), the function by its plain qualified name. Leading frames of an error
// class's constructor are left out.
std::vector<std::string> readable_frames(const std::vector<void*>& frames);
// Every frame as captured, innermost first: "#N 0xADDR in function at file:line (object)",
// with "??" for what cannot be resolved.
std::vector<std::string> raw_frames(const std::vector<void*>& frames);
// A function name as a traceback shows it: template arguments, parameters, return type
// and qualifiers removed ("ns::Cls::run" for "void ns::Cls<int>::run<x>(int) const").
std::string plain_function_name(const std::string& demangled);

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message);
    // The kind's name as messages and reports show it ("ValueError").
    virtual std::string type_name() const { return "Error"; }
    // Where the error was made: readable frames and every raw frame, innermost first.
    std::vector<std::string> stack() const { return readable_frames(frames_); }
    std::vector<std::string> raw_stack() const { return raw_frames(frames_); }

private:
    std::vector<void*> frames_;
};

#define VORTAN_ERROR_KIND(Name, Base)                                  \
    class Name : public Base {                                         \
    public:                                                            \
        using Base::Base;                                              \
        std::string type_name() const override { return #Name; }      \
    }

VORTAN_ERROR_KIND(RuntimeError, Error);
VORTAN_ERROR_KIND(ValueError, Error);
VORTAN_ERROR_KIND(TypeError, Error);
VORTAN_ERROR_KIND(KeyError, Error);
VORTAN_ERROR_KIND(AttributeError, Error);
VORTAN_ERROR_KIND(IndexError, Error);
VORTAN_ERROR_KIND(TimeoutError, Error);
VORTAN_ERROR_KIND(OSError, Error);
VORTAN_ERROR_KIND(ImportError, Error);
VORTAN_ERROR_KIND(NotImplementedError, Error);
VORTAN_ERROR_KIND(AssertionError, Error);
VORTAN_ERROR_KIND(ConnectionError, OSError);
VORTAN_ERROR_KIND(ConnectionRefusedError, ConnectionError);
// The peer closed the connection without an answer.
VORTAN_ERROR_KIND(ConnectionResetError, ConnectionError);

// Control-C: raised at the next safe point after SIGINT. Not an ordinary error.
struct KeyboardInterrupt {
    // Why the process is stopped, when it is stopped for a reason of its parent's (a
    // time-out) rather than interrupted; "" for an interrupt.
    std::string reason;
    std::string what() const { return "KeyboardInterrupt"; }
};

// A request to end the process with a status (help shown, fatal parse error).
struct ExitRequest {
    int status = 0;
};

// Type name of any exception object in flight ("ValueError", "std::bad_alloc",
// "KeyboardInterrupt", ...) and its text.
std::string exception_type_name(const std::exception_ptr& e);
std::string exception_message(const std::exception_ptr& e);

}  // namespace vortan
