// Base classes of the plug-ins: the cleaner base with its class-selecting factory, and
// the bring-up bases (declared here, built in their own unit).
#pragma once

#include "vortan/argparse.hpp"
#include "vortan/log.hpp"
#include "vortan/lustrix/exceptions.hpp"
#include "vortan/lustrix/utils.hpp"
#include "vortan/plugins.hpp"
#include "vortan/testbed.hpp"
#include "vortan/value.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vortan {
// The process's event loop and the state of one run of it (eventloop.hpp).
class EventLoop;
struct EventLoopTask;
}  // namespace vortan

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

// ---- bring-up bases (built in the bases_*.cpp units) ---------------------------

struct WorkerInternals;

// Common base of the bring-up manager's proxy and of the orchestrators. The clean
// configuration state and the logical device list are class-level: one value per
// process, shared by every bring-up object and copied into forked children.
class BringUpBase {
public:
    // Null stands for "none".
    static Value clean_config;
    static Value bringup_clean_config;
    static Value autogenerated_clean_config;
    static Value output_clean_config;
    static std::vector<std::string> logical_devices;

    // Takes no settings of its own; any given are ignored.
    BringUpBase() = default;
    explicit BringUpBase(const Value& /*ignored*/) {}
    virtual ~BringUpBase() = default;

    // Launch the topology, wait for it to come up and leave it running. Abstract:
    // NotImplementedError without a message.
    virtual void launch_topology();
    // Destroy the topology and release everything it holds. Abstract.
    virtual void tear_down_topology();

    // Scoped block (use with vortan::scoped): entering launches, leaving tears down,
    // each only when there are logical devices. exit() returns false.
    BringUpBase& enter();
    bool exit(std::exception_ptr error);

    // Derives the level from bringup_log_level, else the bring-up clean configuration's
    // `log_level`, else INFO, and hands it to _set_log_level.
    void _derive_and_set_log_level();
    // Sets the level of every module the process uses. Abstract.
    virtual void _set_log_level(int level);

    bool called_as_context_mgr = false;
    std::optional<std::string> bringup_log_level;
};

