/*
 * Tests the Value helpers. repr and str render values in the host language's forms, and truthy
 * follows that language's truthiness. recursive_update merges mappings, and find walks dotted
 * paths or key lists. as_string_list and pformat shape values for output, and the CBOR and JSON
 * readers refuse nesting beyond kMaxValueDepth. Most tests are tables of cases checked in a loop,
 * with dump() in the failure message to show which case failed.
 */
#include "vortan/value.hpp"

#include "vortan/errors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vortan {
namespace {

TEST(Value, ReprMatchesHostLanguageForms) {
    struct Case {
        Value value;
        std::string expected;
    };
    // Floats keep a decimal point or an exponent, so 1.0 prints "1.0". Exponent form starts at
    // 1e16 and below 1e-4, so 1234567890123456.0 stays positional while 0.00001 prints "1e-05".
    // Strings use single quotes unless they hold only a single quote. When both kinds of quote
    // appear, the single quote is escaped. Control bytes become \x escapes.
    const Case cases[] = {
        {Value(), "None"},
        {Value(true), "True"},
        {Value(false), "False"},
        {Value(7), "7"},
        {Value(-3), "-3"},
        {Value(1.5), "1.5"},
        {Value(1.0), "1.0"},
        {Value(0.1), "0.1"},
        {Value(1e16), "1e+16"},
        {Value(1234567890123456.0), "1234567890123456.0"},
        {Value(0.0001), "0.0001"},
        {Value(0.00001), "1e-05"},
        {Value(-2.5e-10), "-2.5e-10"},
        {Value(std::numeric_limits<double>::infinity()), "inf"},
        {Value("r1"), "'r1'"},
        {Value("it's"), "\"it's\""},
        {Value("both ' and \""), "'both \\' and \"'"},
        {Value("a\nb\\c\x01"), "'a\\nb\\\\c\\x01'"},
        {Value::array({"c", "d"}), "['c', 'd']"},
        {Value::array(), "[]"},
        {Value::object(), "{}"},
        {Value{{"a", "b"}}, "{'a': 'b'}"},
        {Value{{"z", 1}, {"a", Value::array({Value(), true})}}, "{'z': 1, 'a': [None, True]}"},
    };
    for (const auto& c : cases) EXPECT_EQ(repr(c.value), c.expected) << c.value.dump();
    EXPECT_EQ(repr(std::vector<std::string>{"r1", "r2"}), "['r1', 'r2']");
    EXPECT_EQ(repr(std::string_view("x")), "'x'");
}

TEST(Value, Truthy) {
    struct Case {
        Value value;
        bool expected;
    };
    // Null, false, numeric zero of any kind, and the empty string, array and mapping are false.
    // NaN and "0" are true, and so is a mapping whose only value is null.
    const Case cases[] = {
        {Value(), false},
        {Value(false), false},
        {Value(true), true},
        {Value(0), false},
        {Value(0u), false},
        {Value(-1), true},
        {Value(0.0), false},
        {Value(std::nan("")), true},
        {Value(""), false},
        {Value("0"), true},
        {Value::array(), false},
        {Value::array({0}), true},
        {Value::object(), false},
        {Value{{"k", nullptr}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(truthy(c.value), c.expected) << c.value.dump();
}

TEST(Value, RecursiveUpdateMergesMappingsAndReplacesTheRest) {
    Value target = {{"a", {{"x", 1}, {"y", {{"deep", 1}, {"keep", true}}}}},
                    {"list", Value::array({1, 2, 3})},
                    {"scalar", "old"}};
    const Value update = {{"a", {{"y", {{"deep", 2}}}, {"z", 3}}},
                          {"list", Value::array({9})},
                          {"scalar", {{"now", "map"}}},
                          {"new", nullptr}};
    // Where both sides hold a mapping, keys merge level by level, so a.y.keep survives. Anything
    // else, arrays included, is replaced by the update's value.
    recursive_update(target, update);
    const Value expected = {{"a", {{"x", 1}, {"y", {{"deep", 2}, {"keep", true}}}, {"z", 3}}},
                            {"list", Value::array({9})},
                            {"scalar", {{"now", "map"}}},
                            {"new", nullptr}};
    EXPECT_EQ(target, expected);
    // Order of the existing keys is kept; new keys go last.
    EXPECT_EQ(target.begin().key(), "a");
    EXPECT_EQ(target["a"].items().begin().key(), "x");

    // A mapping over a scalar replaces it; the update itself is left untouched.
    Value scalar = 5;
    // The target is not a mapping, so the whole update replaces it.
    recursive_update(scalar, update);
    EXPECT_EQ(scalar, update);

    // Large mappings merge the same, order included, as they do one key at a time.
    Value big = Value::object(), changes = Value::object();
    for (int i = 0; i < 200; ++i) big["k" + std::to_string(i)] = {{"v", i}, {"keep", i}};
    // Keys run from k300 down to k100 in steps of 2. Those divisible by 4 (k100, k104, …) are
    // mappings that merge into the existing entries. The rest (k102, k106, …) are integers that
    // replace them. Keys k200 and above are new, since big holds only k0 to k199.
    for (int i = 300; i >= 100; i -= 2)
        changes["k" + std::to_string(i)] = i % 4 ? Value(i) : Value{{"v", -i}, {"new", true}};
    Value by_key = big;
    for (const auto& [key, item] : changes.items()) recursive_update(by_key, Value{{key, item}});
    recursive_update(big, changes);
    // Comparing dump() output checks key order as well as content.
    EXPECT_EQ(big.dump(), by_key.dump());
    EXPECT_EQ(big["k100"], (Value{{"v", -100}, {"keep", 100}, {"new", true}}));
    EXPECT_EQ(big["k102"], 102);
    // changes are listed from k300 downward, so new keys are appended k300 first and k200 last.
    EXPECT_EQ(std::prev(big.end()).key(), "k200") << "new keys go last, in their order";
    EXPECT_EQ(big["k200"], (Value{{"v", -200}, {"new", true}}));
}

TEST(Value, FindByDottedPathAndKeys) {
    const Value root = {{"devices", {{"r1", {{"os", "ios"}, {"ports", Value::array({"p0", "p1"})}}}}},
                        {"a.b", 1}};
    // Numeric segments index arrays, and an empty path returns the root itself. A key containing a
    // dot is reachable only through the vector form.
    ASSERT_NE(find(root, "devices.r1.os"), nullptr);
    EXPECT_EQ(*find(root, "devices.r1.os"), "ios");
    EXPECT_EQ(*find(root, "devices.r1.ports.1"), "p1");
    EXPECT_EQ(*find(root, std::vector<std::string>{"a.b"}), 1);
    EXPECT_EQ(find(root, ""), &root);
    // The failures are a missing key, descent into a string, index 2 past a two-item array, a
    // non-numeric index, and "a", which does not match the key "a.b".
    for (const char* missing : {"devices.r2", "devices.r1.os.more", "devices.r1.ports.2",
                                "devices.r1.ports.x", "a"})
        EXPECT_EQ(find(root, missing), nullptr) << missing;
}

TEST(Value, StrAndStringList) {
    EXPECT_EQ(str(Value("plain")), "plain");
    EXPECT_EQ(str(Value(3)), "3");
    EXPECT_EQ(str(Value()), "None");
    // A lone string becomes a one-item list, and array items go through str, so true becomes
    // "True".
    EXPECT_EQ(as_string_list(Value("one")), std::vector<std::string>{"one"});
    EXPECT_EQ(as_string_list(Value::array({"a", 2, true})),
              (std::vector<std::string>{"a", "2", "True"}));
    EXPECT_TRUE(as_string_list(Value()).empty());
    EXPECT_THROW(as_string_list(Value{{"k", "v"}}), TypeError);
}

TEST(Value, PformatBreaksOnlyWhatDoesNotFit) {
    const Value small = {{"a", 1}, {"b", Value::array({1, 2})}};
    EXPECT_EQ(pformat(small), "{'a': 1, 'b': [1, 2]}");

    const Value nested = {{"devices", {{"router1", "x"}, {"router2", "y"}}}, {"n", 1}};
    // At width 30 the whole does not fit on one line. Top-level items break one column past the
    // outer brace, and the nested mapping's items align after its own brace.
    EXPECT_EQ(pformat(nested, 30),
              "{'devices': {'router1': 'x',\n"
              "             'router2': 'y'},\n"
              " 'n': 1}");
    EXPECT_EQ(pformat(Value::array({"aaaa", "bbbb", "cccc"}), 10),
              "['aaaa',\n"
              " 'bbbb',\n"
              " 'cccc']");
}

TEST(Value, BinaryAndJsonReadersBoundTheNesting) {
    // nested(depth) builds depth arrays, each wrapping the previous one; depth 1 is a single empty
    // array.
    auto nested = [](std::size_t depth) {
        Value v = Value::array();
        for (std::size_t i = 1; i < depth; ++i) v = Value::array({std::move(v)});
        return v;
    };
    // Exactly kMaxValueDepth levels is still read back by both readers.
    const Value ok = nested(kMaxValueDepth);
    const auto cbor = Value::to_cbor(ok);
    EXPECT_EQ(value_from_cbor(std::string(cbor.begin(), cbor.end())), ok);
    EXPECT_EQ(value_from_json(ok.dump()), ok);
    EXPECT_EQ(value_from_json(R"({"a": [1, {"b": null}]})"), (Value{{"a", {1, {{"b", nullptr}}}}}));

    // 0x81 opens a one-item CBOR array; 0x80 is an empty one.
    const std::string deep_cbor = std::string(kMaxValueDepth, '\x81') + '\x80';
    // A million levels must end in the same depth error.
    const std::string huge_cbor = std::string(1'000'000, '\x81') + '\x80';
    for (const std::string& bytes : {deep_cbor, huge_cbor}) {
        try {
            value_from_cbor(bytes);
            ADD_FAILURE() << "read " << bytes.size() << " bytes";
        } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("nested deeper than 1000 levels"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(value_from_json(std::string(1'000'000, '[') + std::string(1'000'000, ']')), ValueError);
    // A stray byte and an unclosed brace are refused as malformed.
    EXPECT_THROW(value_from_cbor("\xff"), ValueError);
    EXPECT_THROW(value_from_json("{"), ValueError);
}

}  // namespace
}  // namespace vortan
