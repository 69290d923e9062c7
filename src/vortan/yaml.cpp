/*
 * Loads YAML text into Value trees through libyaml's event parser, and writes Value trees back as
 * block-style YAML. On load, read_input_file reads a bounded regular file, and a Builder pulls
 * events one at a time and builds nodes recursively. Untagged plain scalars are resolved by YAML
 * 1.1 rules (null, truth values, ints in several bases, base 60, floats), and anchors keep their
 * value with a node count that caps alias expansion. On dump, emit_block walks mappings and
 * sequences, and text_style picks plain, single- or double-quoted so each text reads back as the
 * same string. yaml_dump_file writes a temporary file and renames it over the target.
 */
#include "vortan/yaml.hpp"

#include <yaml.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <sstream>

namespace vortan {

namespace {

bool is_null_text(std::string_view s) {
    // An empty plain scalar, as in "key:" with nothing after it, also reads as null.
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_text(std::string_view s) {
    // The shortest forms ("no", "on") have 2 characters and the longest ("false") has 5, so other
    // lengths are rejected without the table scans.
    if (s.size() < 2 || s.size() > 5) return std::nullopt;
    static constexpr std::string_view yes[] = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
    static constexpr std::string_view no[] = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
    for (std::string_view t : yes)
        if (s == t) return true;
    for (std::string_view t : no)
        if (s == t) return false;
    return std::nullopt;
}

// YAML 1.1 allows '_' as a digit separator, but from_chars does not, so digits are stripped of it
// first.
std::string without_underscores(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '_') out += c;
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Cursor over a plain scalar for the YAML 1.1 number forms.
struct Scan {
    std::string_view s;
    // Position of the next unread character. eat and run advance it, and callers reset it by hand
    // to try another reading of the same text.
    std::size_t i = 0;

    bool done() const { return i == s.size(); }
    bool eat(char c) {
        if (i < s.size() && s[i] == c) return ++i, true;
        return false;
    }
    void sign() {
        if (!eat('-')) eat('+');
    }
    // Characters while `ok` holds; how many.
    template <class Pred>
    std::size_t run(Pred ok) {
        std::size_t from = i;
        while (i < s.size() && ok(s[i])) ++i;
        return i - from;
    }
    std::size_t digits_() { return run([](char c) { return is_digit(c) || c == '_'; }); }
    // (:[0-5]?[0-9])+
    bool base60_parts() {
        std::size_t parts = 0;
        while (eat(':')) {
            std::size_t n = run(is_digit);
            // Each part after a colon has one or two digits, and a two-digit part starts with 0-5.
            // ":30" passes, while ":60" and ":123" fail; s[i - 2] is the first of the two digits
            // just read.
            if (n == 0 || n > 2 || (n == 2 && s[i - 2] > '5')) return false;
            ++parts;
        }
        return parts > 0;
    }
    // ([eE][-+][0-9]+)?
    bool exponent() {
        // The exponent is optional, but once an 'e' is present a sign and digits are required.
        // "1.0e+3" is a Float here and "1.0e3" is not.
        if (!eat('e') && !eat('E')) return true;
        if (!eat('-') && !eat('+')) return false;
        return run(is_digit) > 0;
    }
};

enum class Number { None, Int, Base60Int, Float, Base60Float, Inf, NaN };

// The YAML 1.1 number form of a plain scalar.
Number number_form(std::string_view s) {
    if (s.empty()) return Number::None;
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return Number::NaN;
    Scan sc{s};
    sc.sign();
    const std::size_t body = sc.i;
    // A sign may come before ".inf", so "-.inf" is Inf; ".nan" takes no sign.
    if (sc.s.substr(body) == ".inf" || sc.s.substr(body) == ".Inf" || sc.s.substr(body) == ".INF")
        return Number::Inf;
    if (sc.eat('.')) {   // \.[0-9_]+ exponent
        return sc.digits_() > 0 && sc.exponent() && sc.done() ? Number::Float : Number::None;
    }
    if (sc.eat('0')) {
        // "0" alone is Int; "0x1F", "0b101" and "017" (octal) are Ints in their bases.
        if (sc.done()) return Number::Int;
        if (sc.eat('x')) return sc.run([](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '_'; }) > 0 && sc.done() ? Number::Int : Number::None;
        if (sc.eat('b')) return sc.run([](char c) { return c == '0' || c == '1' || c == '_'; }) > 0 && sc.done() ? Number::Int : Number::None;
        const std::size_t rest = sc.i;
        if (sc.run([](char c) { return (c >= '0' && c <= '7') || c == '_'; }) > 0 && sc.done()) return Number::Int;
        // Not octal, as in "0.5" or "09": back off and scan again as decimal from the first digit.
        sc.i = rest;
    } else if (!is_digit(s.size() > body ? s[body] : '\0')) {
        return Number::None;
    }
    sc.i = body;
    sc.digits_();
    // Decimal and base-60 ints may not start with 0, "0" itself being settled above. So "09" is
    // None, while "0.5" may still be a Float.
    const bool leading_nonzero = s[body] != '0';
    if (sc.done()) return leading_nonzero ? Number::Int : Number::None;
    if (s[sc.i] == ':') {
        if (!sc.base60_parts()) return Number::None;
        if (sc.done()) return leading_nonzero ? Number::Base60Int : Number::None;
        if (!sc.eat('.')) return Number::None;
        sc.digits_();
        return sc.done() ? Number::Base60Float : Number::None;
    }
    // A decimal float needs its point: "12" was an Int above, and "1e3" ends up None here.
    if (!sc.eat('.')) return Number::None;
    sc.digits_();
    return sc.exponent() && sc.done() ? Number::Float : Number::None;
}

// Texts other readers take for numbers or dates (0o17, 1e3, 6.02e23, 1:30, 2024-01-02):
// never written plain, whatever this reader makes of them.
bool looks_like_number_or_date(std::string_view s) {
    // [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}, then the end or a time after [Tt \t]
    if (s.size() >= 8 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]) &&
        s[4] == '-') {
        // Four digits and a dash, then a month and a day of one or two digits each, separated by a
        // dash.
        Scan d{s, 5};
        const std::size_t month = d.run(is_digit);
        if (month >= 1 && month <= 2 && d.eat('-')) {
            const std::size_t day = d.run(is_digit);
            if (day >= 1 && day <= 2 &&
                (d.done() || s[d.i] == 'T' || s[d.i] == 't' || s[d.i] == ' ' || s[d.i] == '\t'))
                return true;
        }
    }
    Scan sc{s};
    sc.sign();
    const std::size_t body = sc.i;
    // A bare sign is not a number.
    if (sc.done()) return false;
    // [eE][-+]?[0-9]+ to the end
    auto exponent_to_end = [&] {
        if (!sc.eat('e') && !sc.eat('E')) return false;
        sc.sign();
        return sc.run(is_digit) > 0 && sc.done();
    };
    auto optional_exponent_to_end = [&] { return sc.done() || exponent_to_end(); };
    if (sc.eat('.')) {
        // ".5" and ".5e5" count as numbers; ".e5" does not. Unlike number_form, the exponent's
        // sign is optional here.
        if (sc.done() || !is_digit(s[sc.i])) return false;
        sc.digits_();
        return optional_exponent_to_end();
    }
    if (s[body] == '0' && s.size() > body + 1) {
        auto all_to_end = [&](std::size_t from, auto ok) {
            sc.i = from;
            return sc.run(ok) > 0 && sc.done();
        };
        const char k = s[body + 1];
        if (k == 'x') return all_to_end(body + 2, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '_'; });
        if (k == 'b') return all_to_end(body + 2, [](char c) { return c == '0' || c == '1' || c == '_'; });
        auto octal = [](char c) { return (c >= '0' && c <= '7') || c == '_'; };
        if (k == 'o') return all_to_end(body + 2, octal);
        // Leading-zero octal without the 'o', as in "017". Otherwise the scan restarts at the
        // first digit.
        if (all_to_end(body + 1, octal)) return true;
        sc.i = body;
    }
    if (!is_digit(s[body])) return false;
    sc.digits_();
    // "0" counts, but "09" does not: no octal reading fits it, and its decimal run from a leading
    // zero is longer than one digit.
    if (sc.done()) return s[body] != '0' || sc.i == body + 1;
    if (sc.eat('.')) {
        sc.digits_();
        return optional_exponent_to_end();
    }
    // "1e3" with no point counts as a number here.
    if (s[sc.i] == 'e' || s[sc.i] == 'E') return exponent_to_end();
    // Base 60 such as "1:30" or "1:30.5".
    if (s[sc.i] != ':' || !sc.base60_parts()) return false;
    if (sc.eat('.')) sc.digits_();
    return sc.done();
}

