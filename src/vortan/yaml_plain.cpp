/*
 * Decides what a plain YAML scalar means under YAML 1.1 and which texts are never written plain.
 * non_text_value tries null, then boolean, then number: number_form classifies the text with the
 * Scan cursor, and int_value, base60_value or decimal_value convert it, any of them giving up with
 * nullopt so the scalar stays text, which resolve_plain then returns unchanged.
 * looks_like_number_or_date is looser than number_form, also covering dates, 0o octal and unsigned
 * exponents.
 */
#include "vortan/yaml_plain.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace vortan::yaml_plain {

namespace {

bool is_null_text(std::string_view s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_text(std::string_view s) {
    // Every accepted spelling is 2 to 5 characters long, so other lengths skip both tables.
    if (s.size() < 2 || s.size() > 5) return std::nullopt;
    static constexpr std::string_view yes[] = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
    static constexpr std::string_view no[] = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
    for (std::string_view t : yes)
        if (s == t) return true;
    for (std::string_view t : no)
        if (s == t) return false;
    return std::nullopt;
}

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
            // Each part is one or two digits, and a two-digit part must start with 0 to 5: ":30"
            // and ":7" pass, ":75" and ":123" fail.
            if (n == 0 || n > 2 || (n == 2 && s[i - 2] > '5')) return false;
            ++parts;
        }
        return parts > 0;
    }
    // ([eE][-+][0-9]+)?
    bool exponent() {
        if (!eat('e') && !eat('E')) return true;
        // Unlike in looks_like_number_or_date, the exponent sign is required here, so "1.5e+3" is
        // a Float but "1.5e3" is not.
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
    if (sc.s.substr(body) == ".inf" || sc.s.substr(body) == ".Inf" || sc.s.substr(body) == ".INF")
        return Number::Inf;
    // A leading point needs at least one digit or underscore after it: ".5" and ".5e-1" are
    // floats, "." is not.
    if (sc.eat('.')) {   // \.[0-9_]+ exponent
        return sc.digits_() > 0 && sc.exponent() && sc.done() ? Number::Float : Number::None;
    }
    // After a leading 0, "0", hex "0x1F", binary "0b101" and octal "017" resolve as Int; anything
    // else rewinds to the decimal rules.
    if (sc.eat('0')) {
        if (sc.done()) return Number::Int;
        if (sc.eat('x')) return sc.run([](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '_'; }) > 0 && sc.done() ? Number::Int : Number::None;
        if (sc.eat('b')) return sc.run([](char c) { return c == '0' || c == '1' || c == '_'; }) > 0 && sc.done() ? Number::Int : Number::None;
        const std::size_t rest = sc.i;
        if (sc.run([](char c) { return (c >= '0' && c <= '7') || c == '_'; }) > 0 && sc.done()) return Number::Int;
        sc.i = rest;
    } else if (!is_digit(s.size() > body ? s[body] : '\0')) {
        return Number::None;
    }
    sc.i = body;
    sc.digits_();
    const bool leading_nonzero = s[body] != '0';
    // A decimal integer may not start with 0, so "09" stays text while "90" is an Int.
    if (sc.done()) return leading_nonzero ? Number::Int : Number::None;
    if (s[sc.i] == ':') {
        if (!sc.base60_parts()) return Number::None;
        // Base-60 integers also need a nonzero first digit, but the float form below does not
        // check it, so "0:30.5" is a Base60Float.
        if (sc.done()) return leading_nonzero ? Number::Base60Int : Number::None;
        if (!sc.eat('.')) return Number::None;
        sc.digits_();
        return sc.done() ? Number::Base60Float : Number::None;
    }
    if (!sc.eat('.')) return Number::None;
    sc.digits_();
    return sc.exponent() && sc.done() ? Number::Float : Number::None;
}

// Integer of a text already known to have an int form; nullopt when it does not fit.
std::optional<Value> int_value(std::string_view s) {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    int base = 10;
    // After any sign, "0x" means base 16, "0b" base 2, and any other leading 0 with more after it
    // means base 8 with only the 0 removed: "017" reads "17" in base 8, giving 15.
    if (body.size() > 1 && body[0] == '0') {
        if (body[1] == 'x') base = 16, body.remove_prefix(2);
        else if (body[1] == 'b') base = 2, body.remove_prefix(2);
        else base = 8, body.remove_prefix(1);
    }
    std::string digits = without_underscores(body);
    // A body of only underscores, as in "0_", leaves no digits, and the scalar stays text.
    if (digits.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    constexpr auto int_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // Negatives reach down to the int64 minimum; magnitude 2^63 is mapped to it directly
        // because 2^63 itself does not fit in int64.
        if (magnitude > int_max + 1) return std::nullopt;
        if (magnitude == int_max + 1) return Value(std::numeric_limits<std::int64_t>::min());
        return Value(-static_cast<std::int64_t>(magnitude));
    }
    if (magnitude <= int_max) return Value(static_cast<std::int64_t>(magnitude));
    // Positives above the int64 maximum, up to 2^64 - 1, come back unsigned; larger ones fail in
    // from_chars and stay text.
    return Value(magnitude);
}

