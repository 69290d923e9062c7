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

// Stack frames of the point where an error was made, outermost call last.
std::vector<std::string> capture_stack(int skip = 0);

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message);
    // The kind's name as messages and reports show it ("ValueError").
    virtual std::string type_name() const { return "Error"; }
    const std::vector<std::string>& stack() const noexcept { return stack_; }

private:
    std::vector<std::string> stack_;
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
