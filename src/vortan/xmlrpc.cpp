// The XML-RPC value mapping, call and answer documents, and the per-run secret.
#include "vortan/xmlrpc.hpp"
#include "vortan/xmlrpc_detail.hpp"

#include <boost/property_tree/detail/rapidxml.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <time.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace vortan::xmlrpc {

// ---- helpers of the server and the client ------------------------------------------

namespace detail {

// Strips leading and trailing whitespace as std::isspace judges it. Each char is passed as
// unsigned char so that bytes above 127 never reach isspace as negative values.
std::string trimmed(std::string s) {
    auto ws = [](unsigned char c) { return std::isspace(c) != 0; };
    s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), ws));
    s.erase(std::find_if_not(s.rbegin(), s.rend(), ws).base(), s.end());
    return s;
}

// Maps the statuses the server and client use to their HTTP reason phrases. Any other status, such
// as 500, gets the generic "Error".
const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 501: return "Not Implemented";
        default: return "Error";
    }
}

// Reads seconds from the monotonic clock, so timeouts measured as differences are unaffected by
// wall-clock changes. The absolute value means nothing on its own.
double now_sec() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace detail

namespace rx = boost::property_tree::detail::rapidxml;

namespace {

using detail::trimmed;

// Escapes text for element content only, which is why quotes are left alone. A carriage return
// becomes a character reference because a conforming XML parser would otherwise turn a raw CR into
// LF. Working character by character means an existing "&amp;" is escaped again, never skipped.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\r': out += "&#13;"; break;
            default: out += c;
        }
    }
    return out;
}

// Appends one <value> element for v, recursing into lists and mappings. Nothing is returned; the
// caller owns the buffer, which lets nested values share one string.
void encode_into(std::string& out, const Value& v) {
    out += "<value>";
    switch (v.type()) {
        case Value::value_t::null: out += "<nil/>"; break;
        case Value::value_t::boolean: out += v.get<bool>() ? "<boolean>1</boolean>" : "<boolean>0</boolean>"; break;
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned: {
            // Unsigned storage is tested apart from signed storage because reading a large
            // unsigned value as int64 could wrap. For example, 2147483648 fails the test and -5
            // passes.
            bool fits = v.is_number_unsigned()
                            ? v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int32_t>::max())
                            : (v.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                               v.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max());
            if (!fits) throw ValueError("int exceeds XML-RPC limits");
            // After the range test the number lies within int32, so reading it as int64 gives the
            // same digits whether it was stored signed or unsigned.
            out += "<int>" + std::to_string(v.get<std::int64_t>()) + "</int>";
            break;
        }
        case Value::value_t::number_float: {
            double d = v.get<double>();
            // NaN and infinities have no XML-RPC form and are refused rather than written.
            if (!std::isfinite(d)) throw ValueError("cannot marshal a non-finite float");
            // fmt's default format is the shortest text that reads back to the same double. For
            // example, 0.1 gives "0.1" and 1e300 gives "1e+300", which std::stod accepts on
            // decoding.
            out += fmt::format("<double>{}</double>", d);
            break;
        }
        case Value::value_t::string: out += "<string>" + escape(v.get_ref<const std::string&>()) + "</string>"; break;
        case Value::value_t::array:
            out += "<array><data>";
            for (const auto& item : v) encode_into(out, item);
            out += "</data></array>";
            break;
        // Members are written in the mapping's iteration order, which ordered_json keeps as
        // insertion order.
        case Value::value_t::object:
            out += "<struct>";
            for (auto it = v.begin(); it != v.end(); ++it) {
                out += "<member><name>" + escape(it.key()) + "</name>";
                encode_into(out, it.value());
                out += "</member>";
            }
            out += "</struct>";
            break;
        // Reached by the value kinds that have no case above, such as binary.
        default: throw TypeError("cannot marshal " + std::string(v.type_name()) + " objects");
    }
    out += "</value>";
}

using Node = rx::xml_node<char>;

std::string name_of(const Node* n) { return std::string(n->name(), n->name_size()); }