// Double of a decimal float text (sign, digits, point, signed exponent; no underscores).
std::optional<double> decimal_value(std::string text) {
    bool negative = !text.empty() && text[0] == '-';
    // The sign is stripped because from_chars takes no leading '+'; negating afterwards also keeps
    // "-0.0" negative.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.erase(0, 1);
    double d = 0.0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: the nearest value, as strtod gives it.
        auto e = text.find_first_of("eE");
        // With the sign already removed, a '-' after the e can only belong to the exponent, so
        // "1.0e-400" becomes 0.0 and "1.0e+400" infinity.
        bool tiny = e != std::string::npos && text.find('-', e) != std::string::npos;
        d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc() || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -d : d;
}

// Base 60: "1:30" is 90, "1:30.5" is 90.5; every part but the first is 0..59.
std::optional<Value> base60_value(std::string_view s, bool is_float) {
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
                // Only the last part of a float may have a fraction: for "-1:30.5", 1 then 1 * 60
                // + 30.5 = 90.5, negated to -90.5.
                total = total * 60.0 + *last;
                return Value(negative ? -total : total);
            }
        }
        std::uint64_t n = 0;
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
        if (whole > (std::numeric_limits<std::uint64_t>::max() - n) / 60) return std::nullopt;
        whole = whole * 60 + n;
        total = total * 60.0 + static_cast<double>(n);
        if (colon == std::string::npos) break;
        i = colon + 1;
    }
    // The sign and the choice of int64 or uint64 are left to int_value by rewriting the result in
    // decimal: "1:30" gives "90".
    return int_value((negative ? "-" : "") + std::to_string(whole));
}

}  // namespace

// Texts other readers take for numbers or dates (0o17, 1e3, 6.02e23, 1:30, 2024-01-02):
// never written plain, whatever this reader makes of them.
bool looks_like_number_or_date(std::string_view s) {
    // [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}, then the end or a time after [Tt \t]
    if (s.size() >= 8 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]) &&
        s[4] == '-') {
        // Month and day must each be one or two digits, so "2024-1-2" and "2024-01-02T10:00"
        // count, while "2024-123-1" falls through to the number checks.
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
    if (sc.done()) return false;
    // [eE][-+]?[0-9]+ to the end
    auto exponent_to_end = [&] {
        if (!sc.eat('e') && !sc.eat('E')) return false;
        sc.sign();
        return sc.run(is_digit) > 0 && sc.done();
    };
    auto optional_exponent_to_end = [&] { return sc.done() || exponent_to_end(); };
    if (sc.eat('.')) {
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
        // number_form has no 0o form, so "0o17" loads as text but is still quoted on dump.
        if (k == 'o') return all_to_end(body + 2, octal);
        if (all_to_end(body + 1, octal)) return true;
        sc.i = body;
    }
    if (!is_digit(s[body])) return false;
    sc.digits_();
    // A digit run ending the text counts unless it has several digits and starts with 0: "7" and
    // "0" do, "09" does not.
    if (sc.done()) return s[body] != '0' || sc.i == body + 1;
    if (sc.eat('.')) {
        sc.digits_();
        return optional_exponent_to_end();
    }
    // An exponent right after the digits, as in "1e3", counts here though number_form leaves such
    // a text a string.
    if (s[sc.i] == 'e' || s[sc.i] == 'E') return exponent_to_end();
    if (s[sc.i] != ':' || !sc.base60_parts()) return false;
    if (sc.eat('.')) sc.digits_();
    return sc.done();
}

// Value of a plain scalar under YAML 1.1 resolution; nullopt when it is a text.
std::optional<Value> non_text_value(std::string_view s) {
    // Null is tried first, then booleans, so "", "~" and "null" are null and "yes" is true before
    // any number rule.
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
        // A Float form with no digits left, such as "._", fails to convert and falls through to
        // text.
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
}  // namespace vortan::yaml_plain
