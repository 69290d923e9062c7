/*
 * Builds tracebacks for the framework's errors. capture_frames records return addresses when an
 * Error is made, and readable_frames or raw_frames turn them into text only when asked, both
 * through locate, which asks libbacktrace (when built with it) for every source location of an
 * address, inlined calls included. readable_frames keeps project sources only and shortens names
 * with plain_function_name; raw_frames keeps every frame and falls back to dladdr's object and
 * symbol. exception_type_name and exception_message rethrow an exception_ptr to classify it,
 * including the two interruption kinds that are not std::exception.
 */
#include "vortan/errors.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#ifdef VORTAN_HAVE_BACKTRACE
#include <backtrace.h>
#endif

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <typeinfo>

namespace vortan {

namespace {

// backtrace fills from the innermost frame, so a deeper stack loses its outermost frames.
constexpr int kMaxFrames = 128;

std::string demangle(const char* name) {
    int status = 0;
    // The result is malloc'd and must be freed; on failure the mangled name is shown as it stands.
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = (status == 0 && out) ? out : name;
    std::free(out);
    return result;
}

struct Location {
    std::string file;
    int line = 0;
    std::string function;   // demangled; empty when unknown
};

#ifdef VORTAN_HAVE_BACKTRACE
// One reader per process; debug information is read on the first lookup only.
backtrace_state* reader() {
    // Created once, on the first call; if creation fails the null state makes locate return no
    // locations.
    static backtrace_state* state =
        backtrace_create_state(nullptr, /*threaded=*/0, [](void*, const char*, int) {}, nullptr);
    return state;
}
#endif

// Source locations of a return address, innermost inlined call first.
std::vector<Location> locate(void* address) {
    std::vector<Location> out;
#ifdef VORTAN_HAVE_BACKTRACE
    // The call instruction sits just before the return address.
    const auto pc = reinterpret_cast<std::uintptr_t>(address) - 1;
    if (backtrace_state* state = reader()) {
        backtrace_pcinfo(
            state, pc,
            [](void* data, std::uintptr_t, const char* file, int line, const char* function) {
                // Locations with neither file nor function are dropped; returning 0 lets
                // libbacktrace go on to the next inlined location.
                if (file || function)
                    static_cast<std::vector<Location>*>(data)->push_back(
                        {file ? file : "", line, function ? demangle(function) : ""});
                return 0;
            },
            [](void*, const char*, int) {}, &out);
    }
#else
    (void)address;
#endif
    return out;
}

// A file of the project or of a plug-in, rather than of the C runtime, the standard
// library or another system package.
bool own_source(const std::string& file) {
    // A relative or empty path counts as foreign; rfind at 0 is a prefix test.
    if (file.empty() || file.front() != '/') return false;
    for (const char* system : {"/usr/include/", "/usr/lib/", "/usr/local/include/", "/usr/share/",
                               "/usr/src/", "/build/"})
        if (file.rfind(system, 0) == 0) return false;
    return true;
}

std::string shown_path(const std::string& file) {
#ifdef VORTAN_SOURCE_ROOT
    // The root is stripped only when something follows it: with root "/src/app", "/src/app/x.cpp"
    // shows as "x.cpp".
    const std::string_view root = VORTAN_SOURCE_ROOT "/";
    if (file.size() > root.size() && file.compare(0, root.size(), root) == 0)
        return file.substr(root.size());
#endif
    return file;
}

// Whether `name` (plain) is a constructor of an error class: "...::ValueError::ValueError",
// or an inherited one, which shows under the derived class ("...::ValueError::Error").
bool error_constructor(const std::string& name) {
    // "vortan::ValueError::Error" gives member "Error": capitalised and containing "Error", so
    // true; "ns::Job::run" starts lowercase, so false.
    const auto last = name.rfind("::");
    if (last == std::string::npos) return false;
    const std::string member = name.substr(last + 2);
    if (member.empty() || !std::isupper(static_cast<unsigned char>(member[0]))) return false;
    for (const char* word : {"Error", "Exception", "Interrupt", "Traceback"})
        if (member.find(word) != std::string::npos) return true;
    return false;
}

// Removes each span from `open` through `close`, or to the end if `close` is missing; the search
// resumes at the same index because the text shifted left.
void erase_all(std::string& text, std::string_view open, char close) {
    for (auto at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
        auto end = text.find(close, at + open.size());
        text.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
    }
}

// Skips a bracketed group starting at text[i] (an `open` character); returns the index
// just past its matching `close`.
std::size_t skip_group(const std::string& text, std::size_t i, char open, char close) {
    // Depth counting skips nested groups whole: "<a<b>>" ends past the outer '>'; an unclosed
    // group runs to the end.
    int depth = 0;
    for (; i < text.size(); ++i) {
        if (text[i] == open) ++depth;
        else if (text[i] == close && --depth == 0) return i + 1;
    }
    return i;
}

bool ident_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

}  // namespace

std::string plain_function_name(const std::string& demangled) {
    std::string text = demangled;
    erase_all(text, " [clone ", ']');
    erase_all(text, "[abi:", ']');
    // The anonymous namespace is masked as one character so its parentheses are not stripped as
    // parameters and its space is not taken for a return type; it is restored at the end.
    const std::string anon = "(anonymous namespace)";
    for (auto at = text.find(anon); at != std::string::npos; at = text.find(anon, at))
        text.replace(at, anon.size(), "\x01");

    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        // Only a whole word "operator" is special, so "my_operator" is copied as plain text; its
        // symbol characters are copied before the '<' and '(' rules can take "operator<" for a
        // template or "operator()" for parameters.
        if (text.compare(i, 8, "operator") == 0 && (i == 0 || !ident_char(text[i - 1])) &&
            (i + 8 >= text.size() || !ident_char(text[i + 8]))) {
            out += "operator";
            i += 8;
            if (text.compare(i, 2, "()") == 0) {
                out += "()";
                i += 2;
            } else if (i < text.size() && text[i] == ' ') {
                // operator new / delete / a conversion: the words up to the parameters.
                while (i < text.size() && text[i] != '(') out += text[i++];
            } else {
                while (i < text.size() && std::strchr("+-*/%^&|~!=<>,[]", text[i])) out += text[i++];
            }
            continue;
        }
        if (c == '<') {
            i = skip_group(text, i, '<', '>');
        } else if (c == '(') {
            i = skip_group(text, i, '(', ')');
        } else {
            out += c;
            ++i;
        }
    }
    // Lambdas: "{lambda#1}" -> "{lambda}".
    for (auto at = out.find("{lambda"); at != std::string::npos; at = out.find("{lambda", at + 1)) {
        auto end = out.find('}', at);
        if (end != std::string::npos) out.replace(at, end - at + 1, "{lambda}");
    }
    // Trailing qualifiers, then a leading return type.
    for (bool again = true; again;) {
        again = false;
        for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
            if (out.size() > q.size() && out.compare(out.size() - q.size(), q.size(), q) == 0) {
                out.erase(out.size() - q.size());
                again = true;
            }
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    std::size_t start = 0;
    const auto op = out.find("operator");
    const std::size_t limit = op == std::string::npos ? out.size() : op;
    int braces = 0;
    // The last space at brace depth 0, before any "operator", ends the return type: "void
    // ns::Cls::run" becomes "ns::Cls::run", while the space in "operator new" is kept.
    for (std::size_t i = 0; i < limit; ++i) {
        if (out[i] == '{') ++braces;
        else if (out[i] == '}') --braces;
        else if (out[i] == ' ' && braces == 0) start = i + 1;
    }
    out.erase(0, start);
    for (auto at = out.find('\x01'); at != std::string::npos; at = out.find('\x01', at))
        out.replace(at, 1, anon);
    return out;
}

std::vector<void*> capture_frames(int skip) {
    void* buffer[kMaxFrames];
    const int n = ::backtrace(buffer, kMaxFrames);
    std::vector<void*> frames;
    // Index 0 is capture_frames itself, index 1 its caller; skip=1 also drops the caller.
    for (int i = skip + 1; i < n; ++i) frames.push_back(buffer[i]);   // not this function
    return frames;
}

std::vector<std::string> readable_frames(const std::vector<void*>& frames) {
    std::vector<std::string> out;
    // Only error-constructor frames before the first kept frame are skipped; later ones show as
    // usual.
    bool leading = true;
    for (void* address : frames) {
        for (const auto& loc : locate(address)) {
            if (!own_source(loc.file) || loc.line <= 0 || loc.function.empty()) continue;
            std::string name = plain_function_name(loc.function);
            if (leading && error_constructor(name)) continue;
            leading = false;
            out.push_back(shown_path(loc.file) + ":" + std::to_string(loc.line) + " in " + name);
        }
    }
    return out;
}

std::vector<std::string> raw_frames(const std::vector<void*>& frames) {
    std::vector<std::string> out;
    int index = 0;
    for (void* address : frames) {
        // 32 bytes hold any "%p" text of a 64-bit address.
        char addr[32];
        std::snprintf(addr, sizeof addr, "%p", address);
        Dl_info info{};
        const bool known = dladdr(address, &info) != 0;
        const std::string object = known && info.dli_fname ? info.dli_fname : "??";
        auto locations = locate(address);
        // Without source locations the nearest dynamic symbol is shown; all inlined locations of
        // one address share the same #N.
        if (locations.empty()) {
            std::string name = known && info.dli_sname ? demangle(info.dli_sname) : "??";
            out.push_back("#" + std::to_string(index) + " " + addr + " in " + name + " (" + object + ")");
        }
        for (const auto& loc : locations)
            out.push_back("#" + std::to_string(index) + " " + addr + " in " +
                          (loc.function.empty() ? "??" : loc.function) + " at " +
                          (loc.file.empty() ? "??" : loc.file) + ":" + std::to_string(loc.line) + " (" +
                          object + ")");
        ++index;
    }
    return out;
}

// Frames are taken where the error object is constructed, which for a throw expression is the
// throw site.
Error::Error(const std::string& message) : std::runtime_error(message), frames_(capture_frames(1)) {}

namespace {
std::string type_name_of(const char* mangled) {
    std::string result = demangle(mangled);
    // A std::throw_with_nested wrapper shows as the kind it wraps.
    const std::string wrapper = "std::_Nested_exception<";
    // The prefix test runs first, so back() is only read on a non-empty string.
    if (result.rfind(wrapper, 0) == 0 && result.back() == '>')
        result = result.substr(wrapper.size(), result.size() - wrapper.size() - 1);
    return result;
}
}  // namespace

std::string exception_type_name(const std::exception_ptr& e) {
    if (!e) return "None";
    // Rethrowing is how the stored object's type is matched; Error comes before std::exception so
    // its virtual type_name is used, and the two interruptions need handlers of their own since
    // neither derives from std::exception.
    try {
        std::rethrow_exception(e);
    } catch (const Error& err) {
        return err.type_name();
    } catch (const std::exception& ex) {
        return type_name_of(typeid(ex).name());
    } catch (const KeyboardInterrupt&) {
        return "KeyboardInterrupt";
    } catch (const ExitRequest&) {
        return "SystemExit";
    } catch (...) {
        // Covers any other thrown value: a thrown int shows as "int".
        auto* t = abi::__cxa_current_exception_type();
        return t ? type_name_of(t->name()) : "unknown exception";
    }
}

std::string exception_message(const std::exception_ptr& e) {
    if (!e) return "";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (const KeyboardInterrupt& k) {
        return k.reason;
    } catch (const ExitRequest& r) {
        // ExitRequest has no text, so its status is given as decimal, e.g. "2".
        return std::to_string(r.status);
    } catch (...) {
        return "";
    }
}

}  // namespace vortan
