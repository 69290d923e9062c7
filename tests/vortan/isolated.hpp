// Runs a test body in its own forked process (tests that fork or signal).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

#include "vortan/errors.hpp"

// Check inside an isolated body: prints the failed condition and ends the process.
#define ISO_CHECK(...)                                                                    \
    do {                                                                                  \
        if (!(__VA_ARGS__)) {                                                                  \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #__VA_ARGS__); \
            std::fflush(nullptr);                                                         \
            _exit(3);                                                                     \
        }                                                                                 \
    } while (0)

inline void run_isolated(const std::function<void()>& body) {
    EXPECT_EXIT(
        {
            try {
                body();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "unexpected error: %s: %s\n",
                             vortan::exception_type_name(std::current_exception()).c_str(),
                             e.what());
                std::fflush(nullptr);
                _exit(4);
            } catch (...) {
                std::fprintf(stderr, "unexpected non-error exception\n");
                std::fflush(nullptr);
                _exit(4);
            }
            std::fflush(nullptr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// True once `pid` is no child of this process any more (ended and reaped: no zombie).
inline bool fully_reaped(pid_t pid) {
    errno = 0;
    return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}
