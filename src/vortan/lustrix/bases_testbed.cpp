// Post-launch testbed processing of the orchestrators: aliases, interface cross
// reference, transfer of the user's logical content, merge, and the actual testbed file.
#include "vortan/lustrix/bases.hpp"

#include "vortan/signals.hpp"
#include "vortan/yaml.hpp"

#include <algorithm>

namespace vortan::lustrix {

namespace {

log::Logger& logger() { return bases_logger(); }

// A missing key on the way through the configuration.
struct MissingKey {};

// A value indexed by key that is not a mapping.
class NotSubscriptable : public TypeError {
public:
    using TypeError::TypeError;
};

// v[key] of a mapping; MissingKey when absent; NotSubscriptable when v is not a mapping.
Value& at(Value& v, const std::string& key) {
    // A wrong type is reported as NotSubscriptable, a TypeError, while an absent key is
    // MissingKey. Most callers catch only MissingKey, so type errors propagate to them.
    if (!v.is_object())
        throw NotSubscriptable("'" + std::string(v.type_name()) + "' object is not subscriptable by key");
    auto it = v.find(key);
    if (it == v.end()) throw MissingKey{};
    return *it;
}

std::string lower(std::string s) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::vector<std::string> keys_of(const Value& mapping) {
    std::vector<std::string> out;
    // The keys are copied, so callers can add or erase entries of the mapping while looping over
    // the result.
    if (!mapping.is_object()) throw TypeError("'" + std::string(mapping.type_name()) + "' object is not a mapping");
    for (const auto& [k, _] : mapping.items()) out.push_back(k);
    return out;
}

// A file name part taken from data: no '/', no "..", no NUL.
void check_file_name_part(const std::string& part, const char* what) {
    // For example, "a/b" and "x..y" are rejected, so the part cannot leave the directory it is
    // joined to.
    if (part.find('/') != std::string::npos || part.find("..") != std::string::npos ||
        part.find('\0') != std::string::npos)
        throw ValueError(fmt::format("Invalid {} for a file name: {}", what, repr(std::string_view(part))));
}

}  // namespace

// ---- post-launch processing ------------------------------------------------------------

void BringUpWorkerBase::_process_tb_config(bool add_aliases, bool allow_log_act_content_transfer) {
    // A null xref means it was never set; an empty mapping passes and just skips the alias steps.
    if (dev_name_xref.is_null()) throw AssertionError("The physical-to-logical device name xref is not populated.");
    if (add_aliases) {
        _add_device_aliases();
        // Interface aliases are only added when the device xref has entries.
        if (truthy(dev_name_xref)) _add_interface_aliases();
    }
    if (testbed_config.is_object() && testbed_config.contains("devices") && testbed_config["devices"].is_object()) {
        // actual_devices is what _merge_testbed_configs checks to skip devices that exist only in
        // the logical configuration.
        actual_devices = keys_of(testbed_config["devices"]);
    } else {
        logger().debug("No actual devices have come back from the orchestrator.");
    }
    if (truthy(logical_testbed_config)) {
        if (allow_log_act_content_transfer) {
            // Order matters. The interface xref must exist before the enhanced configuration
            // renames interfaces with it, and alias processing must come before the merge into
            // testbed_config.
            _populate_intf_name_xref();
            _populate_enhanced_logical_testbed_config();
            _testbed_name_alias_processing(enhanced_logical_testbed_config);
            // The sections are shared with the logical configuration.
            if (enhanced_logical_testbed_config.contains("testbed"))
                logical_testbed_config["testbed"] = enhanced_logical_testbed_config["testbed"];
            _merge_testbed_configs(nullptr, enhanced_logical_testbed_config, nullptr, testbed_config);
        } else {
            _testbed_name_alias_processing(logical_testbed_config);
            _merge_testbed_configs(nullptr, logical_testbed_config, nullptr, testbed_config);
        }
    }
    // The static configuration is applied last, so its values override anything merged above.
    recursive_update(testbed_config, static_testbed_config);
}

// ---- aliases -------------------------------------------------------------------------------

void BringUpWorkerBase::_add_device_aliases() {
    logger().debug("Starting logical to physical device name mapping...");
    // Returns when there are no devices or the xref is empty.
    if (!testbed_config.contains("devices") || !truthy(dev_name_xref)) return;
    Value& devices = testbed_config["devices"];
    for (const auto& name : keys_of(devices)) {
        // Every actual device must have a logical name in the xref; otherwise KeyError.
        if (!dev_name_xref.contains(name)) throw KeyError(repr(std::string_view(name)));
        if (!devices[name].is_object()) throw TypeError("The device entry of " + name + " is not a mapping");
        // The alias of an actual device is its logical name.
        devices[name]["alias"] = dev_name_xref[name];
    }
}

void BringUpWorkerBase::_add_interface_aliases() {
    logger().debug("Starting logical to physical interface name mapping...");
    if (!testbed_config.contains("topology") || !logical_testbed_config.contains("topology")) return;
    Value& topology = testbed_config["topology"];
    for (const auto& device : keys_of(topology)) {
        Value& entry = topology[device];
        if (!entry.is_object()) throw TypeError("topology entry of " + device + " is not a mapping");
        if (!entry.contains("interfaces")) continue;
        Value& interfaces = entry["interfaces"];
        for (const auto& intf : keys_of(interfaces)) {
            Value& intf_entry = interfaces[intf];
            if (!intf_entry.is_object()) throw TypeError("interface entry of " + intf + " is not a mapping");
            if (!intf_entry.contains("link")) continue;
            // Actual devices without a logical name are left unaliased.
            if (!dev_name_xref.contains(device)) continue;
            std::string logical = str(dev_name_xref[device]);
            if (_logical_itf_name_assign_succeeded(logical, intf_entry))
                logger().debug("Bound logical (device {}, interface {}) to actual (device {}, interface {}).",
                               logical, str(intf_entry["alias"]), device, intf);
        }
    }
}

bool BringUpWorkerBase::_logical_itf_name_assign_succeeded(const std::string& log_dev_name, Value& interfaceDict) {
    Value* topology = nullptr;
    Value link;
    try {
        // A missing topology or link returns false; a non-mapping at either level throws from
        // at().
        topology = &at(logical_testbed_config, "topology");
        link = at(interfaceDict, "link");
    } catch (const MissingKey&) {
        logger().debug("No topology found in original testbed config.");
        return false;
    }
    Value* device = nullptr;
    try {
        device = &at(*topology, log_dev_name);
    } catch (const MissingKey&) {
        logger().debug("Logical device {} not found in original testbed config topology.", log_dev_name);
        return false;
    }
    Value* interfaces = nullptr;
    try {
        interfaces = &at(*device, "interfaces");
    } catch (const MissingKey&) {
        logger().debug("No interfaces found for logical device {}.", log_dev_name);
        return false;
    }
    // The first unbound logical interface whose type and link both equal the actual one wins.
    // Example: actual Eth1 {type: ethernet, link: L1} and logical "a" {type: ethernet, link: L1}
    // make Eth1's alias "a", and "a" is marked bound.
    for (auto& [name, entry] : interfaces->items()) {
        if (!entry.is_object()) throw TypeError("logical interface entry of " + name + " is not a mapping");
        // boundToInterface keeps one logical interface from binding to two actual interfaces.
        if (entry.contains("boundToInterface")) continue;
        // A missing type on either side is logged as an error and that candidate is skipped.
        if (!entry.contains("type") || !interfaceDict.contains("type")) {
            logger().error("No type found for logical device {} interface {}.", log_dev_name, name);
            continue;
        }
        if (entry["type"] != interfaceDict["type"]) continue;
        if (!entry.contains("link")) {
            logger().debug("No link found for interface {} in device {} topology.", name, log_dev_name);
            continue;
        }
        if (entry["link"] != link) continue;
        interfaceDict["alias"] = name;
        entry["boundToInterface"] = true;
        return true;
    }
    return false;
}

// ---- interface cross reference ------------------------------------------------------------

void BringUpWorkerBase::_populate_intf_name_xref() {
    // Rebuilt from scratch on each call.
    dev_intf_xref = Value::object();
    for (const auto& [actual, logical_value] : dev_name_xref.items()) {
        const std::string logical = str(logical_value);
        try {
            Value* actual_intfs = nullptr;
            try {
                // If any level is missing, the whole actual device is skipped.
                actual_intfs = &at(at(at(testbed_config, "topology"), actual), "interfaces");
            } catch (const MissingKey&) {
                logger().debug("Found no interfaces for actual device {} in testbed configuration", actual);
                continue;
            }
            for (const auto& actual_intf : keys_of(*actual_intfs)) {
                Value& actual_entry = (*actual_intfs)[actual_intf];
                Value actual_link;
                Value* logical_intfs = nullptr;
                try {
                    actual_link = at(actual_entry, "link");
                    // A missing link on the actual interface or missing logical interfaces both
                    // skip this actual interface, under the same log message.
                    logical_intfs = &at(at(at(logical_testbed_config, "topology"), logical), "interfaces");
                } catch (const MissingKey&) {
                    logger().debug("Found no link for actual device {} interface {}.", actual, actual_intf);
                    continue;
                }
                for (const auto& logical_intf : keys_of(*logical_intfs)) {
                    Value logical_link;
                    try {
                        logical_link = at((*logical_intfs)[logical_intf], "link");
                    } catch (const MissingKey&) {
                        logger().debug("Found no link for logical device {} interface {}.", logical, logical_intf);
                        continue;
                    }
                    // current is a snapshot copy taken before this logical interface is
                    // considered.
                    Value current = dev_intf_xref.contains(logical) ? dev_intf_xref[logical] : Value::object();
                    if (actual_link != logical_link) continue;
                    // A logical interface already mapped to a non-empty name keeps its first
                    // mapping.
                    if (current.contains(logical_intf) && truthy(current[logical_intf])) continue;
                    bool taken = false;
                    for (const auto& [_, v] : current.items())
                        if (v == Value(actual_intf)) taken = true;
                    // An actual interface already taken by another logical interface of this
                    // device is skipped, keeping the mapping one to one.
                    if (taken) continue;
                    // The mapping only confirms the binding that _add_interface_aliases made: the
                    // links must match and the actual interface's alias must name this logical
                    // interface.
                    if (!actual_entry.contains("alias") || actual_entry["alias"] != Value(logical_intf)) continue;
                    Value& mapping = dev_intf_xref[logical];
                    if (!mapping.contains(logical_intf) || !truthy(mapping[logical_intf]))
                        mapping[logical_intf] = actual_intf;
                }
            }
        } catch (const NotSubscriptable&) {
            // An `interfaces` value that cannot be walked is the caller's error (keys_of).
            logger().debug("No testbed configuration found.");
        }
    }
}

bool BringUpWorkerBase::_interface_is_loopback(const Value& interface_name, const Value& interface_dict) const {
    if (!interface_name.is_string()) throw TypeError("interface name is not text: " + repr(interface_name));
    // A name containing "loopback" in any case, such as "Loopback0", counts as loopback before the
    // entry is even checked. Otherwise the type must equal "loopback", ignoring case.
    if (lower(interface_name.get<std::string>()).find("loopback") != std::string::npos) return true;
    if (!interface_dict.is_object()) throw TypeError("interface entry is not a mapping: " + repr(interface_dict));
    if (!interface_dict.contains("type")) return false;
    const Value& type = interface_dict["type"];
    if (!type.is_string()) throw TypeError("interface type is not text: " + repr(type));
    return lower(type.get<std::string>()) == "loopback";
}

// ---- enhanced logical testbed configuration --------------------------------------------

void BringUpWorkerBase::_populate_enhanced_logical_testbed_config() {
    logger().debug("Transferring content from logical testbed file to testbed topology...");
    // The sections are shared with the logical testbed configuration: the changes below
    // show in both, so the enhanced configuration works on the class value itself.
    Value& config = logical_testbed_config;
    // A failure part-way leaves the enhanced configuration set, with what was done so far.
    try {
        // The enhanced configuration is assigned on both paths, so after a failure it holds the
        // partly changed copy.
        populate_enhanced_devices(config);
    } catch (...) {
        enhanced_logical_testbed_config = config;
        throw;
    }
    enhanced_logical_testbed_config = config;
}

void BringUpWorkerBase::populate_enhanced_devices(Value& config) {
    // A is the actual device name and L is its logical name; they are equal when the xref maps a
    // device to itself.
    for (const auto& [A, L_value] : dev_name_xref.items()) {
        const std::string L = str(L_value);
        // Devices section.
        if (!config.contains("devices")) throw KeyError("'devices'");
        Value& devices = config["devices"];
        if (A != L) {
            if (!devices.contains(L)) throw KeyError(repr(std::string_view(L)));
            // The logical entry is copied under the actual name; the L entry itself stays in the
            // devices section.
            Value shared = devices[L];
            devices[A] = std::move(shared);
        }
        if (devices.contains(A) && !devices[A].is_object())
            throw TypeError("The device entry of " + A + " is not a mapping: " + repr(devices[A]));
        // Ignored keys are removed from both the A entry and the L entry.
        for (const auto& k : *_logical_device_keys_to_ignore) {
            if (devices.contains(A) && devices[A].is_object() && devices[A].contains(k)) {
                devices[A].erase(k);
                if (A != L && devices[L].is_object()) devices[L].erase(k);
                logger().debug("Ignoring key {} in original testbed topology for logical device {}.", k, L);
            } else {
                logger().debug("Did not find key {} in original testbed topology for logical device {}.", k, L);
            }
        }
        if (!devices.contains(A)) throw KeyError(repr(std::string_view(A)));
        // An entry left empty, for example because every key was ignored, is removed.
        if (devices[A].is_object() && devices[A].empty()) devices.erase(A);

        // Topology section.
        try {
            // A missing topology, L entry or interfaces block ends the topology step for this
            // device at the catch below.
            Value& T = at(config, "topology");
            if (A != L) {
                Value copy = at(T, L);
                T[A] = std::move(copy);
            }
            Value& entry = at(T, A);
            Value I = at(entry, "interfaces");
            // The interfaces are taken out and rebuilt into N, keyed by actual interface names.
            entry.erase("interfaces");
            Value N = Value::object();
            for (const auto& i : keys_of(I)) {
                bool actual_has = false;
                try {
                    actual_has = at(at(at(testbed_config, "topology"), A), "interfaces").contains(i);
                } catch (const MissingKey&) {
                    logger().debug("Logical interface {} on device {} is not specified in the actual testbed "
                                   "configuration.",
                                   i, L);
                }
                // A loopback interface known only to the logical configuration keeps its logical
                // name.
                if (_interface_is_loopback(Value(i), I[i]) && !actual_has) {
                    logger().debug("Detected loopback interface {} specified only in logical testbed.  Copying it "
                                   "to the actual testbed ...",
                                   i);
                    N[i] = I[i];
                    continue;
                }
                // Logical interfaces with no bound actual interface are dropped.
                if (!dev_intf_xref.contains(L) || !dev_intf_xref[L].contains(i)) {
                    logger().debug("Did not find any actual interface bound to logical device {}, interface {}.", L,
                                   i);
                    continue;
                }
                const std::string a = str(dev_intf_xref[L][i]);
                // Renames the entry. For example, xref {L: {a: Eth1}} moves I["a"] to N["Eth1"].
                N[a] = I[i];
                for (const auto& k : *_logical_interface_keys_to_ignore) {
                    if (N[a].is_object() && N[a].contains(k)) {
                        N[a].erase(k);
                        logger().debug("Ignoring key {} in original testbed topology for logical device {}.", k, L);
                    } else {
                        logger().debug("Did not find key {} in original testbed topology for logical device {}.", k,
                                       L);
                    }
                }
            }
            // If no interface survives, the entry has no interfaces key, and it may then be
            // removed as empty below.
            if (!N.empty()) entry["interfaces"] = std::move(N);
            // The L entry is removed because its content now lives under A.
            if (A != L) T.erase(L);
            if (T[A].is_object() && T[A].empty()) T.erase(A);
        } catch (const MissingKey&) {
            logger().debug("Did not find any topology entry for logical device {}.", L);
        }
    }
}

// ---- name alias and merge --------------------------------------------------------------------

void BringUpWorkerBase::_testbed_name_alias_processing(Value& config) {
    logger().debug("Doing testbed name/alias processing ...");
    if (!config.contains("testbed")) {
        logger().debug("No testbed name found in logical config.");
        return;
    }
    Value& section = config["testbed"];
    if (!section.is_object()) throw TypeError("The testbed section is not a mapping: " + repr(section));
    if (!section.contains("name")) {
        logger().debug("No testbed name found in logical config.");
        return;
    }
    const Value name = section["name"];
    const Value alias = section.contains("alias") ? section["alias"] : Value();
    // Example: {name: tb1} becomes {alias: tb1}. {name: tb1, alias: lab} becomes {alias: lab} with
    // a warning. Name is erased in every case that reaches here.
    if (!truthy(alias))
        section["alias"] = name;
    else if (alias != name)
        logger().warning("Removing name {} from testbed config.", str(name));
    section.erase("name");
}

void BringUpWorkerBase::_merge_testbed_configs(const Value* from_items_parent, const Value& from_items,
                                               Value* to_items_parent, Value& to_items, const std::string& path) {
    (void)from_items_parent;
    if (path.empty()) logger().debug("Merging orchestrator-generated content into testbed topology ...");
    const bool from_map = from_items.is_object();
    const bool to_map = to_items.is_object();
    // Two non-mappings: a non-empty differing target is replaced with a warning, an empty or falsy
    // one is replaced silently, and an equal one is left alone.
    if (!from_map && !to_map) {
        if (truthy(to_items) && to_items != from_items) {
            logger().warning(
                "Testbed configuration merge conflict resolved.\nReplacing path={} : old value={}, new value={}.",
                path, repr(to_items), repr(from_items));
            to_items = from_items;
        } else if (!truthy(to_items)) {
            to_items = from_items;
        }
        (void)to_items_parent;
        return;
    }
    if (from_map && to_map) {
        for (const auto& [k, value] : from_items.items()) {
            // At /devices and /topology, a logical device that did not come back as an actual
            // device is not added to the result.
            if ((path == "/devices" || path == "/topology") &&
                std::find(logical_devices.begin(), logical_devices.end(), k) != logical_devices.end() &&
                std::find(actual_devices.begin(), actual_devices.end(), k) == actual_devices.end())
                continue;
            // Shared keys recurse with the path extended, for example "/devices/r1"; new keys are
            // copied over.
            if (to_items.contains(k))
                _merge_testbed_configs(&from_items, value, &to_items, to_items[k], fmt::format("{}/{}", path, k));
            else
                to_items[k] = value;
        }
        return;
    }
    // A mapping on only one side cannot be merged and is reported with both values.
    throw TypeError(fmt::format("Invalid testbed YAML data, path={}, from={}, to={}.", path, pformat(from_items),
                                pformat(to_items)));
}

// ---- actual testbed file -------------------------------------------------------------------

void BringUpWorkerBase::_write_final_actual_tb_yaml_file() {
    if (!truthy(testbed_config)) return;
    std::string file;
    // "None" stands in for a missing runinfo directory in the built path.
    const std::string dir = runinfo_dir ? *runinfo_dir : "None";
    if (tb_yaml_output_file_name && !tb_yaml_output_file_name->empty()) {
        file = *tb_yaml_output_file_name;
    } else if (runvale && taskid && !taskid->empty()) {
        // The task id becomes part of the path, so it is checked first.
        check_file_name_part(*taskid, "task id");
        file = fmt::format("{}/testbed_{}.actual.yaml", dir, *taskid);
    } else if (runvale) {
        file = fmt::format("{}/testbed.actual.yaml", dir);
    } else {
        return;
    }
    signals::sleep(1.0);
    yaml_dump_file(testbed_config, file, DumpTarget::Follow);
}

}  // namespace vortan::lustrix
