/*
 * Keeps one process-wide registry of named classes, functions and constants. Static registrars
 * fill it through add, both in the program and in modules that load_module opens with dlopen.
 * load_module turns "a.b" into "a/b.so" and tries each directory from plugin_dirs in order. A
 * module counts as known once an entry lives in it or below it, or its file was loaded, and known
 * modules are not loaded again. find, resolve, import_from_name, is_subclass and call all read the
 * registry's entry map.
 */
#include "vortan/plugins.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <system_error>

namespace vortan::plugins {

namespace {

struct Registry {
    // The transparent comparator lets string_view lookups work without building a std::string.
    std::map<std::string, Entry, std::less<>> entries;
    std::set<std::string, std::less<>> modules;        // known modules and their packages
    std::optional<std::vector<std::filesystem::path>> dirs;
    std::string path_variable;
    std::filesystem::path installed_subdir;
    std::optional<std::filesystem::path> default_dir;   // worked out on first use
};

Registry& registry() {
    // A function-local static is constructed on first use, so registrars running during other
    // files' static initialisation find it ready.
    static Registry r;
    return r;
}

// The build tree's plug-in directory while this library runs from the build tree, else
// <libdir>/<installed_subdir> beside the library's own file (an installed tree).
std::filesystem::path default_plugin_dir(const std::filesystem::path& installed_subdir) {
#ifdef VORTAN_BUILD_PLUGIN_DIR
    std::filesystem::path fallback = VORTAN_BUILD_PLUGIN_DIR;
#else
    std::filesystem::path fallback;
#endif
    Dl_info info{};
    // dladdr on this function's own address yields the file of the library that holds it.
    if (dladdr(reinterpret_cast<void*>(&default_plugin_dir), &info) == 0 || !info.dli_fname ||
        !*info.dli_fname)
        return fallback;
    std::error_code ec;
    // weakly_canonical resolves symlinks, so the comparison with the build lib directory below
    // matches.
    auto lib_dir = std::filesystem::weakly_canonical(info.dli_fname, ec).parent_path();
    if (ec) return fallback;
#ifdef VORTAN_BUILD_LIB_DIR
    if (lib_dir == std::filesystem::weakly_canonical(VORTAN_BUILD_LIB_DIR, ec)) return fallback;
#endif
    // Without an installed subdirectory the result is empty, and plugin_dirs skips an empty
    // default.
    if (installed_subdir.empty()) return {};
    return lib_dir / installed_subdir;
}

// Every prefix is recorded: "a.b.c" adds "a.b.c", "a.b" and "a".
void note_module(Registry& r, std::string_view module) {
    std::string_view m = module;
    while (!m.empty()) {
        r.modules.emplace(m);
        auto dot = m.rfind('.');
        if (dot == std::string_view::npos) break;
        m = m.substr(0, dot);
    }
}

bool ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

}  // namespace

std::string kind_name(Kind kind) {
    switch (kind) {
    case Kind::Cleaner: return "cleaner";
    case Kind::Orchestrator: return "orchestrator";
    case Kind::Class: return "class";
    case Kind::Callable: return "callable";
    case Kind::Constant: return "constant";
    }
    // This is reached only for a value outside the enumerators.
    return "unknown";
}

bool Entry::is_class() const {
    return kind == Kind::Cleaner || kind == Kind::Orchestrator || kind == Kind::Class;
}

// at_start is true at the beginning and after each dot, so a leading, doubled or trailing dot
// fails. "a.1b" fails, and "a_b.c2" passes.
bool valid_dotted_name(std::string_view name) {
    if (name.empty()) return false;
    bool at_start = true;
    for (char c : name) {
        if (c == '.') {
            if (at_start) return false;
            at_start = true;
        } else if (at_start) {
            if (!ident_start(c)) return false;
            at_start = false;
        } else if (!ident_char(c)) {
            return false;
        }
    }
    return !at_start;
}

bool add(Entry entry) noexcept {
    try {
        if (entry.module.empty()) {
            // The module and member come from the last dot: "p.m.C" gives "p.m" and "C". A dotless
            // name with no module is refused.
            auto dot = entry.name.rfind('.');
            if (dot == std::string::npos) return false;
            entry.module = entry.name.substr(0, dot);
            entry.member = entry.name.substr(dot + 1);
        }
        if (!valid_dotted_name(entry.name)) return false;
        auto& r = registry();
        // The module is copied before the entry is moved into the map.
        std::string module = entry.module;
        // emplace keeps the first entry under a name; a duplicate leaves it unchanged and returns
        // false.
        bool added = r.entries.emplace(entry.name, std::move(entry)).second;
        note_module(r, module);
        return added;
    } catch (...) {
        // Swallowing every exception, such as a failed allocation, keeps the noexcept promise.
        return false;
    }
}

const Entry* find(std::string_view name) {
    auto& e = registry().entries;
    auto it = e.find(name);
    // std::map nodes do not move, and nothing here erases, so the pointer stays valid as later
    // modules add entries.
    return it == e.end() ? nullptr : &it->second;
}

std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& [name, entry] : registry().entries) out.push_back(name);
    return out;
}

bool module_known(std::string_view module) { return registry().modules.count(module) > 0; }

void set_plugin_dirs(std::vector<std::filesystem::path> dirs) { registry().dirs = std::move(dirs); }

void set_search_names(std::string path_variable, std::filesystem::path installed_subdir) {
    Registry& r = registry();
    r.path_variable = std::move(path_variable);
    r.installed_subdir = std::move(installed_subdir);
    // The cached default is dropped so the next plugin_dirs recomputes it with the new
    // subdirectory.
    r.default_dir.reset();
}

