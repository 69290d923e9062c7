/*
 * Exercises the clean-file checks: the image-block normaliser validate_images, the production
 * clean schema, the str_or_list converter, the virtual device type list, dotted-name translation
 * and the regex validator. Stub plugins registered at load under lxschema.mod give translate and
 * the module checks real targets of known kinds. The CleanSchema fixture points plugin lookup at
 * the test plugin directory before each test and empties it afterwards. Table-driven cases feed
 * each input to the code under test and compare either the normalised result or the exact error
 * text.
 */
#include "vortan/lustrix/exceptions.hpp"
#include "vortan/lustrix/schema.hpp"
#include "vortan/test_plugin_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <string>

using namespace vortan;
using namespace vortan::lustrix;
namespace pl = vortan::plugins;

namespace {

// Polymorphic stub registered below as a Cleaner plugin; it needs no behaviour because only its
// registration kind is checked.
struct CleanerStub {
    virtual ~CleanerStub() = default;
};
// Registered as a callable; returns its argument wrapped in a one-element array.
Value make_list(const Value& args) { return Value::array({args}); }

// Returns the text of a CleanImageValidationError, or "<accepted>" when validation passes. Any
// other exception type, such as the ValueError of an uncompilable pattern, leaves this helper, so
// that case is tested separately.
std::string image_error(Value images) {
    try {
        validate_images(images);
    } catch (const CleanImageValidationError& e) {
        return e.what();
    }
    return "<accepted>";
}

}  // namespace

// These three registrations give translate a class of Cleaner kind, a plain function and a
// constant under one module, so the translate test can check both accepted kinds and the rejection
// of a non-callable name.
VORTAN_REGISTER_PLUGIN(CleanerStub, CleanerStub, "lxschema.mod.Cleaner", pl::Kind::Cleaner, "");
VORTAN_REGISTER_FUNCTION("lxschema.mod.make_list", make_list);
VORTAN_REGISTER_CONSTANT("lxschema.mod.LIMIT", 3);