// Integer of a text already known to have an int form; nullopt when it does not fit.
std::optional<Value> int_value(std::string_view s) {
    // Example: "-0x_1F" sets negative and base 16 and leaves body "_1F". The digits become "1F",
    // so the result is 31, negated to -31.
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    int base = 10;
    // A lone "0" is left in base 10, since the prefix test needs two characters.
    if (body.size() > 1 && body[0] == '0') {
        if (body[1] == 'x') base = 16, body.remove_prefix(2);
        else if (body[1] == 'b') base = 2, body.remove_prefix(2);
        else base = 8, body.remove_prefix(1);
    }
    std::string digits = without_underscores(body);
    if (digits.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    constexpr auto int_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // A negative magnitude may reach 2^63. Exactly 2^63 returns INT64_MIN directly, because
        // negating it as int64_t would overflow.
        if (magnitude > int_max + 1) return std::nullopt;
        if (magnitude == int_max + 1) return Value(std::numeric_limits<std::int64_t>::min());
        return Value(-static_cast<std::int64_t>(magnitude));
    }
    if (magnitude <= int_max) return Value(static_cast<std::int64_t>(magnitude));
    // Values from 2^63 up to 2^64 - 1 are kept as unsigned. Anything larger fails from_chars and
    // gives nullopt, so the scalar stays text.
    return Value(magnitude);
}

