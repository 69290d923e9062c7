// Construction of an orchestrator from its settings and options, its remote names, help
// and log levels.
#include "vortan/lustrix/bases.hpp"
#include "vortan/lustrix/internal.hpp"

#include "vortan/lustrix/liftopts.hpp"
#include "vortan/lustrix/loader.hpp"
#include "vortan/process.hpp"

#include <boost/core/demangle.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <typeinfo>

namespace vortan::lustrix {

namespace {

log::Logger& logger() { return bases_logger(); }


std::string text_or_none(const std::optional<std::string>& v) { return v ? *v : "None"; }
std::string py_bool(bool b) { return b ? "True" : "False"; }
// A null value becomes unset; any other value is turned into text with str.
std::optional<std::string> opt_text(const Value& v) {
    if (v.is_null()) return std::nullopt;
    return str(v);
}

// Unset and empty text both count as not given; this decides which topology-name source is used
// and whether a testbed file is loaded.
bool set_nonempty(const std::optional<std::string>& v) { return v && !v->empty(); }

// Returns what follows the last slash, or the whole path when there is none: "a/b/c" gives "c",
// and "a/b/" gives an empty string.
std::string last_component(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Builds local time as month-abbreviation date, clock time and a six-digit microsecond part; the
// remainder modulo 1000000 keeps only the fraction of the current second, and the width pads it so
// 123 prints as 000123. The clock colons are later turned into underscores by initialize.
std::string time_stamp() {
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::system_clock::to_time_t(now);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
                  1000000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y%b%d_%H:%M:%S", &tm);
    return fmt::format("{}.{:06d}", buf, micros);
}
}  // namespace

// A settings value that is not an object is replaced by an empty object, so every lookup below
// finds nothing and yields an empty Value.
BringUpWorkerBase::BringUpWorkerBase(const Value& settings)
    : BringUpBase(settings), settings_(settings.is_object() ? settings : Value::object()) {
    const Value& s = settings_;
    auto get = [&](const char* key) -> Value { return s.contains(key) ? s[key] : Value(); };
    interactive = truthy(get("interactive"));
    runvale = truthy(get("runvale"));
    taskid = opt_text(get("taskid"));
    runinfo_dir = opt_text(get("runinfo_dir"));
    set_proc_title = truthy(get("set_proc_title"));
    topology_name = opt_text(get("topology_name"));
    testbed_file = opt_text(get("testbed_file"));
    logical_testbed_file = opt_text(get("logical_testbed_file"));
    // The level is kept only when truthy, so an empty or false setting leaves it unset; initialize
    // also clears the text "None".
    bringup_log_level = truthy(get("bringup_log_level")) ? opt_text(get("bringup_log_level")) : std::nullopt;
    tb_yaml_output_file_name = opt_text(get("tb_yaml_output_file_name"));
    skip_teardown = truthy(get("skip_teardown"));
    help = false;
}

BringUpWorkerBase::~BringUpWorkerBase() = default;

// The resolved plugin class must derive from registered_name before anything is built. initialize
// runs only after construction because it calls shared_from_this, which needs the object already
// owned by a shared_ptr.
std::shared_ptr<BringUpWorkerBase> BringUpWorkerBase::create(std::string_view name, const Value& settings) {
    if (!plugins::is_subclass(plugins::resolve(name).name, registered_name))
        throw TypeError("'" + std::string(name) + "' is not an orchestrator class");
    auto obj = plugins::create<BringUpWorkerBase>(name, settings);
    obj->initialize();
    return obj;
}

void BringUpWorkerBase::initialize() {
    const Value& s = settings_;
    // A falsy or missing entry becomes an empty object rather than null.
    BringUpBase::clean_config =
        truthy(s.value("clean_config", Value())) ? s["clean_config"] : Value::object();
    BringUpBase::bringup_clean_config =
        truthy(s.value("bringup_clean_config", Value())) ? s["bringup_clean_config"] : Value::object();

    // Registers this instance globally; this is the shared_from_this call that rules out doing it
    // in the constructor.
    bringup_globals().bringup_instances.push_back(shared_from_this());

    argparse::ParserSettings ps;
    // No built-in help option is declared; help text is gathered through update_help instead.
    ps.add_help = false;
    base_cli_parser = std::make_unique<ArgvQuotingParser>(ps);
    const auto options_binding = base_bringup_options();
    options_binding.declare(*base_cli_parser);
    Value options;
    try {
        options = parse_cli_args(*base_cli_parser);
    } catch (const std::exception&) {
        // On a parse failure the usage goes out first, then the caught exception is handed to
        // _raise_exception.
        base_cli_parser->print_usage();
        _raise_exception(std::current_exception());
    }
    options_binding.apply(options, *this);
    if (bringup_log_level && *bringup_log_level == "None") bringup_log_level.reset();

    log::getLogger("vortan.utils.yaml.loader").setLevel(level_to_set);
    // Testbed files are loaded only when named, and only after the parsed options have been
    // applied.
    if (set_nonempty(testbed_file)) static_testbed_config = load_arbitrary(Value(*testbed_file));
    if (set_nonempty(logical_testbed_file))
        logical_testbed_config = load_arbitrary(Value(*logical_testbed_file));

    _derive_and_set_log_level();

    if (logger().isEnabledFor(log::DEBUG)) {
        logger().debug("{}", log::banner_text("BringUpWorkerBase instantiated."));
        logger().debug(
            "interactive={}\nrunvale={}\ntaskid={}\nruninfo_dir={}\nset_proc_title={}\ntestbed_file={}\n"
            "logical_testbed_file={}\nclean_config={}\nbringup_clean_config={}\nbringup_log_level={}\n"
            "tb_yaml_output_file_name={}\nskip_teardown={}",
            py_bool(interactive), py_bool(runvale), text_or_none(taskid), text_or_none(runinfo_dir),
            py_bool(set_proc_title), text_or_none(testbed_file), text_or_none(logical_testbed_file),
            pformat(BringUpBase::clean_config), pformat(BringUpBase::bringup_clean_config),
            text_or_none(bringup_log_level), text_or_none(tb_yaml_output_file_name), py_bool(skip_teardown));
    }

    testbed_config = Value::object();
    output_clean_config = Value::object();

    std::string stamp = time_stamp();
    std::string name;
    // With runvale, topology "t1" and taskid "42" give "t1_<stamp>_42"; with no topology name but
    // runinfo_dir "/x/run7", the name is "run7_42" and carries no stamp.
    if (runvale) {
        std::string task_part = set_nonempty(taskid) ? "_" + *taskid : "";
        if (set_nonempty(topology_name)) {
            name = *topology_name + "_" + stamp + task_part;
        } else {
            // An unset directory throws, but an empty one is accepted and gives just the task
            // part.
            if (!runinfo_dir) throw TypeError("No topology name and no run information directory to name the topology after.");
            name = last_component(*runinfo_dir) + task_part;
        }
    } else {
        std::string prefix;
        if (set_nonempty(topology_name)) {
            prefix = *topology_name;
        } else {
            const auto& args = proc::argv();
            // The first whitespace-separated word of the first argv entry is used, so
            // "/usr/bin/tool --x" gives prefix "tool".
            auto words = args.empty() ? std::vector<std::string>{} : argparse::split_whitespace(args.front());
            if (words.empty()) throw IndexError("No program name to name the topology after.");
            prefix = last_component(words.front());
        }
        name = prefix + "_" + stamp;
    }
    // Replaces every colon, including those from the stamp, so a clock part 13:04:09 becomes
    // 13_04_09.
    std::replace(name.begin(), name.end(), ':', '_');
    topology_name = name;

    if (set_proc_title) {
        // Uses the dynamic type's demangled name with its namespace cut off, so
        // vortan::lustrix::Foo yields "Foo".
        std::string cls = boost::core::demangle(typeid(*this).name());
        if (auto colon = cls.rfind("::"); colon != std::string::npos) cls = cls.substr(colon + 2);
        proc::set_proctitle(cls + "_" + *topology_name);
    }

    dev_name_xref = Value::object();
    dev_intf_xref = Value::object();
    enhanced_logical_testbed_config = Value::object();
    _loop_stored_exception = nullptr;
    shutting_down_ = false;

    event_loop = get_event_loop();
    launch_topology_task.reset();
    tear_down_topology_task.reset();

    cli_help_details.clear();
    cli_usage_details.clear();

    // Computed last, after the testbed files above have been loaded.
    logical_virtual_devices = _get_logical_virtual_devices();
    logical_physical_devices = _get_logical_physical_devices();
    BringUpBase::logical_devices = _get_logical_devices();

    actual_devices.clear();
    _max_post_launch_wait_min = DEFAULT_MAX_POST_LAUNCH_WAIT_MINUTES;
}

// ---- remote access, help, levels ----------------------------------------------------

const std::vector<std::string>& BringUpWorkerBase::remote_names() {
    // Each name here must have a matching branch in remote_dispatch, which throws for any other
    // name.
    static const std::vector<std::string> names{
        "testbed_config", "output_clean_config", "cli_usage_details", "cli_help_details",
        "topology_name",  "interactive",         "help",              "logical_devices",
        "update_help",    "launch_topology",     "tear_down_topology", "set_interactive"};
    return names;
}

Value BringUpWorkerBase::remote_dispatch(const std::string& name, const Value& params) {
    // Gives null when params is not an array or is too short for index i.
    auto param = [&](std::size_t i) -> const Value* {
        return params.is_array() && params.size() > i ? &params[i] : nullptr;
    };
    if (name == "testbed_config") return testbed_config;
    if (name == "output_clean_config") return output_clean_config;
    if (name == "cli_usage_details") return Value(cli_usage_details);
    if (name == "cli_help_details") return Value(cli_help_details);
    if (name == "topology_name") return topology_name ? Value(*topology_name) : Value();
    if (name == "interactive") return interactive;
    if (name == "help") return help;
    if (name == "logical_devices") return Value(BringUpBase::logical_devices);
    if (name == "update_help") {
        update_help();
        return nullptr;
    }
    if (name == "launch_topology") {
        launch_topology();
        return nullptr;
    }
    if (name == "tear_down_topology") {
        const Value* p = param(0);
        // With no argument, teardown is called with true.
        tear_down_topology(p ? truthy(*p) : true);
        return nullptr;
    }
    if (name == "set_interactive") {
        const Value* p = param(0);
        // Unlike tear_down_topology, this action has no default and needs its flag.
        if (!p) throw TypeError("set_interactive needs the interactive flag.");
        set_interactive(truthy(*p));
        return nullptr;
    }
    throw AttributeError("The orchestrator has no remote name '" + name + "'.");
}

void BringUpWorkerBase::set_interactive(bool value) {
    logger().debug("Setting interactive to {}.", py_bool(value));
    interactive = value;
}

void BringUpWorkerBase::update_help() {
    if (base_cli_parser) _update_help(*base_cli_parser);
}

// Usage and help pieces are appended, not replaced, so each call adds the parser's pieces again.
void BringUpWorkerBase::_update_help(argparse::ArgumentParser& parser) {
    auto pieces = argparse::take_help_pieces(parser);
    cli_usage_details.insert(cli_usage_details.end(), pieces.usages.begin(), pieces.usages.end());
    cli_help_details.insert(cli_help_details.end(), pieces.helps.begin(), pieces.helps.end());
}

// The same level also goes to the two named lustrix loggers, keeping them in step with this one.
void BringUpWorkerBase::_set_log_level(int level) {
    logger().setLevel(level);
    logger().debug("Set log level : {}", log::level_name(level));
    log::getLogger("vortan.lustrix.signix").setLevel(level);
    log::getLogger("vortan.lustrix.utils").setLevel(level);
}

}  // namespace vortan::lustrix