// Each case pairs an image block with its normalised form. In the roles case, for example,
// "os.bin" becomes ["os.bin"], the number and boolean roles are dropped, and the null role expands
// to a mapping holding only an empty transfer_options.
TEST(ImageRules, BlocksAreNormalised) {
    struct Case {
        const char* what;
        Value in;
        Value out;
    } cases[] = {
        {"text", "img.bin", {"img.bin"}},
        {"list unchanged and unchecked", {"a", 1}, {"a", 1}},
        {"empty mapping", Value::object(), Value::object()},
        {"roles: text, list, number dropped, empty role",
         {{"os", "os.bin"}, {"fw", {"f1", "f2"}}, {"n", 3}, {"flag", true}, {"bare", nullptr}},
         {{"os", {"os.bin"}}, {"fw", {"f1", "f2"}}, {"bare", {{"transfer_options", Value::object()}}}}},
        {"defaults fill a mapping role, not a text or list role",
         {{"role_defaults", {{"file", "d.bin"}, {"transfer_options", {{"proto", "scp"}}}}},
          {"os", nullptr},
          {"fw", "own.bin"}},
         {{"os", {{"transfer_options", {{"proto", "scp"}}}, {"file", {"d.bin"}}}}, {"fw", {"own.bin"}}}},
        {"role's empty file is not taken from defaults",
         {{"role_defaults", {{"file", "d.bin"}}}, {"os", {{"file", nullptr}}}},
         {{"os", {{"transfer_options", Value::object()}}}}},
        {"base_dir stores its patterns unchecked, unknown keys dropped",
         {{"os", {{"base_dir", "/img"}, {"include", "(bad"}, {"cardinality", 0}, {"junk", 1}}}},
         {{"os", {{"transfer_options", Value::object()}, {"base_dir", "/img"}, {"include", "(bad"},
                  {"exclude", nullptr}, {"cardinality", 0}}}}},
        {"include matches at the start; ANY in any case; cardinality true with one image",
         {{"a", {{"file", {"os-1.bin", "os-2.bin", "os-3.bin"}}, {"include", "os-"}, {"cardinality", "any"}}},
          {"b", {{"file", "x.bin"}, {"exclude", "bin"}, {"cardinality", true}}},
          {"c", {{"file", "x.bin"}, {"cardinality", 0}}}},
         {{"a", {{"transfer_options", Value::object()}, {"file", {"os-1.bin", "os-2.bin", "os-3.bin"}}}},
          {"b", {{"transfer_options", Value::object()}, {"file", {"x.bin"}}}},
          {"c", {{"transfer_options", Value::object()}, {"file", {"x.bin"}}}}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // validate_images takes role_defaults out of the block it is given, as checked below, so
        // each case works on a copy and the table stays intact.
        Value in = c.in;
        EXPECT_EQ(validate_images(in), c.out);
        EXPECT_FALSE(in.is_object() && in.contains("role_defaults")) << "defaults taken out of the caller's block";
    }
}

// Errors are matched whole, which also pins the order of the checks. With files os-1, xos-2 and
// bad under include os, xos-2 is named because os-1 matches at its start and checking stops at the
// first failure. An uncompilable exclude pattern is never reached once inclusion fails, and an
// exclusion failure is reported before a wrong cardinality.
TEST(ImageRules, FaultsGiveTheirExactMessage) {
    struct Case {
        Value in;
        std::string message;
    } cases[] = {
        {nullptr, "Unknown image type null."},
        {5, "Unknown image type number."},
        {{{"role_defaults", {{"file", "a"}}}, {"os", {{"base_dir", "/x"}}}},
         "Cannot specify both file and base_dir for image role os."},
        {{{"os", {{"base_dir", "/x"}}}},
         "Since base_dir is specified for role os, cardinality must also be specified."},
        {{{"os", {{"base_dir", "/x"}, {"cardinality", 1}}}},
         "Since base_dir is specified for role os, include must also be specified."},
        {{{"os", {{"file", {"os-1", "xos-2", "bad"}}, {"include", "os"}}}},
         "Clean image xos-2 does not pass the inclusion pattern os for role os."},
        {{{"os", {{"file", {"a.bin", "b.tmp"}}, {"exclude", ".*tmp"}, {"cardinality", 5}}}},
         "Clean image b.tmp unexpectedly passes the exclusion pattern .*tmp for role os."},
        {{{"os", {{"file", {"xos"}}, {"include", "os"}, {"exclude", "(bad"}}}},
         "Clean image xos does not pass the inclusion pattern os for role os."},
        {{{"os", {{"file", {"a", "b"}}, {"cardinality", true}}}},
         "Cardinality mismatch.  Number of images found for role os : 2, cardinality was specified as True."},
        {{{"os", {{"file", {"a", "b"}}, {"cardinality", 3}}}},
         "Cardinality mismatch.  Number of images found for role os : 2, cardinality was specified as 3."},
        {{{"os", {{"file", "a"}, {"cardinality", "some"}}}},
         "A cardinality of SOME was found for role os, supported values are integer or the string ANY."},
    };
    // The table has no case names, so the dumped input identifies a failing case.
    for (auto& c : cases) EXPECT_EQ(image_error(c.in), c.message) << c.in.dump();

    // A pattern that does not compile fails with the pattern engine's error.
    Value bad = {{"os", {{"file", "a"}, {"include", "(a"}}}};
    // This is a ValueError rather than the image validation error, so image_error would let it
    // escape.
    EXPECT_THROW(validate_images(bad), ValueError);
}

// Each test sets the plugin directories to the test plugin directory, where names such as
// lxtest.sub.deep are resolved, and empties them afterwards.
class CleanSchema : public ::testing::Test {
protected:
    void SetUp() override { pl::set_plugin_dirs({vortan_test::test_plugin_dir()}); }
    void TearDown() override { pl::set_plugin_dirs({}); }

    // A clean file using every top-level key. extends and the r1 images are given as text so a
    // test can see the converters turn each into a one-element list.
    static Value full() {
        return {{"extends", "base.yaml"},
                {"clean_devices", {{"r1", "r2"}, "r3"}},
                {"cleaners",
                 {{"Cleaner", {{"module", "lxschema.mod"}, {"devices", {"r1"}}, {"groups", {"g1"}},
                               {"timeout", 60}, {"retries", 2}}}}},
                {"devices", {{"r1", {{"images", "r1.bin"}, {"timeout", 30}, {"note", "x"}}}}},
                {"groups", {{"g1", {{"devices", {"r2"}}, {"images", {"a", "b"}}}}}},
                {"bringup", {{"DeepOrchestrator", {{"module", "lxtest.sub.deep"}, {"log_level", "debug"},
                                                   {"sim", {{"speed", 2}}}}}}}};
    }

    // Reduces a schema failure to "path: problem", e.g. "devices.r1.timeout: expected an integer",
    // or returns "<accepted>" when the file passes.
    static std::string fault(const Value& v) {
        try {
            schema::validate(production_clean_schema(), v);
        } catch (const schema::SchemaError& e) {
            return e.path() + ": " + e.problem();
        }
        return "<accepted>";
    }
};

TEST_F(CleanSchema, FullCleanFileIsAcceptedWithConvertersApplied) {
    // Only the two text values change; every other key, including the device's note, comes back
    // exactly as given.
    Value out = schema::validate(production_clean_schema(), full());
    Value expected = full();
    expected["extends"] = {"base.yaml"};
    expected["devices"]["r1"]["images"] = {"r1.bin"};
    EXPECT_EQ(out, expected);
    // extends given as a list comes back unchanged.
    Value listed = full();
    listed["extends"] = {"a.yaml", "b.yaml"};
    EXPECT_EQ(schema::validate(production_clean_schema(), listed)["extends"], listed["extends"]);
}

TEST_F(CleanSchema, EachKindOfInvalidFileFailsAtItsKey) {
    // Returns a copy of full() with the dotted key set to v, or erased when v is the discarded
    // marker. For example, "cleaners.Cleaner.timeout" walks into cleaners, then Cleaner, and sets
    // timeout there; a name without a dot such as "other" is set at the top level.
    auto with = [](const std::string& dotted, Value v) {
        Value f = full();
        Value* at = &f;
        std::string rest = dotted;
        for (size_t dot; (dot = rest.find('.')) != std::string::npos; rest = rest.substr(dot + 1))
            at = &(*at)[rest.substr(0, dot)];
        if (v.is_discarded()) at->erase(rest); else (*at)[rest] = v;
        return f;
    };
    // A discarded value serves only as the marker that tells with to erase the key instead of
    // setting it.
    const Value drop = Value(Value::value_t::discarded);
    struct Case {
        Value file;
        std::string expected;
    } cases[] = {
        {with("cleaners", drop), "cleaners: missing required key"},
        {with("other", 1), "other: unknown key"},
        {with("cleaners.Cleaner.module", drop), "cleaners.Cleaner.module: missing required key"},
        {with("cleaners.Cleaner.timeout", "60"), "cleaners.Cleaner.timeout: expected an integer"},
        {with("devices.r1.timeout", "30"), "devices.r1.timeout: expected an integer"},
        {with("devices.r1.timeout", true), "devices.r1.timeout: expected an integer"},
        {with("devices.r1.timeout", -5), "devices.r1.timeout: expected an integer of 0 or more"},
        {with("cleaners.Cleaner.timeout", -1), "cleaners.Cleaner.timeout: expected an integer of 0 or more"},
        {with("groups.g1.timeout", -5), "groups.g1.timeout: expected an integer of 0 or more"},
        {with("groups.g1.devices", drop), "groups.g1.devices: missing required key"},
        {with("clean_devices", "r1"), "clean_devices: expected a list"},
        {with("cleaners.Cleaner.devices", "r1"), "cleaners.Cleaner.devices: expected a list"},
        {with("devices.r1.images", nullptr), "devices.r1.images: Unknown image type null."},
        {with("groups.g1.images", {{"os", {{"base_dir", "/x"}}}}),
         "groups.g1.images: Since base_dir is specified for role os, cardinality must also be specified."},
        {with("cleaners.Cleaner.module", "lxnowhere.mod"), "cleaners.Cleaner.module: No module named 'lxnowhere.mod'"},
        {with("cleaners.Cleaner.module", "../etc"), "cleaners.Cleaner.module: Invalid dotted name '../etc'"},
        {with("cleaners.Cleaner.module", "lxschema.mod.Cleaner"), "cleaners.Cleaner.module: 'lxschema.mod.Cleaner' is not a module"},
        {with("bringup.DeepOrchestrator.module", 3), "bringup.DeepOrchestrator.module: expected a dotted module name"},
        {with("devices", {"r1"}), "devices: expected a mapping"},
    };
    for (auto& c : cases) {
        std::string got = fault(c.file);
        // Only the prefix is compared, so a problem may carry further text after the expected
        // part.
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
    }
}

// Only a string is wrapped. A list comes back as it is, and a number passes through unconverted.
TEST(StrOrList, OnlyTextIsWrapped) {
    EXPECT_EQ(str_or_list("a"), Value::array({"a"}));
    EXPECT_EQ(str_or_list(Value::array({"a", "b"})), Value::array({"a", "b"}));
    EXPECT_EQ(str_or_list(3), 3);
}

TEST(VirtualDeviceTypes, FourteenDistinctLowerCaseIdentifiers) {
    ASSERT_EQ(allowed_virtual_device_types.size(), 14u);
    for (const auto& t : allowed_virtual_device_types) {
        EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        })) << t;
        // Counting each entry in the whole container catches a duplicate that the size check alone
        // would accept.
        EXPECT_EQ(std::count(allowed_virtual_device_types.begin(), allowed_virtual_device_types.end(), t), 1);
    }
}

