/*
 * Tests for LustrixFactory's class selection for cleaners. A small registered family (Flash,
 * QuickFlash, Other, Kept) and a registered constant that is not a class let the tests check
 * several rules. A definition's "class" must name a registered subclass of the class being called.
 * Every remaining setting becomes an attribute, unless a plug-in constructor takes the settings
 * itself. The base clean leaves a device untouched, and loading the module raises two loggers to
 * WARNING.
 */
#include "vortan/lustrix/bases.hpp"

#include "vortan/errors.hpp"
#include "vortan/log.hpp"

#include <gtest/gtest.h>

#include <string>

using vortan::Value;
using vortan::lustrix::BaseCleaner;
using vortan::lustrix::LustrixFactory;

namespace {

// A small family: Flash derives from BaseCleaner, QuickFlash from Flash; Other is a
// cleaner class outside Flash's line; Kept has a constructor of its own.
struct Flash : BaseCleaner {
    using BaseCleaner::BaseCleaner;
    // Returning a text that names the device lets the tests tell this override apart from the base
    // clean, which returns null.
    Value clean(vortan::Device& device, vortan::lustrix::reporter::LustrixDeviceSteps*) override {
        return "flashed " + device.name;
    }
};
struct QuickFlash : Flash {
    using Flash::Flash;
};
struct Other : BaseCleaner {
    using BaseCleaner::BaseCleaner;
};
struct Kept : BaseCleaner {
    // The count lets a test confirm that the settings reached this constructor with "class"
    // already removed: class, x and y arrive as x and y only, so "kept" is 2.
    explicit Kept(const Value& settings) : BaseCleaner(Value{{"kept", settings.size()}}) {}
};

// Flash alone is registered with true as the last argument. The tests then see clean_takes_steps()
// true for Flash but false for QuickFlash, even though QuickFlash derives from Flash.
LUSTRIX_REGISTER_CLEANER(Flash, "tests.bases.Flash", "vortan.lustrix.bases.BaseCleaner", true);
LUSTRIX_REGISTER_CLEANER(QuickFlash, "tests.bases.QuickFlash", "tests.bases.Flash", false);
LUSTRIX_REGISTER_CLEANER(Other, "tests.bases.Other", "vortan.lustrix.bases.BaseCleaner", false);
LUSTRIX_REGISTER_CLEANER(Kept, "tests.bases.Kept", "vortan.lustrix.bases.BaseCleaner", false);
// A registered name that is not a cleaner class; selecting it by "class" must end in a TypeError.
VORTAN_REGISTER_CONSTANT("tests.bases.NOT_A_CLASS", 7);

}  // namespace

TEST(BaseCleanerTest, ClassSelectionBuildsTheNamedClassOrRefusesIt) {
    struct Case {
        const char* called;
        Value definition;
        const char* built;        // registered name of the built class; null: refused
        const char* error_text;   // exact TypeError text when refused ("" = any)
    };
    // In each case, called is the class the factory is asked for, and the definition's "class" may
    // narrow it to a subclass. A definition without "class" builds the called class itself. Naming
    // a class outside the called class's line is refused: BaseCleaner and Other both fail when
    // Flash is called.
    const Case cases[] = {
        {BaseCleaner::registered_name, Value{{"timeout", 600}}, BaseCleaner::registered_name, nullptr},
        {BaseCleaner::registered_name, Value{{"class", BaseCleaner::registered_name}},
         BaseCleaner::registered_name, nullptr},
        {BaseCleaner::registered_name, Value{{"class", "tests.bases.QuickFlash"}, {"image", "a.bin"}},
         "tests.bases.QuickFlash", nullptr},
        {"tests.bases.Flash", Value{{"class", "tests.bases.QuickFlash"}}, "tests.bases.QuickFlash", nullptr},
        {"tests.bases.Flash", Value::object(), "tests.bases.Flash", nullptr},
        {"tests.bases.Flash", Value{{"class", BaseCleaner::registered_name}}, nullptr,
         "'vortan.lustrix.bases.BaseCleaner' is not a subclass of class 'tests.bases.Flash'"},
        {"tests.bases.Flash", Value{{"class", "tests.bases.Other"}}, nullptr,
         "'tests.bases.Other' is not a subclass of class 'tests.bases.Flash'"},
        {BaseCleaner::registered_name, Value{{"class", 42}}, nullptr, ""},
        {BaseCleaner::registered_name, Value{{"class", "tests.bases.NOT_A_CLASS"}}, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.definition.dump());
        const Value before = c.definition;
        if (c.built) {
            auto obj = LustrixFactory::call(c.called, c.definition);
            EXPECT_EQ(obj->class_name(), c.built);
            // The "class" key is used to choose the type and never becomes an attribute, while
            // every other key is checked as an attribute with its value unchanged.
            EXPECT_FALSE(obj->has_attr("class"));
            for (const auto& [k, v] : c.definition.items())
                if (k != "class") {
                    EXPECT_EQ(obj->attr(k), v);
                }
        } else {
            try {
                LustrixFactory::call(c.called, c.definition);
                ADD_FAILURE() << "built a cleaner";
            } catch (const vortan::TypeError& e) {
                // An empty error_text accepts any TypeError message, which covers a non-text class
                // and a non-class constant; only non-empty texts are compared exactly.
                if (*c.error_text) {
                    EXPECT_EQ(std::string(e.what()), c.error_text);
                }
            }
        }
        // Choosing the class must not remove "class" from the caller's value, so the same
        // definition can be used again.
        EXPECT_EQ(c.definition, before);   // the caller's definition keeps its `class`
    }
}

