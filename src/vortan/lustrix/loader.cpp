/*
 * Loads a clean configuration from a YAML file or an in-memory value and returns it validated and
 * completed. Reader expands `extends` recursively: each named file is read once per load and
 * cached, cycles and overly deep nesting are refused, and the total size merged in is capped. The
 * file's own content is then laid over what it extends. finish validates the result against the
 * production schema, fills device lists from `groups` (testbed aliases become device names) and
 * records each cleaner's and bring-up's plug-in class. Failures surface as a YamlConfigError
 * naming the source, with any underlying error nested.
 */
#include "vortan/lustrix/loader.hpp"

#include "vortan/log.hpp"
#include "vortan/lustrix/exceptions.hpp"
#include "vortan/lustrix/schema.hpp"
#include "vortan/plugins.hpp"
#include "vortan/signals.hpp"
#include "vortan/yaml.hpp"

#include <fmt/format.h>

#include <exception>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vortan::lustrix {

namespace {

namespace fs = std::filesystem;

// The number of files on a load's stack beyond which `extends` is refused.
constexpr size_t kMaxExtendsDepth = 32;

log::Logger& logger() { return log::getLogger("vortan.lustrix.loader"); }

// Must be called from inside a catch: the exception being handled becomes the nested cause of the
// YamlConfigError.
[[noreturn]] void fail_nested(const std::string& source, const std::string& what) {
    std::throw_with_nested(YamlConfigError("Invalid clean file " + source + ": " + what));
}

[[noreturn]] void fail(const std::string& source, const std::string& what) {
    throw YamlConfigError("Invalid clean file " + source + ": " + what);
}

// The number of values in `v` (containers included).
std::size_t count_values(const Value& v) {
    // For {"a": [1, 2]}: 1 for the mapping, 1 for the list and 1 for each number, 4 in all.
    std::size_t n = 1;
    if (v.is_structured())
        for (const Value& item : v) n += count_values(item);
    return n;
}

struct Reader {
    explicit Reader(std::size_t max_values) : max_values(max_values) {}

    // A budget for the whole load, fixed at construction; merged_values counts toward it.
    std::size_t max_values;          // values the merges of one load may take in, in all
    std::size_t merged_values = 0;
    // Canonical paths of the files currently being expanded, outermost first.
    std::vector<fs::path> stack;     // files being read, for cycle detection

    // Each file is read and expanded once per load, however many files name it. The key
    // is the file and the directory its own `extends` are found from (which differ only
    // for a file reached through a symbolic link).
    struct Expanded {
        Value content;
        std::size_t values = 0;
        // -1 without `extends`; else the most steps of `extends` from it to a file that
        // has `extends` of its own (0: none below it has).
        int height = -1;
    };
    std::map<std::pair<fs::path, fs::path>, Expanded> done;

    // When the path cannot be made canonical it is used as given, so caching and cycle checks fall
    // back to the literal path.
    static fs::path canonical_of(const fs::path& path) {
        std::error_code ec;
        fs::path canonical = fs::weakly_canonical(path, ec);
        return ec ? path : canonical;
    }

    // The file's content with the files it extends merged underneath.
    Value read_file(const fs::path& path, const fs::path& canonical, int* height = nullptr) {
        std::string source = "'" + path.string() + "'";
        Value content;
        try {
            content = yaml_load_file(path);
        } catch (const std::exception& e) {
            fail_nested(source, e.what());
        }
        // An empty document is treated as an empty mapping.
        if (content.is_null()) content = Value::object();
        // The check runs after reading, against the files still being expanded, so A extending B
        // extending A fails when A is met again.
        for (const auto& p : stack)
            if (p == canonical) fail(source, "key 'extends': the file extends itself");
        stack.push_back(canonical);
        // Relative `extends` in this file are resolved from the directory of the path as written,
        // not from the canonical one.
        Value merged = expand(std::move(content), source, path.parent_path(), height);
        stack.pop_back();
        return merged;
    }

    // A file named by `extends`, as merged underneath (its own `extends` left out).
    const Expanded& extended(const fs::path& path) {
        // A path without a directory part is keyed with the canonical current directory.
        const auto key = std::make_pair(canonical_of(path),
                                        canonical_of(path.has_parent_path() ? path.parent_path() : "."));
        // Read again only where the nesting limit would now be passed, to fail as before.
        if (auto it = done.find(key); it != done.end()) {
            const int height = it->second.height;
            // A cached file with `extends` is reused only if its chain still fits. With height 2
            // and 30 files on the stack, 30 + 1 + 2 = 33 exceeds 32, so it is read again and fails
            // with the nested-too-deeply error.
            if (height < 0 || stack.size() + 1 + static_cast<std::size_t>(height) <= kMaxExtendsDepth)
                return it->second;
        }
        Expanded out;
        out.content = read_file(path, key.first, &out.height);
        // `extends` is dropped so it is not merged into the extending file; the values are counted
        // after that, for the budget.
        if (out.content.is_object()) out.content.erase("extends");
        out.values = count_values(out.content);
        // insert_or_assign replaces an entry that was read again under the depth rule.
        return done.insert_or_assign(key, std::move(out)).first->second;
    }

