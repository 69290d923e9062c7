/*
 * Command-line helpers, validation of the devices-to-clean option, renaming in cleaner device
 * lists, a logical-router test on testbed configurations and the process-wide orchestrator
 * registry. validate_clean_devices loads a text as YAML, re-reads its scalars with libyaml to
 * learn how each was written, and then passes working elements to device_sets, which checks their
 * types, expands the names and merges duplicate sets. devices_of_sets then maps those name sets to
 * testbed devices. The registry in bringup_globals is shared with the signal and exit handlers,
 * which, like tear_down_all_topologies, walk it by index.
 */
#include "vortan/lustrix/utils.hpp"

#include "vortan/errors.hpp"
#include "vortan/log.hpp"
#include "vortan/lustrix/exceptions.hpp"
#include "vortan/lustrix/internal.hpp"
#include "vortan/process.hpp"
#include "vortan/yaml.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

namespace vortan::lustrix {

namespace {
// One name, used both by the load-time level setting and by logger().
const char* const LOGGER_NAME = "vortan.lustrix.utils";

// The module's logger is quiet (WARNING) from the moment the library is loaded.
const bool logger_set_at_load = [] {
    // Set in a static initialiser, so the level is already WARNING before logger() can first be
    // called.
    log::getLogger(LOGGER_NAME).setLevel(log::WARNING);
    return true;
}();

const log::Logger& logger() {
    static log::Logger& l = log::getLogger(LOGGER_NAME);
    return l;
}

// Puts `sep` only between words; an empty list gives an empty text.
std::string join(const std::vector<std::string>& words, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) out += (i ? sep : "") + words[i];
    return out;
}

}  // namespace

// ---- option parsing ------------------------------------------------------------

void ArgvQuotingParser::error(const std::string& message) {
    // Instead of exiting, it throws ArgsParseError. The text holds the process's arguments with
    // secret values masked, the message with those secret values scrubbed, and the help, separated
    // by "\r\n".
    const auto& args = proc::argv();
    const argparse::WordRule rule = word_rule();
    std::string text = "The following arguments were used : " + join(mask_secret_args(args, rule), " ");
    text += "\r\n" + secrets::scrub(message, secret_arg_values(args, rule));
    text += "\r\n" + format_help();
    throw ArgsParseError(text);
}

Value parse_cli_args(argparse::ArgumentParser& parser) {
    // A reference to the process's argument list; it is rewritten below.
    auto& args = proc::argv();
    std::vector<std::string> rest;
    if (args.size() > 1) rest.assign(args.begin() + 1, args.end());
    // parse_known_args keeps unrecognised arguments in `extras` rather than failing on them.
    argparse::ParseResult parsed = parser.parse_known_args(rest);

    std::vector<std::string> updated;
    if (!args.empty()) updated.push_back(args.front());
    updated.insert(updated.end(), parsed.extras.begin(), parsed.extras.end());
    // argv now holds the program name plus only the arguments this parser did not take, so
    // ["prog", "--testbed", "t.yaml", "--x"] with --testbed known becomes ["prog", "--x"].
    args = std::move(updated);

    Value out = Value::object();
    // Options whose value is null are left out of the result.
    for (const auto& [dest, value] : parsed.ns.items())
        if (!value.is_null()) out[dest] = value;
    return out;
}

std::string help_suppress_lustrix(const std::string& msg) {
    const auto& args = proc::argv();
    if (args.empty()) return msg;
    const std::string& prog = args.front();
    // Takes the last seven characters, then whatever follows a slash in them: "/opt/bin/lustrix"
    // gives "lustrix" and so suppresses the help, while "/a/lustrix2" gives "ustrix2" and keeps
    // it.
    std::string tail = prog.size() > 7 ? prog.substr(prog.size() - 7) : prog;
    if (auto slash = tail.find_last_of('/'); slash != std::string::npos) tail = tail.substr(slash + 1);
    return tail == "lustrix" ? argparse::SUPPRESS : msg;
}

// ---- devices to clean ----------------------------------------------------------

