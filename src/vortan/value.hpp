// Configuration and report values shared by every module.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vortan {

using Value = nlohmann::ordered_json;

// Truth test of a value: null, false, 0, 0.0 and empty text/list/map are false.
bool truthy(const Value& v);

// Text form used in messages: None, True, False, 7, 1.5, 'text', ['a', 'b'], {'k': 'v'}.
std::string repr(const Value& v);
std::string repr(std::string_view text);
std::string repr(const std::vector<std::string>& items);

// Readable multi-line rendering of nested values (maps and lists one entry a line).
std::string pformat(const Value& v, int width = 80);

// Deep merge: mappings are merged key by key, everything else in `update` replaces.
// Returns `target`.
Value& recursive_update(Value& target, const Value& update);

// Looks up a dotted path ("a.b.c") or a sequence of keys; nullptr when absent.
const Value* find(const Value& root, std::string_view dotted_path);
const Value* find(const Value& root, const std::vector<std::string>& keys);

// Text of a value for string contexts: texts as they are, everything else as repr.
std::string str(const Value& v);

// Text list from a text or a list of texts (other scalars are converted with str()).
std::vector<std::string> as_string_list(const Value& v);

// Length of UTF-8 text in characters (continuation bytes are not counted).
std::size_t utf8_length(std::string_view text);

}  // namespace vortan
