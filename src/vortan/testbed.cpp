/*
 * Turns a testbed description, given as a mapping or as a YAML file, into a Testbed whose Devices
 * keep the mapping's order. load_testbed reads the file through load_arbitrary, which uses
 * as_mapping to turn empty content into a mapping and to refuse anything else. testbed_from_config
 * then builds a Device from each entry and adds it to Devices. Devices answers lookups from a name
 * index and an alias index. The alias index is rebuilt lazily after a device is replaced.
 */
#include "vortan/testbed.hpp"

#include "vortan/errors.hpp"
#include "vortan/log.hpp"
#include "vortan/yaml.hpp"

#include <filesystem>
#include <fstream>

namespace vortan {

namespace {
// Looked up once, on the first call, and then kept as a reference.
const log::Logger& logger() {
    static log::Logger& l = log::getLogger("vortan.topology.loader");
    return l;
}

// A null document, such as an empty YAML file, becomes an empty mapping. Any other content that is
// not a mapping raises ValueError, naming `source`.
Value as_mapping(Value content, const std::string& source) {
    if (content.is_null()) return Value::object();
    if (!content.is_object())
        throw ValueError("Testbed description " + source + " is not a mapping.");
    return content;
}
}  // namespace

Device::Device(std::string device_name, const Value& entry) : name(std::move(device_name)), config(entry) {
    alias = name;
    // An entry that is not a mapping, such as null or a text, keeps alias = name and the default
    // empty clean. A non-text alias or a non-mapping clean is ignored too.
    if (entry.is_object()) {
        if (auto it = entry.find("alias"); it != entry.end() && it->is_string()) alias = it->get<std::string>();
        if (auto it = entry.find("clean"); it != entry.end() && it->is_object()) clean = *it;
    }
}

// The name wins over the alias. If devices "a" and "b" both have alias "x", the rebuild keeps the
// first position, so find("x") gives "a".
Devices::Ptr Devices::find(const std::string& name_or_alias) const {
    if (auto it = by_name_.find(name_or_alias); it != by_name_.end()) return list_[it->second];
    if (aliases_stale_) {
        by_alias_.clear();
        for (std::size_t i = 0; i < list_.size(); ++i) by_alias_.try_emplace(list_[i]->alias, i);
        aliases_stale_ = false;
    }
    if (auto it = by_alias_.find(name_or_alias); it != by_alias_.end()) return list_[it->second];
    return nullptr;
}

Devices::Ptr Devices::at(const std::string& name_or_alias) const {
    if (auto d = find(name_or_alias)) return d;
    throw KeyError(repr(std::string_view(name_or_alias)));
}

// Replacing a device keeps its position but may change the alias there, so the alias index is
// marked stale rather than patched.
void Devices::add(Ptr device) {
    if (!device) throw ValueError("a testbed device cannot be empty");
    auto [it, added] = by_name_.try_emplace(device->name, list_.size());
    if (!added) {
        list_[it->second] = std::move(device);
        aliases_stale_ = true;
        return;
    }
    // While the index is current, the new device's alias is recorded at the position it is about
    // to take. While the index is stale, the next find rebuilds it anyway.
    if (!aliases_stale_) by_alias_.try_emplace(device->alias, list_.size());
    list_.push_back(std::move(device));
}

std::vector<std::string> Devices::names() const {
    std::vector<std::string> out;
    out.reserve(list_.size());
    for (const auto& d : list_) out.push_back(d->name);
    return out;
}

// A mapping comes back unchanged; a text is taken as a YAML file path.
Value load_arbitrary(const Value& source) {
    if (source.is_object()) return source;
    if (source.is_string()) {
        const std::string file = source.get<std::string>();
        logger().debug("Loading testbed description from {}", file);
        return as_mapping(yaml_load_file(file), file);
    }
    throw TypeError("Cannot load a testbed description from " + repr(source));
}

Value load_arbitrary(std::istream& in, const std::string& source_name) {
    return as_mapping(yaml_load(in, source_name), source_name);
}

std::shared_ptr<Testbed> testbed_from_config(Value config, const std::string& default_name) {
    Value cfg = as_mapping(std::move(config), "configuration");
    auto tb = std::make_shared<Testbed>();
    tb->name = default_name;
    // Without a `testbed` mapping, or without text values in it, the default name is kept.
    if (auto it = cfg.find("testbed"); it != cfg.end() && it->is_object()) {
        if (auto n = it->find("name"); n != it->end() && n->is_string()) tb->name = n->get<std::string>();
        if (auto a = it->find("alias"); a != it->end() && a->is_string()) tb->alias = a->get<std::string>();
    }
    if (tb->alias.empty()) tb->alias = tb->name;
    // An absent or null `devices` gives a testbed with no devices.
    if (auto it = cfg.find("devices"); it != cfg.end() && !it->is_null()) {
        if (!it->is_object()) throw ValueError("Testbed 'devices' must be a mapping of device names.");
        for (const auto& [name, entry] : it->items()) tb->devices.add(std::make_shared<Device>(name, entry));
    }
    tb->config = std::move(cfg);
    return tb;
}

std::shared_ptr<Testbed> load_testbed(const std::optional<std::string>& file) {
    // The default name is the file's stem; for "lab/tb1.yaml" it is "tb1".
    if (!file || file->empty()) return std::make_shared<Testbed>();
    Value content = load_arbitrary(Value(*file));
    return testbed_from_config(std::move(content), std::filesystem::path(*file).stem().string());
}

}  // namespace vortan
