#include "vortan/yaml.hpp"

// GCC 12 reports a false dangling pointer inside yaml-cpp's node accessors.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#include <yaml-cpp/yaml.h>
#pragma GCC diagnostic pop
#include <yaml.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>

namespace vortan {

namespace {

bool matches(const std::string& s, const std::regex& r) { return std::regex_match(s, r); }

// Patterns built on first use, so loading works from any static initialiser.
#define VORTAN_YAML_PATTERN(name, ...)            \
    const std::regex& name() {                    \
        static const std::regex r(__VA_ARGS__);   \
        return r;                                 \
    }

VORTAN_YAML_PATTERN(kIntBin, "[-+]?0b[01_]+")
VORTAN_YAML_PATTERN(kIntHex, "[-+]?0x[0-9a-fA-F_]+")
VORTAN_YAML_PATTERN(kIntOct, "[-+]?0o?[0-7_]+")
VORTAN_YAML_PATTERN(kIntDec, "[-+]?(0|[1-9][0-9_]*)")
VORTAN_YAML_PATTERN(kFloat, "[-+]?(\\.[0-9][0-9_]*|[0-9][0-9_]*\\.[0-9_]*)([eE][-+]?[0-9]+)?"
                        "|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+")
VORTAN_YAML_PATTERN(kInf, "[-+]?\\.(inf|Inf|INF)")
VORTAN_YAML_PATTERN(kNan, "\\.(nan|NaN|NAN)")
// Forms other readers take for numbers or dates: never written plain.
VORTAN_YAML_PATTERN(kSexagesimal, "[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?")
VORTAN_YAML_PATTERN(kDate, "[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt \\t].*)?")

bool is_null_text(const std::string& s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_text(const std::string& s) {
    static const char* const yes[] = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
    static const char* const no[] = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
    for (const char* t : yes)
        if (s == t) return true;
    for (const char* t : no)
        if (s == t) return false;
    return std::nullopt;
}

std::string without_underscores(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '_') out += c;
    return out;
}

// Integer of a text already known to have an int form; nullopt when it does not fit.
std::optional<Value> int_value(const std::string& s) {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    int base = 10;
    if (body.size() > 1 && body[0] == '0') {
        if (body[1] == 'x') base = 16, body.remove_prefix(2);
        else if (body[1] == 'b') base = 2, body.remove_prefix(2);
        else if (body[1] == 'o') base = 8, body.remove_prefix(2);
        else base = 8, body.remove_prefix(1);
    }
    std::string digits = without_underscores(body);
    if (digits.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    constexpr auto int_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > int_max + 1) return std::nullopt;
        if (magnitude == int_max + 1) return Value(std::numeric_limits<std::int64_t>::min());
        return Value(-static_cast<std::int64_t>(magnitude));
    }
    if (magnitude <= int_max) return Value(static_cast<std::int64_t>(magnitude));
    return Value(magnitude);
}

std::optional<Value> float_value(const std::string& s) {
    if (matches(s, kInf()))
        return Value(s[0] == '-' ? -std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::infinity());
    if (matches(s, kNan())) return Value(std::numeric_limits<double>::quiet_NaN());
    if (!matches(s, kFloat())) return std::nullopt;
    std::string text = without_underscores(s);
    bool negative = text[0] == '-';
    if (text[0] == '+' || text[0] == '-') text.erase(0, 1);
    double d = 0.0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: the nearest value, as strtod gives it.
        auto e = text.find_first_of("eE");
        bool tiny = e != std::string::npos && text.find('-', e) != std::string::npos;
        d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc() || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return Value(negative ? -d : d);
}

bool int_form(const std::string& s) {
    return matches(s, kIntDec()) || matches(s, kIntHex()) || matches(s, kIntOct()) || matches(s, kIntBin());
}

// Value of a plain scalar under YAML 1.1 resolution.
Value resolve_plain(const std::string& s) {
    if (is_null_text(s)) return Value();
    if (auto b = bool_text(s)) return Value(*b);
    if (!s.empty() && (std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-' ||
                       s[0] == '+' || s[0] == '.')) {
        if (int_form(s)) {
            if (auto v = int_value(s)) return *v;
            return Value(s);   // beyond 64 bits: kept as written
        }
        if (auto v = float_value(s)) return *v;
    }
    return Value(s);
}

[[noreturn]] void fail(std::string_view source, const YAML::Mark& mark, const std::string& msg) {
    std::string text(source);
    if (!mark.is_null())
        text += ", line " + std::to_string(mark.line + 1) + ", column " +
                std::to_string(mark.column + 1);
    throw YamlError(text + ": " + msg);
}

constexpr int kMaxDepth = 512;

Value convert(const YAML::Node& node, std::string_view source, int depth);

Value convert_scalar(const YAML::Node& node, std::string_view source) {
    const std::string& tag = node.Tag();
    const std::string& text = node.Scalar();
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(text);
    if (tag == "?" || tag.empty()) return resolve_plain(text);
    Value v = resolve_plain(text);
    bool ok = (tag == "tag:yaml.org,2002:null" && v.is_null()) ||
              (tag == "tag:yaml.org,2002:bool" && v.is_boolean()) ||
              (tag == "tag:yaml.org,2002:int" && v.is_number_integer()) ||
              (tag == "tag:yaml.org,2002:float" && v.is_number());
    if (!ok) fail(source, node.Mark(), "cannot read " + repr(std::string_view(text)) + " with tag " + tag);
    if (tag == "tag:yaml.org,2002:float") v = v.get<double>();
    return v;
}

std::string key_text(const YAML::Node& key, std::string_view source) {
    if (key.IsNull()) return "";
    if (!key.IsScalar()) fail(source, key.Mark(), "mapping keys must be scalars");
    return key.Scalar();
}

Value convert_map(const YAML::Node& node, std::string_view source, int depth) {
    Value merged = Value::object();
    Value own = Value::object();
    for (auto it = node.begin(); it != node.end(); ++it) {
        const YAML::Node key = it->first;   // a copy: it-> yields a temporary
        if (key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<") {
            // Merge key: entries of the named mapping(s) unless given here; earlier
            // mappings in a list win over later ones.
            Value sources = convert(it->second, source, depth + 1);
            if (sources.is_object()) sources = Value::array({sources});
            if (!sources.is_array()) fail(source, it->second.Mark(), "merge key needs a mapping");
            for (const auto& src : sources) {
                if (!src.is_object()) fail(source, it->second.Mark(), "merge key needs a mapping");
                for (const auto& [k, v] : src.items())
                    if (!merged.contains(k)) merged[k] = v;
            }
            continue;
        }
        own[key_text(key, source)] = convert(it->second, source, depth + 1);
    }
    for (const auto& [k, v] : own.items()) merged[k] = v;
    return merged;
}

Value convert(const YAML::Node& node, std::string_view source, int depth) {
    if (depth > kMaxDepth) fail(source, node.Mark(), "nesting too deep");
    switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
        return Value();
    case YAML::NodeType::Scalar:
        return convert_scalar(node, source);
    case YAML::NodeType::Sequence: {
        Value out = Value::array();
        for (const auto& item : node) out.push_back(convert(item, source, depth + 1));
        return out;
    }
    case YAML::NodeType::Map:
        return convert_map(node, source, depth);
    }
    return Value();
}

