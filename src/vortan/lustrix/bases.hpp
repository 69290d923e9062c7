// Base classes of the plug-ins: the cleaner base with its class-selecting factory, and
// the bring-up bases (declared here, built in their own unit).
#pragma once

#include "vortan/log.hpp"
#include "vortan/plugins.hpp"
#include "vortan/testbed.hpp"
#include "vortan/value.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vortan::lustrix::reporter {
class LustrixDeviceSteps;
}

namespace vortan::lustrix {

// ---- module constants ------------------------------------------------------------
inline constexpr const char* AUTOCONFIG_FORKED_LOG_PATTERN = "{parent}_DeviceLaunch_:pid-{pid}";
inline constexpr int level_to_set = log::WARNING;
inline constexpr const char* TIME_FORMAT = "%Y%b%d_%H:%M:%S.%f";
inline const std::vector<std::string> LOGICAL_DEVICE_KEYS_TO_IGNORE{"logical", "type", "alias"};
inline const std::vector<std::string> LOGICAL_INTERFACE_KEYS_TO_IGNORE{"type", "alias",
                                                                       "boundToInterface"};
inline constexpr int DEFAULT_MAX_POST_LAUNCH_WAIT_MINUTES = 45;
inline constexpr int SECONDS_PER_MINUTE = 60;

// The module's logger, "vortan.lustrix.bases".
log::Logger& bases_logger();

// What loading the module does to the loggers: this module's logger and the testbed
// loader's ("vortan.topology.loader") are set to WARNING. Runs once when the library is
// loaded; callable again (tests reset the loggers).
void init_bases_module();

// ---- cleaners --------------------------------------------------------------------

// Base of every cleaner plug-in. A cleaner is built from a clean definition through
// LustrixFactory; every setting of the definition other than `class` becomes an
// attribute (`timeout` among them, present only when the definition had one).
//
// A plug-in derives from it, takes `const vortan::Value& settings` in its constructor
// and hands them on to this one, overrides clean(), and registers itself:
//
//     LUSTRIX_REGISTER_CLEANER(MyCleaner, "mypkg.cleaners.MyCleaner",
//                              "vortan.lustrix.bases.BaseCleaner", /*takes_steps=*/true);
class BaseCleaner {
public:
    static constexpr const char* registered_name = "vortan.lustrix.bases.BaseCleaner";

    BaseCleaner() = default;
    // `settings`: a mapping (or nothing). Anything else is a positional value, which the
    // cleaner does not take: TypeError.
    explicit BaseCleaner(const Value& settings);
    virtual ~BaseCleaner() = default;

    // Cleans one device. `steps` is the device reporter's step collection when the
    // class was registered as taking steps and the caller has one, nullptr otherwise.
    // What it returns is carried back to the caller's process as the clean result. The
    // base cleans nothing and returns nothing.
    virtual Value clean(Device& device, reporter::LustrixDeviceSteps* steps = nullptr);

    // Attributes made from the settings.
    bool has_attr(std::string_view name) const;
    // AttributeError when absent.
    const Value& attr(std::string_view name) const;
    void set_attr(const std::string& name, Value value);
    const Value& attributes() const { return attributes_; }

    // Registered dotted name of the object's class ("pkg.mod.Class") and its last part.
    const std::string& class_name() const { return class_name_; }
    std::string bare_class_name() const;
    // Whether the class's clean() takes `steps` (from its registration).
    bool clean_takes_steps() const { return takes_steps_; }
    // Text form: "<pkg.mod.Class object>".
    std::string repr() const;

private:
    friend class LustrixFactory;
    Value attributes_ = Value::object();
    std::string class_name_ = registered_name;
    bool takes_steps_ = false;
};

// Builds cleaners the way calling a cleaner class does: the class named under `class`
// (a registered dotted name) when it is the called class or derived from it, else the
// called class itself.
class LustrixFactory {
public:
    // `called`: the dotted name of the class being called. `settings`: the named values
    // (a mapping, or nothing); the caller's mapping is not changed.
    //   - `class` naming a class that is neither `called` nor derived from it: TypeError
    //     "'<class>' is not a subclass of class '<called>'";
    //   - `class` that is not a class name at all: TypeError;
    //   - a module that cannot be loaded: ImportError from the registry.
    static std::shared_ptr<BaseCleaner> call(std::string_view called, const Value& settings);
    // Calling BaseCleaner itself.
    static std::shared_ptr<BaseCleaner> call(const Value& settings) {
        return call(BaseCleaner::registered_name, settings);
    }
};

// ---- bring-up bases (built in their own unit) ------------------------------------
class BringUpBase;
class BringUpWorkerBase;

}  // namespace vortan::lustrix

// Registers a cleaner plug-in class: its dotted name, its parent class and whether its
// clean() takes `steps`.
#define LUSTRIX_REGISTER_CLEANER(Type, dotted_name, parent, takes_steps)                 \
    VORTAN_REGISTER_PLUGIN(Type, ::vortan::lustrix::BaseCleaner, dotted_name,             \
                           ::vortan::plugins::Kind::Cleaner, parent,                      \
                           {{"steps", static_cast<bool>(takes_steps)}})
