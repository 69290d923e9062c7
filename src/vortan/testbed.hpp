// Testbed model and loader: a named testbed with its devices in file order, each device
// with its name, alias and clean metadata. Loader log messages go to the logger
// "vortan.topology.loader".
#pragma once

#include "vortan/value.hpp"

#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vortan {

struct Device {
    Device() = default;
    // From a device entry of a testbed configuration: `alias` (default: the name),
    // `clean` (default: an empty mapping); the whole entry is kept in `config`.
    Device(std::string name, const Value& entry);

    std::string name;
    std::string alias;
    // Clean metadata: a mapping that callers merge into and copy in place.
    Value clean = Value::object();
    // The device's entry as given (null when it had none).
    Value config;
};

// The devices of a testbed in their order; looked up by name, then by alias, through
// indexes: a device's name and alias must not change once it is added.
class Devices {
public:
    using Ptr = std::shared_ptr<Device>;
    // nullptr when no device answers to the name.
    Ptr find(const std::string& name_or_alias) const;
    // KeyError when no device answers to the name.
    Ptr at(const std::string& name_or_alias) const;
    bool contains(const std::string& name_or_alias) const { return find(name_or_alias) != nullptr; }
    // Adds or replaces the device of that name (keeps the position of a replaced one).
    void add(Ptr device);
    std::vector<std::string> names() const;
    std::size_t size() const { return list_.size(); }
    bool empty() const { return list_.empty(); }
    auto begin() const { return list_.begin(); }
    auto end() const { return list_.end(); }

private:
    std::vector<Ptr> list_;
    // Position by name; position of the first device by alias (rebuilt when stale).
    std::unordered_map<std::string, std::size_t> by_name_;
    mutable std::unordered_map<std::string, std::size_t> by_alias_;
    mutable bool aliases_stale_ = false;
};

struct Testbed {
    std::string name;
    std::string alias;
    Devices devices;
    // The raw testbed configuration it was built from (an empty mapping when none).
    Value config = Value::object();
};

// The content of a testbed description as a plain mapping: a mapping is copied; a text
// or path names a YAML file; a stream is read as YAML. An empty document gives an empty
// mapping. Unreadable input raises (OSError / YamlError); content that is no mapping
// raises ValueError.
Value load_arbitrary(const Value& source);
Value load_arbitrary(std::istream& in, const std::string& source_name = "<stream>");

// Builds a testbed from a configuration mapping: name from `testbed.name` (else
// `default_name`), alias from `testbed.alias` (else the name), devices from `devices`.
// A configuration that is no mapping, or whose `devices` is no mapping, raises ValueError.
std::shared_ptr<Testbed> testbed_from_config(Value config, const std::string& default_name = "");
// From a YAML file; the default name is the file's stem. nullopt or an empty file name
// gives an empty testbed.
std::shared_ptr<Testbed> load_testbed(const std::optional<std::string>& file);

}  // namespace vortan