// Base of every orchestrator plug-in; runs in the bring-up worker process.
//
// Construction has two phases so a failure never leaves a half-built object in the
// registry: the C++ constructor only records the settings; initialize() does the rest
// (registration first). create()/make() run both. A plug-in derives from it, takes
// `const vortan::Value& settings` in its constructor and hands them on, supplies the two
// coroutines, calls _process_tb_config from its launch and registers itself:
//
//     LUSTRIX_REGISTER_ORCHESTRATOR(MyOrch, "mypkg.orch.MyOrch",
//                                   "vortan.lustrix.bases.BringUpWorkerBase");
class BringUpWorkerBase : public BringUpBase,
                          public RegisteredOrchestrator,
                          public std::enable_shared_from_this<BringUpWorkerBase> {
public:
    static constexpr const char* registered_name = "vortan.lustrix.bases.BringUpWorkerBase";

    // Class-level state.
    static Value static_testbed_config;                        // {} in a fresh process
    static Value logical_testbed_config;                       // {} in a fresh process
    static std::vector<std::string> logical_virtual_devices;
    static std::vector<std::string> logical_physical_devices;

    // Phase one. `settings` is the mapping of named settings: topology_name, interactive,
    // runvale, taskid, runinfo_dir, set_proc_title, testbed_file, logical_testbed_file,
    // clean_config, bringup_clean_config, bringup_log_level, skip_teardown,
    // tb_yaml_output_file_name; other keys are ignored (plug-ins read their own).
    explicit BringUpWorkerBase(const Value& settings = Value::object());
    ~BringUpWorkerBase() override;

    // Phase two: registration, worker options, testbed files, log level, topology name,
    // process title, loop. A plug-in may override it; it calls this version first. Must
    // be called on an object owned by a shared_ptr.
    virtual void initialize();

    // Makes the orchestrator class registered under `name` (loading its module) with
    // `settings` and initializes it.
    static std::shared_ptr<BringUpWorkerBase> create(std::string_view name,
                                                     const Value& settings = Value::object());
    template <typename T>
    static std::shared_ptr<T> make(const Value& settings = Value::object()) {
        auto obj = std::make_shared<T>(settings);
        obj->initialize();
        return obj;
    }

    // ---- what the bring-up manager reads and calls over the link ----------------
    // Names the manager may reach: the members testbed_config, output_clean_config,
    // cli_usage_details, cli_help_details, topology_name, interactive, help,
    // logical_devices; the operations update_help, launch_topology, tear_down_topology,
    // set_interactive.
    static const std::vector<std::string>& remote_names();
    // A member's value, or the call of an operation with `params` (a list; empty for
    // none), whose result is null. AttributeError for any other name.
    Value remote_dispatch(const std::string& name, const Value& params = Value::array());

    void set_interactive(bool interactive);
    virtual void update_help();
    void _update_help(argparse::ArgumentParser& parser);
    void _set_log_level(int level) override;

    // ---- stored exceptions --------------------------------------------------------
    // Stores an ordinary error, chained onto the one stored before (which becomes its
    // cause), and logs it (not for SIGINT in interactive mode). An interruption handed
    // in while an error is stored is rethrown at once.
    void _store_exception(std::exception_ptr exceptionToSave);
    // Same, keeping the static type of an error made by the caller when it is chained.
    template <typename E>
    void _store_exception(const E& error);
    void _raise_stored_exception_if_present(bool do_teardown = true);
    // Asks the worker server to stop, then raises the user exception of the error.
    [[noreturn]] void _raise_exception(std::exception_ptr exception_to_raise);

    // ---- logical devices ---------------------------------------------------------------
    bool _is_physical_device(const std::string& device_name) const;
    bool _is_virtual_device(const std::string& device_name) const;
    // The entry's `logical` value itself (false when absent).
    Value _is_logical_device(const std::string& device_name) const;
    std::vector<std::string> _get_logical_virtual_devices() const;
    std::vector<std::string> _get_logical_physical_devices() const;
    std::vector<std::string> _get_logical_devices() const;
    std::optional<std::string> _get_actual_device_name(const std::string& logical_device_name) const;

    // ---- launch and teardown ------------------------------------------------------------
    void launch_topology() override;
    void tear_down_topology(bool raise_stored_exception) override;
    void tear_down_topology() override { tear_down_topology(true); }
    bool shutting_down() const override { return shutting_down_; }

    // Plug-in coroutines, run on event_loop. The base versions fail with
    // NotImplementedError without a message when run.
    virtual boost::asio::awaitable<void> _launch_topology();
    virtual boost::asio::awaitable<void> _tear_down_topology();

    // ---- post-launch testbed processing (bases_testbed.cpp) -----------------------------
    void _process_tb_config(bool add_aliases = true, bool allow_log_act_content_transfer = true);
    void _add_device_aliases();
    void _add_interface_aliases();
    bool _logical_itf_name_assign_succeeded(const std::string& log_dev_name, Value& interfaceDict);
    void _populate_intf_name_xref();
    bool _interface_is_loopback(const Value& interface_name, const Value& interface_dict) const;
    void _populate_enhanced_logical_testbed_config();
    void _testbed_name_alias_processing(Value& logical_testbed_config);
    // Merges from_items into to_items in place, the user's (from) value winning. The
    // parents are null at the top; `path` is "" at the top.
    virtual void _merge_testbed_configs(const Value* from_items_parent, const Value& from_items,
                                        Value* to_items_parent, Value& to_items,
                                        const std::string& path = "");
    void _wait_for_devices_to_be_ready();
    void _write_final_actual_tb_yaml_file();

    // ---- members ----------------------------------------------------------------------
    bool interactive = false;
    bool runvale = false;
    std::optional<std::string> taskid;
    std::optional<std::string> runinfo_dir;
    bool set_proc_title = false;
    std::optional<std::string> topology_name;
    std::optional<std::string> testbed_file;
    std::optional<std::string> logical_testbed_file;
    std::optional<std::string> tb_yaml_output_file_name;
    bool skip_teardown = false;
    bool help = false;
    const std::vector<std::string>* _logical_device_keys_to_ignore = &LOGICAL_DEVICE_KEYS_TO_IGNORE;
    const std::vector<std::string>* _logical_interface_keys_to_ignore =
        &LOGICAL_INTERFACE_KEYS_TO_IGNORE;
    std::unique_ptr<argparse::ArgumentParser> base_cli_parser;

    Value testbed_config = Value::object();
    // Per object; hides the class-level BringUpBase::output_clean_config.
    Value output_clean_config = Value::object();
    Value dev_name_xref = Value::object();       // actual device name -> logical name
    Value dev_intf_xref = Value::object();       // logical device -> logical intf -> actual intf
    Value enhanced_logical_testbed_config = Value::object();

    std::vector<std::string> cli_help_details;
    std::vector<std::string> cli_usage_details;
    std::vector<std::string> actual_devices;
    // Minutes; a fraction of a minute is allowed.
    double _max_post_launch_wait_min = DEFAULT_MAX_POST_LAUNCH_WAIT_MINUTES;

protected:
    bool shutting_down_ = false;

private:
    friend struct WorkerInternals;
    // The event loop the coroutines run on, and the error stored for raising later.
    std::exception_ptr _loop_stored_exception;
    bool teardown_failed_ = false;
    std::shared_ptr<EventLoop> event_loop;
    std::shared_ptr<EventLoopTask> launch_topology_task;
    std::shared_ptr<EventLoopTask> tear_down_topology_task;

    void _store_chained(std::exception_ptr error, std::exception_ptr handling);
    // The per-device steps of _populate_enhanced_logical_testbed_config, on `config`.
    void populate_enhanced_devices(Value& config);
    Value settings_;
};

