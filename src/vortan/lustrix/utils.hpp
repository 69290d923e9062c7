// Shared utilities: option parsing off the argument list, devices-to-clean validation,
// actual device names, logical-router detection and the per-process orchestrator registry.
#pragma once

#include "vortan/argparse.hpp"
#include "vortan/secrets.hpp"
#include "vortan/testbed.hpp"
#include "vortan/value.hpp"

#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace vortan::lustrix {

// ---- option parsing ------------------------------------------------------------

// The option parser of the tool: a parse failure raises ArgsParseError instead of
// ending the process. Its text is three parts joined by "\r\n": "The following
// arguments were used : <argument list joined by blanks, secrets masked>", the
// parser's message, the parser's full help.
class ArgvQuotingParser : public argparse::ArgumentParser {
public:
    using argparse::ArgumentParser::ArgumentParser;
    [[noreturn]] void error(const std::string& message) override;
};

// Parses the options `parser` knows out of proc::argv() (after element 0), replaces
// the words after element 0 by the unrecognised ones and returns dest -> value without
// the null values. On a parse failure the argument list is left as it was.
Value parse_cli_args(argparse::ArgumentParser& parser);

// The suppress marker when the program path (proc::argv()[0]) ends in "lustrix",
// otherwise `msg`.
std::string help_suppress_lustrix(const std::string& msg);

// Option whose values are a secret: masked wherever the argument list is echoed.
inline constexpr const char* SECRET_OPTION = "-result_postback_token";
inline constexpr const char* SECRET_MASK = secrets::MASK;
// The argument list with the secret option's values masked: "-opt v1 v2", "-opt=v" and
// any leading part of the option name ("-result_post v"); `rule` is that of the parser
// that reads the option.
inline std::vector<std::string> mask_secret_args(const std::vector<std::string>& args,
                                                 const argparse::WordRule& rule) {
    return secrets::mask_args(args, {SECRET_OPTION}, rule);
}
// The secret option's values as they stand in `args` (for scrubbing other texts).
inline std::vector<std::string> secret_arg_values(const std::vector<std::string>& args,
                                                  const argparse::WordRule& rule) {
    return secrets::arg_values(args, {SECRET_OPTION}, rule);
}

// ---- devices to clean ----------------------------------------------------------

// Devices to clean -> device sets: null (no choice made), or a list of sorted lists of
// names (possibly empty). Accepts null, a list of names (one set) or a text read as YAML:
// nothing (empty, blanks, "~", a comment alone) is no choice; a text gives the names of
// the text as written, split at white space (one set), or of the text after an explicit
// `!!str` tag; a list gives sets whose elements are names or lists of names, an element
// written plain as a number, truth value, null, date or mapping refused (quoted or
// `!!str`, it is a name). A text that reads as one number, truth value, date or timestamp,
// or as a mapping, is refused. A name given twice is kept once, with a warning. Refused forms raise
// CleanDeviceValidationError.
Value validate_clean_devices(const Value& clean_devices);
// The same for a list that is data already (the clean file's `clean_devices`): a flat
// list of names is one set, any other list a set per element.
Value validate_clean_device_list(const Value& clean_devices);
// The testbed's devices that the sets name (by name or alias), set by set. A device named
// again is cleaned once, with a warning; names of no device are dropped with a warning
// naming them, and sets left empty are dropped. Names given but none of them a device of
// the testbed: CleanDeviceValidationError.
std::vector<std::vector<Devices::Ptr>> devices_of_sets(const Testbed& testbed, const Value& device_sets);

// ---- actual device names -------------------------------------------------------

// Rewrites each clean definition's `devices` list in place with the actual names of the
// devices the names designate in `testbed` (null: no testbed); unknown names stay, with a
// warning; a definition that cannot be processed is logged and left as it was.
void update_cleandefs_with_actual_device_names(const Testbed* testbed,
                                               const std::vector<Value*>& cleandefs);

// True when a device of the description that has a `type` also has a true `logical`.
// Accepts whatever load_arbitrary accepts.
bool testbed_config_contains_logical_routers(const Value& testbed_config);
bool testbed_config_contains_logical_routers(std::istream& testbed_config);

// ---- orchestrator registry -----------------------------------------------------

// What the registry, the signal handlers and the exit handler use of an orchestrator.
// BringUpWorkerBase implements it.
class RegisteredOrchestrator {
public:
    virtual ~RegisteredOrchestrator() = default;
    virtual bool shutting_down() const = 0;
    virtual void tear_down_topology(bool raise_stored_exception = true) = 0;
};

// The process's registry of orchestrators is in internal.hpp.

}  // namespace vortan::lustrix