// Double of a decimal float text (sign, digits, point, signed exponent; no underscores).
std::optional<double> decimal_value(std::string text) {
    bool negative = !text.empty() && text[0] == '-';
    // The sign is stripped and applied afterwards, because from_chars for double does not take a
    // leading '+'.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.erase(0, 1);
    double d = 0.0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: the nearest value, as strtod gives it.
        auto e = text.find_first_of("eE");
        // An out-of-range text with a '-' after its exponent mark is too small: "1e-400" gives
        // 0.0, and "1e400" gives infinity. The sign is applied afterwards.
        bool tiny = e != std::string::npos && text.find('-', e) != std::string::npos;
        d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc() || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -d : d;
}

// Base 60: "1:30" is 90, "1:30.5" is 90.5; every part but the first is 0..59.
std::optional<Value> base60_value(std::string_view s, bool is_float) {
    // Example: "-1:30" gives whole = 1 * 60 + 30 = 90 and returns -90. As a float, "1:30.5" reads
    // its last part as decimal 30.5, giving 1 * 60 + 30.5 = 90.5.
    std::string text = without_underscores(s);
    bool negative = text[0] == '-';
    std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    std::uint64_t whole = 0;
    double total = 0.0;
    for (;;) {
        std::size_t colon = text.find(':', i);
        std::string part = text.substr(i, colon == std::string::npos ? std::string::npos : colon - i);
        if (colon == std::string::npos) {
            if (is_float) {
                auto last = decimal_value(part);
                if (!last) return std::nullopt;
                total = total * 60.0 + *last;
                return Value(negative ? -total : total);
            }
        }
        std::uint64_t n = 0;
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
        // Ensures whole * 60 + n fits in 64 bits before computing it.
        if (whole > (std::numeric_limits<std::uint64_t>::max() - n) / 60) return std::nullopt;
        whole = whole * 60 + n;
        total = total * 60.0 + static_cast<double>(n);
        if (colon == std::string::npos) break;
        i = colon + 1;
    }
    // Goes through int_value so that sign and range are handled as for decimal ints, INT64_MIN and
    // unsigned results included.
    return int_value((negative ? "-" : "") + std::to_string(whole));
}

