/*
 * The bring-up manager: BringUp takes its settings, applies the parsed command line, loads the
 * clean configuration and checks the chosen orchestrator class before anything runs. enter then
 * starts the worker server process, connects to it and launches the topology. Every later call
 * goes through remote, which checks the worker's liveness and turns failures into user exceptions.
 * exit settles, may hold for an interactive user, and tears the topology down within the teardown
 * limit, killing the worker when the limit passes. Shared integer cells carry the worker's port,
 * its end state and a passed-on signal between the two processes.
 */
#include "vortan/lustrix/raisel.hpp"

#include "vortan/deadline.hpp"
#include "vortan/errors.hpp"
#include "vortan/log.hpp"
#include "vortan/lustrix/engine.hpp"
#include "vortan/lustrix/exceptions.hpp"
#include "vortan/lustrix/internal.hpp"
#include "vortan/lustrix/loader.hpp"
#include "vortan/lustrix/raiselopts.hpp"
#include "vortan/lustrix/schema.hpp"
#include "vortan/lustrix/signix.hpp"
#include "vortan/lustrix/utils.hpp"
#include "vortan/plugins.hpp"
#include "vortan/signals.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string_view>

namespace vortan::lustrix {

namespace {

// Longest wait, after a lost connection, for the worker's end to show.
constexpr double WORKER_DEATH_SHOWS_SEC = 1;
// This environment variable sets the teardown limit read by teardown_limit_setting.
constexpr const char* TEARDOWN_LIMIT_VARIABLE = "LUSTRIX_TEARDOWN_LIMIT";
using Clock = std::chrono::steady_clock;

// "exit status 3", "killed by signal 9 (SIGKILL)".
std::string how_it_ended(const std::optional<int>& code) {
    // A missing code gives "unknown". Negative codes are signal numbers, so -9 becomes "killed by
    // signal 9 (SIGKILL)" when sigabbrev_np knows the signal.
    if (!code) return "unknown";
    if (*code >= 0) return fmt::format("exit status {}", *code);
    const char* abbrev = sigabbrev_np(-*code);
    return abbrev ? fmt::format("killed by signal {} (SIG{})", -*code, abbrev)
                  : fmt::format("killed by signal {}", -*code);
}

std::string class_repr(const std::string& name) { return "<class '" + name + "'>"; }

// This must run inside a catch block, since it rethrows the current exception to inspect it. A
// fault whose detail is an object is rebuilt from that record; anything else is wrapped as caught.
[[noreturn]] void raise_user_exception() {
    std::exception_ptr caught = std::current_exception();
    try {
        throw;
    } catch (const xmlrpc::Fault& fault) {
        if (fault.detail().is_object())
            std::rethrow_exception(
                BringupExceptionWithTraceback(ErrorRecord::from_value(fault.detail())).get_user_exception());
    } catch (...) {
    }
    std::rethrow_exception(BringupExceptionWithTraceback(caught).get_user_exception());
}

// Runs init_raisel_module during static initialisation; init_raisel_module reads this flag, so the
// variable stays referenced.
const bool module_loaded = [] {
    init_raisel_module();
    return true;
}();

}  // namespace

log::Logger& raisel_logger() { return log::getLogger("vortan.lustrix.raisel"); }

void init_raisel_module() {
    (void)module_loaded;
    // The loader's logger is set to the same level as this module's logger.
    raisel_logger().setLevel(level_to_set);
    log::getLogger("vortan.lustrix.loader").setLevel(level_to_set);
}

bool& raisel_debug() {
    // A function-local static, so it exists from the first call regardless of initialisation
    // order.
    static bool flag = false;
    return flag;
}

// ---- the manager: construction -----------------------------------------------------

BringUpTiming::Seconds BringUpTiming::teardown_limit_setting() {
    const char* text = std::getenv(TEARDOWN_LIMIT_VARIABLE);
    // An unset or empty variable means 600 seconds.
    if (!text || !*text) return Seconds(600);
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(text, &end);
    // Rejected values include "10s" (trailing text), "0", "-5", "nan" (the !(seconds > 0) test is
    // false for NaN), "inf" and out-of-range numbers, which set errno.
    if (errno != 0 || *end != '\0' || !(seconds > 0) || !std::isfinite(seconds))
        throw ValueError(fmt::format("{} must be a number of seconds greater than 0.", TEARDOWN_LIMIT_VARIABLE));
    return Seconds(seconds);
}

namespace {

unsigned long next_serial() {
    // Gives each BringUp a per-process serial starting at 1; cached uses it to tell instances
    // apart.
    static unsigned long serial = 0;
    return ++serial;
}

// The registered name of the orchestrator class named on the command line or in the
// settings; none when no name was given.
Value import_named_orchestrator(const std::optional<std::string>& orchestrator) {
    auto& logger = raisel_logger();
    logger.debug("Detecting and importing the bringup worker class...");
    log::getLogger("vortan.utils.yaml.loader").setLevel(level_to_set);
    // The loader's level is set even when no name was given, in which case a null Value is
    // returned.
    if (!orchestrator || orchestrator->empty()) return Value();
    try {
        // Any failure in translate is rethrown nested inside "Could not import bringup class.".
        Value chosen = translate(*orchestrator).name;
        logger.debug("Import of {} successful.", *orchestrator);
        return chosen;
    } catch (...) {
        std::throw_with_nested(vortan::Error("Could not import bringup class."));
    }
}

// The clean configuration given, or else the one read from `clean_file`.
std::shared_ptr<Value> load_clean_config(std::shared_ptr<Value> config, const std::optional<std::string>& clean_file) {
    // A non-empty given configuration wins. Without a file name, the given pointer is returned as
    // it is, even if it is null or empty.
    if ((config && truthy(*config)) || !clean_file || clean_file->empty()) return config;
    // Only KeyError, TypeError and AttributeError are wrapped; any other loader error propagates
    // unchanged.
    try {
        return std::make_shared<Value>(LustrixFileLoader().load(*clean_file));
    } catch (const KeyError&) {
        std::throw_with_nested(vortan::Error("Could not load clean configuration."));
    } catch (const TypeError&) {
        std::throw_with_nested(vortan::Error("Could not load clean configuration."));
    } catch (const AttributeError&) {
        std::throw_with_nested(vortan::Error("Could not load clean configuration."));
    }
}

// The bring-up section whose `class` entry is taken out: the one given, else the first
// one of the clean configuration (the caller's own object either way).
Value* bringup_section(const std::shared_ptr<Value>& config, const std::shared_ptr<Value>& given) {
    auto& logger = raisel_logger();
    std::optional<std::string> worker_class_name;
    const Value* sections = nullptr;
    // The worker class name is the first key of the "bringup" mapping.
    if (config && config->is_object() && config->contains("bringup")) sections = &(*config)["bringup"];
    if (sections && sections->is_object() && !sections->empty())
        worker_class_name = sections->begin().key();
    else
        logger.debug("Could not find bringup worker class name.");
    // A given section wins, even though the lookup above ran. With no configuration or an empty
    // one, the given pointer is returned, and it may be null.
    if (given || !config || !truthy(*config)) return given.get();
    // The pointer refers into config, so erasing "class" later changes the loaded configuration
    // itself.
    if (worker_class_name && sections->contains(*worker_class_name)) return &(*config)["bringup"][*worker_class_name];
    logger.debug("Could not derive bringup clean configuration.");
    return nullptr;
}

// Takes the `class` entry out of `section`; the class named on the command line wins.
Value take_class_entry(Value* section, Value chosen) {
    auto& logger = raisel_logger();
    // With no section, or an empty one, the command-line choice stands unchanged.
    if (!section || !truthy(*section)) return chosen;
    if (!section->is_object())
        throw TypeError("The bringup clean configuration is not a mapping: " + repr(*section));
    if (!section->contains("class")) {
        logger.debug("The bringup class was not imported successfully.");
        return chosen;
    }
    Value configured = (*section)["class"];
    section->erase("class");
    // An empty command-line choice takes the configured class. Otherwise the command line wins:
    // with "a.B" chosen and "c.D" configured, the result is "a.B" and c.D is logged as ignored.
    if (!truthy(chosen)) return configured;
    if (truthy(configured) && configured != chosen)
        logger.debug("Ignoring the bringup class {} specified as part of clean configuration.", str(configured));
    return chosen;
}

// The registered name of the chosen class, once it is known to be an orchestrator.
std::string checked_orchestrator_class(const Value& chosen) {
    // A null or empty choice means no orchestrator was named anywhere.
    if (!truthy(chosen)) throw NoOrchestratorSpecified();
    if (!chosen.is_string())
        throw TypeError("The bringup class must be given by its dotted class name, not " + repr(chosen) + ".");
    const std::string class_name = chosen.get<std::string>();
    const plugins::Entry* entry = plugins::find(class_name);
    // The registry lookup falls back to resolve; a resolve failure is treated as an unknown class.
    if (!entry) {
        try {
            entry = &plugins::resolve(class_name);
        } catch (const std::exception&) {
            entry = nullptr;
        }
    }
    if (!entry) throw TypeError("The bringup class " + class_name + " is not a known class.");
    if (!entry->is_class())
        throw TypeError("The bringup class " + class_name + " names a " + plugins::kind_name(entry->kind) +
                        ", not a class.");
    // The class must derive from BringUpWorkerBase as the plugin registry records it.
    if (!plugins::is_subclass(class_name, BringUpWorkerBase::registered_name))
        throw vortan::Error(fmt::format(
            "The specified bringup class {} does not inherit from BringUpWorkerBase as required.",
            class_repr(class_name)));
    return class_name;
}

}  // namespace

// The order matters. The settings are stored first, the parsed command line may then replace them,
// and the class and configuration are chosen from the result.
BringUp::BringUp(BringUpSettings settings) : BringUpBase(), serial_(next_serial()) {
    std::shared_ptr<Value> given_section = take_settings(settings);
    reset_server_state();
    apply_command_line();
    Value chosen = import_named_orchestrator(orchestrator);
    std::shared_ptr<Value> config = load_clean_config(settings.clean_config, clean_file);
    // The base copy is set before the section lookup and again after the class entry is taken out,
    // so the final copy no longer holds "class".
    BringUpBase::clean_config = config ? *config : Value();
    Value* section = bringup_section(config, given_section);
    chosen = take_class_entry(section, std::move(chosen));
    // The class-level copies reflect the removal.
    BringUpBase::clean_config = config ? *config : Value();
    // The base section copy is replaced only when a section was found; otherwise it keeps what
    // take_settings set.
    if (section) BringUpBase::bringup_clean_config = *section;
    bring_up_class = checked_orchestrator_class(chosen);
    _derive_and_set_log_level();
    raisel_logger().info("Using the following bringup class : {}.", class_repr(bring_up_class));
    keep_worker_settings(settings);
    log_instantiation();
}

std::shared_ptr<Value> BringUp::take_settings(const BringUpSettings& settings) {
    orchestrator = settings.orchestrator;
    clean_file = settings.clean_file;
    bringup_log_level = settings.bringup_log_level;
    timing = settings.timing;
    // A given section that is empty is treated as none given.
    std::shared_ptr<Value> given_section =
        settings.bringup_clean_config && truthy(*settings.bringup_clean_config) ? settings.bringup_clean_config
                                                                                : nullptr;
    // With no section given, the base copy starts as an empty object.
    BringUpBase::bringup_clean_config = given_section ? *given_section : Value::object();
    return given_section;
}

void BringUp::reset_server_state() {
    _svr_process.reset();
    _hostname = LOCALHOST;
    _isserverstarted = false;
    // Setting the port creates the shared port cell on first use.
    _serverport(REQUEST_KERNEL_TO_ALLOCATE_PORT);
    _serverpid.reset();
    // Each instance gets a fresh secret, and its end and passed-signal cells start at 0. A
    // negative end value means the worker is going down, and a positive one names the signal it
    // ended after.
    secret_ = xmlrpc::make_secret();
    end_cell_ = std::make_unique<proc::SharedInt>(0);
    passed_cell_ = std::make_unique<proc::SharedInt>(0);
}

void BringUp::apply_command_line() {
    argparse::ParserSettings parser_settings;
    parser_settings.add_help = false;
    cli_parser = std::make_unique<ArgvQuotingParser>(parser_settings);
    populate_raisel_parser(*cli_parser);
    Value cliargs;
    try {
        // On a parse failure the usage is printed before the error is rethrown.
        cliargs = parse_cli_args(*cli_parser);
    } catch (...) {
        cli_parser->print_usage();
        throw;
    }
    raisel_options().apply(cliargs, *this);
    // The text "None" for the log level counts as no level.
    if (bringup_log_level && *bringup_log_level == "None") bringup_log_level.reset();
}

void BringUp::keep_worker_settings(const BringUpSettings& settings) {
    manager_cli_help_details.clear();
    manager_cli_usage_details.clear();
    bringup_worker.reset();
    // Arguments that are not an array become an empty array; keyword arguments that are not an
    // object become an empty object.
    bringup_args = settings.args.is_array() ? settings.args : Value::array();
    bringup_kwargs = settings.kwargs.is_object() ? settings.kwargs : Value::object();
    debug = settings.debug;
}

void BringUp::log_instantiation() {
    auto& logger = raisel_logger();
    logger.debug("{}", log::banner_text("Bringup instantiated."));
    logger.debug("clean_file = {}\norchestrator={}\nbringup_log_level={}\nclean_config={}\n"
                 "bringup_clean_config={}\ndebug={}",
                 clean_file.value_or("None"), orchestrator.value_or("None"),
                 bringup_log_level.value_or("None"), pformat(BringUpBase::clean_config),
                 pformat(BringUpBase::bringup_clean_config), debug ? "True" : "False");
}

BringUp::~BringUp() {
    // Only non-negative descriptors are closed.
    if (start_event_r_ >= 0) ::close(start_event_r_);
    if (start_event_w_ >= 0) ::close(start_event_w_);
}

std::string BringUp::repr() const {
    return fmt::format("<{} object at {}>", registered_name, static_cast<const void*>(this));
}

// Without a port cell, the value asking the kernel to allocate a port is returned.
int BringUp::_serverport() const { return port_cell_ ? port_cell_->load() : REQUEST_KERNEL_TO_ALLOCATE_PORT; }

void BringUp::_serverport(int value) {
    // A new cell already holds the value; the store repeats it for an existing cell.
    if (!port_cell_) port_cell_ = std::make_unique<proc::SharedInt>(value);
    port_cell_->store(value);
}

// ---- remote operations ----------------------------------------------------------

bool BringUp::worker_alive() { return bringup_worker && _svr_process && _svr_process->is_alive(); }

void BringUp::check_worker() {
    // A worker that never got connected has already failed its start or connection.
    if (worker_end_expected_ || !bringup_worker || !_svr_process || !_svr_process->valid() ||
        _svr_process->is_alive())
        return;
    worker_end_expected_ = true;   // reported once
    // A positive end cell holds the signal number; SignalError is built here only for its signal
    // name.
    if (ended_by_signal()) {
        raisel_logger().info("Bringup worker server (pid {}) took its topology down after signal {} and ended.",
                             _svr_process->pid(), SignalError(end_cell_->load(), nullptr).signame);
        return;
    }
    // Any other end is unexpected and raises BringupWorkerDied, so callers stop instead of talking
    // to a dead worker.
    const std::string text =
        fmt::format("Bringup worker server (pid {}) ended unexpectedly ({}); its topology may still be up.",
                    _svr_process->pid(), how_it_ended(_svr_process->exitcode()));
    raisel_logger().error("{}", text);
    throw BringupWorkerDied(text);
}

template <typename F>
Value BringUp::remote(const char* debug_line, F&& call) {
    // check_worker runs first, so a worker that died unexpectedly raises here rather than yielding
    // a null Value.
    check_worker();
    // When there is no worker or its process is not running, the call is skipped and a null Value
    // is returned.
    if (!worker_alive()) return Value();
    // While leaving, each call's timeout shrinks to the time left under the teardown limit, and is
    // never below 1 ms.
    if (leaving_since_) bringup_worker->set_timeout(std::max(limit_left(), 0.001));
    raisel_logger().debug("{}", debug_line);
    try {
        return call();
    } catch (const TimeoutError&) {
        if (leaving_since_) throw;   // the teardown limit passed
        // Outside teardown, a timeout becomes the user-facing exception.
        raise_user_exception();
    } catch (const std::exception& e) {
        // A call the worker could not answer because it died is that death. Its sockets
        // close just before its end shows, so a lost connection waits for it briefly.
        if (_svr_process && !worker_end_expected_ && dynamic_cast<const ConnectionError*>(&e)) {
            // While leaving, join_worker is used so that an interrupt during this short wait is
            // deferred instead of raised.
            if (leaving_since_)
                join_worker(WORKER_DEATH_SHOWS_SEC);
            else
                _svr_process->join(WORKER_DEATH_SHOWS_SEC);
            // If the worker ended without a signal, check_worker raises BringupWorkerDied here in
            // place of the connection error.
            check_worker();
            // It took its topology down after a signal: as for any ended worker, none.
            if (ended_by_signal()) return Value();
        }
        // Other errors, and connection errors whose worker is still running, become the
        // user-facing exception.
        raise_user_exception();
    }
}

Value BringUp::cached(const char* name, const char* debug_line) {
    struct Entry {
        unsigned long owner = 0;
        Value value;
    };
    // One static map is shared by all instances, with one entry per name. An entry counts only for
    // the serial that stored it: if instance 1 caches "help" and instance 2 then asks, instance 2
    // re-fetches and overwrites it, and instance 1 re-fetches in turn.
    static std::map<std::string, Entry> cache;   // one entry per accessor for the class
    auto it = cache.find(name);
    if (it != cache.end() && it->second.owner == serial_) return it->second.value;
    // A null Value from a worker that is not running is cached like any other answer.
    Value value = remote(debug_line, [&] { return bringup_worker->call(name); });
    cache[name] = Entry{serial_, value};
    return value;
}

// The first handler marks the launch as failed so that exit waits for the worker's own end instead
// of calling it again.
void BringUp::launch_topology() {
    try {
        remote("Commanding bringup worker to launch topology...",
               [&] { return bringup_worker->call("launch_topology"); });
    } catch (const std::exception&) {
        // A failed launch is torn down by the worker, which then stops serving.
        launch_failed_ = true;
        throw;
    } catch (const KeyboardInterrupt&) {
        // The worker stops its launch and takes its topology down by itself.
        pass_on_interrupt(signals::termination_signal().value_or(SIGINT));
        throw;
    }
}

void BringUp::pass_on_interrupt(int signum) {
    // The flag is set even when there is no live worker, so exit skips its settling wait and its
    // hold.
    interrupted_ = true;
    if (!_svr_process || !_svr_process->is_alive()) return;
    // The worker may have had the signal too (Control-C at a terminal): it then ignores
    // this one. Not yet reaped, so the process id is still the worker's.
    passed_cell_->store(signum);
    ::kill(_svr_process->pid(), passed_on_signal());
}

void BringUp::tear_down_topology() {
    remote("Commanding bringup worker to tear down topology...",
           [&] { return bringup_worker->call("tear_down_topology"); });
    worker_end_expected_ = true;   // after its teardown the worker stops serving
}

Value BringUp::topology_config() {
    return remote("Retrieving testbed details from bringup worker...",
                  [&] { return bringup_worker->call("testbed_config"); });
}

Value BringUp::output_clean_config() {
    return remote("Retrieving output clean configuration details from bringup worker...",
                  [&] { return bringup_worker->call("output_clean_config"); });
}

namespace {
// The manager's own pieces, then the worker's `what` (a list).
Value joined(const std::vector<std::string>& own, const Value& theirs, const char* what) {
    // A reply that is not a list, such as a null, raises TypeError naming the details asked for.
    if (!theirs.is_array())
        throw TypeError(fmt::format("The bringup worker's {} are not a list: {}", what, repr(theirs)));
    Value out = Value::array();
    for (const auto& s : own) out.push_back(s);
    for (const auto& v : theirs) out.push_back(v);
    return out;
}
}  // namespace

Value BringUp::cli_usage_details() {
    return remote("Retrieving CLI usage details from bringup worker...", [&] {
        std::vector<std::string> own = manager_cli_usage_details;
        // The manager's pieces come before the worker's; a worker that is not running makes remote
        // return a null Value.
        return joined(own, bringup_worker->call("cli_usage_details"), "CLI usage details");
    });
}

Value BringUp::cli_help_details() {
    return remote("Retrieving CLI help details from bringup worker...", [&] {
        std::vector<std::string> own = manager_cli_help_details;
        return joined(own, bringup_worker->call("cli_help_details"), "CLI help details");
    });
}

Value BringUp::topology_name() {
    return remote("Retrieving topology name from bringup worker...",
                  [&] { return bringup_worker->call("topology_name"); });
}

Value BringUp::interactive() { return cached("interactive", "Retrieving interactive mode from bringup worker..."); }

Value BringUp::help() { return cached("help", "Retrieving help mode from bringup worker..."); }

Value BringUp::logical_devices() {
    return cached("logical_devices", "Retrieving list of logical devices from bringup worker...");
}

void BringUp::set_interactive(bool value) {
    // Checked before remote so that a worker that is not running logs an error instead of raising
    // through check_worker.
    if (!worker_alive()) {
        raisel_logger().error("Cannot set interactive attribute of bringup worker.");
        return;
    }
    remote("Setting interactive mode on bringup worker...",
           [&] { return bringup_worker->call("set_interactive", Value::array({value})); });
}

void BringUp::_set_log_level(int level) { raisel_logger().setLevel(level); }

// ---- scoped lifecycle and help -----------------------------------------------------

void BringUp::update_help() { _update_help(*cli_parser); }

void BringUp::_update_help(argparse::ArgumentParser& parser) {
    // Repeated calls append again; the lists are cleared only in keep_worker_settings.
    auto pieces = argparse::take_help_pieces(parser);
    manager_cli_usage_details.insert(manager_cli_usage_details.end(), pieces.usages.begin(), pieces.usages.end());
    manager_cli_help_details.insert(manager_cli_help_details.end(), pieces.helps.begin(), pieces.helps.end());
}

BringUp& BringUp::enter() {
    try {
        // The task id, when present and truthy, names the log file for the forked worker.
        Value taskid = bringup_kwargs.contains("taskid") ? bringup_kwargs["taskid"] : Value();
        fork_log_file_.clear();
        if (truthy(taskid)) {
            const std::string id = str(taskid);
            // The id is checked as a file name part before it is put into the name.
            check_file_name_part(id, "Task id");
            fork_log_file_ = fmt::format(fmt::runtime(TASK_LOG_NAME_PAT), id);
        }
        // The worker server starts and is connected first; the worker updates its help before the
        // manager gathers its own pieces.
        _start_server();
        bringup_worker = _connect();
        bringup_worker->call("update_help");
        update_help();
        // The base's enter, with the logical devices asked of the worker.
        called_as_context_mgr = true;
        bases_logger().info("Launching dynamic topology ...");
        // The topology is launched only when the worker reports logical devices.
        if (truthy(logical_devices())) launch_topology();
        // The relay is installed after the launch, so later signals are passed on to the worker;
        // start_leaving removes it.
        relay_.emplace([this](int signum) { pass_on_interrupt(signum); });
    } catch (const KeyboardInterrupt&) {
        interrupted_ = true;
        throw;
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        // An EOFError is absorbed only when keyword arguments exist and the joined command line
        // contains "-h" anywhere, which makes the run a help run.
        if (exception_type_name(error) == "EOFError" && !bringup_kwargs.empty()) {
            std::string args;
            for (const auto& a : proc::argv()) args += (args.empty() ? "" : " ") + a;
            if (args.find("-h") != std::string::npos) return *this;
        }
        throw;
    }
    return *this;
}

// A negative end cell means the worker is taking itself down.
bool BringUp::going_down() const { return end_cell_ && end_cell_->load() < 0; }

bool BringUp::ended_by_signal() const { return end_cell_ && end_cell_->load() > 0; }

void BringUp::start_leaving() {
    relay_.reset();
    leaving_since_ = Clock::now();
    // From here on, interrupts raised inside worker calls go to defer_interrupt.
    if (bringup_worker) bringup_worker->defer_signals([this](std::exception_ptr raised) { defer_interrupt(raised); });
}

double BringUp::limit_left() const {
    // Before leaving starts, the full limit is left.
    if (!leaving_since_) return timing.teardown_limit.count();
    const double spent = std::chrono::duration<double>(Clock::now() - *leaving_since_).count();
    // The result is clamped at 0; remote turns that into a 1 ms call timeout.
    return std::max(timing.teardown_limit.count() - spent, 0.0);
}

void BringUp::defer_interrupt(std::exception_ptr raised) {
    try {
        // Only KeyboardInterrupt is absorbed here; any other exception propagates to the caller.
        std::rethrow_exception(raised);
    } catch (const KeyboardInterrupt&) {
    }
    // The waiting warning is logged only on the first deferred interrupt.
    if (leaving_interrupted_) return;
    leaving_interrupted_ = true;
    if (_svr_process && _svr_process->valid() && _svr_process->is_alive())
        raisel_logger().warning(
            "Waiting for bringup worker server (pid {}) to take its topology down (at most {} seconds more).",
            _svr_process->pid(), std::ceil(limit_left()));
}

bool BringUp::join_worker(double seconds) {
    const auto until = deadline_after(seconds);
    for (;;) {
        try {
            // An interrupt during the join is deferred, and the loop joins again with whatever
            // time is left.
            return _svr_process->join(seconds_until(until));
        } catch (const KeyboardInterrupt&) {
            defer_interrupt(std::current_exception());
        }
        // Once the deadline passes, the result is whether the process has ended.
        if (Clock::now() >= until) return !_svr_process->is_alive();
    }
}

void BringUp::await_worker_end() {
    if (!_svr_process || !_svr_process->valid()) return;
    // A worker that has not ended within the remaining limit is killed by stop_at_limit, which
    // throws.
    if (!join_worker(limit_left())) stop_at_limit();
    check_worker();
}

void BringUp::stop_at_limit() {
    // The pid is read before kill and join so that the message can name the process.
    const pid_t pid = _svr_process->pid();
    // Marking the end as expected keeps check_worker from reporting the killed worker.
    worker_end_expected_ = true;
    _svr_process->kill();
    _svr_process->join();
    const std::string text = fmt::format(
        "Bringup worker server (pid {}) was stopped before it had taken its topology down (teardown limit {} "
        "seconds); its topology may still be up.",
        pid, timing.teardown_limit.count());
    raisel_logger().warning("{}", text);
    throw BringupWorkerDied(text);
}

// Leaving runs in order: an optional wait after a failed launch, a settling wait, an optional
// interactive hold, then teardown. Each later stage restarts the teardown limit.
bool BringUp::exit(std::exception_ptr /*error*/) {
    bool result = false;
    // From here on a signal does not cut the teardown short; the teardown limit runs.
    start_leaving();
    const bool started = _svr_process && _svr_process->valid();
    // After a failed launch the worker has torn its topology down and stops serving by
    // itself: wait for its end instead of calling it again.
    if (launch_failed_ && started) {
        worker_end_expected_ = true;
        // If the worker ends within worker_end_wait, there is nothing left to do; otherwise the
        // flag is cleared and the normal teardown runs.
        if (join_worker(timing.worker_end_wait.count())) return result;
        worker_end_expected_ = false;
    }
    // The settling wait ends early when the worker ends or goes down by itself, and on an
    // interrupt, which also skips the hold.
    const int pidfd = started ? _svr_process->pidfd() : -1;
    auto settle = [&](double seconds) {
        const auto until = deadline_after(seconds);
        try {
            // Polls in steps of at most 0.5 s; a readable pidfd means the process has ended. A 2 s
            // settle takes up to four steps.
            for (double left = seconds_until(until); left > 0 && !going_down(); left = seconds_until(until)) {
                if (pidfd < 0)
                    signals::sleep(std::min(left, 0.5));
                else if (signals::wait_readable(pidfd, std::min(left, 0.5)))
                    break;
            }
        } catch (const KeyboardInterrupt&) {
            leaving_interrupted_ = true;
        }
    };
    // No settling wait after an interrupt, nor once a termination signal arrived.
    if (!interrupted_ && !signals::termination_signal() && !truthy(help()))
        settle(timing.settling_before_teardown.count());
    leaving_since_ = Clock::now();   // the limit counts from here, and again after a hold
    // Without a started worker server process there is nothing to take down.
    if (!_svr_process) return result;
    // A worker that has ended or is going down by itself is only awaited, never called.
    if (!_svr_process->is_alive() || going_down()) {
        await_worker_end();
        return result;
    }
    // No hold once the run was interrupted, or stopped by a termination signal.
    bool hold = false;
    try {
        // A timeout while asking the worker these questions kills it through stop_at_limit, which
        // throws.
        hold = !interrupted_ && !signals::termination_signal() && truthy(interactive()) && !truthy(help()) &&
               truthy(logical_devices());
    } catch (const TimeoutError&) {
        stop_at_limit();
    }
    if (hold && !leaving_interrupted_ && !going_down()) {
        // The hold lasts until Control-C, the worker's end, or the worker starting to go down.
        std::cout << "*** Press Control-C to take down the testbed." << std::endl;
        try {
            while (_svr_process->is_alive() && !going_down()) signals::wait_readable(pidfd, 0.5);
        } catch (const KeyboardInterrupt&) {
        } catch (const std::exception&) {
        }
    }
    // The limit restarts after the hold, so the time spent holding does not count against the
    // teardown.
    leaving_since_ = Clock::now();
    if (!_svr_process->is_alive() || going_down()) {
        await_worker_end();
        return result;
    }
    try {
        // The base's leave, with the logical devices asked of the worker.
        bases_logger().info("Tearing down dynamic topology ...");
        // Teardown is called only when the worker reports logical devices; the server is ended in
        // either case.
        if (truthy(logical_devices())) tear_down_topology();
        result = false;
        _terminate_server();
    } catch (const ConnectionError&) {
        // A worker that takes its topology down by itself (Control-C reaches it too)
        // refuses the call, or drops it when it ends with the call still queued.
        raisel_logger().debug("Reconnect attempt has been refused as expected.");
        // The refused call is not an error; the worker's own end is awaited instead.
        await_worker_end();
    } catch (const TimeoutError&) {
        // A teardown that outlasts the limit kills the worker and raises BringupWorkerDied.
        stop_at_limit();
    }
    return result;
}

}  // namespace vortan::lustrix
