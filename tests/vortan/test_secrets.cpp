#include "vortan/secrets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vortan;

namespace {
const std::string M = secrets::MASK;
const std::vector<std::string> OPTIONS = {"-token", "--password"};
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(secrets::mask_args(c.args, OPTIONS), c.masked);
        EXPECT_EQ(secrets::arg_values(c.args, OPTIONS), c.values);
    }
}

TEST(Secrets, TextsAreScrubbedOfGivenAndRememberedValues) {
    EXPECT_EQ(secrets::scrub("a s3 b s3s3", {"", "s3"}), "a " + M + " b " + M + M);
    // a secret that occurs in the mask itself does not loop
    EXPECT_EQ(secrets::scrub("x*y", {"*"}), "x" + M + "y");

    secrets::remember({"Bearer Xy7Q", ""});
    EXPECT_EQ(secrets::scrub_known("auth: Bearer Xy7Q; again Xy7Q"), "auth: " + M + "; again " + M);
}

TEST(Secrets, EnvironmentEntries) {
    struct Case {
        std::string entry, shown;
    };
    for (const Case& c : std::vector<Case>{
             {"API_KEY=abc", "API_KEY=" + M},
             {"my_token=abc", "my_token=" + M},
             {"Db_PassWd=", "Db_PassWd=" + M},
             {"HOME=/home/s3", "HOME=/home/" + M},
             {"PATH=/bin", "PATH=/bin"},
             {"KEYLESS", "KEYLESS"},
         })
        EXPECT_EQ(secrets::mask_env_entry(c.entry, {"s3"}), c.shown) << c.entry;
}
