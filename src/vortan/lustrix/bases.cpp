/*
 * Sets up the module's loggers when the library loads, registers BaseCleaner itself as a cleaner,
 * and implements the cleaner's attribute store and class-selecting factory. LustrixFactory::call
 * picks the target class from an optional `class` setting and checks it against the called class
 * through the plug-in registry. It then builds the object from the remaining settings and stamps
 * it with its registered name and whether its registration accepts `steps`. The constructor sees
 * only the settings; the class name and steps flag are filled in afterwards by the factory.
 */
#include "vortan/lustrix/bases.hpp"

#include "vortan/errors.hpp"

namespace vortan::lustrix {

log::Logger& bases_logger() { return log::getLogger("vortan.lustrix.bases"); }

void init_bases_module() {
    bases_logger().setLevel(level_to_set);
    log::getLogger("vortan.topology.loader").setLevel(level_to_set);
}

namespace {
// The comma expression runs init_bases_module during static initialization of this unit; the bool
// only gives it a place to run.
[[maybe_unused]] const bool bases_module_loaded = (init_bases_module(), true);
}  // namespace

// Registered with an empty parent and steps false, so a factory call on the base name resolves
// here and its clean() is given no steps.
LUSTRIX_REGISTER_CLEANER(BaseCleaner, BaseCleaner::registered_name, "", false);

// ---- BaseCleaner -----------------------------------------------------------------

BaseCleaner::BaseCleaner(const Value& settings) {
    // Null means no settings, leaving the attribute map as the empty default object.
    if (settings.is_null()) return;
    if (!settings.is_object())
        throw TypeError("BaseCleaner takes named settings only, not the positional value " +
                        vortan::repr(settings));
    // Every key is copied as given; when built through the factory, `class` has already been
    // removed.
    for (const auto& [name, value] : settings.items()) attributes_[name] = value;
}

Value BaseCleaner::clean(Device& /*device*/, reporter::LustrixDeviceSteps* /*steps*/) {
    return nullptr;
}

bool BaseCleaner::has_attr(std::string_view name) const {
    return attributes_.contains(name);
}

const Value& BaseCleaner::attr(std::string_view name) const {
    auto it = attributes_.find(name);
    // Uses the bare name, so a class registered as "mypkg.cleaners.MyCleaner" reports "'MyCleaner'
    // object has no attribute 'x'".
    if (it == attributes_.end())
        throw AttributeError("'" + bare_class_name() + "' object has no attribute '" +
                             std::string(name) + "'");
    return *it;
}

void BaseCleaner::set_attr(const std::string& name, Value value) {
    attributes_[name] = std::move(value);
}

std::string BaseCleaner::bare_class_name() const {
    // With no dot the whole name is returned unchanged.
    auto dot = class_name_.rfind('.');
    return dot == std::string::npos ? class_name_ : class_name_.substr(dot + 1);
}

std::string BaseCleaner::repr() const { return "<" + class_name_ + " object>"; }

// ---- LustrixFactory --------------------------------------------------------------

std::shared_ptr<BaseCleaner> LustrixFactory::call(std::string_view called, const Value& settings) {
    std::string target(called);
    // Working on a copy keeps erasing `class` from touching the caller's value.
    Value named = settings;   // the caller's definition keeps its `class`
    if (named.is_object() && named.contains("class")) {
        const Value& cls = named["class"];
        if (!cls.is_string())
            throw TypeError("The class of a cleaner must be given by its dotted class name, not " +
                            vortan::repr(cls) + ".");
        const plugins::Entry& entry = plugins::resolve(cls.get<std::string>());
        if (!entry.is_class())
            throw TypeError("The class of a cleaner, " + entry.name + ", names a " + plugins::kind_name(entry.kind) +
                            ", not a class.");
        // Rejects a class outside the called class's hierarchy before anything is built.
        if (!plugins::is_subclass(entry.name, called))
            throw TypeError("'" + entry.name + "' is not a subclass of class '" + target + "'");
        target = entry.name;
        named.erase("class");
    }
    // Resolved again because target is either `called` or the selected entry; its registered name
    // becomes class_name_.
    const plugins::Entry& entry = plugins::resolve(target);
    auto obj = plugins::create<BaseCleaner>(target, named);
    // Set after construction, so while the constructor runs, class_name_ still holds the base's
    // registered name.
    obj->class_name_ = entry.name;
    // True only when the registration's accepts value is a mapping with a truthy "steps";
    // LUSTRIX_REGISTER_CLEANER(..., true) stores {"steps": true}.
    obj->takes_steps_ = entry.accepts.is_object() && truthy(entry.accepts.value("steps", Value(false)));
    return obj;
}

}  // namespace vortan::lustrix
