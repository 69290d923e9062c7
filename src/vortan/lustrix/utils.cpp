#include "vortan/lustrix/utils.hpp"

#include "vortan/errors.hpp"
#include "vortan/log.hpp"
#include "vortan/lustrix/exceptions.hpp"
#include "vortan/lustrix/internal.hpp"
#include "vortan/process.hpp"
#include "vortan/yaml.hpp"

#include <algorithm>
#include <regex>

namespace vortan::lustrix {

namespace {
const char* const LOGGER_NAME = "vortan.lustrix.utils";

// The module's logger is quiet (WARNING) from the moment the library is loaded.
const bool logger_set_at_load = [] {
    log::getLogger(LOGGER_NAME).setLevel(log::WARNING);
    return true;
}();

const log::Logger& logger() {
    static log::Logger& l = log::getLogger(LOGGER_NAME);
    return l;
}

std::string join(const std::vector<std::string>& words, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) out += (i ? sep : "") + words[i];
    return out;
}

// The option name part of a word ("-opt" of "-opt=value") when it names the secret
// option or a leading part of it.
bool names_secret_option(const std::string& word) {
    if (word.size() < 2 || word[0] != '-') return false;
    std::string name = word.substr(0, word.find('='));
    name.erase(0, name.find_first_not_of('-'));
    const std::string secret = std::string(SECRET_OPTION).substr(1);
    return !name.empty() && secret.compare(0, name.size(), name) == 0;
}

// A word the parser would take as an option's value.
bool value_word(const std::string& word) {
    static const std::regex negative(R"(^-\d+$|^-\d*\.\d+$)");
    return word.empty() || word[0] != '-' || word == "-" || std::regex_match(word, negative);
}

// Walks the secret option's values: calls `on_value(index, offset)` for each word (or
// part of a word after `offset`) that holds one. The word right after the option counts
// as a value even when it starts with "-": a token may, and the parser then fails on it.
template <typename F>
void for_each_secret(const std::vector<std::string>& args, F on_value) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!names_secret_option(args[i])) continue;
        if (auto eq = args[i].find('='); eq != std::string::npos) {
            on_value(i, eq + 1);
            continue;
        }
        if (i + 1 < args.size() && args[i + 1] != "--") on_value(++i, std::size_t{0});
        while (i + 1 < args.size() && value_word(args[i + 1])) on_value(++i, std::size_t{0});
    }
}

}  // namespace

std::string scrub_secret_values(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) {
        if (s.empty()) continue;
        for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + std::strlen(SECRET_MASK)))
            text.replace(at, s.size(), SECRET_MASK);
    }
    return text;
}

// ---- option parsing ------------------------------------------------------------

std::vector<std::string> mask_secret_args(const std::vector<std::string>& args) {
    std::vector<std::string> out = args;
    for_each_secret(args, [&](std::size_t i, std::size_t offset) {
        out[i] = out[i].substr(0, offset) + SECRET_MASK;
    });
    return out;
}

std::vector<std::string> secret_arg_values(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for_each_secret(args, [&](std::size_t i, std::size_t offset) { out.push_back(args[i].substr(offset)); });
    return out;
}

void ArgvQuotingParser::error(const std::string& message) {
    const auto& args = proc::argv();
    std::string text = "The following arguments were used : " + join(mask_secret_args(args), " ");
    text += "\r\n" + scrub_secret_values(message, secret_arg_values(args));
    text += "\r\n" + format_help();
    throw ArgsParseError(text);
}

Value parse_cli_args(argparse::ArgumentParser& parser) {
    auto& args = proc::argv();
    std::vector<std::string> rest;
    if (args.size() > 1) rest.assign(args.begin() + 1, args.end());
    argparse::ParseResult parsed = parser.parse_known_args(rest);

    std::vector<std::string> updated;
    if (!args.empty()) updated.push_back(args.front());
    updated.insert(updated.end(), parsed.extras.begin(), parsed.extras.end());
    args = std::move(updated);

    Value out = Value::object();
    for (const auto& [dest, value] : parsed.ns.items())
        if (!value.is_null()) out[dest] = value;
    return out;
}

std::string help_suppress_lustrix(const std::string& msg) {
    const auto& args = proc::argv();
    if (args.empty()) return msg;
    const std::string& prog = args.front();
    std::string tail = prog.size() > 7 ? prog.substr(prog.size() - 7) : prog;
    if (auto slash = tail.find_last_of('/'); slash != std::string::npos) tail = tail.substr(slash + 1);
    return tail == "lustrix" ? argparse::SUPPRESS : msg;
}

// ---- devices to clean ----------------------------------------------------------

namespace {
std::string unsupported(const std::string& shown, const std::string& advice = "") {
    std::string msg = "Devices to clean (" + shown + ") were specified using an unsupported format.";
    return advice.empty() ? msg : msg + "  " + advice;
}

// A plain YAML timestamp (a date, or a date and time), which reads as no device name.
bool plain_timestamp(const std::string& text) {
    static const std::regex ts(
        R"(^\s*\d{4}-\d{1,2}-\d{1,2}([Tt ]\s*\d{1,2}:\d{2}:\d{2}(\.\d*)?\s*(Z|[-+]\d{1,2}(:\d{2})?)?)?\s*$)");
    return std::regex_match(text, ts);
}
}  // namespace

