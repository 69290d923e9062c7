#include "vortan/yaml.hpp"
#include "vortan/yaml_plain.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace vortan {

namespace {

using yaml_plain::looks_like_number_or_date;
using yaml_plain::non_text_value;

// A character a YAML reader takes for a line break, drops, or refuses when written as it is.
bool needs_escape(const Utf8Char& c) {
    if (!c.valid) return true;
    const char32_t u = c.code;
    return u < 0x20 || u == 0x7f || (u >= 0x80 && u <= 0x9f) || u == 0x2028 || u == 0x2029 ||
           u == 0xFEFF || u == 0xFFFE || u == 0xFFFF;
}

// Byte classes for the writer's one pass over a text.
enum : unsigned char {
    kStartsIndicator = 1,   // may not start a plain scalar
    kMayResolve = 2,        // may start a null, truth value, number or date
    kFlow = 4,              // flow indicators: never in a plain scalar
    kLooksAhead = 8,        // ':' and ' ', unsafe before ' ' and '#'
    kHigh = 16,             // part of a multi-byte character
    kControl = 32,          // written as an escape
};

constexpr std::array<unsigned char, 256> byte_classes() {
    std::array<unsigned char, 256> t{};
    for (char c : std::string_view("-?:,[]{}#&*!|>'\"%@`. \t")) t[static_cast<unsigned char>(c)] |= kStartsIndicator;
    t[0] |= kStartsIndicator;
    for (char c : std::string_view("0123456789+~nNtTfFyYoO")) t[static_cast<unsigned char>(c)] |= kMayResolve;
    for (char c : std::string_view("{}[],")) t[static_cast<unsigned char>(c)] |= kFlow;
    for (int c = 0; c < 0x20; ++c) t[c] |= kControl;
    t[0x7f] |= kControl;
    t[':'] |= kLooksAhead;
    t[' '] |= kLooksAhead;
    for (int c = 0x80; c < 0x100; ++c) t[c] |= kHigh;
    return t;
}
constexpr std::array<unsigned char, 256> kByteClass = byte_classes();

enum class Style { Plain, SingleQuoted, DoubleQuoted };

// How a text is written: plain when it reads back as the same text (also for other
// readers), double-quoted when a character needs an escape, else single-quoted.
Style text_style(const std::string& s) {
    if (s.empty()) return Style::SingleQuoted;
    const auto cls = [](char c) { return kByteClass[static_cast<unsigned char>(c)]; };
    bool plain = !(cls(s.front()) & kStartsIndicator) && s.back() != ' ' && s.back() != '\t' &&
                 s.back() != ':';
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = cls(s[i]);
        if (!c) {
            ++i;
            continue;
        }
        if (c & kControl) return Style::DoubleQuoted;
        if (c & kHigh) {
            const Utf8Char u = utf8_decode(s, i);
            if (needs_escape(u)) return Style::DoubleQuoted;
            i += u.size;
            continue;
        }
        if (c & kFlow) plain = false;
        if ((c & kLooksAhead) && i + 1 < s.size() &&
            ((s[i] == ':' && s[i + 1] == ' ') || (s[i] == ' ' && s[i + 1] == '#')))
            plain = false;
        ++i;
    }
    if (plain && (cls(s.front()) & kMayResolve) && (non_text_value(s) || looks_like_number_or_date(s)))
        plain = false;
    if (plain && s.size() <= 2 && (s == "=" || s == "<<" || s == "y" || s == "Y" || s == "n" || s == "N"))
        plain = false;
    return plain ? Style::Plain : Style::SingleQuoted;
}

// Double-quoted with escapes for every character that needs one; a byte that is not
// valid UTF-8 is written as U+FFFD.
std::string double_quoted(const std::string& s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Char c = utf8_decode(s, i);
        const char ch = s[i];
        i += c.size;
        if (!c.valid) {
            append_utf8(out, 0xFFFD);
            continue;
        }
        switch (c.code) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case 0x85: out += "\\N"; continue;
        case 0x2028: out += "\\L"; continue;
        case 0x2029: out += "\\P"; continue;
        default: break;
        }
        if (needs_escape(c)) {
            char buf[12];
            if (c.code <= 0xff) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c.code));
            else std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c.code));
            out += buf;
        } else if (c.size == 1) {
            out += ch;
        } else {
            out.append(s, i - c.size, c.size);
        }
    }
    return out + "\"";
}