TEST(BaseCleanerTest, SettingsBecomeAttributesAndTimeoutOnlyWhenGiven) {
    const Value def{{"class", "tests.bases.Flash"}, {"timeout", 600}, {"image", "a.bin"}};
    auto a = LustrixFactory::call(def);
    auto b = LustrixFactory::call(def);
    // Each call builds a distinct object, yet the same definition gives equal attributes.
    EXPECT_NE(a, b);
    EXPECT_EQ(a->attributes(), b->attributes());
    EXPECT_EQ(a->attr("timeout"), 600);
    EXPECT_TRUE(a->clean_takes_steps());
    EXPECT_EQ(a->bare_class_name(), "Flash");

    auto plain = LustrixFactory::call(Value{{"class", "tests.bases.QuickFlash"}});
    // A timeout attribute exists only when the definition gives one, and reading it when absent
    // raises AttributeError rather than returning a default.
    EXPECT_FALSE(plain->has_attr("timeout"));
    EXPECT_THROW(plain->attr("timeout"), vortan::AttributeError);
    EXPECT_FALSE(plain->clean_takes_steps());

    // A plug-in constructor of its own receives the settings instead.
    auto kept = LustrixFactory::call(Value{{"class", "tests.bases.Kept"}, {"x", 1}, {"y", 2}});
    EXPECT_EQ(kept->attributes(), (Value{{"kept", 2}}));

    // A positional value is refused after the class was chosen.
    EXPECT_THROW(BaseCleaner(Value::array({1})), vortan::TypeError);
}

TEST(BaseCleanerTest, BaseCleanLeavesTheDeviceAlone) {
    vortan::Device device("r1", Value{{"clean", {{"image", "x"}}}});
    const Value clean_before = device.clean;
    // An empty definition builds BaseCleaner itself; its clean returns null and leaves
    // device.clean exactly as it was.
    auto base = LustrixFactory::call(Value::object());
    EXPECT_TRUE(base->clean(device).is_null());
    EXPECT_EQ(device.clean, clean_before);
    EXPECT_EQ(LustrixFactory::call(Value{{"class", "tests.bases.Flash"}})->clean(device), "flashed r1");
}

TEST(BaseCleanerTest, LoadingQuietsTheModuleAndLoaderLoggers) {
    // The loggers are set below WARNING first, so the checks can only pass if init_bases_module
    // itself raises both of them.
    vortan::log::getLogger("vortan.lustrix.bases").setLevel(vortan::log::DEBUG);
    vortan::log::getLogger("vortan.topology.loader").setLevel(vortan::log::INFO);
    vortan::lustrix::init_bases_module();
    EXPECT_EQ(vortan::lustrix::bases_logger().level(), vortan::log::WARNING);
    EXPECT_EQ(vortan::log::getLogger("vortan.topology.loader").level(), vortan::log::WARNING);
}