Value validate_clean_devices(const Value& clean_devices) {
    if (clean_devices.is_null()) return nullptr;

    Value working;
    if (clean_devices.is_string() && !clean_devices.get_ref<const std::string&>().empty()) {
        const std::string& text = clean_devices.get_ref<const std::string&>();
        Value reading;
        try {
            reading = yaml_load(text, "<clean devices>");
        } catch (const YamlError&) {
            std::throw_with_nested(CleanDeviceValidationError(
                unsupported(text, "They must be loadable as a YAML string.")));
        }
        if (reading.is_array() && !reading.empty() &&
            std::all_of(reading.begin(), reading.end(), [](const Value& v) { return v.is_string(); }))
            working = Value::array({reading});
        else
            working = reading;

        if (working.is_string()) {
            const std::string& scalar = working.get_ref<const std::string&>();
            if (plain_timestamp(text))
                throw CleanDeviceValidationError(
                    unsupported(text, "A date is not a device name; enclose device names in square brackets."));
            if (scalar.empty()) {
                working = Value::array();
            } else {
                if (scalar.find_first_of("[]") != std::string::npos)
                    throw CleanDeviceValidationError(unsupported(text, "Try enclosing with square brackets."));
                Value names = Value::array();
                for (auto& w : argparse::split_whitespace(text)) names.push_back(w);
                working = Value::array({names});
            }
        } else if (working.is_number() || working.is_boolean()) {
            throw CleanDeviceValidationError(unsupported(
                text, "A number or a truth value is not a device name; enclose device names in square brackets."));
        } else if (working.is_object()) {
            throw CleanDeviceValidationError(unsupported(text));
        }
    } else if (clean_devices.is_array()) {
        working = Value::array({clean_devices});
    } else if (truthy(clean_devices)) {
        throw CleanDeviceValidationError(unsupported(str(clean_devices)));
    } else {
        return nullptr;
    }

    if (working.is_null()) return nullptr;

    for (const auto& element : working) {
        if (element.is_string()) continue;
        if (element.is_array()) {
            for (const auto& inner : element)
                if (!inner.is_string())
                    throw CleanDeviceValidationError("Clean device " + str(inner) +
                                                     " has an invalid type.  It must be specified as a string.");
            continue;
        }
        throw CleanDeviceValidationError("Clean device " + str(element) +
                                         " has an invalid type.  It must be specified as a list or string.");
    }
    if (working.empty()) return Value::array();

    std::vector<std::vector<std::string>> sets;
    for (const auto& element : working) {
        std::vector<std::string> names = element.is_string()
                                             ? std::vector<std::string>{element.get<std::string>()}
                                             : element.get<std::vector<std::string>>();
        auto set = argparse::expand_nargs_list(names);
        std::sort(set.begin(), set.end());
        sets.push_back(std::move(set));
    }
    Value result = Value::array();
    for (const auto& set : argparse::remove_dups_from_multiple_nargs_list(sets)) result.push_back(set);
    return result;
}

// ---- actual device names -------------------------------------------------------

void update_cleandefs_with_actual_device_names(const Testbed* testbed, const std::vector<Value*>& cleandefs) {
    for (Value* def : cleandefs) {
        const Value shown = def ? *def : Value();
        auto fail = [&] { logger().error("Cleaner definition does not have 'devices' key : {}", str(shown)); };
        if (!def || !def->is_object()) {
            fail();
            continue;
        }
        auto it = def->find("devices");
        if (it == def->end() || !it->is_array()) {
            fail();
            continue;
        }
        const Value names = *it;
        Value collected = Value::array();
        bool unusable = false;
        for (const auto& name : names) {
            if (name.is_array() || name.is_object()) {
                unusable = true;
                break;
            }
            Devices::Ptr device = (testbed && name.is_string()) ? testbed->devices.find(name.get<std::string>())
                                                                : nullptr;
            Value actual = name;
            if (device) {
                actual = device->name;
            } else {
                logger().warning(
                    "Device {} was detected in cleaner configuration {} but no corresponding device could be "
                    "found in the testbed configuration.",
                    str(name), str(shown));
            }
            if (std::find(collected.begin(), collected.end(), actual) == collected.end())
                collected.push_back(std::move(actual));
        }
        if (unusable) {
            fail();
            continue;
        }
        (*def)["devices"] = std::move(collected);
    }
}

namespace {
bool contains_logical_routers(const Value& config) {
    auto devices = config.find("devices");
    if (devices == config.end() || devices->is_null()) return false;
    if (!devices->is_object()) throw TypeError("Testbed 'devices' is not a mapping.");
    for (const auto& [name, entry] : devices->items()) {
        if (entry.is_null()) continue;
        if (!entry.is_object()) throw TypeError("Testbed device " + repr(std::string_view(name)) + " is not a mapping.");
        if (!entry.contains("type")) continue;
        auto logical = entry.find("logical");
        if (logical != entry.end() && truthy(*logical)) return true;
    }
    return false;
}
}  // namespace

bool testbed_config_contains_logical_routers(const Value& testbed_config) {
    return contains_logical_routers(load_arbitrary(testbed_config));
}

bool testbed_config_contains_logical_routers(std::istream& testbed_config) {
    return contains_logical_routers(load_arbitrary(testbed_config));
}

// ---- orchestrator registry -----------------------------------------------------

BringupGlobals& bringup_globals() {
    static BringupGlobals globals;
    return globals;
}

void tear_down_all_topologies() {
    (void)logger_set_at_load;
    logger().info("Tearing down all topologies...");
    // Index loop: never hold an iterator across a teardown. Each entry is kept alive by
    // its own reference while it tears down.
    auto& list = bringup_globals().bringup_instances;
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::shared_ptr<RegisteredOrchestrator> entry = list[i];
        if (!entry) continue;
        entry->tear_down_topology(true);
    }
}

}  // namespace vortan::lustrix
