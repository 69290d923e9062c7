// YAML in and out, with YAML 1.1 resolution of plain scalars.
#pragma once

#include "vortan/errors.hpp"
#include "vortan/value.hpp"

#include <cstddef>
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
// Input files must be regular files of at most this size; anything else is refused with a
// YamlError before a byte is read. Errors name the file and what was wrong, never content.
inline constexpr std::size_t kMaxInputFileSize = std::size_t{64} << 20;
std::string read_input_file(const std::filesystem::path& path);
Value yaml_load_file(const std::filesystem::path& path);

// Block-style dump in insertion order. Every text that would read back as another
// type (or is otherwise unsafe plain) is quoted, so load(dump(v)) == v. Control characters,
// C1 characters, line and paragraph separators and byte-order marks are written as
// escapes; a byte that is not valid UTF-8 is written as U+FFFD (see utf8_repaired).
std::string yaml_dump(const Value& v);

// How yaml_dump_file treats a path that is a symbolic link or a special file.
enum class DumpTarget {
    Replace,   // a temporary file is renamed over the path itself, a link there included
    Follow,    // a link is followed and its target replaced the same way; a FIFO or a
               // character device is written directly
};
// Writes to a temporary file in the target's directory, syncs it and renames it into place.
void yaml_dump_file(const Value& v, const std::filesystem::path& path,
                    DumpTarget target = DumpTarget::Replace);

}  // namespace vortan
