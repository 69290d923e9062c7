/*
 * Utility functions over Value, a JSON-like tree. It parses JSON and CBOR with a nesting limit,
 * and it judges truthiness and writes repr and pformat text in the manner of the host language. It
 * also merges mappings deeply, looks up values by key paths, and handles UTF-8. Parsing runs
 * through BoundedSax, which counts open containers while the library's DOM builder fills the
 * result. repr is built recursively by append_repr, with float_repr and append_text_repr for the
 * leaves. pformat compares each repr against the width to decide whether a container is broken
 * over lines.
 */
#include "vortan/value.hpp"

#include "vortan/errors.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

namespace vortan {

namespace {

// Builds the value like the library's own reader, refusing containers nested too deep.
class BoundedSax : public nlohmann::detail::json_sax_dom_parser<Value> {
public:
    using Base = nlohmann::detail::json_sax_dom_parser<Value>;
    // The `true` lets the builder throw on errors; bounded_parse turns those exceptions into
    // ValueError.
    explicit BoundedSax(Value& result) : Base(result, true) {}

    // The depth is checked before the base opens the container. A false return stops the whole
    // parse.
    bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
    bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
    // The comma operator lowers the depth first, then returns the base's result.
    bool end_object() { return --depth_, Base::end_object(); }
    bool end_array() { return --depth_, Base::end_array(); }

    bool too_deep = false;

private:
    // depth_ counts open containers. With kMaxValueDepth at N, the (N+1)-th nested opening fails
    // and sets too_deep.
    bool enter() {
        if (++depth_ <= kMaxValueDepth) return true;
        too_deep = true;
        return false;
    }
    std::size_t depth_ = 0;
};

Value bounded_parse(std::string_view bytes, Value::input_format_t format, const char* what) {
    Value result;
    BoundedSax sax(result);
    try {
        // Strict parsing rejects trailing content. For JSON the extra `false` means comments are
        // not skipped, so a comment is a parse error.
        if (format == Value::input_format_t::json)
            Value::sax_parse(bytes.begin(), bytes.end(), &sax, format, true, false);
        else
            Value::sax_parse(bytes.begin(), bytes.end(), &sax, format, true);
    } catch (const nlohmann::json::exception& e) {
        // Library errors leave as ValueError, carrying the library's message.
        throw ValueError(std::string("cannot read ") + what + ": " + e.what());
    }
    // An overly deep input does not throw inside the parse; it is reported here from the flag.
    if (sax.too_deep)
        throw ValueError(std::string("cannot read ") + what + ": nested deeper than " +
                         std::to_string(kMaxValueDepth) + " levels");
    return result;
}

}  // namespace

Value value_from_cbor(std::string_view bytes) {
    return bounded_parse(bytes, Value::input_format_t::cbor, "CBOR data");
}

Value value_from_json(std::string_view text) {
    return bounded_parse(text, Value::input_format_t::json, "JSON text");
}

// Follows the host language: null, false, zero, "", and empty binary, lists or mappings are false,
// and everything else is true.
bool truthy(const Value& v) {
    switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
        return false;
    case Value::value_t::boolean:
        return v.get<bool>();
    case Value::value_t::number_integer:
        return v.get<std::int64_t>() != 0;
    case Value::value_t::number_unsigned:
        return v.get<std::uint64_t>() != 0;
    case Value::value_t::number_float:
        return v.get<double>() != 0.0;   // NaN is true, as in the host language
    case Value::value_t::string:
        return !v.get_ref<const std::string&>().empty();
    case Value::value_t::binary:
        return !v.get_binary().empty();
    case Value::value_t::array:
    case Value::value_t::object:
        return !v.empty();
    }
    return false;
}

