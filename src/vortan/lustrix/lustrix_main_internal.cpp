/*
 * Small string and process helpers shared by the driver's units: each is a pure function except
 * program_name, which reads the process's saved argument list, and default_dir_name, which reads
 * the clock. They build help text, log directory names and messages.
 */
#include "vortan/lustrix/lustrix_main_internal.hpp"

#include "vortan/lustrix/lustrix_main.hpp"
#include "vortan/lustrix/utils.hpp"
#include "vortan/process.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace vortan::lustrix::driver {

std::string base_name(const std::string& path) {
    auto slash = path.find_last_of('/');
    // With no slash the whole path comes back; a trailing slash gives an empty name, so "a/b/"
    // yields "".
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join_words(const std::vector<std::string>& words) {
    std::string joined;
    // A space goes only between words, so {"a","b"} gives "a b" and an empty list gives "".
    for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
    return joined;
}

std::string program_name() {
    const auto& args = proc::argv();
    return args.empty() ? std::string() : args.front();
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement is never rescanned: replacing
    // "a" with "aa" in "a" gives "aa", not an endless loop.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The current local time formatted with DEFAULT_DIR_FORMAT (%f: microseconds).
std::string default_dir_name() {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    // strftime has no microsecond conversion, so %f is substituted first with a six-digit,
    // zero-padded value, for example 42 becomes "000042".
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    std::string format = replace_all(DEFAULT_DIR_FORMAT, "%f", fmt::format("{:06d}", micros));
    char buf[256];
    std::size_t n = std::strftime(buf, sizeof buf, format.c_str(), &tm);
    return std::string(buf, n);
}

std::string opt_text(const std::optional<std::string>& v) { return v ? *v : "None"; }

}  // namespace vortan::lustrix::driver