// Value of a plain scalar under YAML 1.1 resolution; nullopt when it is a text.
std::optional<Value> non_text_value(std::string_view s) {
    // Null forms are tried first, then truth values, then numbers. So "on" reads as true and
    // "0x10" as 16.
    if (is_null_text(s)) return Value();
    if (auto b = bool_text(s)) return Value(*b);
    switch (number_form(s)) {
    case Number::None:
        break;
    case Number::Int:
        return int_value(s);   // beyond 64 bits: kept as written
    case Number::Base60Int:
        return base60_value(s, false);
    case Number::Base60Float:
        return base60_value(s, true);
    case Number::Float:
        // A Float form that decimal_value still rejects falls through and stays text.
        if (auto d = decimal_value(without_underscores(s))) return Value(*d);
        break;
    case Number::Inf:
        return Value(s[0] == '-' ? -std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::infinity());
    case Number::NaN:
        return Value(std::numeric_limits<double>::quiet_NaN());
    }
    return std::nullopt;
}

Value resolve_plain(std::string s) {
    if (auto v = non_text_value(s)) return std::move(*v);
    return Value(std::move(s));
}

[[noreturn]] void fail(std::string_view source, const yaml_mark_t& mark, const std::string& msg) {
    // libyaml marks count from 0, and messages count lines and columns from 1.
    throw YamlError(fmt::format("{}, line {}, column {}: {}", source, mark.line + 1,
                                mark.column + 1, msg));
}

// Bounds the recursion of node() on deeply nested input.
constexpr int kMaxDepth = 512;
// Nodes a document may expand to through aliases ("billion laughs" guard).
constexpr std::size_t kMaxNodes = 5'000'000;

std::string tag_of(const yaml_char_t* tag) {
    return tag ? reinterpret_cast<const char*>(tag) : "";
}

// Builds values from the event stream of one YAML text.
class Builder {
public:
    Builder(std::string_view text, std::string_view source) : source_(source) {
        // libyaml reads straight from `text` without copying, so the text must outlive the
        // Builder; yaml_load keeps it alive for the whole load.
        if (!yaml_parser_initialize(&parser_)) throw YamlError(std::string(source) + ": out of memory");
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
    }
    ~Builder() {
        // have_event_ is false whenever event_ holds nothing, so the destructor never deletes an
        // event twice or one never filled.
        if (have_event_) yaml_event_delete(&event_);
        yaml_parser_delete(&parser_);
    }
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    Value load() {
        next();   // stream start
        next();
        // An empty stream goes straight from stream start to stream end and loads as null.
        if (event_.type == YAML_STREAM_END_EVENT) return Value();
        next();   // past the document start
        Value doc = node(0);
        next();   // document end
        next();
        // After the one document only stream end may follow. A second document is reported at a
        // position taken from the events after its start.
        if (event_.type == YAML_DOCUMENT_START_EVENT) {
            next();
            fail(source_, event_.start_mark, "expected a single document, found more than one");
        }
        return doc;
    }

private:
    void next() {
        if (have_event_) yaml_event_delete(&event_);
        have_event_ = false;
        // On failure, fail throws with have_event_ still false, so the destructor leaves event_
        // alone.
        if (!yaml_parser_parse(&parser_, &event_)) {
            std::string msg = parser_.problem ? parser_.problem : "syntax error";
            if (parser_.context)
                msg += fmt::format(" ({} at line {})", parser_.context, parser_.context_mark.line + 1);
            fail(source_, parser_.problem_mark, msg);
        }
        have_event_ = true;
    }

