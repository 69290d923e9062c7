/*
 * Tests the plug-in registry in two ways: with entries linked into the test binary through
 * VORTAN_REGISTER_PLUGIN, and with modules loaded on demand from the test plug-in directory. The
 * fixture points the search at that directory before each test and clears it afterwards, so every
 * test starts from the same path. Lookups go through find, resolve and import_from_name. create
 * and call turn an entry into an object or a result, and is_subclass follows the registered parent
 * names. Loading that would leave a module in the test process runs inside run_isolated, so later
 * tests still see the module as unknown.
 */
#include "vortan/plugins.hpp"

#include "isolated.hpp"
#include "vortan/test_plugin_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

using namespace vortan;
namespace pl = vortan::plugins;

namespace {

// Abstract base. It is registered below as a class, so create<Shape> can be tested against a type
// that cannot be built.
struct Shape {
    virtual ~Shape() = default;
    virtual double area() const = 0;
};

struct Square : Shape {
    // The side comes from the arguments, with 1.0 when the key is absent, so {"side", 3.0} gives
    // area 9.
    explicit Square(const Value& args) : side(args.value("side", 1.0)) {}
    double area() const override { return side * side; }
    double side;
};

struct Unit : Square {
    // An empty object leaves the side at its default of 1.0, so area() gives 1.0.
    Unit() : Square(Value::object()) {}
};

}  // namespace

// The second argument is the base type that create<T> is checked against. The last argument names
// the parent entry and is empty for a root.
VORTAN_REGISTER_PLUGIN(Shape, Shape, "lxlinked.shapes.Shape", pl::Kind::Class, "");
// The accepts value {"steps", true} is stored on the entry and read back as e->accepts.
VORTAN_REGISTER_PLUGIN(Square, Shape, "lxlinked.shapes.Square", pl::Kind::Cleaner,
                       "lxlinked.shapes.Shape", {{"steps", true}});
VORTAN_REGISTER_PLUGIN(Unit, Shape, "lxlinked.shapes.Unit", pl::Kind::Cleaner, "lxlinked.shapes.Square");

class PluginsTest : public ::testing::Test {
protected:
    // Each test starts from the test plug-in directory and ends with an empty list, so a test that
    // changes the list cannot affect the next one.
    void SetUp() override { pl::set_plugin_dirs({vortan_test::test_plugin_dir()}); }
    void TearDown() override { pl::set_plugin_dirs({}); }
};

TEST_F(PluginsTest, LinkedInClassIsRegisteredWithItsKindParentAndFactory) {
    const pl::Entry* e = pl::find("lxlinked.shapes.Square");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->module, "lxlinked.shapes");
    EXPECT_EQ(e->member, "Square");
    EXPECT_EQ(e->kind, pl::Kind::Cleaner);
    EXPECT_EQ(e->accepts, (Value{{"steps", true}}));

    // The arguments reach Square's constructor: side 3 gives 9. Unit, made without arguments,
    // gives 1.
    auto sq = pl::create<Shape>("lxlinked.shapes.Square", Value{{"side", 3.0}});
    EXPECT_DOUBLE_EQ(sq->area(), 9.0);
    EXPECT_DOUBLE_EQ(pl::create<Shape>("lxlinked.shapes.Unit")->area(), 1.0);

    // Abstract class: registered, but nothing can be made of it; a wrong base is refused.
    EXPECT_THROW(pl::create<Shape>("lxlinked.shapes.Shape"), TypeError);
    // Square is registered with Shape as its base, so asking for it as a Square is refused.
    EXPECT_THROW(pl::create<Square>("lxlinked.shapes.Square"), TypeError);

    // A second registration under a taken name is ignored.
    EXPECT_FALSE(pl::add(pl::constant_entry("lxlinked.shapes.Square", 1)));
    // The Cleaner entry from the linked-in registration is still the one found.
    EXPECT_EQ(pl::find("lxlinked.shapes.Square")->kind, pl::Kind::Cleaner);
}

TEST_F(PluginsTest, SubclassTestWalksParents) {
    EXPECT_TRUE(pl::is_subclass("lxlinked.shapes.Unit", "lxlinked.shapes.Shape"));
    EXPECT_TRUE(pl::is_subclass("lxlinked.shapes.Unit", "lxlinked.shapes.Square"));
    // A class counts as a subclass of itself.
    EXPECT_TRUE(pl::is_subclass("lxlinked.shapes.Square", "lxlinked.shapes.Square"));
    EXPECT_FALSE(pl::is_subclass("lxlinked.shapes.Shape", "lxlinked.shapes.Square"));
    // An unknown name yields false rather than throwing.
    EXPECT_FALSE(pl::is_subclass("lxlinked.shapes.Nope", "lxlinked.shapes.Shape"));
}