    // `content` with the files it extends merged underneath; `height` (when given) is set
    // as Expanded::height.
    Value expand(Value content, const std::string& source, const fs::path& base_dir, int* height = nullptr) {
        // Content without `extends`, or not a mapping at all, passes through unchanged; finish
        // checks the top level later.
        if (!content.is_object() || !content.contains("extends")) return content;
        // Called from read_file, the stack already holds the current file, so a 33rd nested file
        // is refused.
        if (stack.size() > kMaxExtendsDepth) fail(source, "key 'extends': nested too deeply");
        Value extends = str_or_list(content["extends"]);
        if (!extends.is_array())
            fail(source, "key 'extends': expected a text or a list of texts, got " + kind_name(extends));
        Value merged = Value::object();
        int below = 0;
        for (const Value& item : extends) {
            signals::run_pending();
            // Each entry must be a non-empty text; the message tells an empty text apart from a
            // value of another kind.
            if (!item.is_string() || item.get<std::string>().empty())
                fail(source, "key 'extends': expected a file name, got " +
                                 (item.is_string() ? std::string("an empty text") : kind_name(item)));
            fs::path p = item.get<std::string>();
            // Relative names are taken from base_dir: the naming file's directory, or the current
            // directory for in-memory content.
            if (p.is_relative()) p = base_dir / p;
            logger().debug("Clean file {} extends {}", source, p.string());
            const Expanded& base = extended(p);
            // The error names the extended file, since that file is the one that is not a mapping.
            if (!base.content.is_object())
                fail("'" + p.string() + "'", "expected a mapping at the top level, got " + kind_name(base.content));
            // Cached files still count each time they are named: with a budget of 1000, a
            // 400-value file named three times reaches 1200 and fails.
            merged_values += base.values;
            if (merged_values > max_values)
                fail(source, fmt::format("key 'extends': the files extended in this load add up to more than {} "
                                         "values (a file counts each time it is named)",
                                         max_values));
            // Bases without `extends` (height -1) leave `below` at 0. If A extends a plain file,
            // A's height is 0, and a file extending A gets 1.
            if (base.height >= 0) below = std::max(below, base.height + 1);
            recursive_update(merged, base.content);
        }
        if (height) *height = below;
        // The file's own content goes last, over the bases merged in list order.
        recursive_update(merged, content);
        return merged;
    }
};

// A group member named by a testbed device's alias becomes the device's name.
class MemberNames {
public:
    // Collects the testbed's device names and, for each alias, the first device met that carries
    // it. A testbed without a devices mapping leaves both empty.
    explicit MemberNames(const std::optional<Value>& testbed) {
        if (!testbed || !testbed->is_object()) return;
        const Value* devices = find(*testbed, std::vector<std::string>{"devices"});
        if (!devices || !devices->is_object()) return;
        for (auto it = devices->begin(); it != devices->end(); ++it) {
            names_.insert(it.key());
            const Value& entry = it.value();
            if (auto alias = entry.is_object() ? entry.find("alias") : entry.end();
                entry.is_object() && alias != entry.end() && alias->is_string())
                by_alias_.try_emplace(alias->get<std::string>(), it.key());
        }
    }
    // A real device name wins over an alias of the same spelling; an unknown name is kept as
    // given.
    std::string operator()(const std::string& name) const {
        if (names_.count(name)) return name;
        auto it = by_alias_.find(name);
        return it == by_alias_.end() ? name : it->second;
    }

private:
    std::unordered_set<std::string> names_;
    std::unordered_map<std::string, std::string> by_alias_;
};

void apply_groups(Value& config, const std::optional<Value>& testbed, const std::string& source) {
    const MemberNames member_name(testbed);
    // Pointers to the entries of config's `groups`, keyed by group name.
    std::unordered_map<std::string, const Value*> groups;
    if (auto it = config.find("groups"); it != config.end())
        for (auto& [gname, group] : it->items()) groups.emplace(gname, &group);
    for (auto& [name, def] : config["cleaners"].items()) {
        // A cleaner without devices gets an empty list, so later code can rely on the key.
        Value& devices = def["devices"];
        if (devices.is_null()) devices = Value::array();
        if (!def.contains("groups")) continue;
        // Names already listed are not added again, whether they came from `devices` or from an
        // earlier group.
        std::unordered_set<std::string> listed;
        for (const Value& d : devices)
            if (d.is_string()) listed.insert(d.get<std::string>());
        std::size_t index = 0;
        for (const Value& group : def["groups"]) {
            // The path names the entry's position: the first group of cleaner c is
            // cleaners.c.groups.0.
            std::string path = "cleaners." + name + ".groups." + std::to_string(index++);
            if (!group.is_string())
                fail(source, "key '" + path + "': expected a group name, got " + kind_name(group));
            auto found = groups.find(group.get<std::string>());
            if (found == groups.end()) fail(source, "key '" + path + "': unknown group (not a key of 'groups')");
            for (const Value& member : (*found->second)["devices"]) {
                // Members are resolved through testbed aliases before they are appended.
                std::string device = member_name(str(member));
                if (listed.insert(device).second) devices.push_back(std::move(device));
            }
        }
    }
    if (!config.contains("groups")) return;
    Value& devices = config["devices"];
    // The object's entries are used as an ordered list, so new devices go at the end and existing
    // ones keep their places; `position` indexes them by name.
    auto& entries = static_cast<Value::object_t::Container&>(devices.get_ref<Value::object_t&>());
    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < entries.size(); ++i) position.emplace(entries[i].first, i);
    for (auto& [gname, group] : config["groups"].items()) {
        for (const Value& member : group["devices"]) {
            std::string device = member_name(str(member));
            auto [at, added] = position.try_emplace(device, entries.size());
            // A member not yet in `devices` is appended with empty settings.
            if (added) entries.emplace_back(device, Value::object());
            Value& settings = entries[at->second].second;
            if (settings.is_null()) settings = Value::object();
            // Group settings fill only keys the device lacks, so the device's own values and an
            // earlier group's values win. A device with timeout 5 in a group giving timeout 10 and
            // retries 2 keeps 5 and gains retries 2.
            for (auto& [key, value] : group.items())
                if (key != "devices" && !settings.contains(key)) settings[key] = value;
        }
    }
}