    void count(std::size_t n) {
        nodes_ += n;
        // nodes_ counts every node the document expands to, aliases included, and is checked
        // against kMaxNodes each time it grows.
        if (nodes_ > kMaxNodes) fail(source_, event_.start_mark, "document expands to too many nodes");
    }

    void remember(const yaml_char_t* anchor, const Value& v, std::size_t before) {
        // Stores the value with the number of nodes it expanded to, so each later alias adds that
        // many. For example, an anchored sequence of 3 scalars stores 4, and each alias to it adds
        // 4.
        if (anchor) anchors_[reinterpret_cast<const char*>(anchor)] = {v, nodes_ - before};
    }

    // The node whose first event is current; on return the current event is its last.
    Value node(int depth) {
        if (depth > kMaxDepth) fail(source_, event_.start_mark, "nesting too deep");
        const std::size_t before = nodes_;
        switch (event_.type) {
        case YAML_ALIAS_EVENT: {
            auto it = anchors_.find(reinterpret_cast<const char*>(event_.data.alias.anchor));
            // An alias to an anchor not yet complete, such as one inside its own node, is not in
            // the map and fails here.
            if (it == anchors_.end()) fail(source_, event_.start_mark, "found undefined alias");
            count(it->second.second);
            return it->second.first;
        }
        case YAML_SCALAR_EVENT: {
            count(1);
            Value v = scalar();
            remember(event_.data.scalar.anchor, v, before);
            return v;
        }
        case YAML_SEQUENCE_START_EVENT: {
            count(1);
            // The anchor is copied out now because next() replaces event_ while the children are
            // read.
            std::string anchor = tag_of(event_.data.sequence_start.anchor);
            Value out = Value::array();
            for (next(); event_.type != YAML_SEQUENCE_END_EVENT; next())
                out.push_back(node(depth + 1));
            if (!anchor.empty()) anchors_[anchor] = {out, nodes_ - before};
            return out;
        }
        case YAML_MAPPING_START_EVENT: {
            count(1);
            std::string anchor = tag_of(event_.data.mapping_start.anchor);
            Value out = mapping(depth);
            if (!anchor.empty()) anchors_[anchor] = {out, nodes_ - before};
            return out;
        }
        default:
            fail(source_, event_.start_mark, "unexpected event");
        }
    }

    Value scalar() {
        const auto& sc = event_.data.scalar;
        std::string text(reinterpret_cast<const char*>(sc.value), sc.length);
        std::string tag = tag_of(sc.tag);
        if (tag.empty())
            return sc.style == YAML_PLAIN_SCALAR_STYLE ? resolve_plain(std::move(text)) : Value(std::move(text));
        if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(std::move(text));
        Value v = resolve_plain(text);
        bool ok = (tag == "tag:yaml.org,2002:null" && v.is_null()) ||
                  (tag == "tag:yaml.org,2002:bool" && v.is_boolean()) ||
                  (tag == "tag:yaml.org,2002:int" && v.is_number_integer()) ||
                  (tag == "tag:yaml.org,2002:float" && v.is_number());
        if (!ok) {
            const bool known = tag == "tag:yaml.org,2002:null" || tag == "tag:yaml.org,2002:bool" ||
                               tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float";
            fail(source_, event_.start_mark,
                 known ? "the scalar does not read as its tag " + tag : "a scalar has an unsupported tag");
        }
        if (tag == "tag:yaml.org,2002:float") v = v.get<double>();
        return v;
    }

    // Entries of a mapping being built, found by key in constant time once it is large.
    class Entries {
    public:
        using List = Value::object_t::Container;
        // Wraps a mapping's entry list. Lookups scan the list until it holds 16 entries, after
        // which an index over every key is built and kept in step with later additions.
        explicit Entries(List& list) : list_(list) {}

