// YAML in and out, with YAML 1.1 resolution of plain scalars.
#pragma once

#include "vortan/errors.hpp"
#include "vortan/value.hpp"

#include <filesystem>
#include <istream>
#include <string>
#include <string_view>

namespace vortan {

// Raised for unreadable or malformed YAML; the text names the source and line.
class YamlError : public ValueError {
public:
    using ValueError::ValueError;
    std::string type_name() const override { return "YamlError"; }
};

// One document only; an empty document loads as null. Plain scalars resolve as YAML 1.1
// (null/~/empty, true/false/yes/no/on/off in any of the usual cases, ints incl. 0x/0o,
// floats incl. .inf/.nan); quoted scalars stay text.
Value yaml_load(std::string_view text, std::string_view source_name = "<string>");
Value yaml_load(std::istream& in, std::string_view source_name = "<stream>");
Value yaml_load_file(const std::filesystem::path& path);

// Block-style dump in insertion order. Every text that would read back as another
// type (or is otherwise unsafe plain) is quoted, so load(dump(v)) == v.
std::string yaml_dump(const Value& v);
void yaml_dump_file(const Value& v, const std::filesystem::path& path);  // atomic: temp + rename

}  // namespace vortan