// An error stored on top of another: shows as the stored error (its kind's name and
// text) and carries the error stored before as its nested cause.
class ChainedLoopError : public Error, public std::nested_exception {
public:
    // Must be made while the previous error is being handled (it becomes the cause).
    explicit ChainedLoopError(std::exception_ptr error);
    std::string type_name() const override { return type_name_; }
    const std::exception_ptr& error() const { return error_; }

private:
    std::exception_ptr error_;
    std::string type_name_;
};

template <typename E>
void BringUpWorkerBase::_store_exception(const E& error) {
    std::exception_ptr handling = std::current_exception();
    if (!_loop_stored_exception) {
        _store_chained(std::make_exception_ptr(error), handling);
        return;
    }
    std::exception_ptr chained;
    try {
        std::rethrow_exception(_loop_stored_exception);
    } catch (...) {
        try {
            std::throw_with_nested(error);
        } catch (...) {
            chained = std::current_exception();
        }
    }
    _store_chained(chained, handling);
}

}  // namespace vortan::lustrix

// Registers an orchestrator plug-in class under its dotted name with its parent class.
#define LUSTRIX_REGISTER_ORCHESTRATOR(Type, dotted_name, parent)                          \
    VORTAN_REGISTER_PLUGIN(Type, ::vortan::lustrix::BringUpWorkerBase, dotted_name,        \
                           ::vortan::plugins::Kind::Orchestrator, parent, nullptr)

// Registers a cleaner plug-in class: its dotted name, its parent class and whether its
// clean() takes `steps`.
#define LUSTRIX_REGISTER_CLEANER(Type, dotted_name, parent, takes_steps)                 \
    VORTAN_REGISTER_PLUGIN(Type, ::vortan::lustrix::BaseCleaner, dotted_name,             \
                           ::vortan::plugins::Kind::Cleaner, parent,                      \
                           {{"steps", static_cast<bool>(takes_steps)}})