        // Sets `key` (a new key goes last, a known one keeps its place); false if known and
        // `replace` is off.
        bool put(std::string key, Value&& v, bool replace = true) {
            if (auto at = position(key)) {
                // A known key keeps its position; only its value changes, and only when replace is
                // set.
                if (replace) list_[*at].second = std::move(v);
                return false;
            }
            // The list is at kLinear exactly when a 17th key is being added. The index is then
            // built over the 16 present, and the new key is added to it here.
            if (!index_.empty() || list_.size() == kLinear) {
                if (index_.empty())
                    for (std::size_t i = 0; i < list_.size(); ++i) index_.emplace(list_[i].first, i);
                index_.emplace(key, list_.size());
            }
            list_.emplace_back(std::move(key), std::move(v));
            return true;
        }

    private:
        static constexpr std::size_t kLinear = 16;
        std::optional<std::size_t> position(const std::string& key) const {
            if (!index_.empty()) {
                auto it = index_.find(key);
                return it == index_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
            }
            for (std::size_t i = 0; i < list_.size(); ++i)
                if (list_[i].first == key) return i;
            return std::nullopt;
        }
        List& list_;
        std::unordered_map<std::string, std::size_t> index_;
    };

    // Mapping keys are texts as written; "<<" merges the named mapping(s) in, entries given
    // here winning, earlier mappings of a merge list winning over later ones. A key given
    // twice keeps its first place and its last value.
    Value mapping(int depth) {
        Value own = Value::object();
        Entries own_entries(own.get_ref<Value::object_t&>());
        std::vector<Value> sources;
        for (next(); event_.type != YAML_MAPPING_END_EVENT; next()) {
            if (event_.type != YAML_SCALAR_EVENT) fail(source_, event_.start_mark, "mapping keys must be scalars");
            const auto& sc = event_.data.scalar;
            std::string key(reinterpret_cast<const char*>(sc.value), sc.length);
            // Only a plain, untagged "<<" merges; '<<' written in quotes is an ordinary key.
            const bool merge = key == "<<" && sc.style == YAML_PLAIN_SCALAR_STYLE && !sc.tag;
            // The key counts as a node, just as the value does through node().
            count(1);
            next();
            // The value's position is kept for merge errors, because node() moves event_ past it.
            const yaml_mark_t mark = event_.start_mark;
            Value v = node(depth + 1);
            if (!merge) {
                own_entries.put(std::move(key), std::move(v));
                continue;
            }
            // A single mapping is treated as a merge list of one.
            if (v.is_object()) v = Value::array({v});
            if (!v.is_array()) fail(source_, mark, "merge key needs a mapping");
            for (auto& src : v) {
                if (!src.is_object()) fail(source_, mark, "merge key needs a mapping");
                sources.push_back(std::move(src));
            }
        }
        if (sources.empty()) return own;
        Value merged = Value::object();
        Entries merged_entries(merged.get_ref<Value::object_t&>());
        for (auto& src : sources)
            for (auto& [k, item] : src.get_ref<Value::object_t&>()) merged_entries.put(k, std::move(item), false);
        // Own entries override merged ones but keep their place; keys found only here go last.
        for (auto& [k, item] : own.get_ref<Value::object_t&>()) merged_entries.put(k, std::move(item));
        return merged;
    }

    std::string_view source_;
    yaml_parser_t parser_{};
    yaml_event_t event_{};
    bool have_event_ = false;
    std::size_t nodes_ = 0;
    std::map<std::string, std::pair<Value, std::size_t>> anchors_;
};

[[noreturn]] void too_large(const std::string& name) {
    // kMaxInputFileSize >> 20 expresses the byte limit in MiB.
    throw YamlError(fmt::format("{}: cannot read: larger than the {} MiB limit for input files", name,
                                kMaxInputFileSize >> 20));
}

// ---- dumping ----