namespace {
// Any advice follows the fixed sentence after two spaces.
std::string unsupported(const std::string& shown, const std::string& advice = "") {
    std::string msg = "Devices to clean (" + shown + ") were specified using an unsupported format.";
    return advice.empty() ? msg : msg + "  " + advice;
}

// A YAML timestamp (a date, or a date and time), which reads as no device name.
bool timestamp_form(const std::string& text) {
    // Matches, for example, "2020-01-01" and "2020-1-1 10:00:00Z".
    static const std::regex ts(
        R"(^\s*\d{4}-\d{1,2}-\d{1,2}([Tt ]\s*\d{1,2}:\d{2}:\d{2}(\.\d*)?\s*(Z|[-+]\d{1,2}(:\d{2})?)?)?\s*$)");
    return std::regex_match(text, ts);
}

// A YAML 1.1 base-60 number ("1:30").
bool sexagesimal_form(const std::string& text) {
    // Matches, for example, "1:30" and "-2:05:10".
    static const std::regex sexagesimal(R"(^[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?$)");
    return std::regex_match(text, sexagesimal);
}

// A scalar of a YAML text as written, and how it was written.
struct Scalar {
    std::string value;
    // True when the scalar was written without quotes and not as a block.
    bool plain = false;
    bool text_tag = false;   // `!!str` or `!`: text whatever it looks like
};

// The scalars of a YAML text, in order. The text is valid YAML.
std::vector<Scalar> scalars_of(const std::string& text) {
    std::vector<Scalar> found;
    yaml_parser_t parser;
    // On a failed initialisation nothing is found; a parse error ends the loop and keeps the
    // scalars found so far.
    if (!yaml_parser_initialize(&parser)) return found;
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_event_t event;
    while (yaml_parser_parse(&parser, &event)) {
        // The event type is read before yaml_event_delete releases the event.
        const bool end = event.type == YAML_STREAM_END_EVENT;
        if (event.type == YAML_SCALAR_EVENT) {
            const auto& sc = event.data.scalar;
            // The parser reports tags with their handles expanded, so `!!str` arrives in its full
            // tag:yaml.org,2002:str form.
            const std::string tag = sc.tag ? reinterpret_cast<const char*>(sc.tag) : "";
            found.push_back({std::string(reinterpret_cast<const char*>(sc.value), sc.length),
                             sc.style == YAML_PLAIN_SCALAR_STYLE, tag == "!" || tag == "tag:yaml.org,2002:str"});
        }
        yaml_event_delete(&event);
        if (end) break;
    }
    yaml_parser_delete(&parser);
    return found;
}

// The plain, untagged scalars that are dates or base-60 numbers: written so they are no
// device names, whatever the reader made of them.
std::set<std::string> plain_non_names(const std::vector<Scalar>& scalars) {
    // For "[2020-01-01, '2020-01-02', 1:30]" this gives {"2020-01-01", "1:30"}; the quoted date
    // remains a name.
    std::set<std::string> found;
    for (const auto& sc : scalars)
        if (sc.plain && !sc.text_tag && (timestamp_form(sc.value) || sexagesimal_form(sc.value)))
            found.insert(sc.value);
    return found;
}

// The first plain scalar as written, else the whole text.
std::string first_plain(const std::vector<Scalar>& scalars, const std::string& text) {
    // Error messages show the value as the user typed it rather than as the reader converted it.
    for (const auto& sc : scalars)
        if (sc.plain) return sc.value;
    return text;
}

// A text that reads as one number, truth value or date: no name, and no form of the
// devices to clean either.
CleanDeviceValidationError lone_value(const std::string& text, const std::string& written, const char* kind) {
    // Written "yes" as a truth value gives advice to write ['yes'] to name a device "yes".
    return CleanDeviceValidationError(unsupported(
        text, written + " reads as " + kind + ", not as a device name; to clean a device named " + written +
                  ", write ['" + written + "']."));
}

bool is_name(const Value& v, const std::set<std::string>& not_names) {
    // A text in `not_names` is no name even though the reader turned it into a string.
    return v.is_string() && !not_names.count(v.get_ref<const std::string&>());
}

// Steps after the reading: each element of `working` describes one set, a name or a list
// of names. `not_names` are texts that stand for other values.
Value device_sets(const Value& working, const std::set<std::string>& not_names = {}) {
    // The first pass checks types only: an element is a name or a list of names, one level deep.
    for (const auto& element : working) {
        if (is_name(element, not_names)) continue;
        if (element.is_array()) {
            for (const auto& inner : element)
                if (!is_name(inner, not_names))
                    throw CleanDeviceValidationError("Clean device " + str(inner) +
                                                     " has an invalid type.  It must be specified as a string.");
            continue;
        }
        throw CleanDeviceValidationError("Clean device " + str(element) +
                                         " has an invalid type.  It must be specified as a list or string.");
    }
    if (working.empty()) return Value::array();

    std::vector<std::vector<std::string>> sets;
    std::map<std::string, int> times;
    std::vector<std::string> repeated;
    for (const auto& element : working) {
        // A single-name element becomes a one-name set.
        std::vector<std::string> names = element.is_string()
                                             ? std::vector<std::string>{element.get<std::string>()}
                                             : element.get<std::vector<std::string>>();
        auto set = argparse::expand_nargs_list(names);
        for (const auto& name : set)
            if (++times[name] == 2) repeated.push_back(name);
        // Sorting makes sets that hold the same names in another order identical before duplicate
        // sets are removed.
        std::sort(set.begin(), set.end());
        sets.push_back(std::move(set));
    }
    if (!repeated.empty())
        logger().warning("Devices to clean {} are given more than once; each is cleaned once.", repr(repeated));
    Value result = Value::array();
    for (const auto& set : argparse::remove_dups_from_multiple_nargs_list(sets)) result.push_back(set);
    return result;
}

// A flat list of names is one set; any other list gives a set per element.
Value working_of_list(const Value& list, const std::set<std::string>& not_names = {}) {
    // ["a", "b"] becomes the single set [["a", "b"]]; ["a", ["b", "c"]] stays as it is and gives
    // two sets; an empty list stays empty.
    if (!list.empty() && std::all_of(list.begin(), list.end(), [&](const Value& v) { return is_name(v, not_names); }))
        return Value::array({list});
    return list;
}
// The words of `text` (split at white space) as one set.
Value words_as_one_set(const std::string& text) {
    // "r1  r2" gives [["r1", "r2"]], checked and expanded by device_sets.
    Value names = Value::array();
    for (auto& w : argparse::split_whitespace(text)) names.push_back(w);
    return device_sets(Value::array({names}));
}
}  // namespace

