/*
 * Builds rules as immutable Node trees shared through shared_ptr, so one rule can appear in
 * several places. validate walks the data and the rule together through check, which returns a new
 * value. That value is unchanged for Any and Type, the converter's output for Use, and a rebuilt
 * mapping for Map, each entry checked recursively. The dotted path of the current key travels
 * down, so each SchemaError names where it arose.
 */
#include "vortan/schema_engine.hpp"

#include <exception>

namespace vortan::schema {

// One rule; only the fields its kind uses matter: type for Type, fn and what for Use, entries for
// Map.
struct Node {
    enum class Kind { Any, Type, Use, Map } kind;
    schema::Type type = schema::Type::Text;
    Converter fn;
    std::string what;
    std::vector<std::pair<Key, Rule>> entries;
};

namespace {

std::string where(const std::string& path) { return path.empty() ? "top level" : path; }

// What was found, by kind only: the data may come from a file that holds secrets.
std::string describe(const Value& v) { return kind_name(v); }

// is_number also holds for integers, so Number accepts 1 and 1.5, while Integer rejects 1.5.
bool has_type(Type t, const Value& v) {
    switch (t) {
    case Type::Text: return v.is_string();
    case Type::Integer: return v.is_number_integer();
    case Type::Number: return v.is_number();
    case Type::Boolean: return v.is_boolean();
    case Type::List: return v.is_array();
    case Type::Mapping: return v.is_object();
    }
    return false;
}

// join("cleaners", "X") gives "cleaners.X"; at the top level the key stands alone.
std::string join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
}

Value check(const Node& node, const Value& data, const std::string& path) {
    switch (node.kind) {
    case Node::Kind::Any:
        return data;
    case Node::Kind::Type:
        if (!has_type(node.type, data))
            throw SchemaError(path, "expected " + type_label(node.type) + ", got " + describe(data));
        return data;
    case Node::Kind::Use:
        // A SchemaError from the converter passes unchanged and keeps its own path. Any other
        // std::exception becomes a SchemaError at this path, with the original nested as its
        // cause. Non-standard exceptions pass through untouched.
        try {
            return node.fn(data);
        } catch (const SchemaError&) {
            throw;
        } catch (const std::exception& e) {
            std::throw_with_nested(SchemaError(path, e.what()));
        }
    // Leaves the switch and falls into the mapping check below.
    case Node::Kind::Map:
        break;
    }
    if (!data.is_object())
        throw SchemaError(path, "expected a mapping, got " + describe(data));
    // When several any-key entries are given, the last one wins.
    const Rule* any_rule = nullptr;
    for (const auto& [key, rule] : node.entries)
        if (key.kind == Key::Kind::Any) any_rule = &rule;
    // Required keys are checked before any key is visited, so a missing key is reported ahead of
    // unknown or ill-typed ones.
    for (const auto& [key, rule] : node.entries)
        if (key.kind == Key::Kind::Required && !data.contains(key.name))
            throw SchemaError(join(path, key.name), "missing required key");
    Value out = Value::object();
    // Keys of a mapping are distinct: appended without a lookup.
    auto& entries = out.get_ref<Value::object_t&>();
    // Output entries follow the data's iteration order. A named entry overrides the any-key rule,
    // and among duplicate names the last one wins.
    for (auto it = data.begin(); it != data.end(); ++it) {
        const Rule* rule = any_rule;
        for (const auto& [key, r] : node.entries)
            if (key.kind != Key::Kind::Any && key.name == it.key()) rule = &r;
        if (!rule) {
            std::string allowed;
            // No any-key entry exists when this is reached, so the list holds only named keys; a
            // map with no entries gives an empty list.
            for (const auto& [key, r] : node.entries)
                allowed += (allowed.empty() ? "" : ", ") + key.name;
            throw SchemaError(join(path, it.key()), "unknown key (allowed: " + allowed + ")");
        }
        entries.emplace_back(it.key(), check(**rule, it.value(), join(path, it.key())));
    }
    return out;
}

Rule make(Node n) { return std::make_shared<const Node>(std::move(n)); }

}  // namespace

// The message reads "Key 'a.b': problem", or "top level" in place of an empty path; path and
// problem are also kept apart.
SchemaError::SchemaError(std::string path, std::string problem)
    : ValueError("Key '" + where(path) + "': " + problem), path_(std::move(path)),
      problem_(std::move(problem)) {}

std::string type_label(Type t) {
    switch (t) {
    case Type::Text: return "a text";
    case Type::Integer: return "an integer";
    case Type::Number: return "a number";
    case Type::Boolean: return "a boolean";
    case Type::List: return "a list";
    case Type::Mapping: return "a mapping";
    }
    return "a value";
}

Key required(std::string name) { return {Key::Kind::Required, std::move(name)}; }
Key optional(std::string name) { return {Key::Kind::Optional, std::move(name)}; }
// Its name is never matched, since key lookups skip Any entries.
Key any_key() { return {Key::Kind::Any, "<any>"}; }

Rule any() { return make({Node::Kind::Any, Type::Text, {}, {}, {}}); }
Rule is(Type type) { return make({Node::Kind::Type, type, {}, {}, {}}); }
Rule use(Converter fn, std::string what) {
    return make({Node::Kind::Use, Type::Text, std::move(fn), std::move(what), {}});
}
Rule map(std::vector<std::pair<Key, Rule>> entries) {
    return make({Node::Kind::Map, Type::Text, {}, {}, std::move(entries)});
}

Value validate(const Rule& rule, const Value& data) { return check(*rule, data, ""); }

}  // namespace vortan::schema