// Joins only the direct text and CDATA children; text inside nested elements is ignored. For
// example, <string>a<![CDATA[b]]></string> gives "ab".
std::string text_of(const Node* n) {
    std::string out;
    for (const Node* c = n->first_node(); c; c = c->next_sibling())
        if (c->type() == rx::node_data || c->type() == rx::node_cdata) out.append(c->value(), c->value_size());
    return out;
}

// Skips data and other non-element nodes, so whitespace between tags never counts as a type
// element.
const Node* first_element(const Node* n) {
    for (const Node* c = n->first_node(); c; c = c->next_sibling())
        if (c->type() == rx::node_element) return c;
    return nullptr;
}

// Returns the first child named `name`. A missing child is a ValueError naming both the parent and
// the missing element.
const Node* child(const Node* n, const char* name) {
    const Node* c = n->first_node(name);
    if (!c) throw ValueError(fmt::format("malformed XML-RPC: <{}> without <{}>", name_of(n), name));
    return c;
}


// Values nest at most kMaxValueDepth containers deep, as everywhere values are read.
[[noreturn]] void too_deep() {
    throw ValueError(fmt::format("malformed XML-RPC document: nested deeper than {} levels", kMaxValueDepth));
}

// Each level of a value is three elements (<value><array><data>, <value><struct><member>);
// the document adds a few around the outermost.
constexpr std::size_t kMaxElementDepth = 3 * kMaxValueDepth + 8;

// Refuses a document whose elements nest deeper than kMaxElementDepth before the parser,
// which recurses per element, sees it. Follows the parser's own reading (up to the first
// NUL, where it stops); where the parser would fail, so does this scan's caller.
void check_element_depth(const char* p) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    auto name_char = [&](char c) { return c && !space(c) && c != '/' && c != '>' && c != '?'; };
    auto attribute_char = [&](char c) { return name_char(c) && c != '<' && c != '=' && c != '!'; };
    auto skip_past = [&](const char* end) {
        const char* at = std::strstr(p, end);
        p = at ? at + std::strlen(end) : nullptr;
        return at != nullptr;
    };
    // Counts start tags seen but not yet closed; self-closing tags never add to it.
    std::size_t depth = 0;
    for (;;) {
        while (*p && *p != '<') ++p;   // text
        // Stops at the terminating NUL; a document cut short is left for the parser to reject.
        if (!*p++) return;
        if (*p == '/') {               // end tag
            ++p;
            while (name_char(*p)) ++p;
            while (space(*p)) ++p;
            // A malformed end tag, or one with nothing open, ends the scan so that the parser
            // reports the error.
            if (*p != '>' || depth == 0) return;
            ++p;
            --depth;
        } else if (*p == '?') {        // declaration or processing instruction
            ++p;
            if (!skip_past("?>")) return;
        } else if (std::strncmp(p, "!--", 3) == 0) {
            p += 3;
            if (!skip_past("-->")) return;
        } else if (std::strncmp(p, "![CDATA[", 8) == 0) {
            p += 8;
            if (!skip_past("]]>")) return;
        } else if (std::strncmp(p, "!DOCTYPE", 8) == 0 && space(p[8])) {
            // Scans the DOCTYPE up to its closing '>'. A bracketed internal subset is skipped with
            // nested brackets counted, so a '>' inside it does not end the declaration.
            for (p += 9; *p != '>'; ++p) {
                if (!*p) return;
                if (*p != '[') continue;
                for (int brackets = 1; brackets > 0;) {
                    ++p;
                    if (!*p) return;
                    brackets += *p == '[' ? 1 : *p == ']' ? -1 : 0;
                }
            }
            ++p;
        } else if (*p == '!') {
            if (!skip_past(">")) return;
        } else {                       // start tag
            // For a start tag, reads the name, then pairs of the form name = quoted value,
            // accepting either quote character.
            const char* name = p;
            while (name_char(*p)) ++p;
            if (p == name) return;
            while (space(*p)) ++p;
            while (attribute_char(*p)) {
                while (attribute_char(*p)) ++p;
                while (space(*p)) ++p;
                if (*p++ != '=') return;
                while (space(*p)) ++p;
                const char quote = *p++;
                if (quote != '"' && quote != '\'') return;
                while (*p && *p != quote) ++p;
                if (!*p++) return;
                while (space(*p)) ++p;
            }
            // A self-closing tag opens nothing, so depth is unchanged.
            if (*p == '/') {
                if (*++p != '>') return;
                ++p;
            } else if (*p == '>') {
                ++p;
                // With kMaxValueDepth at 1000, the 3009th open element throws before any recursion
                // takes place.
                if (++depth > kMaxElementDepth) too_deep();
            } else {
                return;
            }
        }
    }
}

