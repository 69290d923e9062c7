// A small schema engine for configuration values: required and optional keys, an any-key
// entry, type checks, nested mappings, converters applied while validating, and failure
// on keys that no entry names. Errors name the path of the offending key.
//
//     using namespace vortan::schema;
//     Rule r = map({{required("name"), is(Type::Text)},
//                   {optional("size"), is(Type::Integer)},
//                   {any_key(), any()}});
//     Value checked = validate(r, data);
#pragma once

#include "vortan/errors.hpp"
#include "vortan/value.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vortan::schema {

// A validation failure. `path` is the dotted key path ("cleaners.X.timeout"; "" for the
// top level), `problem` what was wrong. A converter's own failure is the nested cause.
class SchemaError : public ValueError {
public:
    SchemaError(std::string path, std::string problem);
    std::string type_name() const override { return "SchemaError"; }
    const std::string& path() const { return path_; }
    const std::string& problem() const { return problem_; }

private:
    std::string path_;
    std::string problem_;
};

enum class Type { Text, Integer, Number, Boolean, List, Mapping };
std::string type_label(Type t);   // "a text", "an integer", ...

using Converter = std::function<Value(const Value&)>;

struct Key {
    enum class Kind { Required, Optional, Any } kind;
    std::string name;
};
Key required(std::string name);
Key optional(std::string name);
Key any_key();   // every key that no other entry of the mapping names

struct Node;
using Rule = std::shared_ptr<const Node>;

Rule any();                                  // any value, unchanged
Rule is(Type type);                          // a value of that kind, unchanged (booleans are not integers)
Rule use(Converter fn, std::string what);    // the converter's result replaces the value
Rule map(std::vector<std::pair<Key, Rule>> entries);   // a mapping checked entry by entry

// The value with every converted value in place. Throws SchemaError at the first fault.
Value validate(const Rule& rule, const Value& data);

}  // namespace vortan::schema
