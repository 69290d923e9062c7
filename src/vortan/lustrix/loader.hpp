// The clean-file loader: reads a clean file (or takes a mapping read from one), validates
// it against the clean-file schema and resolves the cleaner and bring-up classes.
//
// The clean configuration it returns (a mapping):
//   cleaners      cleaner name -> clean definition; every definition holds `module`
//                 (the dotted module name), `class` (the registered dotted class name
//                 "module.Class", a cleaner class), `devices` (the devices of the
//                 definition, those of its `groups` appended) and its other entries.
//   devices       device name -> clean settings (images normalised); the settings of
//                 every group a device belongs to are filled in where the device sets
//                 nothing of its own.
//   groups, clean_devices, extends   as the file gives them (when it gives them).
//   bringup       orchestrator name -> settings, with `class` added like a cleaner's.
// `cleaners` and `devices` are always present (empty mappings when the file has none);
// loading nothing yields just those two.
//
// `extends` names clean files (paths relative to the directory of the file that names
// them; the current directory for a mapping) whose content is loaded first, in order,
// with the extending content merged over it. Each file is read once per load however
// often it is named; the values merged in for `extends` are bounded per load (a file
// counts each time it is named), and pending signal handlers run between the files.
//
// Every failure is a YamlConfigError whose message names the source and the key path;
// the underlying failure stays attached as its nested cause.
#pragma once

#include "vortan/value.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vortan::lustrix {

class LustrixFileLoader {
public:
    LustrixFileLoader() = default;
    // `testbed` is the testbed configuration (a mapping with `devices`); group members
    // are resolved against it: a member named by a device's `alias` becomes that
    // device's name.
    explicit LustrixFileLoader(Value testbed) : testbed_(std::move(testbed)) {}

    // A clean file.
    Value load(const std::filesystem::path& path) const;
    Value load(const std::string& path) const { return load(std::filesystem::path(path)); }
    Value load(const char* path) const { return path ? load(std::filesystem::path(path)) : load(); }
    // A mapping read from a clean file (`source_name` names it in error messages); a
    // text is taken as a file path, nothing as no file.
    Value load(const Value& content, std::string_view source_name = "<mapping>") const;
    // Nothing: {"cleaners": {}, "devices": {}}.
    Value load() const;

    const std::optional<Value>& testbed() const { return testbed_; }

    // Values the `extends` of one load may merge in, in all (as many as one YAML document
    // may hold; a file counts each time it is named).
    static constexpr std::size_t kMaxExtendedValues = 5'000'000;
    void set_max_extended_values(std::size_t n) { max_extended_values_ = n; }

private:
    std::optional<Value> testbed_;
    std::size_t max_extended_values_ = kMaxExtendedValues;
};

}  // namespace vortan::lustrix