namespace {

// For example, 123.5 gives scientific "1.235e+02", so the digits are "1235" with exponent 2 and an
// integer part of 3 digits, giving "123.5". 100.0 gives digits "1", padded to "100.0". 1.2e-4
// gives "0.00012". 1e16 falls outside the range and stays "1e+16".
std::string float_repr(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // Shortest round-trip digits, then laid out the way the host language does:
    // positional for exponents -4..15, scientific otherwise.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    auto epos = sci.find('e');
    std::string mantissa = sci.substr(0, epos);
    // atoi reads the signed exponent after 'e', so "+02" gives 2 and "-04" gives -4.
    int exponent = std::atoi(sci.c_str() + epos + 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    if (exponent >= -4 && exponent < 16) {
        std::string out;
        if (exponent < 0) {
            out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        } else {
            auto int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out = digits + std::string(int_len - digits.size(), '0') + ".0";
            } else {
                out = digits.substr(0, int_len) + "." + digits.substr(int_len);
            }
        }
        return sign + out;
    }
    std::string out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp[16];
    // The exponent is written with a sign and at least two digits, as in "1e-05".
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return sign + out + exp;
}

// Single quotes are used unless the text holds a single quote and no double quote: it's becomes
// "it's". Only the chosen quote and the backslash get escaped.
void append_text_repr(std::string& out, std::string_view text) {
    bool has_single = text.find('\'') != std::string_view::npos;
    bool has_double = text.find('"') != std::string_view::npos;
    char quote = (has_single && !has_double) ? '"' : '\'';
    out += quote;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (ch == quote || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    out += quote;
}

void append_repr(std::string& out, const Value& v) {
    switch (v.type()) {
    // A discarded value prints like null.
    case Value::value_t::null:
    case Value::value_t::discarded:
        out += "None";
        return;
    case Value::value_t::boolean:
        out += v.get<bool>() ? "True" : "False";
        return;
    case Value::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        return;
    case Value::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        return;
    case Value::value_t::number_float:
        out += float_repr(v.get<double>());
        return;
    case Value::value_t::string:
        append_text_repr(out, v.get_ref<const std::string&>());
        return;
    case Value::value_t::binary: {
        out += "b'";
        // Every byte is written as \xNN, printable or not.
        for (auto byte : v.get_binary()) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(byte));
            out += buf;
        }
        out += "'";
        return;
    }
    case Value::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            append_repr(out, item);
        }
        out += ']';
        return;
    }
    // Keys are always quoted as texts.
    case Value::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : v.items()) {
            if (!first) out += ", ";
            first = false;
            append_text_repr(out, key);
            out += ": ";
            append_repr(out, item);
        }
        out += '}';
        return;
    }
    }
}

// `indent` is the column the value starts at; `allowance` the closing characters that
// follow it on its last line.
std::string pformat_at(const Value& v, std::size_t indent, std::size_t allowance, std::size_t width) {
    // A scalar or an empty container is never broken, nor is a container whose flat form fits in
    // the width with its closing characters.
    std::string flat = repr(v);
    bool container = (v.is_object() || v.is_array()) && !v.empty();
    if (!container || indent + flat.size() + allowance <= width) return flat;

    std::string out;
    // Items after the first are aligned one column past the opening bracket.
    std::string pad(indent + 1, ' ');
    std::size_t i = 0, n = v.size();
    if (v.is_object()) {
        out += '{';
        for (const auto& [key, item] : v.items()) {
            bool last = ++i == n;
            if (i > 1) out += ",\n" + pad;
            std::string k = repr(std::string_view(key));
            out += k + ": ";
            // The value starts after the bracket, the quoted key and ": ". The last item must
            // leave room for this container's closing brace plus the outer closing characters
            // (allowance + 1). Every other item needs room only for its comma (1).
            out += pformat_at(item, indent + 1 + k.size() + 2, last ? allowance + 1 : 1, width);
        }
        out += '}';
    } else {
        out += '[';
        for (const auto& item : v) {
            bool last = ++i == n;
            if (i > 1) out += ",\n" + pad;
            out += pformat_at(item, indent + 1, last ? allowance + 1 : 1, width);
        }
        out += ']';
    }
    return out;
}

}  // namespace

std::string repr(const Value& v) {
    std::string out;
    append_repr(out, v);
    return out;
}

std::string repr(std::string_view text) {
    std::string out;
    append_text_repr(out, text);
    return out;
}

std::string repr(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        append_text_repr(out, items[i]);
    }
    return out + "]";
}

std::string pformat(const Value& v, int width) {
    // A width of zero or less is treated as 1, so every non-empty container is broken.
    return pformat_at(v, 0, 0, width > 0 ? static_cast<std::size_t>(width) : 1);
}

