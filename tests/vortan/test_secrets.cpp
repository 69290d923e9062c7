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