const std::string& plugin_path_variable() { return registry().path_variable; }

std::vector<std::filesystem::path> plugin_dirs() {
    std::vector<std::filesystem::path> out;
    auto keep = [&out](const std::filesystem::path& p) {
        // An empty path is not absolute, so empty entries are dropped along with relative ones.
        if (p.is_absolute()) out.push_back(p);
    };
    Registry& r = registry();
    if (r.dirs)
        for (const auto& d : *r.dirs) keep(d);
    const char* env = r.path_variable.empty() ? nullptr : std::getenv(r.path_variable.c_str());
    if (env) {
        std::string_view rest = env;
        while (true) {
            // "/a::/b" yields "/a", "" and "/b", and keep drops the empty entry.
            auto colon = rest.find(':');
            keep(std::filesystem::path(std::string(rest.substr(0, colon))));
            if (colon == std::string_view::npos) break;
            rest = rest.substr(colon + 1);
        }
    }
    // The default directory is worked out once and then reused from the cache.
    if (!r.default_dir) r.default_dir = default_plugin_dir(r.installed_subdir);
    if (!r.default_dir->empty()) keep(*r.default_dir);
    return out;
}

void load_module(std::string_view module) {
    // A known name returns before validation, so a module known only through registration needs no
    // file.
    if (module_known(module)) return;
    if (!valid_dotted_name(module))
        throw ImportError("Invalid module name '" + std::string(module) +
                          "': expected identifiers joined by dots");
    std::filesystem::path rel;
    std::string_view rest = module;
    // "a.b.c" becomes the relative path "a/b/c.so".
    while (true) {
        auto dot = rest.find('.');
        std::string part(rest.substr(0, dot));
        if (dot == std::string_view::npos) {
            rel /= part + ".so";
            break;
        }
        rel /= part;
        rest = rest.substr(dot + 1);
    }
    auto dirs = plugin_dirs();
    for (const auto& dir : dirs) {
        std::filesystem::path file = dir / rel;
        std::error_code ec;
        // A stat error counts as absent, and the search moves to the next directory.
        if (!std::filesystem::is_regular_file(file, ec)) continue;
        // RTLD_NOW makes unresolved symbols fail here rather than on first call. RTLD_GLOBAL
        // exposes the module's symbols to modules loaded later.
        void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (!handle) {
            const char* why = ::dlerror();
            throw ImportError("Cannot load module '" + std::string(module) + "' from " +
                              file.string() + ": " + (why ? why : "unknown dlopen error"));
        }
        // The handle is kept for the life of the process: registered entries point into it.
        note_module(registry(), module);
        return;
    }
    std::string searched;
    for (const auto& d : dirs) searched += (searched.empty() ? "" : ", ") + d.string();
    throw ImportError("No module named '" + std::string(module) + "' (searched: " +
                      (searched.empty() ? "no plug-in directories" : searched) + ")");
}

Imported import_from_name(std::string_view name) {
    if (!valid_dotted_name(name))
        throw ImportError("Invalid dotted name '" + std::string(name) + "'");
    // An entry already registered wins before any loading is tried.
    if (const Entry* e = find(name)) return {Imported::What::Member, std::string(name), e};
    std::exception_ptr module_failure;
    try {
        load_module(name);
        return {Imported::What::Module, std::string(name), nullptr};
    } catch (const ImportError&) {
        // The module failure is kept so it is the error reported if the member path fails too.
        module_failure = std::current_exception();
    }
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        try {
            // For "a.b.C" with no a/b/C.so, "a.b" is loaded and "a.b.C" looked up in it.
            load_module(name.substr(0, dot));
        } catch (const ImportError&) {
            std::rethrow_exception(module_failure);
        }
        if (const Entry* e = find(name)) return {Imported::What::Member, std::string(name), e};
    }
    std::rethrow_exception(module_failure);
}

const Entry& resolve(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        throw ImportError("'" + std::string(name) + "' has no module part");
    // This does nothing when the module is already known.
    load_module(name.substr(0, dot));
    const Entry* e = find(name);
    if (!e)
        throw AttributeError("module '" + std::string(name.substr(0, dot)) + "' has no attribute '" +
                             std::string(name.substr(dot + 1)) + "'");
    return *e;
}

bool is_subclass(std::string_view name, std::string_view base_name) {
    std::set<std::string, std::less<>> seen;
    std::string current(name);
    // The seen set ends a parent cycle. A name equal to base_name is true even when unregistered,
    // and an empty parent ends the walk.
    while (!current.empty() && seen.insert(current).second) {
        if (current == base_name) return true;
        const Entry* e = find(current);
        if (!e || !e->is_class()) return false;
        current = e->parent;
    }
    return false;
}

Value call(std::string_view name, const Value& args) {
    const Entry& e = resolve(name);
    if (e.kind != Kind::Callable || !e.function)
        throw TypeError("'" + e.name + "' is not a function");
    return e.function(args);
}

Entry function_entry(std::string name, Function fn) {
    Entry e;
    // The module is left empty, so add derives the module and member from the name.
    e.name = std::move(name);
    e.kind = Kind::Callable;
    e.function = std::move(fn);
    return e;
}

Entry constant_entry(std::string name, Value value) {
    Entry e;
    e.name = std::move(name);
    e.kind = Kind::Constant;
    e.value = std::move(value);
    return e;
}

}  // namespace vortan::plugins
