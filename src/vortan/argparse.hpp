// Command-line option parser: single-dash long options, titled groups, hidden help,
// custom actions, known-options-only parsing, usage and help text.
//
// Parsed values come back as a Namespace: a Value mapping from destination name to value
// (null where an option was not given and declares no default).
#pragma once

#include "vortan/value.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vortan::argparse {

using Namespace = Value;

// Given as an option's help, keeps the option out of usage and help; given as the
// parser's usage, leaves the usage line out of the formatted help.
inline const std::string SUPPRESS = "==SUPPRESS==";

class ArgumentParser;
struct Argument;

// Which words of an argument list start options and which are values, as a parser that
// declares `flags` reads them. The parser reads by it, and so does whatever must find an
// option's values in a list without parsing it (the masking of secrets).
class WordRule {
public:
    explicit WordRule(std::vector<std::string> flags);
    // Whether `word` starts an option: "-" and more, but not a negative number (unless a
    // flag looks like one) and, when it holds a blank, only as "-flag=..." of a declared
    // flag ("-x y" is a value).
    bool option_like(const std::string& word) const;
    // How many words from args[from] on an option can take as its values: those before
    // "--" or the next word that starts an option.
    std::size_t values_from(const std::vector<std::string>& args, std::size_t from) const;

private:
    std::vector<std::string> flags_;
    bool negative_like_flags_ = false;
};

// Converts one value word; throws (any std::exception) to reject it. The parse then
// fails with "argument -x: invalid <name> value: '<word>'".
struct Converter {
    std::string name;
    std::function<Value(const std::string&)> convert;
    explicit operator bool() const { return static_cast<bool>(convert); }
};

// Text in lower case.
Converter force_lower_str();
// A literal value: True, False, None, numbers, quoted texts, [lists] and {mappings}
// (also (tuples), read as lists) of such literals. Anything else is rejected.
Converter literal_eval();
// The literal reader itself; throws ValueError for a text that is no literal.
Value parse_literal(const std::string& text);

enum class Action {
    Store,       // store the value(s)
    StoreTrue,   // flag: true when given (default false)
    StoreConst,  // flag: store const_value when given (default null)
    Help,        // print the full help to stdout, then throw ExitRequest{0}
    Custom,      // call ArgSpec::custom with the converted value(s)
};

// Custom action: called with the parser, the namespace being filled, the option's
// declaration, its value(s) (one Value, or a list for nargs ?/*/+/N) and the option
// word as written.
using ActionFn = std::function<void(ArgumentParser& parser, Namespace& ns, const Argument& arg,
                                    const Value& values, const std::string& option_string)>;

// Declaration settings of one option (use designated initialisers; all optional).
struct ArgSpec {
    std::string dest{};               // "" = the flag without its leading dashes
    Action action = Action::Store;
    ActionFn custom{};                // for Action::Custom
    // "" = exactly one value; "?" = zero or one; "*" = zero or more; "+" = one or more;
    // a decimal count = exactly that many. For "?", const_value is used when the
    // option is given without a value.
    std::string nargs{};
    Value const_value{};              // StoreConst / nargs "?"
    Value default_value{};            // null = nothing
    Converter type{};                 // none: the value word as text
    std::vector<Value> choices{};     // empty = any; checked after conversion
    std::optional<std::string> metavar{};
    std::string help{};               // SUPPRESS hides the option
};

struct Argument {
    std::string flag;                 // as declared, e.g. "-testbed_file"
    ArgSpec spec;                     // dest filled in
    int group = 0;                    // index into the parser's groups (0: the parser's own)

    bool takes_values() const;        // false for flags, help and nargs "0"
    bool hidden() const { return spec.help == SUPPRESS; }
};

class ArgumentGroup {
public:
    const std::string& title() const { return title_; }
    const std::string& description() const { return description_; }
    const Argument& add_argument(const std::string& flag, ArgSpec spec = {});

private:
    friend class ArgumentParser;
    ArgumentGroup(ArgumentParser* parser, int index, std::string title, std::string description)
        : parser_(parser), index_(index), title_(std::move(title)),
          description_(std::move(description)) {}
    ArgumentParser* parser_;
    int index_;
    std::string title_;
    std::string description_;
};

