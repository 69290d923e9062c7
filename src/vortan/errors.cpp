#include "vortan/errors.hpp"

#include <boost/stacktrace.hpp>

#include <cxxabi.h>
#include <cstdlib>
#include <typeinfo>

namespace vortan {

std::vector<std::string> capture_stack(int skip) {
    std::vector<std::string> frames;
    boost::stacktrace::stacktrace st;
    int index = 0;
    for (const auto& frame : st) {
        if (index++ < skip + 1) continue;   // this function itself
        std::string name = frame.name();
        if (name.empty()) name = "??";
        frames.push_back(std::move(name));
    }
    return frames;
}

Error::Error(const std::string& message) : std::runtime_error(message), stack_(capture_stack(1)) {}

namespace {
std::string demangle(const char* name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = (status == 0 && out) ? out : name;
    std::free(out);
    // A std::throw_with_nested wrapper shows as the kind it wraps.
    const std::string wrapper = "std::_Nested_exception<";
    if (result.rfind(wrapper, 0) == 0 && result.back() == '>')
        result = result.substr(wrapper.size(), result.size() - wrapper.size() - 1);
    return result;
}
}  // namespace

std::string exception_type_name(const std::exception_ptr& e) {
    if (!e) return "None";
    try {
        std::rethrow_exception(e);
    } catch (const Error& err) {
        return err.type_name();
    } catch (const std::exception& ex) {
        return demangle(typeid(ex).name());
    } catch (const KeyboardInterrupt&) {
        return "KeyboardInterrupt";
    } catch (const ExitRequest&) {
        return "SystemExit";
    } catch (...) {
        auto* t = abi::__cxa_current_exception_type();
        return t ? demangle(t->name()) : "unknown exception";
    }
}

std::string exception_message(const std::exception_ptr& e) {
    if (!e) return "";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (const KeyboardInterrupt&) {
        return "";
    } catch (const ExitRequest& r) {
        return std::to_string(r.status);
    } catch (...) {
        return "";
    }
}

}  // namespace vortan