// A character a YAML reader takes for a line break, drops, or refuses when written as it is.
bool needs_escape(const Utf8Char& c) {
    // A byte sequence that is not valid UTF-8 always forces double quotes.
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

// Built at compile time. A byte whose class is 0 cannot affect the style, which lets text_style
// step over it at once.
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
    // Empty text is written as '' because an empty plain scalar reads back as null.
    if (s.empty()) return Style::SingleQuoted;
    const auto cls = [](char c) { return kByteClass[static_cast<unsigned char>(c)]; };
    // Plain is ruled out by a first character that starts some other construct, or a trailing
    // blank or ':', which a reader would drop or take for a key.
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
            // A multi-byte character is decoded whole, and i skips all of its bytes.
            const Utf8Char u = utf8_decode(s, i);
            if (needs_escape(u)) return Style::DoubleQuoted;
            i += u.size;
            continue;
        }
        if (c & kFlow) plain = false;
        // ": " would start a value and " #" a comment, so either rules out plain.
        if ((c & kLooksAhead) && i + 1 < s.size() &&
            ((s[i] == ':' && s[i + 1] == ' ') || (s[i] == ' ' && s[i + 1] == '#')))
            plain = false;
        ++i;
    }
    // Only texts that start with a byte able to begin a non-text reading are checked. "true",
    // "1:30" and "0o17" get quoted; "hello" is never checked.
    if (plain && (cls(s.front()) & kMayResolve) && (non_text_value(s) || looks_like_number_or_date(s)))
        plain = false;
    // "=" and "<<" have special meaning as keys, and single "y" or "n" are truth values to some
    // YAML 1.1 readers.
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
        // ch is the first byte, used to copy one-byte characters as they are.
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
            // Other multi-byte characters are copied as their original bytes.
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
    // In single quotes a quote is written twice: it's becomes 'it''s'.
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
    // For example, "1e+16" becomes "1.0e+16".
    if (e != std::string::npos && text.find('.') == std::string::npos) text.insert(e, ".0");
    out += text;
}