// Lays out usage and help. Stateless apart from the width; parsers hold one by pointer.
class HelpFormatter {
public:
    virtual ~HelpFormatter() = default;
    // "usage: prog [-opt X] ...\n" (long lines wrapped onto indented continuation
    // lines), "" when the parser's usage is SUPPRESS.
    virtual std::string format_usage(const ArgumentParser& parser) const;
    // Usage, description, the groups that show at least one option, epilog.
    virtual std::string format_help(const ArgumentParser& parser) const;
    int width = 80;

protected:
    // Description and epilog; the default re-flows each paragraph to the width.
    virtual std::string format_text(const std::string& text) const;
    std::string usage_text(const ArgumentParser& parser) const;   // without the final "\n"
};

// Formatter that also prints the usage pieces and help texts collected in two
// process-wide lists (shared by every parser using this formatter, only appended to):
// the usage pieces directly after the parser's own usage, the help texts after its help.
// Description and epilog are printed as written.
class ExtendableFormatter : public HelpFormatter {
public:
    static std::vector<std::string>& usages();
    static std::vector<std::string>& helps();
    std::string format_usage(const ArgumentParser& parser) const override;
    std::string format_help(const ArgumentParser& parser) const override;

protected:
    std::string format_text(const std::string& text) const override;
};

// A parser's usage and help as pieces for another parser's ExtendableFormatter: the usage
// from its first "[" on, on a new line indented as wide as the part before it, and the help
// without a usage line. Hides the parser's own usage from its help from then on.
struct HelpPieces {
    std::vector<std::string> usages;
    std::vector<std::string> helps;
};
HelpPieces take_help_pieces(ArgumentParser& parser);

struct ParserSettings {
    std::string prog{};               // "" = final path component of proc::argv()[0]
    std::string usage{};              // "" = generated; SUPPRESS = hidden in help
    std::string description{};
    std::string epilog{};
    bool add_help = true;             // adds "-h" with the help action
    bool allow_abbrev = true;         // a unique leading part of an option name selects it
    std::shared_ptr<const HelpFormatter> formatter{};   // null = HelpFormatter
};

struct ParseResult {
    Namespace ns;                     // every destination, null where nothing
    std::vector<std::string> extras;  // unrecognised words in their order
};

class ArgumentParser {
public:
    explicit ArgumentParser(ParserSettings settings = {});
    virtual ~ArgumentParser();
    ArgumentParser(const ArgumentParser&) = delete;
    ArgumentParser& operator=(const ArgumentParser&) = delete;

    // Declares an option on the parser itself. The flag must start with "-"; a second
    // declaration of the same flag is a ValueError.
    const Argument& add_argument(const std::string& flag, ArgSpec spec = {});
    // Groups show in the help in creation order, after the parser's own options.
    ArgumentGroup& add_argument_group(const std::string& title, const std::string& description = "");

    // Parses the declared options, leaves every other word for the caller. Options are
    // written "-name value(s)" or "-name=value"; a unique leading part of a name selects
    // that option, an ambiguous one is an error. Failures call error().
    ParseResult parse_known_args(const std::vector<std::string>& args);
    // Like parse_known_args; unrecognised words are an error.
    Namespace parse_args(const std::vector<std::string>& args);

    // How this parser tells options from values.
    WordRule word_rule() const;

    std::string format_usage() const;
    std::string format_help() const;
    void print_usage(std::ostream& out) const;
    void print_usage() const;   // stdout
    void print_help(std::ostream& out) const;
    void print_help() const;    // stdout

    // Called with the failure message on any parse failure; never returns. The default
    // prints the usage and "<prog>: error: <message>" to stderr and throws ExitRequest{2}.
    [[noreturn]] virtual void error(const std::string& message);

    const std::string& prog() const { return prog_; }
    void set_prog(std::string prog) { prog_ = std::move(prog); }
    const std::string& usage() const { return usage_; }
    void set_usage(std::string usage) { usage_ = std::move(usage); }
    const std::string& description() const { return description_; }
    void set_description(std::string d) { description_ = std::move(d); }
    const std::string& epilog() const { return epilog_; }
    void set_epilog(std::string e) { epilog_ = std::move(e); }
    const HelpFormatter& formatter() const { return *formatter_; }
    void set_formatter(std::shared_ptr<const HelpFormatter> f);

