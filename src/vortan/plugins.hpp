// Plug-in registry: classes, functions and constants registered under a dotted name
// ("pkg.mod.Class"), resolved by name, with modules that are not linked in loaded from
// the configured plug-in directories.
//
// A plug-in registers its classes in its own source with a static registrar:
//
//     VORTAN_REGISTER_PLUGIN(MyCleaner, vortan::lustrix::BaseCleaner,
//                            "mypkg.cleaners.MyCleaner", vortan::plugins::Kind::Cleaner,
//                            "vortan.lustrix.bases.BaseCleaner", {{"steps", true}});
//
// The entry holds the dotted name, the kind, the parent class (dotted name; "" for a root
// class), what the class accepts (any mapping; readers agree on the keys, e.g. whether
// `clean` takes `steps`) and a type-erased factory. The factory returns the new object as
// a pointer to the registered base type (the second macro argument); `create<Base>` checks
// that base type before casting. A class whose type is abstract, or that has neither a
// constructor taking `const vortan::Value&` nor a default constructor, has no factory.
//
// Plug-in directories, searched in this order:
//   1. those given to set_plugin_dirs();
//   2. the entries of the program's plug-in path variable (colon-separated);
//   3. the default directory: the build tree's plugins/ for a library run from the build
//      tree, else the program's plug-in directory below the installed library's directory.
// The program names the variable and that directory with set_search_names().
// Only absolute directories are used (an empty or relative entry is skipped, so the
// current directory is never searched). Module "a.b" is the file "<dir>/a/b.so", loaded
// with dlopen(RTLD_NOW | RTLD_GLOBAL); its static registrars register its classes.
// A module name must be identifiers ([A-Za-z_][A-Za-z0-9_]*) joined by single dots.
#pragma once

#include "vortan/errors.hpp"
#include "vortan/value.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace vortan::plugins {

enum class Kind {
    Cleaner,        // a cleaner class
    Orchestrator,   // an orchestrator (bring-up worker) class
    Class,          // any other class
    Callable,       // a plain function
    Constant,       // a module-level value; not callable
};

std::string kind_name(Kind kind);   // "cleaner", "orchestrator", "class", "callable", "constant"

using Factory = std::function<std::shared_ptr<void>(const Value& args)>;
using Function = std::function<Value(const Value& args)>;

struct Entry {
    std::string name;     // "pkg.mod.Class"
    std::string module;   // "pkg.mod"
    std::string member;   // "Class"
    Kind kind = Kind::Class;
    std::string parent;   // dotted name of the parent class; "" for a root class
    Value accepts;        // what the class accepts (a mapping, or null for nothing)
    Factory factory;      // classes: makes an object (as a pointer to base_type); may be empty
    std::type_index base_type = typeid(void);   // the type the factory's pointer points to
    Function function;    // Kind::Callable
    Value value;          // Kind::Constant

    bool is_class() const;
    bool callable() const { return kind != Kind::Constant; }
};

// Adds an entry (name, module and member are derived from entry.name when module is
// empty). A second entry under a name already registered is ignored; returns whether
// the entry was added. Never throws (it runs in static initialisers).
bool add(Entry entry) noexcept;

// The entry registered under a dotted name, or nullptr. Loads nothing.
const Entry* find(std::string_view name);
// Names of every registered entry, sorted.
std::vector<std::string> names();

// True when the dotted module (or package) name is known: some entry lives in it or
// below it, or it was loaded from a plug-in directory.
bool module_known(std::string_view module);

// Whether `name` is a valid dotted name: identifiers joined by single dots.
bool valid_dotted_name(std::string_view name);

// Makes a module available: nothing to do when it is known; otherwise its name is
// validated and "<dir>/<a>/<b>.so" is loaded from the first plug-in directory that has
// it. Throws ImportError for an invalid name (path separators, "..", empty parts), a
// module found in no plug-in directory, or a file that dlopen refuses (its message kept).
void load_module(std::string_view module);

// What import_from_name found.
struct Imported {
    enum class What { Module, Member } what;
    std::string name;               // the dotted name as given
    const Entry* entry = nullptr;   // for a member
};

// Resolves a dotted name: a module (loading it when needed), else the member named by
// the last part inside the module named by the rest. Throws ImportError when neither.
Imported import_from_name(std::string_view name);