Value validate_clean_devices(const Value& clean_devices) {
    // Null means no choice and returns null, which differs from the empty list that "''" gives.
    if (clean_devices.is_null()) return nullptr;

    // An array argument is taken whole as one set, so ["a", ["b"]] fails because "b" sits inside a
    // nested list.
    if (clean_devices.is_array()) return device_sets(Value::array({clean_devices}));
    if (!clean_devices.is_string()) {
        // A non-text that truthy() treats as false also counts as no choice; any other non-text is
        // rejected.
        if (truthy(clean_devices)) throw CleanDeviceValidationError(unsupported(str(clean_devices)));
        return nullptr;
    }
    const std::string& text = clean_devices.get_ref<const std::string&>();
    if (text.empty()) return nullptr;

    Value reading;
    try {
        reading = yaml_load(text, "<clean devices>");
    } catch (const YamlError&) {
        // The YAML error stays nested inside the validation error.
        std::throw_with_nested(
            CleanDeviceValidationError(unsupported(text, "They must be loadable as a YAML string.")));
    }
    // blanks, "~", "null" or a comment alone: no choice made
    if (reading.is_null()) return nullptr;
    // Scalars are re-read from the raw text because the loaded value no longer shows quoting or
    // tags.
    const std::vector<Scalar> scalars = scalars_of(text);
    const std::set<std::string> not_names = plain_non_names(scalars);
    // A lone number or truth value, such as "42" or "true", is rejected with advice showing the
    // text as typed.
    if (reading.is_number() || reading.is_boolean())
        throw lone_value(text, first_plain(scalars, text), reading.is_boolean() ? "a truth value" : "a number");
    if (reading.is_string()) {
        const std::string& scalar = reading.get_ref<const std::string&>();
        if (scalar.empty()) return Value::array();
        // Brackets inside a single scalar suggest a list that was not written in list form.
        if (scalar.find_first_of("[]") != std::string::npos)
            throw CleanDeviceValidationError(unsupported(text, "Try enclosing with square brackets."));
        if (not_names.count(scalar)) throw lone_value(text, scalar, "a date");
        // `!!str 2020-01-01`: the tag is no name, the text after it is names
        if (!scalars.empty() && scalars.front().text_tag) return words_as_one_set(scalar);
        // names as written, split at white space: "1001 on" names two devices
        return words_as_one_set(text);
    }
    // Any other reading, such as a mapping, is rejected.
    if (!reading.is_array()) throw CleanDeviceValidationError(unsupported(text));
    // "[r1, r2]" gives one set; "[[r1], r2]" gives two.
    return device_sets(working_of_list(reading, not_names), not_names);
}

