// Usage and help text of a parser.
#include "vortan/argparse.hpp"

#include <algorithm>
#include <cctype>

namespace vortan::argparse {

namespace {

// Upper-cases byte by byte through unsigned char, so std::toupper always gets a value in its
// allowed range.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// Greedy word wrap; every line but the first is prefixed by `indent`.
std::vector<std::string> wrap(const std::vector<std::string>& words, std::size_t width) {
    // Packs words greedily onto lines of at most `width` characters, one blank between words. A
    // word longer than `width` still gets a line of its own, so such a line is wider than `width`.
    // No words give no lines.
    std::vector<std::string> lines;
    std::string line;
    for (const auto& w : words) {
        if (!line.empty() && line.size() + 1 + w.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += w;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// Picks the declared metavar first. Otherwise choices 1 and 2 give "{1,2}", and without choices
// the destination is upper-cased, so "testbed_file" gives "TESTBED_FILE".
std::string metavar_of(const Argument& a) {
    if (a.spec.metavar) return *a.spec.metavar;
    if (!a.spec.choices.empty()) {
        std::string out = "{";
        for (std::size_t i = 0; i < a.spec.choices.size(); ++i) {
            if (i) out += ',';
            out += str(a.spec.choices[i]);
        }
        return out + "}";
    }
    return upper(a.spec.dest);
}

// With metavar X: nargs "" gives "X", "?" gives "[X]", "*" gives "[X ...]", "+" gives "X [X ...]"
// and "3" gives "X X X". Any other nargs goes through std::stoi, so it must be a decimal count.
std::string args_string(const Argument& a) {
    const std::string m = metavar_of(a);
    const std::string& n = a.spec.nargs;
    if (n.empty()) return m;
    if (n == "?") return "[" + m + "]";
    if (n == "*") return "[" + m + " ...]";
    if (n == "+") return m + " [" + m + " ...]";
    std::string out;
    for (int i = 0; i < std::stoi(n); ++i) out += (i ? " " : "") + m;
    return out;
}

// Flags, help and nargs "0" show as the bare flag.
std::string invocation(const Argument& a) {
    if (!a.takes_values()) return a.flag;
    std::string rest = args_string(a);
    return rest.empty() ? a.flag : a.flag + " " + rest;
}

}  // namespace

// ---- formatting ----------------------------------------------------------------

std::string HelpFormatter::usage_text(const ArgumentParser& p) const {
    // A custom usage is returned as written, with no wrapping.
    const std::string head = "usage: ";
    if (!p.usage().empty()) return head + p.usage();
    std::vector<std::string> parts;
    for (const auto& a : p.arguments())
        if (!a.hidden()) parts.push_back("[" + invocation(a) + "]");
    std::string first = head + p.prog();
    if (parts.empty()) return first;
    // With width 80 the text width is 78. The floor of 20 keeps narrow widths usable.
    const std::size_t text_width = static_cast<std::size_t>(std::max(width - 2, 20));
    std::string one_line = first;
    for (const auto& part : parts) one_line += " " + part;
    if (one_line.size() <= text_width) return one_line;

    std::size_t indent = first.size() + 1;
    std::string out = first;
    std::vector<std::string> lines;
    // Continuation lines align under the first option when "usage: prog " takes at most three
    // quarters of the text width (58 of 78). Otherwise every part moves below, indented by the 7
    // columns of "usage: ". Here parts is non-empty, so wrap returns at least one line and front()
    // is valid.
    if (indent <= text_width * 3 / 4) {
        lines = wrap(parts, text_width - indent);
        out += " " + lines.front();
        lines.erase(lines.begin());
    } else {
        indent = head.size();
        lines = wrap(parts, text_width - indent);
    }
    for (const auto& l : lines) out += "\n" + std::string(indent, ' ') + l;
    return out;
}

std::string HelpFormatter::format_usage(const ArgumentParser& p) const {
    if (p.usage() == SUPPRESS) return "";
    return usage_text(p) + "\n";
}

std::string HelpFormatter::format_text(const std::string& text) const {
    // Splits at all white space, line ends included, so the whole text comes out as one re-flowed
    // block.
    auto lines = wrap(split_whitespace(text), static_cast<std::size_t>(std::max(width - 2, 20)));
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

std::string HelpFormatter::format_help(const ArgumentParser& p) const {
    std::vector<std::string> blocks;
    if (std::string u = format_usage(p); !u.empty()) blocks.push_back(u);
    if (!p.description().empty()) blocks.push_back(format_text(p.description()));

    // Example at width 80: the cap is 24. A longest visible invocation "-testbed_file
    // TESTBED_FILE" (26 characters) counts 28 with its indent, so help starts at column 24 and
    // wraps at 78 − 24 = 54 columns.
    const int max_help_position = std::min(24, std::max(width - 20, 4));
    std::size_t longest = 0;
    for (const auto& a : p.arguments())
        if (!a.hidden()) longest = std::max(longest, invocation(a).size() + 2);
    const std::size_t help_position = std::min<std::size_t>(longest + 2, static_cast<std::size_t>(max_help_position));
    const std::size_t help_width =
        std::max<std::size_t>(static_cast<std::size_t>(std::max(width - 2, 20)) - help_position, 11);

    for (std::size_t gi = 0; gi < p.groups().size(); ++gi) {
        const auto& g = p.groups()[gi];
        std::string items;
        for (const auto& a : p.arguments()) {
            if (a.group != static_cast<int>(gi) || a.hidden()) continue;
            std::string inv = "  " + invocation(a);
            auto help_lines = wrap(split_whitespace(a.spec.help), help_width);
            if (help_lines.empty()) {
                items += inv + "\n";
                continue;
            }
            // Help starts on the invocation's line only when at least two blanks fit before the
            // help column; otherwise it starts on the next line.
            if (inv.size() + 2 <= help_position) {
                items += inv + std::string(help_position - inv.size(), ' ') + help_lines.front() + "\n";
                help_lines.erase(help_lines.begin());
            } else {
                items += inv + "\n";
            }
            for (const auto& l : help_lines) items += std::string(help_position, ' ') + l + "\n";
        }
        // Groups without a visible option are left out, the parser's own group 0 included.
        if (items.empty()) continue;
        std::string block = g.title() + ":\n";
        if (!g.description().empty()) {
            for (const auto& l : wrap(split_whitespace(g.description()),
                                      static_cast<std::size_t>(std::max(width - 4, 20))))
                block += "  " + l + "\n";
            block += "\n";
        }
        blocks.push_back(block + items);
    }
    if (!p.epilog().empty()) blocks.push_back(format_text(p.epilog()));

    std::string out;
    // Each block ends in "\n", so the extra "\n" between blocks leaves one blank line.
    for (std::size_t i = 0; i < blocks.size(); ++i) out += (i ? "\n" : "") + blocks[i];
    return out;
}

std::vector<std::string>& ExtendableFormatter::usages() {
    // Function-local static, built on first call and shared by every ExtendableFormatter.
    static std::vector<std::string> list;
    return list;
}

std::vector<std::string>& ExtendableFormatter::helps() {
    static std::vector<std::string> list;
    return list;
}

std::string ExtendableFormatter::format_usage(const ArgumentParser& p) const {
    if (p.usage() == SUPPRESS) return "";
    std::string out = usage_text(p);
    for (const auto& piece : usages()) out += piece;
    // Trims trailing white space from the joined text, so the usage ends with exactly one line
    // end.
    out.erase(out.find_last_not_of(" \t\r\n") + 1);
    return out + "\n";
}

std::string ExtendableFormatter::format_help(const ArgumentParser& p) const {
    std::string out = HelpFormatter::format_help(p);
    for (const auto& h : helps()) {
        // Skips empty pieces. Each other piece follows a blank line and gets a final line end.
        if (h.empty()) continue;
        if (!out.empty()) out += "\n";
        out += h;
        if (out.back() != '\n') out += "\n";
    }
    return out;
}

std::string ExtendableFormatter::format_text(const std::string& text) const {
    std::string out = text;
    if (out.empty() || out.back() != '\n') out += "\n";
    return out;
}

HelpPieces take_help_pieces(ArgumentParser& parser) {
    HelpPieces pieces;
    // Order matters: the usage must be taken before set_usage(SUPPRESS). After that call
    // format_usage returns "", and no usage pieces would be left. The help taken afterwards has no
    // usage line.
    const std::string usage = parser.format_usage();
    if (auto bracket = usage.find('['); bracket != std::string::npos) {
        std::string rest = usage.substr(bracket);
        rest.erase(rest.find_last_not_of(" \t\r\n\f\v") + 1);
        // Once appended after another parser's usage, these pieces add a line break, then blanks
        // as wide as utf8_length reports for the text before "[", then the options from "[" on. An
        // empty usage, or one without a visible option, has no "[" and gives no usage pieces.
        pieces.usages.push_back("\n");
        pieces.usages.push_back(std::string(utf8_length(std::string_view(usage).substr(0, bracket)), ' '));
        pieces.usages.push_back(std::move(rest));
    }
    parser.set_usage(SUPPRESS);
    if (std::string help = parser.format_help(); !help.empty()) pieces.helps.push_back(std::move(help));
    return pieces;
}

}  // namespace vortan::argparse