// Resolves "module.Member": loads the module, then looks the member up. Throws
// ImportError (module cannot be loaded, no dot) or AttributeError (no such member).
const Entry& resolve(std::string_view name);

// True when `name` is `base_name` or one of its parents, walking the parent chain
// through the registry (parents that are not registered end the walk).
bool is_subclass(std::string_view name, std::string_view base_name);

// Makes an object of a registered class through its factory. Throws TypeError when the
// entry is not a class, has no factory or was registered with another base type.
template <typename Base>
std::shared_ptr<Base> create(std::string_view name, const Value& args = Value::object());

// Calls a registered function. Throws TypeError when the entry is not a function.
Value call(std::string_view name, const Value& args = Value());

// Plug-in directories (see the top of this file).
void set_plugin_dirs(std::vector<std::filesystem::path> dirs);
std::vector<std::filesystem::path> plugin_dirs();   // the effective search list
// The environment variable of extra plug-in directories, and the default plug-in
// directory relative to the installed library's directory. Until set, neither is used.
void set_search_names(std::string path_variable, std::filesystem::path installed_subdir);
const std::string& plugin_path_variable();   // "" until set

// --- registration helpers -------------------------------------------------------------

template <typename T, typename Base>
Entry class_entry(std::string name, Kind kind, std::string parent, Value accepts) {
    static_assert(std::is_base_of_v<Base, T> || std::is_same_v<Base, T>,
                  "the registered base must be a base of the class");
    Entry e;
    e.name = std::move(name);
    e.kind = kind;
    e.parent = std::move(parent);
    e.accepts = std::move(accepts);
    e.base_type = typeid(Base);
    if constexpr (!std::is_abstract_v<T>) {
        if constexpr (std::is_constructible_v<T, const Value&>) {
            e.factory = [](const Value& args) -> std::shared_ptr<void> {
                std::shared_ptr<Base> obj = std::make_shared<T>(args);
                return obj;
            };
        } else if constexpr (std::is_default_constructible_v<T>) {
            e.factory = [](const Value&) -> std::shared_ptr<void> {
                std::shared_ptr<Base> obj = std::make_shared<T>();
                return obj;
            };
        }
    }
    return e;
}

Entry function_entry(std::string name, Function fn);
Entry constant_entry(std::string name, Value value);

struct Registrar {
    explicit Registrar(Entry entry) noexcept { add(std::move(entry)); }
};

template <typename Base>
std::shared_ptr<Base> create(std::string_view name, const Value& args) {
    const Entry& e = resolve(name);
    if (!e.is_class() || !e.factory)
        throw TypeError("'" + e.name + "' is not a class that can be instantiated");
    if (e.base_type != std::type_index(typeid(Base)))
        throw TypeError("'" + e.name + "' was not registered with the requested base type");
    return std::static_pointer_cast<Base>(e.factory(args));
}

}  // namespace vortan::plugins

#define VORTAN_PLUGIN_CONCAT2(a, b) a##b
#define VORTAN_PLUGIN_CONCAT(a, b) VORTAN_PLUGIN_CONCAT2(a, b)

// Registers class Type (created as a pointer to Base) under a dotted name, with its kind,
// parent class name and an optional `accepts` value (a braced mapping initialiser).
#define VORTAN_REGISTER_PLUGIN(Type, Base, dotted_name, kind, parent, ...)             \
    static const ::vortan::plugins::Registrar VORTAN_PLUGIN_CONCAT(                    \
        vortan_plugin_registrar_, __COUNTER__){::vortan::plugins::class_entry<Type, Base>( \
        dotted_name, kind, parent, ::vortan::Value(__VA_ARGS__))}

// Registers a function `Value fn(const Value& args)` under a dotted name.
#define VORTAN_REGISTER_FUNCTION(dotted_name, fn)                                      \
    static const ::vortan::plugins::Registrar VORTAN_PLUGIN_CONCAT(                    \
        vortan_plugin_registrar_, __COUNTER__){                                        \
        ::vortan::plugins::function_entry(dotted_name, fn)}

// Registers a module-level constant under a dotted name.
#define VORTAN_REGISTER_CONSTANT(dotted_name, ...)                                     \
    static const ::vortan::plugins::Registrar VORTAN_PLUGIN_CONCAT(                    \
        vortan_plugin_registrar_, __COUNTER__){                                        \
        ::vortan::plugins::constant_entry(dotted_name, ::vortan::Value(__VA_ARGS__))}