// For lists that are already values: no YAML reading, and every string counts as a name.
Value validate_clean_device_list(const Value& clean_devices) {
    if (clean_devices.is_null()) return nullptr;
    if (!clean_devices.is_array()) throw CleanDeviceValidationError(unsupported(str(clean_devices)));
    return device_sets(working_of_list(clean_devices));
}

std::vector<std::vector<Devices::Ptr>> devices_of_sets(const Testbed& testbed, const Value& sets) {
    std::vector<std::vector<Devices::Ptr>> out;
    std::map<const Device*, std::string> chosen_by;
    std::vector<std::string> unknown;
    bool named = false;
    // Sets are walked in order, and a device is kept only in the first set that names it. Empty
    // sets are dropped, and unknown names are collected for one warning.
    for (const auto& names : sets) {
        std::vector<Devices::Ptr> set;
        for (const auto& name_value : names) {
            const std::string name = str(name_value);
            named = true;
            Devices::Ptr device = testbed.devices.find(name);
            if (!device) {
                unknown.push_back(name);
                continue;
            }
            // chosen_by is keyed by device pointer, so two different names that find() resolves to
            // one device are caught here.
            auto [at, fresh] = chosen_by.emplace(device.get(), name);
            if (!fresh) {
                logger().warning("Devices to clean {} name the same device {}; it is cleaned once.",
                                 repr(std::vector<std::string>{at->second, name}), repr(std::string_view(device->name)));
                continue;
            }
            set.push_back(std::move(device));
        }
        if (!set.empty()) out.push_back(std::move(set));
    }
    const std::string testbed_name = repr(std::string_view(testbed.name));
    // Fails only when some name was given but no set survived; input made only of empty sets
    // returns empty without error.
    if (named && out.empty())
        throw CleanDeviceValidationError(fmt::format(
            "None of the devices to clean {} is a device of testbed {}: nothing to clean.", repr(unknown), testbed_name));
    if (!unknown.empty())
        logger().warning("Devices to clean {} are no devices of testbed {}; they are not cleaned.", repr(unknown),
                         testbed_name);
    return out;
}

// ---- actual device names -------------------------------------------------------

void update_cleandefs_with_actual_device_names(const Testbed* testbed, const std::vector<Value*>& cleandefs) {
    // Each definition must be a mapping with a 'devices' list; otherwise the error is logged and
    // the definition is left unchanged.
    for (Value* def : cleandefs) {
        // A copy taken before any change, so the messages show the definition as it was given.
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
            // A nested list or mapping anywhere makes the whole definition unusable; its collected
            // names are discarded and 'devices' is left unchanged.
            if (name.is_array() || name.is_object()) {
                unusable = true;
                break;
            }
            // Without a testbed, or for a name that is not a text, nothing is looked up and the
            // name is kept as given, with a warning.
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
            // Duplicates are dropped after translation, so two names that resolve to one device
            // leave one entry, in first-seen order.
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
    // A missing or null 'devices' key means no logical routers; a 'devices' value that is not a
    // mapping raises TypeError.
    if (devices == config.end() || devices->is_null()) return false;
    if (!devices->is_object()) throw TypeError("Testbed 'devices' is not a mapping.");
    for (const auto& [name, entry] : devices->items()) {
        if (entry.is_null()) continue;
        if (!entry.is_object()) throw TypeError("Testbed device " + repr(std::string_view(name)) + " is not a mapping.");
        // An entry without a 'type' key is skipped even when 'logical' is set.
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
    // Function-local static, built on first use; _install_exit_handler calls it before
    // registering, so it outlives the exit handler.
    static BringupGlobals globals;
    return globals;
}

void tear_down_all_topologies() {
    (void)logger_set_at_load;
    // Logged at info level, so the WARNING level set at load hides this message unless the level
    // is changed.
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