void append_text(std::string& out, const std::string& s) {
    switch (text_style(s)) {
    case Style::Plain:
        out += s;
        return;
    case Style::DoubleQuoted:
        out += double_quoted(s);
        return;
    case Style::SingleQuoted:
        break;
    }
    out += '\'';
    for (std::size_t from = 0;;) {
        const std::size_t quote = s.find('\'', from);
        if (quote == std::string::npos) {
            out.append(s, from);
            break;
        }
        out.append(s, from, quote + 1 - from);
        out += '\'';
        from = quote + 1;
    }
    out += '\'';
}

void append_float(std::string& out, double d) {
    if (std::isnan(d)) {
        out += ".nan";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-.inf" : ".inf";
        return;
    }
    std::string text = repr(Value(d));
    // "1e+16" has no point: strict readers would take it for text.
    auto e = text.find('e');
    if (e != std::string::npos && text.find('.') == std::string::npos) text.insert(e, ".0");
    out += text;
}

template <class Int>
void append_int(std::string& out, Int n) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

void append_scalar(std::string& out, const Value& v) {
    switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
        out += "null";
        return;
    case Value::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
    case Value::value_t::number_integer:
        append_int(out, v.get<std::int64_t>());
        return;
    case Value::value_t::number_unsigned:
        append_int(out, v.get<std::uint64_t>());
        return;
    case Value::value_t::number_float:
        append_float(out, v.get<double>());
        return;
    case Value::value_t::string:
        append_text(out, v.get_ref<const std::string&>());
        return;
    case Value::value_t::array:
        out += "[]";
        return;
    case Value::value_t::object:
        out += "{}";
        return;
    case Value::value_t::binary:
        break;
    }
    throw TypeError("cannot write binary data as YAML");
}

bool is_block(const Value& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

// A block at `indent`; with `compact` its first line goes on the current line (after "- ").
void emit_block(std::string& out, const Value& v, std::size_t indent, bool compact = false);

// An entry's value after "key:" or "-".
void emit_entry_value(std::string& out, const Value& item, std::size_t indent, bool in_sequence,
                      bool explicit_key = false) {
    if (!is_block(item)) {
        out += ' ';
        append_scalar(out, item);
        out += '\n';
        return;
    }
    if (in_sequence) {
        // Compact form: the nested block starts on the dash's line.
        out += ' ';
        emit_block(out, item, indent + 2, true);
        return;
    }
    out += '\n';
    emit_block(out, item, item.is_array() && !explicit_key ? indent : indent + 2);
}

void emit_block(std::string& out, const Value& v, std::size_t indent, bool compact) {
    bool first = true;
    auto pad = [&] {
        if (!first || !compact) out.append(indent, ' ');
        first = false;
    };
    if (v.is_object()) {
        std::string k;
        for (const auto& [key, item] : v.items()) {
            k.clear();
            append_text(k, key);
            // Readers take an implicit key of at most 1024 characters.
            const bool explicit_key = k.size() > 1000;
            pad();
            if (explicit_key) {
                out += "? ";
                out += k;
                out += '\n';
                out.append(indent, ' ');
            } else {
                out += k;
            }
            out += ':';
            emit_entry_value(out, item, indent, false, explicit_key);
        }
    } else {
        for (const auto& item : v) {
            pad();
            out += '-';
            emit_entry_value(out, item, indent, true);
        }
    }
}

}  // namespace

std::string yaml_dump(const Value& v) {
    std::string out;
    if (!is_block(v)) {
        append_scalar(out, v);
        out += '\n';
        return out;
    }
    emit_block(out, v, 0);
    return out;
}

}  // namespace vortan