// A loaded module stays loaded in its process, so the loading runs in a child: every run,
// a repeated one too, starts with the module not loaded.
TEST_F(PluginsTest, ModuleNotLinkedInIsLoadedFromThePluginDirectory) {
    // If an earlier test had loaded the module here, the isolated checks below would prove
    // nothing.
    ASSERT_FALSE(pl::module_known("lxtest.cleaners")) << "loaded in the test process by an earlier test";
    run_isolated([] {
        ISO_CHECK(!pl::module_known("lxtest.cleaners"));
        // Resolving a member of an unknown module loads it from the plug-in directories.
        // Afterwards both the module and its parent package are known.
        const pl::Entry& cleaner = pl::resolve("lxtest.cleaners.DiskCleaner");
        ISO_CHECK(pl::module_known("lxtest.cleaners"));
        ISO_CHECK(pl::module_known("lxtest"));
        ISO_CHECK(cleaner.kind == pl::Kind::Cleaner);
        ISO_CHECK(cleaner.accepts.value("steps", Value()) == true);
        ISO_CHECK(pl::is_subclass("lxtest.cleaners.DiskCleaner", "lxtest.cleaners.Thing"));
        // call invokes a function entry with its arguments. A constant entry such as VERSION holds
        // a value, and calling it throws TypeError.
        ISO_CHECK(pl::call("lxtest.cleaners.twice", 21) == 42);
        ISO_CHECK(pl::find("lxtest.cleaners.VERSION")->value == "1.0");
        bool refused = false;
        try {
            pl::call("lxtest.cleaners.VERSION");
        } catch (const TypeError&) {
            refused = true;
        }
        ISO_CHECK(refused);

        // Nested module.
        ISO_CHECK(pl::import_from_name("lxtest.sub.deep").what == pl::Imported::What::Module);
        // import_from_name reports whether the name is a module or a member, and fills entry for a
        // member.
        auto member = pl::import_from_name("lxtest.sub.deep.DeepOrchestrator");
        ISO_CHECK(member.what == pl::Imported::What::Member && member.entry);
        ISO_CHECK(member.entry->kind == pl::Kind::Orchestrator);
    });
    // The module was loaded only in the child, so the parent still does not know it.
    EXPECT_FALSE(pl::module_known("lxtest.cleaners"));
}

TEST_F(PluginsTest, EnvironmentPathIsSearchedAndRelativeEntriesAreSkipped) {
    // Clears the fixture's directories so that only the environment can supply the test directory.
    pl::set_plugin_dirs({});
    ::setenv("VORTAN_TEST_PLUGIN_PATH", ("relative/dir::" + vortan_test::test_plugin_dir()).c_str(), 1);
    // Only the variable the program names is read.
    auto unnamed = pl::plugin_dirs();
    // Setting the variable alone adds nothing, because plugin_dirs reads it only after
    // set_search_names names it.
    EXPECT_EQ(std::count(unnamed.begin(), unnamed.end(), vortan_test::test_plugin_dir()), 0);
    pl::set_search_names("VORTAN_TEST_PLUGIN_PATH", {});
    auto dirs = pl::plugin_dirs();
    // The search names and the variable are reset before any ASSERT, so an early return cannot
    // leave them set for later tests.
    pl::set_search_names("", {});
    ::unsetenv("VORTAN_TEST_PLUGIN_PATH");
    ASSERT_GE(dirs.size(), 1u);
    // "relative/dir::dir" splits into a relative entry, an empty one and the test directory. The
    // first two are dropped, so the test directory comes first.
    EXPECT_EQ(dirs.front(), vortan_test::test_plugin_dir());
    for (const auto& d : dirs) EXPECT_TRUE(d.is_absolute()) << d;

    // Relative entries in an explicit list are dropped too, while a missing absolute directory is
    // kept.
    pl::set_plugin_dirs({"relative", "/nonexistent/lustrix-plugins"});
    dirs = pl::plugin_dirs();
    ASSERT_FALSE(dirs.empty());
    EXPECT_EQ(dirs.front(), "/nonexistent/lustrix-plugins");
}

TEST_F(PluginsTest, BadModuleNamesAreRefusedBeforeAnyFileIsTouched) {
    // Each name breaks the dotted-identifier rule: it is empty, or has a slash, a leading,
    // trailing or doubled dot, a hyphen, a leading digit or a backslash.
    for (const char* name : {"", "a/b", "../lxtest.cleaners", "lxtest..cleaners", ".lxtest",
                             "lxtest.", "lx-test.cleaners", "1abc.mod", "/etc/passwd", "a.b\\c"}) {
        SCOPED_TRACE(name);
        try {
            pl::load_module(name);
            ADD_FAILURE() << "loaded";
        } catch (const ImportError& e) {
            EXPECT_NE(std::string(e.what()).find("Invalid module name"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(pl::valid_dotted_name(name));
    }
    // Underscores, and digits after the first character, are accepted in every part.
    EXPECT_TRUE(pl::valid_dotted_name("_a.b2.C_3"));
}

TEST_F(PluginsTest, UnknownModuleAndMissingMemberFailClearly) {
    try {
        pl::resolve("lxnowhere.mod.Class");
        ADD_FAILURE();
    } catch (const ImportError& e) {
        std::string msg = e.what();
        // The message names the module part of the dotted name and lists the directories searched,
        // here the test plug-in directory.
        EXPECT_NE(msg.find("No module named 'lxnowhere.mod'"), std::string::npos) << msg;
        EXPECT_NE(msg.find(vortan_test::test_plugin_dir()), std::string::npos) << msg;
    }
    // A known module lacking the member gives AttributeError from resolve. A name without a dot
    // gives ImportError, and import_from_name reports the missing member as ImportError.
    EXPECT_THROW(pl::resolve("lxtest.sub.deep.Missing"), AttributeError);
    EXPECT_THROW(pl::resolve("NoDot"), ImportError);
    EXPECT_THROW(pl::import_from_name("lxtest.sub.deep.Missing"), ImportError);
}

TEST_F(PluginsTest, ModuleThatCannotBeLoadedReportsTheLoaderMessage) {
    try {
        pl::load_module("lxbroken.unresolved");
        ADD_FAILURE();
    } catch (const ImportError& e) {
        std::string msg = e.what();
        EXPECT_NE(msg.find("Cannot load module 'lxbroken.unresolved'"), std::string::npos) << msg;
        // The loader's own text, naming the unresolved symbol, is passed through in the message.
        EXPECT_NE(msg.find("lxbroken_symbol_that_does_not_exist"), std::string::npos) << msg;
    }
    // A failed load leaves the module unregistered.
    EXPECT_FALSE(pl::module_known("lxbroken.unresolved"));
}