// ---- dumping ----

bool has_control(const std::string& s) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

bool plain_safe(const std::string& s) {
    if (s.empty()) return false;
    if (!resolve_plain(s).is_string()) return false;
    if (int_form(s) || matches(s, kFloat()) || matches(s, kSexagesimal()) || matches(s, kDate()))
        return false;
    if (s == "=" || s == "<<" || s == "y" || s == "Y" || s == "n" || s == "N") return false;
    if (std::strchr("-?:,[]{}#&*!|>'\"%@`. \t", s.front())) return false;
    if (s.back() == ' ' || s.back() == '\t' || s.back() == ':') return false;
    if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return false;
    if (s.find_first_of("{}[],\t") != std::string::npos) return false;
    return !has_control(s);
}

std::string quoted(const std::string& s) {
    if (!has_control(s)) {
        std::string out = "'";
        for (char c : s) {
            if (c == '\'') out += '\'';
            out += c;
        }
        return out + "'";
    }
    std::string out = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    return out + "\"";
}

std::string text_scalar(const std::string& s) { return plain_safe(s) ? s : quoted(s); }

std::string float_scalar(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
    std::string text = repr(Value(d));
    // "1e+16" has no point: strict readers would take it for text.
    auto e = text.find('e');
    if (e != std::string::npos && text.find('.') == std::string::npos) text.insert(e, ".0");
    return text;
}

