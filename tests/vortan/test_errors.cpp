/*
 * Checks that plain_function_name strips demangled names down to their qualified name. It also
 * checks that a thrown vortan::Error records where it was raised. stack() should give filtered
 * frames, innermost first, each as "file:line in plain-name". raw_stack() should keep every frame
 * unfiltered. The raising helpers live in a named namespace and are noinline, so they show up as
 * distinct, qualified frames.
 */
#include "vortan/errors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using ::testing::MatchesRegex;

// Each case traces one demangled form. "void ns::Box<int, std::map<int, int> >::put<char>(char&&)
// const" becomes "ns::Box::put": the return type, all template arguments, the parameters and const
// are dropped. A lambda keeps "{lambda}" but loses its signature and "#2" index.
TEST(PlainFunctionName, KeepsOnlyTheQualifiedName) {
    struct Case {
        const char* demangled;
        const char* plain;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"vortan::lustrix::LustrixEngine::run(std::vector<std::__cxx11::basic_string<char, "
              "std::char_traits<char>, std::allocator<char> >, std::allocator<std::__cxx11::basic_string<"
              "char, std::char_traits<char>, std::allocator<char> > > > const&)",
              "vortan::lustrix::LustrixEngine::run"},
             {"void ns::Box<int, std::map<int, int> >::put<char>(char&&) const", "ns::Box::put"},
             {"ns::f()::{lambda(int)#2}::operator()(int) const", "ns::f::{lambda}::operator()"},
             {"(anonymous namespace)::helper(int)", "(anonymous namespace)::helper"},
             {"std::ostream& ns::operator<< <ns::T>(std::ostream&, ns::T const&)", "ns::operator<<"},
             {"bool ns::operator<(ns::A const&, ns::A const&)", "ns::operator<"},
             {"ns::Conv::operator bool() const", "ns::Conv::operator bool"},
             {"vortan::lustrix::BringUpWorkerBase::_launch_topology() [clone .actor]",
              "vortan::lustrix::BringUpWorkerBase::_launch_topology"},
             {"vortan::str[abi:cxx11](nlohmann::json const&)", "vortan::str"},
             {"main", "main"},
         }) {
        // Streaming the input names the failing case in the report.
        EXPECT_EQ(vortan::plain_function_name(c.demangled), c.plain) << c.demangled;
    }
}

}  // namespace

// Outside the anonymous namespace, so the frames carry a qualified name.
namespace raising {

// Volatile, so the increment after the call cannot be dropped and the caller's frame stays on the
// stack.
volatile int after_call = 0;

[[gnu::noinline]] void raise_value_error() { throw vortan::ValueError("boom"); }

template <typename T>
[[gnu::noinline]] void forward_through_template(const T&) {
    raise_value_error();
    after_call = after_call + 1;   // keeps this frame (no tail call)
}

}  // namespace raising

namespace {

TEST(ErrorStack, ShowsOwnFramesByFileLineAndPlainName) {
    try {
        // Instantiating with a vector of strings puts template arguments into the raw frame, which
        // the check on raw_stack() below looks for.
        raising::forward_through_template(std::vector<std::string>{"x"});
        FAIL() << "no error";
    } catch (const vortan::Error& e) {
        const std::vector<std::string> frames = e.stack();
        ASSERT_GE(frames.size(), 3u);
        // Innermost first, starting at the raising function, not the error's constructor.
        EXPECT_THAT(frames[0], MatchesRegex("tests/vortan/test_errors\\.cpp:[0-9]+ in raising::raise_value_error"));
        EXPECT_THAT(frames[1],
                    MatchesRegex("tests/vortan/test_errors\\.cpp:[0-9]+ in raising::forward_through_template"));
        for (const auto& frame : frames) {
            EXPECT_THAT(frame, MatchesRegex("[^ ]+:[0-9]+ in .+")) << frame;
            for (const char* unwanted : {"??", "<", "(std::", "/usr/", "libc"})
                EXPECT_EQ(frame.find(unwanted), std::string::npos) << frame;
        }
        // The raw stack keeps every frame, the C runtime's included.
        const std::vector<std::string> raw = e.raw_stack();
        // Strictly greater, because stack() drops runtime frames that raw_stack() keeps.
        EXPECT_GT(raw.size(), frames.size());
        EXPECT_TRUE(std::any_of(raw.begin(), raw.end(),
                                [](const std::string& f) { return f.find("libc.so") != std::string::npos; }));
        EXPECT_TRUE(std::any_of(raw.begin(), raw.end(), [](const std::string& f) {
            return f.find("forward_through_template<std::vector<") != std::string::npos;
        }));
    }
}

}  // namespace
