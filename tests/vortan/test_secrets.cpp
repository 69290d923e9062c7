#include "vortan/secrets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vortan;

namespace {
const std::string M = secrets::MASK;
const std::vector<std::string> OPTIONS = {"-token", "--password"};
// The words are read as a parser that declares these flags reads them.
const argparse::WordRule RULE({"-token", "--password", "-file"});
}  // namespace

TEST(Secrets, ArgumentListMaskingAndValues) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> masked;
        std::vector<std::string> values;
    };
    const std::vector<Case> cases = {
        {{"p", "-token", "a", "b", "-x", "c"}, {"p", "-token", M, M, "-x", "c"}, {"a", "b"}},
        {{"p", "-tok=a b", "x"}, {"p", "-tok=" + M, "x"}, {"a b"}},
        // the first word is a value even when it looks like an option; negative numbers too
        {{"p", "-token", "-a", "-12", "-.5", "-x"}, {"p", "-token", M, M, M, "-x"}, {"-a", "-12", "-.5"}},
        {{"p", "-token", "--", "a"}, {"p", "-token", "--", "a"}, {}},
        {{"p", "-pass", "a", "--password=b", "-tokens", "c"}, {"p", "-pass", M, "--password=" + M, "-tokens", "c"},
         {"a", "b"}},
        {{"p", "-token"}, {"p", "-token"}, {}},
        {{"p", "-", "token", "a"}, {"p", "-", "token", "a"}, {}},
        // a word with a blank is a value unless it gives a declared option with "="
        {{"p", "-token", "abc", "-x y", "-file=a b", "c"}, {"p", "-token", M, M, "-file=a b", "c"}, {"abc", "-x y"}},
        {{"p", "-token", "abc", "-file b", "-x=a b", "-y"}, {"p", "-token", M, M, M, "-y"}, {"abc", "-file b", "-x=a b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(secrets::mask_args(c.args, OPTIONS, RULE), c.masked);
        EXPECT_EQ(secrets::arg_values(c.args, OPTIONS, RULE), c.values);
    }
}

// Masking hides exactly the words a parser with the same flags takes as the option's
// values.
TEST(Secrets, MaskedWordsAreTheWordsTheParserTakes) {
    const std::vector<std::vector<std::string>> lists = {
        {"-token", "abc", "-x y", "-file=a b", "tail"},
        {"-token", "a", "-12", "-.5", "-x", "b"},
        {"-file", "f", "-token", "a b", "--", "c"},
        {"-token=a b", "-x y"},
        {"-file", "-token", "x y", "-y z", "-file=c d"},
    };
    for (const auto& args : lists) {
        SCOPED_TRACE(::testing::PrintToString(args));
        argparse::ArgumentParser parser(argparse::ParserSettings{.add_help = false});
        parser.add_argument("-token", {.nargs = "+"});
        parser.add_argument("-file", {.nargs = "?"});
        parser.add_argument("--password");
        std::vector<std::string> taken;
        const argparse::ParseResult parsed = parser.parse_known_args(args);
        for (const auto& v : parsed.ns.at("token")) taken.push_back(v.get<std::string>());
        EXPECT_EQ(secrets::arg_values(args, OPTIONS, parser.word_rule()), taken);
    }
}

namespace {
// The remembered values are process-wide: a test that remembers some puts the list back.
class KnownSecretsGuard {
public:
    KnownSecretsGuard() : saved_(secrets::known()) {}
    ~KnownSecretsGuard() { list() = saved_; }
    KnownSecretsGuard(const KnownSecretsGuard&) = delete;
    KnownSecretsGuard& operator=(const KnownSecretsGuard&) = delete;

private:
    // known() hands out the one list, itself not const.
    static std::vector<std::string>& list() { return const_cast<std::vector<std::string>&>(secrets::known()); }
    std::vector<std::string> saved_;
};
}  // namespace

// Texts scrubbed of given or remembered values, and environment entries as written down.
TEST(Secrets, TextsAndEnvironmentEntriesAreScrubbed) {
    KnownSecretsGuard guard;
    secrets::remember({"Bearer Xy7Q", "", "s3"});
    enum class Via { Scrub, ScrubKnown, EnvEntry };
    struct Case {
        Via via;
        std::string text, shown;
        std::vector<std::string> given = {};   // for scrub(); the others use the remembered ones
    };
    const std::vector<Case> cases = {
        {Via::Scrub, "a s3 b s3s3", "a " + M + " b " + M + M, {"", "s3"}},
        {Via::Scrub, "a s3 b", "a s3 b", {}},
        // a secret that occurs in the mask itself does not loop
        {Via::Scrub, "x*y", "x" + M + "y", {"*"}},
        {Via::Scrub, "**", M + M, {"*"}},
        // the remembered value and each of its words
        {Via::ScrubKnown, "auth: Bearer Xy7Q; again Xy7Q", "auth: " + M + "; again " + M},
        {Via::ScrubKnown, "Bearer only", M + " only"},
        {Via::ScrubKnown, "nothing secret", "nothing secret"},
        // a secret-looking name: the whole value, whatever it is
        {Via::EnvEntry, "API_KEY=abc", "API_KEY=" + M},
        {Via::EnvEntry, "my_token=abc", "my_token=" + M},
        {Via::EnvEntry, "Db_PassWd=", "Db_PassWd=" + M},
        {Via::EnvEntry, "X_Credentials=a=b", "X_Credentials=" + M},
        {Via::EnvEntry, "SECRET_FILE=/run/s", "SECRET_FILE=" + M},
        // a remembered value inside another variable
        {Via::EnvEntry, "HOME=/home/s3", "HOME=/home/" + M},
        {Via::EnvEntry, "AUTH_HEADER=Bearer Xy7Q", "AUTH_HEADER=" + M},
        // left alone
        {Via::EnvEntry, "PATH=/bin", "PATH=/bin"},
        {Via::EnvEntry, "LANG=C.UTF-8", "LANG=C.UTF-8"},
        // without "=" there is no name: only remembered values go
        {Via::EnvEntry, "KEYBOARD_LAYOUT", "KEYBOARD_LAYOUT"},
        {Via::EnvEntry, "TOKEN_s3", "TOKEN_" + M},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        switch (c.via) {
            case Via::Scrub: EXPECT_EQ(secrets::scrub(c.text, c.given), c.shown); break;
            case Via::ScrubKnown: EXPECT_EQ(secrets::scrub_known(c.text), c.shown); break;
            case Via::EnvEntry: EXPECT_EQ(secrets::mask_env_entry(c.text, secrets::known()), c.shown); break;
        }
    }
}
