/*
 * Gathers facts about the running process and writes the env.txt sections from them.
 * get_runtime_env fills a mapping once, and write_runtime_values prints it. write_env_variables
 * reads the process environment directly and masks each entry before sorting.
 */
#include "vortan/runenv.hpp"

#include "vortan/plugins.hpp"
#include "vortan/process.hpp"
#include "vortan/secrets.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <unistd.h>

extern char** environ;

namespace vortan::runenv {

namespace {
std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

}  // namespace

Value get_runtime_env() {
    std::error_code ec;
    char stamp[64];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // %z appends the local UTC offset; the buffer holds the formatted stamp.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %z", &tm);
    Value env = Value::object();
    env["host"] = proc::node_name();
    env["user"] = env_or("USER", "");
    env["pid"] = static_cast<int>(::getpid());
    // With the error_code overloads, a failing lookup gives an empty path instead of throwing; the
    // same holds for the executable below.
    env["cwd"] = std::filesystem::current_path(ec).string();
    env["executable"] = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    env["start_time"] = stamp;
    const std::string& path_variable = plugins::plugin_path_variable();
    // An empty variable name gives an empty entry. Otherwise the entry is that variable's value,
    // or empty when the variable is unset.
    env["plugin_path"] = path_variable.empty() ? "" : env_or(path_variable.c_str(), "");
    return env;
}

void write_runtime_values(std::ostream& out, const Value& runtime_env) {
    out << "Runtime values\n==============\n";
    if (runtime_env.is_object())
        for (const auto& [key, value] : runtime_env.items()) out << key << " : " << str(value) << "\n";
    out << "\n";
}

void write_env_variables(std::ostream& out, const std::vector<std::string>& hide) {
    std::vector<std::string> lines;
    // Masking happens before sorting. Since each line starts with the name, sorting whole lines
    // orders them by name.
    for (char** e = environ; e && *e; ++e) lines.push_back(secrets::mask_env_entry(*e, hide));
    std::sort(lines.begin(), lines.end());
    out << "Environment variables\n=====================\n";
    for (const auto& l : lines) out << l << "\n";
    out << "\n";
}

}  // namespace vortan::runenv
