// Classification of the devices of the logical testbed.
#include "vortan/lustrix/bases.hpp"
#include "vortan/lustrix/internal.hpp"

#include "vortan/lustrix/schema.hpp"

#include <algorithm>

namespace vortan::lustrix {

namespace {

// Routes this file's messages to the module logger "vortan.lustrix.bases".
log::Logger& logger() { return bases_logger(); }

// The device's entry in the logical testbed, or nullptr when a level is missing or not a
// mapping.
const Value* logical_entry(const Value& config, const std::string& device_name) {
    // Each level is checked before indexing, so a malformed configuration gives nullptr instead of
    // throwing.
    if (!config.is_object() || !config.contains("devices")) return nullptr;
    const Value& devices = config["devices"];
    if (!devices.is_object() || !devices.contains(device_name)) return nullptr;
    const Value& entry = devices[device_name];
    return entry.is_object() ? &entry : nullptr;
}

}  // namespace

// Returns the raw `logical` value rather than a bool; callers apply truthy, so any truthy value
// marks the device as logical. A device missing from the configuration logs a warning and counts
// as not logical.
Value BringUpWorkerBase::_is_logical_device(const std::string& device_name) const {
    const Value* entry = logical_entry(logical_testbed_config, device_name);
    if (!entry) {
        logger().warning("Did not find device {} in the testbed configuration.", device_name);
        return false;
    }
    return entry->contains("logical") ? (*entry)["logical"] : Value(false);
}

bool BringUpWorkerBase::_is_virtual_device(const std::string& device_name) const {
    const Value* entry = logical_entry(logical_testbed_config, device_name);
    // A missing entry or missing type means not virtual, which _is_physical_device then reports as
    // physical.
    if (!entry || !entry->contains("type")) {
        logger().debug("Did not find a devices or device type key in the testbed configuration.");
        return false;
    }
    const Value& type = (*entry)["type"];
    // A type that is not a string is never virtual; a string type must match an entry of
    // allowed_virtual_device_types exactly.
    if (!type.is_string()) return false;
    const auto& allowed = allowed_virtual_device_types;
    return std::find(allowed.begin(), allowed.end(), type.get<std::string>()) != allowed.end();
}

bool BringUpWorkerBase::_is_physical_device(const std::string& device_name) const {
    // Physical is simply the negation of virtual, so devices absent from the configuration count
    // as physical.
    return !_is_virtual_device(device_name);
}

namespace {

template <typename Filter>
std::vector<std::string> logical_names(const Value& config, Filter keep) {
    std::vector<std::string> out;
    // A falsy configuration or one without a devices key gives an empty list without error.
    if (!truthy(config) || !config.is_object() || !config.contains("devices")) return out;
    const Value& devices = config["devices"];
    std::vector<std::string> names;
    if (devices.is_object()) {
        for (const auto& [name, entry] : devices.items()) names.push_back(name);
    } else if (devices.is_array()) {
        // In the list form each item is turned into text and used as a device name.
        for (const auto& item : devices) names.push_back(str(item));
    } else {
        throw TypeError("The devices section of the logical testbed configuration is neither a mapping nor a list: " +
                        repr(devices));
    }
    for (const auto& name : names)
        if (keep(name)) out.push_back(name);
    // Sorting makes the result independent of the order of the devices section.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// The filter may log a "Did not find device" warning for each name that has no mapping entry.
std::vector<std::string> BringUpWorkerBase::_get_logical_devices() const {
    return logical_names(logical_testbed_config,
                         [&](const std::string& n) { return truthy(_is_logical_device(n)); });
}

std::vector<std::string> BringUpWorkerBase::_get_logical_virtual_devices() const {
    return logical_names(logical_testbed_config, [&](const std::string& n) {
        // && short-circuits, so the type is checked only for devices already found to be logical.
        return truthy(_is_logical_device(n)) && _is_virtual_device(n);
    });
}

std::vector<std::string> BringUpWorkerBase::_get_logical_physical_devices() const {
    return logical_names(logical_testbed_config, [&](const std::string& n) {
        return truthy(_is_logical_device(n)) && _is_physical_device(n);
    });
}

std::optional<std::string> BringUpWorkerBase::_get_actual_device_name(const std::string& logical_device_name) const {
    // Searches the actual-to-logical map in reverse: {"r1-act": "r1"} maps "r1" to "r1-act". When
    // two actual names share a logical name, the first in iteration order wins; no match gives
    // nullopt.
    if (!dev_name_xref.is_object()) return std::nullopt;
    for (const auto& [actual, logical] : dev_name_xref.items())
        if (logical.is_string() && logical.get<std::string>() == logical_device_name) return actual;
    return std::nullopt;
}

}  // namespace vortan::lustrix