    // Declarations in order, and the groups (index 0 is the parser's own, titled "options").
    const std::deque<Argument>& arguments() const { return arguments_; }
    const std::deque<ArgumentGroup>& groups() const { return groups_; }

private:
    friend class ArgumentGroup;
    const Argument& add_to_group(int group, const std::string& flag, ArgSpec spec);
    const Argument* match_option(const std::string& name);   // nullptr: unknown

    std::string prog_;
    std::string usage_;
    std::string description_;
    std::string epilog_;
    bool allow_abbrev_;
    std::shared_ptr<const HelpFormatter> formatter_;
    std::deque<Argument> arguments_;
    std::deque<ArgumentGroup> groups_;
};

// The destination an option stores under: spec.dest, else the flag without its leading
// dashes, "-" read as "_".
std::string dest_of(const std::string& flag, const ArgSpec& spec);

// ---- options bound to the settings of their owner ---------------------------------
// One row per option: where it shows (group title, "" = the parser's own options), how it
// is declared, and how its parsed value reaches the owner. The rows are the only place
// that names the option.
template <typename Owner>
struct BoundOption {
    using Store = std::function<void(Owner&, const Value&)>;
    std::string group;
    std::string flag;
    ArgSpec spec{};
    Store store{};   // null: parsed, stored by nobody
};

// Stores for the usual kinds of field: text (null leaves none), truth value, raw value.
template <typename Owner>
typename BoundOption<Owner>::Store into(std::optional<std::string> Owner::*field) {
    return [field](Owner& o, const Value& v) {
        if (v.is_null()) (o.*field).reset();
        else o.*field = str(v);
    };
}
template <typename Owner>
typename BoundOption<Owner>::Store into(bool Owner::*field) {
    return [field](Owner& o, const Value& v) { o.*field = truthy(v); };
}
template <typename Owner>
typename BoundOption<Owner>::Store into(Value Owner::*field) {
    return [field](Owner& o, const Value& v) { o.*field = v; };
}

template <typename Owner>
class OptionBinding {
public:
    explicit OptionBinding(std::vector<BoundOption<Owner>> rows) : rows_(std::move(rows)) {}

    // Declares every row on `parser`, in order; a group is made where its title first
    // appears.
    void declare(ArgumentParser& parser) const {
        std::vector<std::pair<std::string, ArgumentGroup*>> groups;
        for (const auto& row : rows_) {
            if (row.group.empty()) {
                parser.add_argument(row.flag, row.spec);
                continue;
            }
            auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == row.group; });
            if (it == groups.end()) {
                groups.emplace_back(row.group, &parser.add_argument_group(row.group));
                it = std::prev(groups.end());
            }
            it->second->add_argument(row.flag, row.spec);
        }
    }

    // Hands each bound option that `parsed` holds to its store; the others leave the
    // owner as it is.
    void apply(const Namespace& parsed, Owner& owner) const {
        for (const auto& row : rows_) {
            if (!row.store) continue;
            auto it = parsed.find(dest_of(row.flag, row.spec));
            if (it != parsed.end()) row.store(owner, *it);
        }
    }

    const std::vector<BoundOption<Owner>>& rows() const { return rows_; }
    // The flags declare() declares, in order.
    std::vector<std::string> flags() const {
        std::vector<std::string> out;
        for (const auto& row : rows_) out.push_back(row.flag);
        return out;
    }

private:
    std::vector<BoundOption<Owner>> rows_;
};

// ---- helpers for options that take several names (devices to clean) ----------------
// Words of a text split at runs of white space (blanks, tabs, line ends).
std::vector<std::string> split_whitespace(const std::string& text);
// Names of one set; entries are kept as they are (empty entries dropped).
std::vector<std::string> expand_nargs_list(const std::vector<std::string>& entries);
// Sets in order with every name kept only at its first occurrence; sets left empty
// are dropped.
std::vector<std::vector<std::string>> remove_dups_from_multiple_nargs_list(
    const std::vector<std::vector<std::string>>& sets);

}  // namespace vortan::argparse