void resolve_classes(Value& section, const char* section_name, const std::string& source) {
    for (auto& [name, def] : section.items()) {
        // The class is looked up as "<module>.<name>", with the name taken from the section's key.
        std::string dotted = def["module"].get<std::string>() + "." + name;
        std::string path = std::string(section_name) + "." + name;
        try {
            const plugins::Entry& entry = plugins::resolve(dotted);
            // A non-class entry is thrown here, so the same catch turns it into a YamlConfigError
            // with the TypeError nested.
            if (!entry.is_class())
                throw TypeError("'" + dotted + "' is a " + plugins::kind_name(entry.kind) + ", not a class");
        } catch (const std::exception& e) {
            fail_nested(source, "key '" + path + "': cannot find class '" + dotted + "': " + e.what());
        }
        // Only a name that resolved to a class is recorded.
        def["class"] = dotted;
    }
}

Value finish(Value raw, const std::optional<Value>& testbed, const std::string& source) {
    if (!raw.is_object()) fail(source, "expected a mapping at the top level, got " + kind_name(raw));
    Value config;
    try {
        // The schema's result replaces the raw content; a SchemaError is rethrown as a
        // YamlConfigError with the SchemaError nested.
        config = schema::validate(production_clean_schema(), raw);
    } catch (const schema::SchemaError& e) {
        fail_nested(source, e.what());
    }
    // `devices` is given a default first because apply_groups writes into it; groups are applied
    // before classes are resolved.
    if (!config.contains("devices")) config["devices"] = Value::object();
    apply_groups(config, testbed, source);
    resolve_classes(config["cleaners"], "cleaners", source);
    if (config.contains("bringup")) resolve_classes(config["bringup"], "bringup", source);
    return config;
}

}  // namespace

Value LustrixFileLoader::load(const fs::path& path) const {
    logger().debug("Loading clean file {}", path.string());
    // A fresh Reader per load, so the cache, the cycle stack and the value budget never carry over
    // between loads.
    Reader reader(max_extended_values_);
    return finish(reader.read_file(path, Reader::canonical_of(path)), testbed_, "'" + path.string() + "'");
}

Value LustrixFileLoader::load(const Value& content, std::string_view source_name) const {
    if (content.is_null()) return load();
    // A text is taken as a file path.
    if (content.is_string()) return load(fs::path(content.get<std::string>()));
    std::string source(source_name);
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    Reader reader(max_extended_values_);
    // In-memory content is not on the cycle stack, and its relative `extends` are resolved from
    // the current directory.
    return finish(reader.expand(content, source, cwd), testbed_, source);
}

Value LustrixFileLoader::load() const {
    // Without content, the minimal configuration: no cleaners and no devices.
    return Value{{"cleaners", Value::object()}, {"devices", Value::object()}};
}

}  // namespace vortan::lustrix