template <class Int>
void append_int(std::string& out, Int n) {
    // 24 bytes hold the longest 64-bit int: 20 digits, or a sign and 19 digits.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

void append_scalar(std::string& out, const Value& v) {
    switch (v.type()) {
    case Value::value_t::null:
    // A discarded value is written as null.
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
        // Empty containers use flow form, because a block form would have no lines.
        out += "[]";
        return;
    case Value::value_t::object:
        out += "{}";
        return;
    case Value::value_t::binary:
        break;
    }
    // Binary is the only type that reaches this point.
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
    // A sequence under an ordinary key sits at the key's own indent ("key:" then "- x"), which
    // YAML allows. After an explicit key, and for mappings, the block is indented by 2.
    emit_block(out, item, item.is_array() && !explicit_key ? indent : indent + 2);
}

void emit_block(std::string& out, const Value& v, std::size_t indent, bool compact) {
    bool first = true;
    auto pad = [&] {
        // In compact form the first line skips its padding, because the "- " before it already
        // holds the place.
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
                // The long key goes on a "? " line, and its ':' starts the next line at the same
                // indent.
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

Value yaml_load(std::string_view text, std::string_view source_name) {
    return Builder(text, source_name).load();
}

Value yaml_load(std::istream& in, std::string_view source_name) {
    std::ostringstream buf;
    buf << in.rdbuf();
    // Only bad() is checked; failbit alone, as set by an empty stream, still loads as an empty
    // text.
    if (in.bad()) throw YamlError(std::string(source_name) + ": cannot read");
    return yaml_load(buf.str(), source_name);
}

namespace {

// Input files are regular files of bounded size; anything else is refused before reading.
void check_input_file(const std::string& name, const struct stat& st) {
    const char* kind = nullptr;
    // Checked both before opening and again on the open descriptor, so a path swapped after the
    // first stat is still caught.
    if (S_ISDIR(st.st_mode)) kind = "a directory";
    else if (S_ISFIFO(st.st_mode)) kind = "a FIFO";
    else if (S_ISCHR(st.st_mode)) kind = "a character device";
    else if (S_ISBLK(st.st_mode)) kind = "a block device";
    else if (S_ISSOCK(st.st_mode)) kind = "a socket";
    else if (!S_ISREG(st.st_mode)) kind = "a special file";
    if (kind) throw YamlError(name + ": cannot read: " + kind + ", not a regular file");
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxInputFileSize) too_large(name);
}

}  // namespace

std::string read_input_file(const std::filesystem::path& path) {
    const std::string name = path.string();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw YamlError(name + ": cannot open: " + std::strerror(errno));
    check_input_file(name, st);
    // Non-blocking, so a FIFO put in the file's place after the check cannot hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw YamlError(name + ": cannot open: " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // fstat on the open descriptor checks the file actually opened, not whatever the path names by
    // now.
    if (::fstat(fd, &st) != 0) throw YamlError(name + ": cannot read: " + std::strerror(errno));
    check_input_file(name, st);
    std::string text;
    // One spare byte means a file that grew since fstat fills the buffer. The buffer then doubles
    // up to the limit plus one, and a file filling that much is refused.
    text.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t done = 0;
    for (;;) {
        if (done == text.size()) {
            if (text.size() > kMaxInputFileSize) too_large(name);   // grew while being read
            text.resize(std::min(text.size() * 2, kMaxInputFileSize + 1));
        }
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw YamlError(name + ": cannot read: " + std::strerror(errno));
        }
        // A read of 0 is end of file; the text is then cut to what was read.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    return text;
}

Value yaml_load_file(const std::filesystem::path& path) {
    return yaml_load(read_input_file(path), path.string());
}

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

namespace {

[[noreturn]] void write_failed(const std::filesystem::path& path, int err) {
    throw OSError("cannot write " + path.string() + ": " + std::strerror(err));
}

// Repeats over short writes. Every give_up passed here ends in write_failed and throws, so the
// loop never goes on after an error.
void write_all(int fd, const std::string& text, const std::function<void(int)>& give_up) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            give_up(errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

// The file a chain of symbolic links ends at (which need not exist yet).
std::filesystem::path link_target(std::filesystem::path path) {
    // Relative link targets resolve against the link's own directory. After 40 hops the chain is
    // refused with ELOOP.
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        if (hops == 40) write_failed(path, ELOOP);
        std::error_code ec;
        std::filesystem::path next = std::filesystem::read_symlink(path, ec);
        if (ec) write_failed(path, ec.value());
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
}

void write_directly(const std::string& text, const std::filesystem::path& path) {
    // Opens an existing file without creating or truncating it, as suits a FIFO or device.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) write_failed(path, errno);
    write_all(fd, text, [&](int err) {
        ::close(fd);
        write_failed(path, err);
    });
    if (::close(fd) != 0) write_failed(path, errno);
}

}  // namespace

void yaml_dump_file(const Value& v, const std::filesystem::path& given, DumpTarget target) {
    // The text is built before any file is touched, so a value that cannot be written leaves the
    // target as it was.
    const std::string text = yaml_dump(v);
    std::filesystem::path path = given;
    if (target == DumpTarget::Follow) {
        struct stat st {};
        // A FIFO or character device cannot be replaced by rename, so it gets the text written
        // into it directly.
        if (::stat(given.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)))
            return write_directly(text, given);
        // With Follow, the file at the end of the link chain is replaced and the links stay.
        // Otherwise rename replaces the given path itself, even when it is a link.
        path = link_target(given);
    }
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    // The temporary file lives in the target's directory so the rename stays within one file
    // system. For example, "conf/a.yaml" uses "conf/.a.yaml.XXXXXX".
    std::string tmp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) write_failed(given, errno);
    auto give_up = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        write_failed(given, err);
    };
    // mkstemp makes the file private; give it the mode a plain create would.
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) != 0) give_up(errno);
    write_all(fd, text, give_up);
    // The data is flushed to disk before the rename makes the new file visible under the target
    // name.
    if (::fsync(fd) != 0) give_up(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        write_failed(given, err);
    }
    // Every error names the path as given, not the resolved link target.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        write_failed(given, err);
    }
}

}  // namespace vortan
