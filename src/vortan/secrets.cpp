/*
 * Finds and hides secret values in command lines, free text and the environment. for_each_secret
 * locates option values; mask_args replaces them and arg_values extracts them, so both see the
 * same words. remember adds values to one process-wide list that scrub_known replaces in any text.
 * mask_env_entry masks the whole value of a secret-looking variable and scrubs the others.
 */
#include "vortan/secrets.hpp"

#include "vortan/argparse.hpp"
#include "vortan/process.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vortan::secrets {

namespace {

// Whether the option name part of `word` ("-opt" of "-opt=value") is one of `options`
// or a leading part of one.
bool names_secret_option(const std::string& word, const std::vector<std::string>& options) {
    // A word needs a leading '-' and at least one more character.
    if (word.size() < 2 || word[0] != '-') return false;
    std::string name = word.substr(0, word.find('='));
    // Strips every leading dash, so "--pass=x" yields "pass".
    name.erase(0, name.find_first_not_of('-'));
    if (name.empty()) return false;
    return std::any_of(options.begin(), options.end(), [&](const std::string& option) {
        // The min guards an option made only of dashes, where find_first_not_of returns npos.
        const std::string bare = option.substr(std::min(option.find_first_not_of('-'), option.size()));
        // Prefix match, so abbreviations count: "--pass" matches option "--password", but
        // "--passwords" does not.
        return bare.compare(0, name.size(), name) == 0;
    });
}

// Calls `on_value(index, offset)` for each word (or part of a word after `offset`) that
// holds a secret option's value.
template <typename F>
void for_each_secret(const std::vector<std::string>& args, const std::vector<std::string>& options,
                     const argparse::WordRule& rule, F on_value) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!names_secret_option(args[i], options)) continue;
        // In "-opt=value" only the part after '=' holds the secret.
        if (auto eq = args[i].find('='); eq != std::string::npos) {
            on_value(i, eq + 1);
            continue;
        }
        // An option at the end, or one followed by "--", has no value word to hide.
        if (i + 1 >= args.size() || args[i + 1] == "--") continue;
        on_value(++i, std::size_t{0});
        // values_from says how many further words belong to the option. Each is hidden too, and
        // ++i moves the loop past them.
        for (std::size_t more = rule.values_from(args, i + 1); more > 0; --more) on_value(++i, std::size_t{0});
    }
}

// Function-local static: one list per process, made on first use.
std::vector<std::string>& known_values() {
    static std::vector<std::string> values;
    return values;
}

// Takes the name by value so a copy is uppercased. The match is a substring test, so "api_key"
// counts, and so does "MONKEY".
bool secret_name(std::string name) {
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* word : {"TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL", "KEY"})
        if (name.find(word) != std::string::npos) return true;
    return false;
}

}  // namespace

std::vector<std::string> mask_args(const std::vector<std::string>& args, const std::vector<std::string>& options,
                                   const argparse::WordRule& rule) {
    std::vector<std::string> out = args;
    // Keeps "-opt=" (offset) and replaces the rest of the word with MASK.
    for_each_secret(args, options, rule, [&](std::size_t i, std::size_t offset) { out[i] = out[i].substr(0, offset) + MASK; });
    return out;
}

std::vector<std::string> arg_values(const std::vector<std::string>& args, const std::vector<std::string>& options,
                                    const argparse::WordRule& rule) {
    std::vector<std::string> out;
    for_each_secret(args, options, rule, [&](std::size_t i, std::size_t offset) { out.push_back(args[i].substr(offset)); });
    return out;
}

void hide_in_process_table(const std::vector<std::string>& args, const std::vector<std::string>& options,
                           const argparse::WordRule& rule) {
    std::vector<std::string> shown = mask_args(args, options, rule);
    // The process table entry is rewritten only when at least one word was masked.
    if (shown != args) proc::set_cmdline(shown);
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) {
        if (s.empty()) continue;
        // Searching resumes just past the inserted MASK, so a secret that occurs inside MASK
        // itself cannot loop forever.
        for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + std::strlen(MASK)))
            text.replace(at, s.size(), MASK);
    }
    return text;
}

void remember(const std::vector<std::string>& values) {
    for (const auto& v : values) {
        // An empty value would match everywhere, so it is not stored.
        if (v.empty()) continue;
        known_values().push_back(v);
        // the joined form and its words are secrets as well
        for (const auto& w : argparse::split_whitespace(v)) known_values().push_back(w);
    }
}

const std::vector<std::string>& known() { return known_values(); }

std::string scrub_known(std::string text) { return scrub(std::move(text), known_values()); }

std::string mask_env_entry(const std::string& entry, const std::vector<std::string>& hide) {
    auto eq = entry.find('=');
    // For example, "API_TOKEN=abc" becomes "API_TOKEN=" followed by MASK. An entry without '=', or
    // with a harmless name, only has its hide texts replaced.
    if (eq != std::string::npos && secret_name(entry.substr(0, eq))) return entry.substr(0, eq + 1) + MASK;
    return scrub(entry, hide);
}

}  // namespace vortan::secrets