// The first element child decides the type. A <value> holding only text is read as a string.
// `depth` counts the arrays and structs enclosing this value.
Value decode_value(const Node* value, std::size_t depth = 0) {
    const Node* t = first_element(value);
    if (!t) return Value(text_of(value));
    std::string type = name_of(t);
    if (type == "nil") return Value();
    if (type == "string") return Value(text_of(t));
    // i8 is accepted and read into 64 bits without the 32-bit limit used when writing. The whole
    // trimmed text must be consumed, so "12x" uses 2 of 3 characters and is refused. Out-of-range
    // input makes stoll throw, which is turned into the same error.
    if (type == "int" || type == "i4" || type == "i8") {
        std::string s = trimmed(text_of(t));
        std::size_t used = 0;
        long long n = 0;
        try {
            n = std::stoll(s, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (s.empty() || used != s.size()) throw ValueError("malformed XML-RPC integer '" + s + "'");
        return Value(static_cast<std::int64_t>(n));
    }
    if (type == "boolean") {
        std::string s = trimmed(text_of(t));
        // Only the exact texts "0" and "1" are accepted; "true" is refused.
        if (s != "0" && s != "1") throw ValueError("malformed XML-RPC boolean '" + s + "'");
        return Value(s == "1");
    }
    if (type == "double") {
        std::string s = trimmed(text_of(t));
        std::size_t used = 0;
        double d = 0;
        try {
            d = std::stod(s, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (s.empty() || used != s.size()) throw ValueError("malformed XML-RPC double '" + s + "'");
        return Value(d);
    }
    // dateTime and base64 are returned as their trimmed text, not converted.
    if (type == "dateTime.iso8601" || type == "base64") return Value(trimmed(text_of(t)));
    // Only containers raise the depth, one level each, before their items are decoded.
    if ((type == "array" || type == "struct") && ++depth > kMaxValueDepth) too_deep();
    if (type == "array") {
        Value out = Value::array();
        // Requires <data>; children not named "value" are skipped.
        for (const Node* v = child(t, "data")->first_node("value"); v; v = v->next_sibling("value"))
            out.push_back(decode_value(v, depth));
        return out;
    }
    if (type == "struct") {
        Value out = Value::object();
        for (const Node* m = t->first_node("member"); m; m = m->next_sibling("member"))
            out[text_of(child(m, "name"))] = decode_value(child(m, "value"), depth);
        return out;
    }
    throw ValueError("unknown XML-RPC value type <" + type + ">");
}

// Parses `xml` and hands its root element to `fn`; malformed XML is a ValueError.
template <typename F>
auto with_document(const std::string& xml, F&& fn) {
    // The depth scan runs first because the parser recurses once per element. The parser modifies
    // its input in place, so a NUL-terminated copy is made. Nodes point into buf, so fn runs while
    // buf and doc are alive and must return copied values.
    check_element_depth(xml.c_str());
    std::vector<char> buf(xml.begin(), xml.end());
    buf.push_back('\0');
    rx::xml_document<char> doc;
    try {
        doc.parse<rx::parse_default>(buf.data());
    } catch (const rx::parse_error& e) {
        throw ValueError(std::string("malformed XML-RPC document: ") + e.what());
    }
    const Node* root = first_element(&doc);
    if (!root) throw ValueError("malformed XML-RPC document: no root element");
    return fn(root);
}

// A missing <params> gives an empty list rather than an error.
Value params_of(const Node* params) {
    Value out = Value::array();
    if (!params) return out;
    for (const Node* p = params->first_node("param"); p; p = p->next_sibling("param"))
        out.push_back(decode_value(child(p, "value")));
    return out;
}

}  // namespace

// ---- shared helpers ---------------------------------------------------------------

namespace {

// Function-local static, so the name is initialised on first use whatever the order of static
// initialisation. The server and the client of the process share it.
std::string& secret_header_name() {
    static std::string name = "X-Secret";
    return name;
}

}  // namespace

void set_secret_header(std::string name) {
    if (name.empty()) throw ValueError("the secret header needs a name");
    secret_header_name() = std::move(name);
}

const std::string& secret_header() { return secret_header_name(); }

// Fills 32 bytes from getrandom, looping over short reads and retrying on EINTR; any other failure
// is an OSError. The result is 64 lowercase hex characters.
std::string make_secret() {
    unsigned char raw[32];
    std::size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(std::string("getrandom: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    for (unsigned char c : raw) out += fmt::format("{:02x}", c);
    return out;
}

// ORs the XOR of every byte pair with no early exit, so the time depends only on the length. For
// example, "ab" against "ac" gives diff 1, and the result is false.
bool constant_time_equal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;   // the length is no secret
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

Fault::Fault(int code, const std::string& message, Value detail)
    : vortan::Error(message), code_(code), detail_(std::move(detail)) {}

ProtocolError::ProtocolError(int status, const std::string& message)
    : vortan::Error(message), status_(status) {}

// ---- encoding ---------------------------------------------------------------------

std::string encode_value(const Value& v) {
    std::string out;
    encode_into(out, v);
    return out;
}

// The method name is escaped. A params value that is not a list sends an empty <params>.
std::string build_call(const std::string& method, const Value& params) {
    std::string out = "<?xml version=\"1.0\"?>\n<methodCall><methodName>" + escape(method) +
                      "</methodName><params>";
    if (params.is_array())
        for (const auto& p : params) out += "<param>" + encode_value(p) + "</param>";
    out += "</params></methodCall>\n";
    return out;
}

std::string build_response(const Value& result) {
    return "<?xml version=\"1.0\"?>\n<methodResponse><params><param>" + encode_value(result) +
           "</param></params></methodResponse>\n";
}

// Builds the struct that parse_response reads back: faultCode, faultString, and lustrixError only
// when detail is not null.
std::string build_fault(int code, const std::string& message, const Value& detail) {
    Value fault = Value::object();
    fault["faultCode"] = code;
    fault["faultString"] = message;
    if (!detail.is_null()) fault["lustrixError"] = detail;
    return "<?xml version=\"1.0\"?>\n<methodResponse><fault>" + encode_value(fault) +
           "</fault></methodResponse>\n";
}

Call parse_call(const std::string& xml) {
    return with_document(xml, [](const Node* root) {
        if (name_of(root) != "methodCall") throw ValueError("malformed XML-RPC call: no <methodCall>");
        Call call;
        // Surrounding whitespace in the method name is dropped before dispatch.
        call.method = trimmed(text_of(child(root, "methodName")));
        call.params = params_of(root->first_node("params"));
        return call;
    });
}

Value parse_response(const std::string& xml) {
    return with_document(xml, [](const Node* root) -> Value {
        if (name_of(root) != "methodResponse") throw ValueError("malformed XML-RPC answer: no <methodResponse>");
        if (const Node* fault = root->first_node("fault")) {
            Value f = decode_value(child(fault, "value"));
            if (!f.is_object()) throw ValueError("malformed XML-RPC fault");
            // A missing or non-integer faultCode becomes 0. faultString goes through str(), so a
            // non-text value arrives as its repr.
            int code = f.contains("faultCode") && f["faultCode"].is_number_integer() ? f["faultCode"].get<int>() : 0;
            std::string text = f.contains("faultString") ? str(f["faultString"]) : std::string();
            throw Fault(code, text, f.contains("lustrixError") ? f["lustrixError"] : Value());
        }
        Value params = params_of(child(root, "params"));
        // A normal answer must carry exactly one parameter; zero or two are both malformed.
        if (params.size() != 1) throw ValueError("malformed XML-RPC answer: not one value");
        return params[0];
    });
}

}  // namespace vortan::xmlrpc
