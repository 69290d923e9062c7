#include "vortan/runenv.hpp"

#include "vortan/plugins.hpp"
#include "vortan/process.hpp"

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

std::string masked(std::string text, const std::vector<std::string>& hide) {
    for (const auto& h : hide) {
        if (h.empty()) continue;
        for (auto at = text.find(h); at != std::string::npos; at = text.find(h, at + 8))
            text.replace(at, h.size(), "********");
    }
    return text;
}
// Names of variables that usually hold a secret: any of these words, in any case.
bool secret_name(std::string name) {
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* word : {"TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL", "KEY"})
        if (name.find(word) != std::string::npos) return true;
    return false;
}

std::string variable_line(const std::string& entry, const std::vector<std::string>& hide) {
    auto eq = entry.find('=');
    if (eq != std::string::npos && secret_name(entry.substr(0, eq))) return entry.substr(0, eq + 1) + "********";
    return masked(entry, hide);
}
}  // namespace

Value get_runtime_env() {
    std::error_code ec;
    char stamp[64];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %z", &tm);
    Value env = Value::object();
    env["host"] = proc::node_name();
    env["user"] = env_or("USER", "");
    env["pid"] = static_cast<int>(::getpid());
    env["cwd"] = std::filesystem::current_path(ec).string();
    env["executable"] = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    env["start_time"] = stamp;
    const std::string& path_variable = plugins::plugin_path_variable();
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
    for (char** e = environ; e && *e; ++e) lines.push_back(variable_line(*e, hide));
    std::sort(lines.begin(), lines.end());
    out << "Environment variables\n=====================\n";
    for (const auto& l : lines) out << l << "\n";
    out << "\n";
}

}  // namespace vortan::runenv
