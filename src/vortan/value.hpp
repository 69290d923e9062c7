// Configuration and report values shared by every module.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vortan {

using Value = nlohmann::ordered_json;

// Values read from bytes (CBOR frames, stored reports, JSON answers) nest at most this deep;
// deeper input raises ValueError instead of recursing without bound.
inline constexpr std::size_t kMaxValueDepth = 1000;
Value value_from_cbor(std::string_view bytes);
Value value_from_json(std::string_view text);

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

// Kind of a value for messages that must not show it: "nothing", "a boolean", "an integer",
// "a number", "a text", "a list", "a mapping".
std::string kind_name(const Value& v);

// Text of a value for string contexts: texts as they are, everything else as repr.
std::string str(const Value& v);

// Text list from a text or a list of texts (other scalars are converted with str()).
std::vector<std::string> as_string_list(const Value& v);

// Length of UTF-8 text in characters (continuation bytes are not counted).
std::size_t utf8_length(std::string_view text);

// One character of UTF-8 text: its code point and length in bytes. A byte that starts no
// valid character (stray continuation, overlong form, surrogate, beyond U+10FFFF, cut
// short) is invalid, with length 1.
struct Utf8Char {
    char32_t code = 0;
    std::size_t size = 1;
    bool valid = false;
};
Utf8Char utf8_decode(std::string_view text, std::size_t pos);

// The text with every invalid byte replaced by `replacement` (U+FFFD, or "" to drop it);
// valid text is returned unchanged.
std::string utf8_repaired(std::string_view text, std::string_view replacement = "\uFFFD");
void append_utf8(std::string& out, char32_t code);

}  // namespace vortan
