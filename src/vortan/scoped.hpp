// Scoped blocks whose exit must see the error in flight.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

namespace vortan {

// Enters `obj`, runs `body`, then calls `obj.exit(error)` with the error that ended the
// body (nullptr when it ended normally) and rethrows that error. An error raised by
// `exit` itself replaces the one in flight. Returns what `body` returns.
template <typename T, typename Body>
decltype(auto) scoped(T& obj, Body&& body) {
    obj.enter();
    using R = std::invoke_result_t<Body&>;
    if constexpr (std::is_void_v<R>) {
        try {
            std::forward<Body>(body)();
        } catch (...) {
            obj.exit(std::current_exception());
            throw;
        }
        obj.exit(nullptr);
    } else {
        R result = [&]() -> R {
            try {
                return std::forward<Body>(body)();
            } catch (...) {
                obj.exit(std::current_exception());
                throw;
            }
        }();
        obj.exit(nullptr);
        return result;
    }
}

// True when `e` holds an ordinary error (a std::exception); false for nothing and for
// the interruptions (KeyboardInterrupt, ExitRequest) and anything else.
inline bool is_ordinary_error(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace vortan