// When either side is not a mapping, the update replaces the target wholesale. Otherwise nested
// mappings on both sides merge, and any other key is overwritten or appended at the end.
Value& recursive_update(Value& target, const Value& update) {
    if (!target.is_object() || !update.is_object()) {
        target = update;
        return target;
    }
    // Entries are found by key in a linear search; large mappings get an index, so that
    // merging two of them costs their size, not its square.
    if (target.size() * update.size() <= 1024) {
        // For example, a 20-key target and a 30-key update give 600 ≤ 1024 pairs, so the plain
        // per-key lookup is used.
        for (const auto& [key, item] : update.items()) {
            auto it = target.find(key);
            if (it != target.end() && it->is_object() && item.is_object()) {
                recursive_update(*it, item);
            } else {
                target[key] = item;
            }
        }
        return target;
    }
    // The object's entries are reached as the underlying sequence of key and value pairs, so
    // positions can be indexed.
    auto& entries = static_cast<Value::object_t::Container&>(target.get_ref<Value::object_t&>());
    entries.reserve(entries.size() + update.size());   // the index refers to the keys in place
    // The string_views point into the entries' own keys; the earlier reserve keeps them from
    // moving while entries are appended.
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(entries.size() + update.size());
    for (std::size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].first, i);
    for (const auto& [key, item] : update.get_ref<const Value::object_t&>()) {
        // A new key is mapped to the position emplace_back is about to fill.
        auto [at, added] = index.try_emplace(key, entries.size());
        if (added) {
            entries.emplace_back(key, item);
            continue;
        }
        Value& current = entries[at->second].second;
        if (current.is_object() && item.is_object())
            recursive_update(current, item);
        else
            current = item;
    }
    return target;
}

// Keys are applied one level at a time, and no keys at all return the root. For {"a": [10, 20]},
// the keys ["a", "1"] give 20. An array step needs all-digit text within range, so "x", "-1" and
// "2" give nullptr there.
const Value* find(const Value& root, const std::vector<std::string>& keys) {
    const Value* current = &root;
    for (const auto& key : keys) {
        if (current->is_object()) {
            auto it = current->find(key);
            if (it == current->end()) return nullptr;
            current = &*it;
        } else if (current->is_array()) {
            std::size_t index = 0;
            auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
            if (ec != std::errc() || ptr != key.data() + key.size() || key.empty() ||
                index >= current->size())
                return nullptr;
            current = &(*current)[index];
        } else {
            return nullptr;
        }
    }
    return current;
}

// Splits at every dot. "a.b" gives ["a", "b"], and "a..b" gives an empty middle key, which matches
// only an empty mapping key. An empty path gives the root.
const Value* find(const Value& root, std::string_view dotted_path) {
    std::vector<std::string> keys;
    if (!dotted_path.empty()) {
        std::size_t start = 0;
        while (true) {
            auto dot = dotted_path.find('.', start);
            keys.emplace_back(dotted_path.substr(start, dot - start));
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
    }
    return find(root, keys);
}

// Article-prefixed phrases for use in messages, such as "got a list".
std::string kind_name(const Value& v) {
    switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return "nothing";
    case Value::value_t::boolean: return "a boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "an integer";
    case Value::value_t::number_float: return "a number";
    case Value::value_t::string: return "a text";
    case Value::value_t::array: return "a list";
    case Value::value_t::object: return "a mapping";
    case Value::value_t::binary: return "binary data";
    }
    return "a value";
}

// Texts come back without quotes; every other kind goes through repr.
std::string str(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    return repr(v);
}

// Null gives an empty list and a single scalar gives one item. Each list item goes through str, so
// a nested list becomes its repr text.
std::vector<std::string> as_string_list(const Value& v) {
    std::vector<std::string> out;
    if (v.is_null()) return out;
    if (v.is_object()) throw TypeError("expected a text or a list of texts, got " + repr(v));
    if (!v.is_array()) {
        out.push_back(str(v));
        return out;
    }
    for (const auto& item : v) out.push_back(str(item));
    return out;
}

// Counts every byte that is not a continuation byte (10xxxxxx), so a malformed lead byte still
// counts as one character.
std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

Utf8Char utf8_decode(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t size;
    char32_t code, min;
    // The lead ranges leave out C0, C1 and F5 to FF, which could only start overlong or
    // out-of-range sequences.
    if (lead >= 0xC2 && lead <= 0xDF) size = 2, code = lead & 0x1F, min = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF) size = 3, code = lead & 0x0F, min = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4) size = 4, code = lead & 0x07, min = 0x10000;
    else return {};
    // A sequence cut short by the end of the text is invalid.
    if (text.size() - pos < size) return {};
    for (std::size_t i = 1; i < size; ++i) {
        const unsigned char c = byte(pos + i);
        if ((c & 0xC0) != 0x80) return {};
        code = (code << 6) | (c & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values past 0x10FFFF, and
    // surrogates.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
    return {code, size, true};
}

// The code point is not checked here; each branch writes the standard 1 to 4 byte form.
void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Valid sequences are copied byte for byte; each invalid position is written as `replacement`. The
// loop advances by the size that utf8_decode reports.
std::string utf8_repaired(std::string_view text, std::string_view replacement) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char c = utf8_decode(text, i);
        if (c.valid) out.append(text.substr(i, c.size));
        else out += replacement;
        i += c.size;
    }
    return out;
}

}  // namespace vortan