// Classes and functions resolve with their registered kind. A constant, a bare module, a missing
// member and malformed or unknown names all fail with the same message, and the original cause is
// kept as a nested exception. The cause is an ImportError only when the module part cannot be
// imported or is not a valid dotted name.
TEST_F(CleanSchema, TranslateResolvesCallablesAndKeepsTheCause) {
    EXPECT_EQ(translate("lxschema.mod.Cleaner").kind, pl::Kind::Cleaner);
    EXPECT_EQ(translate("lxschema.mod.make_list").kind, pl::Kind::Callable);
    EXPECT_EQ(translate("lxtest.sub.deep.DeepOrchestrator").kind, pl::Kind::Orchestrator);

    struct Case {
        const char* name;
        bool cause_is_import;
    } cases[] = {
        {"lxschema.mod.LIMIT", false}, {"lxschema.mod", false}, {"lxtest.sub.deep", false},
        {"lxschema.mod.Missing", false}, {"NoDot", true}, {"lxnowhere.mod.Class", true},
        {"lx/../x.Class", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            translate(c.name);
            ADD_FAILURE() << "translated";
        } catch (const YamlConfigError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Cannot translate '" + std::string(c.name) + "' into a callable object/class");
            // The thrown error must also derive from std::nested_exception and hold a cause, as
            // std::throw_with_nested produces.
            const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
            ASSERT_NE(nested, nullptr);
            ASSERT_TRUE(nested->nested_ptr());
            try {
                nested->rethrow_nested();
            } catch (const ImportError&) {
                EXPECT_TRUE(c.cause_is_import);
            } catch (const std::exception& cause) {
                EXPECT_FALSE(c.cause_is_import) << cause.what();
            }
        }
    }
}

// The pattern must match at the start of the value but need not cover all of it, so "v12-final"
// passes and "release-v12" fails; a passing value is returned unchanged.
TEST(RegexValidator, AcceptsValuesThatBeginWithAMatch) {
    auto match = regex("v\\d+");
    EXPECT_EQ(match.expression(), "v\\d+");
    EXPECT_EQ(match("v12-final"), "v12-final");
    try {
        match("release-v12");
        FAIL();
    } catch (const YamlConfigError& e) {
        EXPECT_STREQ(e.what(), "Value 'release-v12' does not match regex 'v\\d+'");
    }
    EXPECT_EQ(regex("1")(12), 12) << "a number is matched in its text form";
    // The pattern is compiled when the validator is made, so a bad pattern fails there, before any
    // value is checked.
    EXPECT_THROW(regex("(x"), ValueError);
}
