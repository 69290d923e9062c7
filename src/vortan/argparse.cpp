/*
 * Parses command lines against declared options and reads literal values out of text. Options are
 * added one by one, to the default "options" group or to a named group, and all of them go into
 * one list. parse_known_args first gives every destination its default, then walks the words: it
 * matches each option word exactly or by unique prefix, collects its values according to nargs,
 * converts and checks them, and applies the action. Words it cannot place come back as extras,
 * which parse_args turns into an error. error prints the usage and throws ExitRequest{2}, while
 * the help action prints the help and throws ExitRequest{0}. LiteralReader backs parse_literal and
 * the literal_eval converter.
 */
#include "vortan/argparse.hpp"

#include "vortan/errors.hpp"
#include "vortan/process.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

namespace vortan::argparse {

// ---- converters ----------------------------------------------------------------

Converter force_lower_str() {
    // Lowercases byte by byte with std::tolower in the current locale, so "ABc" becomes "abc" and
    // bytes with no lowercase form pass through unchanged.
    return {"force_lower_str", [](const std::string& s) -> Value {
                std::string out = s;
                std::transform(out.begin(), out.end(), out.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                return out;
            }};
}

Converter literal_eval() {
    // A malformed literal throws ValueError out of this converter; parse_known_args catches that
    // and reports it as an invalid literal_eval value.
    return {"literal_eval", [](const std::string& s) { return parse_literal(s); }};
}

namespace {

// Recursive-descent reader over a string it holds by reference, so the text must outlive the
// reader. It reads lists, tuples, dicts, quoted strings, numbers and True/False/None. pos_ is the
// read offset and depth_ is the current bracket nesting.
class LiteralReader {
public:
    explicit LiteralReader(const std::string& text) : s_(text) {}

    // The whole input must be exactly one value with only whitespace around it: "[1] x" parses the
    // list and then fails with "unexpected text".
    Value read_all() {
        Value v = read_value();
        skip_ws();
        if (pos_ != s_.size()) fail("unexpected text");
        return v;
    }

private:
    // The reported offset is pos_ at the moment of failure, which callers move back to a token's
    // start first where that gives a clearer message.
    [[noreturn]] void fail(const std::string& what) const {
        throw ValueError("malformed literal (" + what + " at offset " + std::to_string(pos_) +
                         "): " + s_);
    }
    void skip_ws() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    // Skips whitespace before testing, so separators and brackets may have spaces around them, as
    // in "[ 1 , 2 ]".
    bool eat(char c) {
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    Value read_value() {
        skip_ws();
        if (pos_ >= s_.size()) fail("missing value");
        char c = s_[pos_];
        // Tuples come back as arrays just like lists, so "(1, 2)" and "[1, 2]" give the same
        // value.
        if (c == '[') return read_sequence('[', ']');
        if (c == '(') return read_sequence('(', ')');
        if (c == '{') return read_mapping();
        if (c == '\'' || c == '"') {
            std::string text = read_string();
            // Adjacent string literals concatenate.
            for (;;) {
                skip_ws();
                if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"')) text += read_string();
                else break;
            }
            return text;
        }
        // Any value that starts with a sign, a dot or a digit goes to read_number, which rejects
        // it if the whole token is not a number.
        if (c == '-' || c == '+' || c == '.' || std::isdigit(static_cast<unsigned char>(c)))
            return read_number();
        std::size_t start = pos_;
        while (pos_ < s_.size() &&
               (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
            ++pos_;
        std::string word = s_.substr(start, pos_ - start);
        if (word == "True") return true;
        if (word == "False") return false;
        if (word == "None") return nullptr;
        // The position is moved back to the start of the word, so the error offset points at the
        // bad word rather than past it.
        pos_ = start;
        fail("not a literal");
    }

    // Brackets may nest this deep; deeper input is refused, never recursed into.
    static constexpr int kMaxDepth = 200;

    // Scope guard for the nesting depth. The limit is checked on entry, and the destructor lowers
    // the count even when fail throws, so depth_ stays correct across errors.
    struct Nested {
        LiteralReader& r;
        explicit Nested(LiteralReader& reader) : r(reader) {
            if (++r.depth_ > kMaxDepth) r.fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
        }
        ~Nested() { --r.depth_; }
    };

    Value read_sequence(char open, char close) {
        Nested nested(*this);
        eat(open);
        Value list = Value::array();
        // Handles empty brackets. A lone comma such as "[,]" still fails, because read_value finds
        // no literal at the comma.
        if (eat(close)) return list;
        for (;;) {
            list.push_back(read_value());
            if (eat(close)) return list;
            if (!eat(',')) fail("expected ',' or '" + std::string(1, close) + "'");
            if (eat(close)) return list;   // trailing comma
        }
    }

    Value read_mapping() {
        Nested nested(*this);
        eat('{');
        Value map = Value::object();
        if (eat('}')) return map;
        for (;;) {
            Value key = read_value();
            // Array and object keys are refused. Non-string keys are stored under their repr text,
            // and a repeated key keeps the last value read.
            if (key.is_array() || key.is_object()) fail("unhashable key");
            if (!eat(':')) fail("expected ':'");
            map[key.is_string() ? key.get<std::string>() : repr(key)] = read_value();
            if (eat('}')) return map;
            if (!eat(',')) fail("expected ',' or '}'");
            if (eat('}')) return map;
        }
    }

    std::string read_string() {
        // Callers only come here with pos_ on the opening quote; the same character must close the
        // string.
        char quote = s_[pos_++];
        std::string out;
        while (pos_ < s_.size() && s_[pos_] != quote) {
            char c = s_[pos_++];
            // A raw line end inside quotes is an error. A backslash followed by a line end goes
            // through the escape switch instead and joins the two lines.
            if (c == '\n') fail("line end in text");
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash as the last character stops the loop, and the check after the loop then
            // reports "unterminated text".
            if (pos_ >= s_.size()) break;
            char e = s_[pos_++];
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case '0': out += '\0'; break;
                case '\\': out += '\\'; break;
                case '\'': out += '\''; break;
                case '"': out += '"'; break;
                case '\n': break;
                // Unknown escapes are kept as written, so "\q" stays two characters: a backslash
                // and q.
                default: out += '\\'; out += e; break;
            }
        }
        if (pos_ >= s_.size()) fail("unterminated text");
        ++pos_;
        return out;
    }

    Value read_number() {
        // Underscores may appear among digits. Leading zeros are allowed only for a plain 0, so
        // "007" fails int_re, matches float_re and becomes 7.0.
        static const std::regex int_re(R"([+-]?(0|[1-9][0-9_]*|0[xX][0-9a-fA-F_]+|0[oO][0-7_]+|0[bB][01_]+))");
        static const std::regex float_re(
            R"([+-]?([0-9][0-9_]*\.[0-9_]*|\.[0-9][0-9_]*|[0-9][0-9_]*)([eE][+-]?[0-9]+)?)");
        std::size_t start = pos_;
        // The token runs over letters, digits, dots and underscores. A sign is taken only at the
        // start or right after e/E, so "1e-5" is one token while "1-2" stops at the minus.
        while (pos_ < s_.size() &&
               (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.' || s_[pos_] == '_' ||
                ((s_[pos_] == '+' || s_[pos_] == '-') &&
                 (pos_ == start || s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E'))))
            ++pos_;
        std::string tok = s_.substr(start, pos_ - start);
        std::string clean;
        std::remove_copy(tok.begin(), tok.end(), std::back_inserter(clean), '_');
        try {
            if (std::regex_match(tok, int_re)) {
                // clean is tok with its underscores removed: "1_000" becomes "1000" and "0x_ff"
                // becomes "0xff". It is never empty, because int_re matched tok.
                bool neg = clean[0] == '-';
                std::string digits = (clean[0] == '-' || clean[0] == '+') ? clean.substr(1) : clean;
                int base = 10;
                // A 0 followed by more characters can only be a base prefix under int_re. For
                // example "0x1f" gives base 16 and digits "1f", which is 31; any prefix other than
                // x or o is b.
                if (digits.size() > 1 && digits[0] == '0') {
                    char k = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[1])));
                    base = k == 'x' ? 16 : k == 'o' ? 8 : 2;
                    digits = digits.substr(2);
                }
                // A magnitude beyond 64 bits makes stoull throw out_of_range, which is reported as
                // "number out of range".
                unsigned long long mag = std::stoull(digits, nullptr, base);
                if (neg) return -static_cast<long long>(mag);
                // A positive value above the long long maximum is kept as unsigned, so
                // 0xffffffffffffffff reads as 18446744073709551615.
                if (mag > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
                    return mag;
                return static_cast<long long>(mag);
            }
            // A lone sign or dot matches float_re but is not a number, so it is excluded here and
            // falls through to "not a number".
            if (std::regex_match(tok, float_re) && tok != "+" && tok != "-" && tok != ".")
                return std::stod(clean);
        } catch (const std::out_of_range&) {
            fail("number out of range");
        }
        pos_ = start;
        fail("not a number");
    }

    const std::string& s_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

// Strips leading dashes: "--log-level" becomes "log-level", and a word of only dashes gives an
// empty string.
std::string lstrip_dashes(const std::string& flag) {
    std::size_t i = flag.find_first_not_of('-');
    return i == std::string::npos ? std::string() : flag.substr(i);
}

}  // namespace

// An explicit dest is used as given apart from dash replacement. Otherwise "--log-level" gives
// "log_level".
std::string dest_of(const std::string& flag, const ArgSpec& spec) {
    std::string dest = spec.dest.empty() ? lstrip_dashes(flag) : spec.dest;
    std::replace(dest.begin(), dest.end(), '-', '_');
    return dest;
}

namespace {

// Matches "-5", "-.5" and "-1.25", but not "-1e3" or "-5x".
bool is_negative_number(const std::string& w) {
    static const std::regex re(R"(^-\d+$|^-\d*\.\d+$)");
    return std::regex_match(w, re);
}

}  // namespace

// Records whether any registered flag itself looks like a negative number; that changes how
// option_like treats words such as "-5".
WordRule::WordRule(std::vector<std::string> flags)
    : flags_(std::move(flags)),
      negative_like_flags_(std::any_of(flags_.begin(), flags_.end(), is_negative_number)) {}

// "-5" counts as a value unless some flag looks like a negative number. A word containing a space
// counts as an option only when its text before any '=' is exactly a registered flag: "--name=a b"
// does if "--name" is registered, while "-x y" normally does not.
bool WordRule::option_like(const std::string& w) const {
    if (w.size() < 2 || w[0] != '-') return false;
    if (is_negative_number(w) && !negative_like_flags_) return false;
    if (w.find(' ') != std::string::npos) {
        const std::string name = w.substr(0, w.find('='));
        return std::find(flags_.begin(), flags_.end(), name) != flags_.end();
    }
    return true;
}

// Counts consecutive value words starting at from, stopping at the end, at "--" or at the first
// word that looks like an option.
std::size_t WordRule::values_from(const std::vector<std::string>& args, std::size_t from) const {
    std::size_t n = 0;
    while (from + n < args.size() && args[from + n] != "--" && !option_like(args[from + n])) ++n;
    return n;
}

Value parse_literal(const std::string& text) {
    return LiteralReader(text).read_all();
}

// ---- declarations --------------------------------------------------------------

bool Argument::takes_values() const {
    // These three actions never take values, whatever nargs says. An empty nargs means exactly one
    // value; see parse_known_args.
    if (spec.action == Action::StoreTrue || spec.action == Action::StoreConst ||
        spec.action == Action::Help)
        return false;
    return spec.nargs != "0";
}

const Argument& ArgumentGroup::add_argument(const std::string& flag, ArgSpec spec) {
    return parser_->add_to_group(index_, flag, std::move(spec));
}

ArgumentParser::ArgumentParser(ParserSettings s)
    : prog_(std::move(s.prog)), usage_(std::move(s.usage)), description_(std::move(s.description)),
      epilog_(std::move(s.epilog)), allow_abbrev_(s.allow_abbrev),
      formatter_(s.formatter ? std::move(s.formatter) : std::make_shared<HelpFormatter>()) {
    // With no prog given, the program name defaults to the last path part of argv[0], so
    // "/usr/bin/lustrix" gives "lustrix". It stays empty if argv is empty.
    if (prog_.empty()) {
        const auto& argv = proc::argv();
        std::string p = argv.empty() ? std::string() : argv[0];
        auto slash = p.find_last_of('/');
        prog_ = slash == std::string::npos ? p : p.substr(slash + 1);
    }
    // Group 0 is the default group that add_argument fills. It is created before -h is added, so
    // -h lands in it.
    groups_.push_back(ArgumentGroup(this, 0, "options", ""));
    if (s.add_help)
        add_argument("-h", {.action = Action::Help, .help = "show this help message and exit"});
}

ArgumentParser::~ArgumentParser() = default;

void ArgumentParser::set_formatter(std::shared_ptr<const HelpFormatter> f) {
    // A null formatter falls back to a default HelpFormatter, so formatter_ is never null when
    // usage or help is formatted.
    formatter_ = f ? std::move(f) : std::make_shared<HelpFormatter>();
}

const Argument& ArgumentParser::add_argument(const std::string& flag, ArgSpec spec) {
    return add_to_group(0, flag, std::move(spec));
}

ArgumentGroup& ArgumentParser::add_argument_group(const std::string& title, const std::string& description) {
    // A group's index is its position in groups_; add_to_group records that index on each
    // argument.
    groups_.push_back(ArgumentGroup(this, static_cast<int>(groups_.size()), title, description));
    return groups_.back();
}

const Argument& ArgumentParser::add_to_group(int group, const std::string& flag, ArgSpec spec) {
    // Refuses flags shorter than two characters, flags without a leading dash, and a flag that is
    // already registered.
    if (flag.size() < 2 || flag[0] != '-')
        throw ValueError("option names must start with '-': " + repr(std::string_view(flag)));
    for (const auto& a : arguments_)
        if (a.flag == flag) throw ValueError("conflicting option string: " + flag);
    const std::string& n = spec.nargs;
    // Accepts nargs "", "?", "*", "+" or all digits; "" also passes the digit test trivially.
    // Anything else, such as "2+", is refused.
    if (!(n.empty() || n == "?" || n == "*" || n == "+" ||
          std::all_of(n.begin(), n.end(), [](unsigned char c) { return std::isdigit(c); })))
        throw ValueError("invalid nargs value: " + repr(std::string_view(n)));
    if (spec.action == Action::Custom && !spec.custom)
        throw ValueError("a custom action needs a callback: " + flag);
    // The final dest is computed once here and stored in the spec, so parsing reads spec.dest
    // directly.
    spec.dest = dest_of(flag, spec);
    arguments_.push_back(Argument{flag, std::move(spec), group});
    return arguments_.back();
}

// ---- parsing -------------------------------------------------------------------

const Argument* ArgumentParser::match_option(const std::string& name) {
    // An exact match is tried first, so "-v" picks "-v" even when "-verbose" is also registered.
    for (const auto& a : arguments_)
        if (a.flag == name) return &a;
    // Prefix matching is used only when allowed and only for names of at least two characters.
    if (!allow_abbrev_ || name.size() < 2) return nullptr;
    std::vector<const Argument*> found;
    for (const auto& a : arguments_)
        if (a.flag.compare(0, name.size(), name) == 0) found.push_back(&a);
    // More than one prefix match is an error: "-ver" against "-verbose" and "-version" lists both
    // and exits with status 2.
    if (found.size() > 1) {
        std::string names;
        for (const auto* a : found) names += (names.empty() ? "" : ", ") + a->flag;
        error("ambiguous option: " + name + " could match " + names);
    }
    return found.empty() ? nullptr : found.front();
}

ParseResult ArgumentParser::parse_known_args(const std::vector<std::string>& args) {
    ParseResult r;
    r.ns = Value::object();
    // Every dest starts at its default. When several arguments share a dest, the first one's
    // default wins. Help has no dest, and a StoreTrue with a null default starts as false.
    for (const auto& a : arguments_) {
        if (a.spec.action == Action::Help || r.ns.contains(a.spec.dest)) continue;
        Value def = a.spec.default_value;
        if (def.is_null() && a.spec.action == Action::StoreTrue) def = false;
        r.ns[a.spec.dest] = def;
    }

    // Built once per call from the flags registered at that moment.
    const WordRule rule = word_rule();
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& word = args[i];
        // "--" and every word after it, including the "--" itself, go to extras unparsed.
        if (word == "--") {
            r.extras.insert(r.extras.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        // Positional words go to extras and parsing continues, so they may sit between options.
        if (!rule.option_like(word)) {
            r.extras.push_back(word);
            ++i;
            continue;
        }
        std::string name = word;
        std::optional<std::string> explicit_arg;
        // The word is split at the first '=': "--level=3" gives the name "--level" and the value
        // "3".
        if (auto eq = word.find('='); eq != std::string::npos) {
            name = word.substr(0, eq);
            explicit_arg = word.substr(eq + 1);
        }
        const Argument* arg = match_option(name);
        // An unknown option goes to extras as a whole word. Its following words are not consumed;
        // each one is handled on its own.
        if (!arg) {
            r.extras.push_back(word);
            ++i;
            continue;
        }
        ++i;
        const ArgSpec& spec = arg->spec;
        // Messages name the declared flag, not the abbreviation the user typed.
        const std::string where = "argument " + arg->flag + ": ";

        // Collect the value words.
        std::vector<std::string> words;
        const std::string& n = spec.nargs;
        if (!arg->takes_values()) {
            // Giving a value with '=' to an option that takes none is an error.
            if (explicit_arg) error(where + "ignored explicit argument " + repr(std::string_view(*explicit_arg)));
        } else if (explicit_arg) {
            // '=' supplies exactly one word, so fixed counts other than 1 are refused: nargs "2"
            // with "--pair=a" fails.
            if (!(n.empty() || n == "?" || n == "*" || n == "+" || n == "1"))
                error(where + "expected " + n + " arguments");
            words.push_back(*explicit_arg);
        } else {
            // Only the words up to the next option-like word or "--" are available. So "-n -5"
            // takes -5 as a value unless some flag looks like a negative number.
            const std::size_t avail = rule.values_from(args, i);
            std::size_t take = 0;
            if (n.empty()) {
                if (avail < 1) error(where + "expected one argument");
                take = 1;
            } else if (n == "?") {
                take = std::min<std::size_t>(avail, 1);
            } else if (n == "*") {
                take = avail;
            } else if (n == "+") {
                if (avail < 1) error(where + "expected at least one argument");
                take = avail;
            } else {
                // A fixed count takes exactly that many words. With nargs "2" and words "a b c", c
                // is left for the main loop, which puts it in extras.
                std::size_t want = static_cast<std::size_t>(std::stoul(n));
                if (avail < want)
                    error(where + "expected " + n + " argument" + (want == 1 ? "" : "s"));
                take = want;
            }
            words.assign(args.begin() + static_cast<std::ptrdiff_t>(i),
                         args.begin() + static_cast<std::ptrdiff_t>(i + take));
            i += take;
        }

        // Convert and check.
        Value converted = Value::array();
        for (const auto& w : words) {
            Value v = w;
            // Any exception from the converter becomes a parse error naming the converter. Choices
            // are then checked against the converted value, not the raw word.
            if (spec.type) {
                try {
                    v = spec.type.convert(w);
                } catch (const std::exception&) {
                    error(where + "invalid " + spec.type.name + " value: " + repr(std::string_view(w)));
                }
            }
            if (!spec.choices.empty() &&
                std::find(spec.choices.begin(), spec.choices.end(), v) == spec.choices.end()) {
                std::string allowed;
                for (const auto& c : spec.choices) allowed += (allowed.empty() ? "" : ", ") + repr(c);
                error(where + "invalid choice: " + repr(v) + " (choose from " + allowed + ")");
            }
            converted.push_back(std::move(v));
        }
        // The result shape follows nargs: null when no values are taken, a single value for "",
        // const_value or the single value for "?", and a list for every other nargs, "1" included.
        Value value;
        if (!arg->takes_values()) value = nullptr;
        else if (n.empty()) value = converted.at(0);
        else if (n == "?") value = converted.empty() ? spec.const_value : converted.at(0);
        else value = converted;

        switch (spec.action) {
            case Action::Store: r.ns[spec.dest] = value; break;
            case Action::StoreTrue: r.ns[spec.dest] = true; break;
            case Action::StoreConst: r.ns[spec.dest] = spec.const_value; break;
            // Help prints to stdout and ends the parse by throwing, so words after -h are never
            // read.
            case Action::Help:
                print_help();
                std::cout.flush();
                throw ExitRequest{0};
            // The last argument is the option as typed before any '=', for example "--lev" for
            // "--lev=3".
            case Action::Custom: spec.custom(*this, r.ns, *arg, value, word.substr(0, name.size())); break;
        }
    }
    return r;
}

WordRule ArgumentParser::word_rule() const {
    std::vector<std::string> flags;
    for (const auto& a : arguments_) flags.push_back(a.flag);
    return WordRule(std::move(flags));
}

Namespace ArgumentParser::parse_args(const std::vector<std::string>& args) {
    ParseResult r = parse_known_args(args);
    // All leftover words are reported in one error, joined with spaces.
    if (!r.extras.empty()) {
        std::string joined;
        for (const auto& w : r.extras) joined += (joined.empty() ? "" : " ") + w;
        error("unrecognized arguments: " + joined);
    }
    return r.ns;
}

// Never returns: it writes the usage and the "prog: error:" line to stderr, then throws
// ExitRequest{2}.
void ArgumentParser::error(const std::string& message) {
    print_usage(std::cerr);
    std::cerr << prog_ << ": error: " << message << "\n";
    std::cerr.flush();
    throw ExitRequest{2};
}

std::string ArgumentParser::format_usage() const { return formatter_->format_usage(*this); }
std::string ArgumentParser::format_help() const { return formatter_->format_help(*this); }
void ArgumentParser::print_usage(std::ostream& out) const { out << format_usage(); }
void ArgumentParser::print_usage() const { print_usage(std::cout); }
void ArgumentParser::print_help(std::ostream& out) const { out << format_help(); }
void ArgumentParser::print_help() const { print_help(std::cout); }

// ---- helpers for name lists ------------------------------------------------------

std::vector<std::string> split_whitespace(const std::string& text) {
    // Splits on any run of whitespace: "a  b\n c" gives a, b and c.
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

// Drops only the empty entries; order and duplicates are kept.
std::vector<std::string> expand_nargs_list(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        if (!e.empty()) out.push_back(e);
    return out;
}

// Each name is kept only at its first appearance across all sets, and sets left empty are dropped:
// [[a,b],[b,a],[c]] becomes [[a,b],[c]].
std::vector<std::vector<std::string>> remove_dups_from_multiple_nargs_list(
    const std::vector<std::vector<std::string>>& sets) {
    std::set<std::string> seen;
    std::vector<std::vector<std::string>> out;
    for (const auto& s : sets) {
        std::vector<std::string> kept;
        for (const auto& name : s)
            if (seen.insert(name).second) kept.push_back(name);
        if (!kept.empty()) out.push_back(std::move(kept));
    }
    return out;
}

}  // namespace vortan::argparse