std::string scalar(const Value& v) {
    switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
        return "null";
    case Value::value_t::boolean:
        return v.get<bool>() ? "true" : "false";
    case Value::value_t::number_integer:
        return std::to_string(v.get<std::int64_t>());
    case Value::value_t::number_unsigned:
        return std::to_string(v.get<std::uint64_t>());
    case Value::value_t::number_float:
        return float_scalar(v.get<double>());
    case Value::value_t::string:
        return text_scalar(v.get_ref<const std::string&>());
    case Value::value_t::array:
        return "[]";
    case Value::value_t::object:
        return "{}";
    case Value::value_t::binary:
        break;
    }
    throw TypeError("cannot write binary data as YAML");
}

bool is_block(const Value& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

void emit_block(std::string& out, const Value& v, std::size_t indent);

// An entry's value after "key:" or "-".
void emit_entry_value(std::string& out, const Value& item, std::size_t indent, bool in_sequence,
                      bool explicit_key = false) {
    if (!is_block(item)) {
        out += ' ' + scalar(item) + '\n';
        return;
    }
    if (in_sequence) {
        // Compact form: the nested block starts on the dash's line.
        std::string nested;
        emit_block(nested, item, indent + 2);
        out += ' ';
        out += nested.substr(indent + 2);
        return;
    }
    out += '\n';
    emit_block(out, item, item.is_array() && !explicit_key ? indent : indent + 2);
}

void emit_block(std::string& out, const Value& v, std::size_t indent) {
    std::string pad(indent, ' ');
    if (v.is_object()) {
        for (const auto& [key, item] : v.items()) {
            std::string k = text_scalar(key);
            // Readers take an implicit key of at most 1024 characters.
            bool explicit_key = k.size() > 1000;
            if (explicit_key) out += pad + "? " + k + '\n';
            out += explicit_key ? pad + ':' : pad + k + ':';
            emit_entry_value(out, item, indent, false, explicit_key);
        }
    } else {
        for (const auto& item : v) {
            out += pad + '-';
            emit_entry_value(out, item, indent, true);
        }
    }
}

// Syntax check with the event parser before the tree is built: the tree builder can loop
// for ever on some malformed input (a flow entry ',' in block context at document
// level), while the event parser reports it as an error.
void check_syntax(std::string_view text, std::string_view source_name) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) throw YamlError(std::string(source_name) + ": out of memory");
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    yaml_event_t event;
    bool done = false;
    while (!done) {
        if (!yaml_parser_parse(&parser, &event)) {
            const auto& mark = parser.problem_mark;
            std::string msg = fmt::format("{}, line {}, column {}: {}", source_name,
                                          mark.line + 1, mark.column + 1,
                                          parser.problem ? parser.problem : "syntax error");
            if (parser.context)
                msg += fmt::format(" ({} at line {})", parser.context, parser.context_mark.line + 1);
            yaml_parser_delete(&parser);
            throw YamlError(msg);
        }
        done = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
}

}  // namespace

Value yaml_load(std::string_view text, std::string_view source_name) {
    check_syntax(text, source_name);
    std::vector<YAML::Node> docs;
    try {
        std::istringstream in{std::string(text)};
        docs = YAML::LoadAll(in);
    } catch (const YAML::Exception& e) {
        fail(source_name, e.mark, e.msg);
    }
    if (docs.empty()) return Value();
    if (docs.size() > 1)
        fail(source_name, docs[1].Mark(), "expected a single document, found more than one");
    try {
        return convert(docs[0], source_name, 0);
    } catch (const YAML::Exception& e) {
        fail(source_name, e.mark, e.msg);
    }
}

Value yaml_load(std::istream& in, std::string_view source_name) {
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) throw YamlError(std::string(source_name) + ": cannot read");
    return yaml_load(buf.str(), source_name);
}

Value yaml_load_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw YamlError(path.string() + ": cannot open: " + std::strerror(errno));
    return yaml_load(in, path.string());
}

std::string yaml_dump(const Value& v) {
    if (!is_block(v)) return scalar(v) + '\n';
    std::string out;
    emit_block(out, v, 0);
    return out;
}

void yaml_dump_file(const Value& v, const std::filesystem::path& path) {
    const std::string text = yaml_dump(v);
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::string tmp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmp.data());
    if (fd < 0)
        throw OSError("cannot write " + path.string() + ": " + std::strerror(errno));
    auto give_up = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw OSError("cannot write " + path.string() + ": " + std::strerror(err));
    };
    // mkstemp makes the file private; give it the mode a plain create would.
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) != 0) give_up(errno);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            give_up(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) give_up(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw OSError("cannot write " + path.string() + ": " + std::strerror(err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw OSError("cannot write " + path.string() + ": " + std::strerror(err));
    }
}

}  // namespace vortan
