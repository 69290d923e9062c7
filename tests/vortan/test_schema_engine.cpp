/*
 * Tests of schema validation and of the Pattern matcher. server_rule builds a mapping rule: name
 * must be text, port an integer, tags becomes a list when given as text, and checked is refused
 * when not text. The optional limits mapping needs a number cpu and accepts any other key. The
 * tests check that validate returns converted data in the input's key order, that each failure
 * names a dotted key path and what was expected, and that a converter's own exception stays
 * nested. Pattern tests cover anchoring, UTF-8 input and errors for bad or runaway expressions.
 */
#include "vortan/pattern.hpp"
#include "vortan/schema_engine.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <string>

using namespace vortan;
namespace sc = vortan::schema;

namespace {

sc::Rule server_rule() {
    using namespace vortan::schema;
    return map({
        {required("name"), is(Type::Text)},
        {optional("port"), is(Type::Integer)},
        {optional("tags"), use([](const Value& v) { return v.is_string() ? Value::array({v}) : v; },
                               "tags")},
        {optional("limits"), map({{required("cpu"), is(Type::Number)}, {any_key(), any()}})},
        {optional("checked"), use([](const Value& v) -> Value {
             // Throwing is how a converter rejects a value; validate reports it as a SchemaError
             // at key checked.
             if (!v.is_string()) throw TypeError("want text");
             return v;
         }, "checked")},
    });
}

}  // namespace

// tags comes back as a one-element list while other values pass unchanged. The output keeps the
// input's order, with tags first, not the rule's order, and the input is not modified.
TEST(SchemaEngine, ValidContentComesBackConvertedInItsOwnOrder) {
    Value in = {{"tags", "web"}, {"name", "s1"}, {"limits", {{"cpu", 1.5}, {"extra", {1, 2}}}}, {"port", 80}};
    Value out = sc::validate(server_rule(), in);
    EXPECT_EQ(out, (Value{{"tags", {"web"}}, {"name", "s1"}, {"limits", {{"cpu", 1.5}, {"extra", {1, 2}}}}, {"port", 80}}));
    EXPECT_EQ(out.begin().key(), "tags");
    EXPECT_EQ(in["tags"], "web") << "input left alone";
}

// The unknown-key message lists allowed keys in the rule's order. Booleans and numbers are not
// integers, nested faults join keys with a dot as in limits.cpu, and a fault on the whole value
// has an empty path, shown as top level in what().
TEST(SchemaEngine, EachFaultNamesItsKeyPathAndWhatWasExpected) {
    struct Case {
        Value data;
        std::string path;
        std::string problem_part;
    } cases[] = {
        {Value{{"port", 1}}, "name", "missing required key"},
        {Value{{"name", "a"}, {"bogus", 1}}, "bogus", "unknown key (allowed: name, port, tags, limits, checked)"},
        {Value{{"name", 5}}, "name", "expected a text, got an integer"},
        {Value{{"name", "a"}, {"port", "80"}}, "port", "expected an integer, got a text"},
        {Value{{"name", "a"}, {"port", true}}, "port", "expected an integer, got a boolean"},
        {Value{{"name", "a"}, {"port", 1.5}}, "port", "expected an integer, got a number"},
        {Value{{"name", "a"}, {"limits", Value::array()}}, "limits", "expected a mapping, got a list"},
        {Value{{"name", "a"}, {"limits", {{"mem", 1}}}}, "limits.cpu", "missing required key"},
        {Value{{"name", "a"}, {"limits", {{"cpu", "x"}}}}, "limits.cpu", "expected a number"},
        {Value{{"name", "a"}, {"checked", 3}}, "checked", "want text"},
        {Value::array({1}), "", "expected a mapping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.dump());
        try {
            sc::validate(server_rule(), c.data);
            ADD_FAILURE() << "accepted";
        } catch (const sc::SchemaError& e) {
            EXPECT_EQ(e.path(), c.path);
            EXPECT_NE(e.problem().find(c.problem_part), std::string::npos) << e.problem();
            EXPECT_NE(std::string(e.what()).find("Key '" + (c.path.empty() ? std::string("top level") : c.path) + "'"),
                      std::string::npos) << e.what();
        }
    }
}

TEST(SchemaEngine, ConverterFailureKeepsItsCause) {
    try {
        sc::validate(server_rule(), Value{{"name", "a"}, {"checked", 3}});
        FAIL();
    } catch (const sc::SchemaError& e) {
        // SchemaError must also be a std::nested_exception, so the converter's TypeError can be
        // rethrown from it.
        const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        ASSERT_NE(nested, nullptr);
        EXPECT_THROW(nested->rethrow_nested(), TypeError);
    }
}

// match anchors at the start but not at the end, so $ is needed for a full match; an empty
// expression matches any text.
TEST(Pattern, MatchesAtTheStartOnly) {
    struct Case {
        const char* expr;
        const char* text;
        bool match;
    } cases[] = {
        {"abc", "abcdef", true}, {"abc", "xabc", false}, {"a.c$", "abc", true},
        {"a.c$", "abcd", false}, {"", "anything", true}, {"(foo|bar)-\\d+", "bar-12.bin", true},
        {"é", "été", true},
    };
    for (const auto& c : cases) EXPECT_EQ(Pattern(c.expr).match(c.text), c.match) << c.expr << " / " << c.text;
    // A text that is not UTF-8 is refused rather than matched further in.
    EXPECT_THROW(Pattern("a").match(std::string("\xff""a", 2)), RuntimeError);
}

TEST(Pattern, BadExpressionAndRunawayMatchFailWithAClearError) {
    try {
        Pattern p("ab(c");
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid regular expression 'ab(c'"), std::string::npos) << e.what();
    }
    // Catastrophic backtracking ends at the match limit instead of hanging.
    Pattern runaway("(a+)+$");
    // Forty a's followed by ! can never match (a+)+$, and the nested quantifier makes the tries
    // grow exponentially; match must throw instead of running on.
    EXPECT_THROW(runaway.match(std::string(40, 'a') + "!"), RuntimeError);
}
