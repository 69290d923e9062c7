#include "vortan/lustrix/raisel.hpp"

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
#include <iostream>
#include <map>
#include <string_view>

namespace vortan::lustrix {

namespace {

// Names the worker's server answers besides the orchestrator's own remote names.
constexpr const char* PROBE_NAME = "test_connection";
const std::vector<std::string> INTROSPECTION_NAMES{"system.listMethods", "system.methodSignature",
                                                   "system.methodHelp"};
// Remote names that are operations; every other listed name is a member read.
const std::vector<std::string> OPERATION_NAMES{"update_help", "launch_topology",
                                               "tear_down_topology", "set_interactive"};
// Longest wait for the answer to one liveness probe.
constexpr double PROBE_TIMEOUT_SEC = 10;
// Longest time the serve loop spends writing answers once a stop was requested.
constexpr double ANSWER_FLUSH_LIMIT_SEC = 30;
// Longest wait, after a lost connection, for the worker's end to show.
constexpr double WORKER_DEATH_SHOWS_SEC = 1;
// Longest wait for a worker that stops serving by itself to end.
constexpr double WORKER_END_WAIT_SEC = 5;

// "exit status 3", "killed by signal 9 (SIGKILL)".
std::string how_it_ended(const std::optional<int>& code) {
    if (!code) return "unknown";
    if (*code >= 0) return fmt::format("exit status {}", *code);
    const char* abbrev = sigabbrev_np(-*code);
    return abbrev ? fmt::format("killed by signal {} (SIG{})", -*code, abbrev)
                  : fmt::format("killed by signal {}", -*code);
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string pid_text(const std::optional<int>& pid) { return pid ? std::to_string(*pid) : "None"; }

std::string class_repr(const std::string& name) { return "<class '" + name + "'>"; }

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

const bool module_loaded = [] {
    init_raisel_module();
    return true;
}();

}  // namespace

log::Logger& raisel_logger() { return log::getLogger("vortan.lustrix.raisel"); }

void init_raisel_module() {
    (void)module_loaded;
    raisel_logger().setLevel(level_to_set);
    log::getLogger("vortan.lustrix.loader").setLevel(level_to_set);
}

bool& raisel_debug() {
    static bool flag = false;
    return flag;
}

// ---- worker side -------------------------------------------------------------------

Value test_connection(BringUpWorkerBase& /*self*/) { return true; }

Value _dispatch(BringUpWorkerBase& self, const std::string& method, const Value& params) {
    auto& logger = raisel_logger();
    const bool listed = method == PROBE_NAME || contains(BringUpWorkerBase::remote_names(), method);
    const bool operation = method == PROBE_NAME || contains(OPERATION_NAMES, method);
    Value member;
    // One member name, dots included; "_" names and names off the list are never looked up.
    if (listed && !method.empty() && method[0] != '_' && !operation) {
        try {
            member = self.remote_dispatch(method);
        } catch (const AttributeError&) {
            member = Value();
        }
    }
    if (!listed || method[0] == '_' || (!operation && member.is_null()))
        throw RuntimeError(fmt::format("method \"{}\" is not supported", method));
    try {
        if (operation) {
            logger.debug("Calling function {} with parameters {} ...", method, repr(params));
            if (method == PROBE_NAME) return test_connection(self);
            return self.remote_dispatch(method, params.is_array() ? params : Value::array());
        }
        logger.debug("Retrieved attribute {} with value :\n{}.", method, pformat(member));
        return member;
    } catch (const std::exception&) {
        if (raisel_debug()) signix::post_mortem(std::current_exception());
        throw;
    }
}

void serve_forever(WorkerServer& server, double poll_interval) {
    server.set_shut_down(false);
    auto finish = [&server] {
        server.clear_shutdown();
        server.set_shut_down(true);
    };
    try {
        try {
            while (!server.shutdown_requested()) {
                server.serve_once(poll_interval);
                server.service_actions();
            }
            // The request that asked for the stop still gets its answer.
            server.finish_answers(ANSWER_FLUSH_LIMIT_SEC);
        } catch (const KeyboardInterrupt&) {
            tear_down_all_topologies();
        } catch (const SignalError&) {
            tear_down_all_topologies();
        } catch (const std::exception&) {
            raisel_logger().exception("Exception encountered.  Tearing down all topologies ...",
                                      std::current_exception());
            tear_down_all_topologies();
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

// ---- the manager: construction -----------------------------------------------------

namespace {
unsigned long next_serial() {
    static unsigned long serial = 0;
    return ++serial;
}
}  // namespace

BringUp::BringUp(BringUpSettings settings) : BringUpBase(), serial_(next_serial()) {
    auto& logger = raisel_logger();
    orchestrator = settings.orchestrator;
    clean_file = settings.clean_file;
    bringup_log_level = settings.bringup_log_level;

    std::shared_ptr<Value> given_section =
        settings.bringup_clean_config && truthy(*settings.bringup_clean_config) ? settings.bringup_clean_config
                                                                                : nullptr;
    BringUpBase::bringup_clean_config = given_section ? *given_section : Value::object();

    _svr_process.reset();
    _hostname = LOCALHOST;
    _isserverstarted = false;
    _serverport(REQUEST_KERNEL_TO_ALLOCATE_PORT);
    _serverpid.reset();
    secret_ = xmlrpc::make_secret();

    argparse::ParserSettings parser_settings;
    parser_settings.add_help = false;
    cli_parser = std::make_unique<ArgvQuotingParser>(parser_settings);
    populate_raisel_parser(*cli_parser);
    Value cliargs;
    try {
        cliargs = parse_cli_args(*cli_parser);
    } catch (...) {
        cli_parser->print_usage();
        throw;
    }
    raisel_options().apply(cliargs, *this);
    if (bringup_log_level && *bringup_log_level == "None") bringup_log_level.reset();

    logger.debug("Detecting and importing the bringup worker class...");
    log::getLogger("vortan.utils.yaml.loader").setLevel(level_to_set);

    Value chosen;   // the orchestrator class: a registered dotted name, or none
    if (orchestrator && !orchestrator->empty()) {
        try {
            chosen = translate(*orchestrator).name;
            logger.debug("Import of {} successful.", *orchestrator);
        } catch (...) {
            std::throw_with_nested(vortan::Error("Could not import bringup class."));
        }
    }

    std::shared_ptr<Value> config = settings.clean_config;
    if (!(config && truthy(*config)) && clean_file && !clean_file->empty()) {
        try {
            config = std::make_shared<Value>(LustrixFileLoader().load(*clean_file));
        } catch (const KeyError&) {
            std::throw_with_nested(vortan::Error("Could not load clean configuration."));
        } catch (const TypeError&) {
            std::throw_with_nested(vortan::Error("Could not load clean configuration."));
        } catch (const AttributeError&) {
            std::throw_with_nested(vortan::Error("Could not load clean configuration."));
        }
    }
    BringUpBase::clean_config = config ? *config : Value();

    std::optional<std::string> worker_class_name;
    const Value* bringup_section = nullptr;
    if (config && config->is_object() && config->contains("bringup")) bringup_section = &(*config)["bringup"];
    if (bringup_section && bringup_section->is_object() && !bringup_section->empty())
        worker_class_name = bringup_section->begin().key();
    else
        logger.debug("Could not find bringup worker class name.");

    // The section whose `class` entry is taken out: the caller's own object.
    Value* section = given_section.get();
    if (config && truthy(*config) && !given_section) {
        if (worker_class_name && bringup_section->contains(*worker_class_name))
            section = &(*config)["bringup"][*worker_class_name];
        else
            logger.debug("Could not derive bringup clean configuration.");
    }
    if (section && truthy(*section)) {
        if (!section->is_object()) throw TypeError("'" + std::string(section->type_name()) + "' object has no attribute 'pop'");
        if (!section->contains("class")) {
            logger.debug("The bringup class was not imported successfully.");
        } else {
            Value configured = (*section)["class"];
            section->erase("class");
            if (truthy(chosen)) {
                if (truthy(configured) && configured != chosen)
                    logger.debug("Ignoring the bringup class {} specified as part of clean configuration.",
                                 str(configured));
            } else {
                chosen = configured;
            }
        }
    }
    // The class-level copies reflect the removal.
    BringUpBase::clean_config = config ? *config : Value();
    if (section) BringUpBase::bringup_clean_config = *section;

    if (!truthy(chosen)) throw NoOrchestratorSpecified();
    if (!chosen.is_string()) throw TypeError("issubclass() arg 1 must be a class");
    const std::string class_name = chosen.get<std::string>();
    const plugins::Entry* entry = plugins::find(class_name);
    if (!entry) {
        try {
            entry = &plugins::resolve(class_name);
        } catch (const std::exception&) {
            entry = nullptr;
        }
    }
    if (!entry || !entry->is_class()) throw TypeError("issubclass() arg 1 must be a class");
    if (!plugins::is_subclass(class_name, BringUpWorkerBase::registered_name))
        throw vortan::Error(fmt::format(
            "The specified bringup class {} does not inherit from BringUpWorkerBase as required.",
            class_repr(class_name)));
    bring_up_class = class_name;

    _derive_and_set_log_level();
    logger.info("Using the following bringup class : {}.", class_repr(bring_up_class));

    manager_cli_help_details.clear();
    manager_cli_usage_details.clear();
    bringup_worker.reset();
    bringup_args = settings.args.is_array() ? settings.args : Value::array();
    bringup_kwargs = settings.kwargs.is_object() ? settings.kwargs : Value::object();
    debug = settings.debug;

    logger.debug("{}", log::banner_text("Bringup instantiated."));
    logger.debug("clean_file = {}\norchestrator={}\nbringup_log_level={}\nclean_config={}\n"
                 "bringup_clean_config={}\ndebug={}",
                 clean_file.value_or("None"), orchestrator.value_or("None"),
                 bringup_log_level.value_or("None"), pformat(BringUpBase::clean_config),
                 pformat(BringUpBase::bringup_clean_config), debug ? "True" : "False");
}

BringUp::~BringUp() {
    if (start_event_r_ >= 0) ::close(start_event_r_);
    if (start_event_w_ >= 0) ::close(start_event_w_);
}

std::string BringUp::repr() const {
    return fmt::format("<{} object at {}>", registered_name, static_cast<const void*>(this));
}

int BringUp::_serverport() const { return port_cell_ ? port_cell_->load() : REQUEST_KERNEL_TO_ALLOCATE_PORT; }

void BringUp::_serverport(int value) {
    if (!port_cell_) port_cell_ = std::make_unique<proc::SharedInt>(value);
    port_cell_->store(value);
}

// ---- the worker server process -----------------------------------------------------

BringUp::ServerInfo BringUp::_start_server() {
    auto& logger = raisel_logger();
    if (_isserverstarted) {
        log::warn(fmt::format("Server has already been started with pid {}.", pid_text(_serverpid)));
        return {_serverpid, _serverport(), _hostname};
    }
    _isserverstarted = true;
    proc::ForkOptions options;
    options.reopen_stdin = debug;
    options.log_file_name = fork_log_file_;
    // Ends with the manager's process; its handler takes the topology down first.
    options.parent_death_signal = SIGTERM;
    int event[2];
    if (::pipe2(event, O_CLOEXEC) == 0) {
        start_event_r_ = event[0];
        start_event_w_ = event[1];
    }
    _svr_process.emplace(proc::fork_child(
        [this] {
            if (start_event_r_ >= 0) ::close(start_event_r_);
            start_event_r_ = -1;
            _run_server();
            return 0;
        },
        options));
    if (start_event_w_ >= 0) ::close(start_event_w_);
    start_event_w_ = -1;

    for (int counter = 1;;) {
        if (_serverport() != REQUEST_KERNEL_TO_ALLOCATE_PORT) break;
        if (debug) {
            await_start_event(XMLRPC_SERVER_PORT_ALLOCATED_CHECK_INTERVAL_SEC);
            continue;
        }
        if (counter > 5)
            log::warn(fmt::format("Attempt {} out of {} to launch bringup worker server", counter,
                                  MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS));
        await_start_event(XMLRPC_SERVER_PORT_ALLOCATED_CHECK_INTERVAL_SEC);
        ++counter;
        if (counter > MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS) {
            logger.error("Bringup worker server could not start after {} attempts.",
                         MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS);
            throw ServerNotStarted();
        }
    }
    if (start_event_r_ >= 0) ::close(start_event_r_);
    start_event_r_ = -1;
    if (_serverport() == BRINGUP_OBJ_INSTANTIATE_FAILED_PORT) throw FailedToCreateBringupWorker();
    _serverpid = _svr_process->pid();
    logger.debug("Bringup worker server has been started on host {} with pid {}", _hostname, *_serverpid);
    logger.debug("Bringup worker server has been invoked from pid {}", ::getpid());
    return {_serverpid, _serverport(), _hostname};
}

void BringUp::await_start_event(double seconds) {
    if (start_event_r_ < 0) return signals::sleep(seconds);
    const auto start = std::chrono::steady_clock::now();
    if (!signals::wait_readable(start_event_r_, seconds)) return;
    char byte;
    ssize_t n;
    do n = ::read(start_event_r_, &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n > 0) return;
    // The worker can no longer send the event (it ended): wait out the interval.
    ::close(start_event_r_);
    start_event_r_ = -1;
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (spent < seconds) signals::sleep(seconds - spent);
}

void BringUp::signal_start_event() {
    if (start_event_w_ < 0) return;
    const char byte = 1;
    ssize_t n;
    do n = ::write(start_event_w_, &byte, 1);
    while (n < 0 && errno == EINTR);
    ::close(start_event_w_);
    start_event_w_ = -1;
}

void BringUp::_run_server() {
    auto& logger = raisel_logger();
    raisel_debug() = debug;
    logger.debug("Starting bringup worker XML-RPC server-------------------");
    WorkerServer server(_hostname, REQUEST_KERNEL_TO_ALLOCATE_PORT, secret_);
    auto& servers = bringup_server_instance();
    servers.push_back(&server);
    struct Unlist {
        std::vector<ShutdownableServer*>& list;
        ShutdownableServer* server;
        ~Unlist() { std::erase(list, server); }
    } unlist{servers, &server};

    Value settings = Value::object();
    settings["clean_config"] = BringUpBase::clean_config;
    settings["bringup_clean_config"] = BringUpBase::bringup_clean_config;
    settings["bringup_log_level"] = bringup_log_level.value_or("None");
    settings["set_proc_title"] = true;
    std::shared_ptr<BringUpWorkerBase> orchestrator_object;
    try {
        for (auto it = bringup_kwargs.begin(); it != bringup_kwargs.end(); ++it) {
            if (settings.contains(it.key()))
                throw TypeError(fmt::format("got multiple values for keyword argument '{}'", it.key()));
            settings[it.key()] = it.value();
        }
        orchestrator_object = BringUpWorkerBase::create(bring_up_class, settings);
    } catch (const std::exception&) {
        if (debug) signix::post_mortem(std::current_exception());
        _serverport(BRINGUP_OBJ_INSTANTIATE_FAILED_PORT);
        signal_start_event();
        throw;
    }

    server.set_dispatch([orchestrator_object](const std::string& method, const Value& params) -> Value {
        if (method == "system.listMethods") {
            Value names = Value::array();
            for (const auto& n : INTROSPECTION_NAMES) names.push_back(n);
            names.push_back(PROBE_NAME);
            for (const auto& n : BringUpWorkerBase::remote_names()) names.push_back(n);
            return names;
        }
        if (method == "system.methodSignature") return "signatures not supported";
        if (method == "system.methodHelp") return "";
        return _dispatch(*orchestrator_object, method, params);
    });
    server.set_fault_detail(
        [](const std::exception_ptr& e) { return ErrorRecord::from_exception(e).to_value(); });
    _serverport(server.port());
    signal_start_event();
    logger.debug("Bringup worker server (port {}) ready to receive requests------------", _serverport());
    serve_forever(server);
    // Later callers are refused at once rather than reset by the ending process.
    server.close();
}

void BringUp::_terminate_server() {
    auto& logger = raisel_logger();
    const std::string pid = pid_text(_serverpid);
    logger.debug("Terminate server invoked on pid {}", pid);
    try {
        if (!_svr_process) throw AttributeError("'NoneType' object has no attribute 'terminate'");
        worker_end_expected_ = true;
        _svr_process->terminate();
        _svr_process->join();
        logger.debug("Bringup worker server (pid {}) terminated.", pid);
        _isserverstarted = false;
    } catch (...) {
        logger.exception(fmt::format("Bringup worker server (pid {}) could not be terminated... caught error:", pid),
                         std::current_exception());
        throw;
    }
}

// ---- connection and remote operations ----------------------------------------------

std::shared_ptr<xmlrpc::Client> BringUp::_connect() {
    auto& logger = raisel_logger();
    logger.debug("{} trying to connect to Server (host: {}, port: {})", repr(), _hostname, _serverport());
    const int attempts = MAX_XMLRPC_CONNECT_RETRY;
    std::shared_ptr<xmlrpc::Client> proxy;
    for (int n = 1; n <= attempts; ++n) {
        const std::string url = fmt::format("http://{}:{}", _hostname, _serverport());
        try {
            xmlrpc::Client probe(url, secret_, PROBE_TIMEOUT_SEC);
            if (_svr_process) probe.watch(_svr_process->pidfd());
            probe.call(PROBE_NAME);
            proxy = std::make_shared<xmlrpc::Client>(url, secret_);
            if (_svr_process) proxy->watch(_svr_process->pidfd());
            break;
        } catch (...) {
            // A failed attempt only counts.
        }
        if (n > 5)
            log::warn(fmt::format("Attempt {} out of {} {} could not connect on port {}.Trying to reconnect in {} sec...",
                                  n, attempts, repr(), _serverport(), XMLRPC_CONNECT_RETRY_INTERVAL_SEC));
        signals::sleep(XMLRPC_CONNECT_RETRY_INTERVAL_SEC);
    }
    if (proxy) {
        logger.debug("{} is connected on port {}", repr(), _serverport());
        return proxy;
    }
    logger.error("{} could not connect to Server (host: {}, port: {})", repr(), _hostname, _serverport());
    throw NoConnectionError(_serverport(), _serverpid.value_or(0));
}

bool BringUp::worker_alive() { return bringup_worker && _svr_process && _svr_process->is_alive(); }

void BringUp::check_worker() {
    // A worker that never got connected has already failed its start or connection.
    if (worker_end_expected_ || !bringup_worker || !_svr_process || !_svr_process->valid() ||
        _svr_process->is_alive())
        return;
    worker_end_expected_ = true;   // reported once
    const std::string text =
        fmt::format("Bringup worker server (pid {}) ended unexpectedly ({}); its topology may still be up.",
                    _svr_process->pid(), how_it_ended(_svr_process->exitcode()));
    raisel_logger().error("{}", text);
    throw BringupWorkerDied(text);
}

template <typename F>
Value BringUp::remote(const char* debug_line, F&& call) {
    check_worker();
    if (!worker_alive()) return Value();
    raisel_logger().debug("{}", debug_line);
    try {
        return call();
    } catch (const std::exception& e) {
        // A call the worker could not answer because it died is that death. Its sockets
        // close just before its end shows, so a lost connection waits for it briefly.
        if (_svr_process && !worker_end_expected_ && dynamic_cast<const ConnectionError*>(&e)) {
            _svr_process->join(WORKER_DEATH_SHOWS_SEC);
            check_worker();
        }
        raise_user_exception();
    }
}

Value BringUp::cached(const char* name, const char* debug_line) {
    struct Entry {
        unsigned long owner = 0;
        Value value;
    };
    static std::map<std::string, Entry> cache;   // one entry per accessor for the class
    auto it = cache.find(name);
    if (it != cache.end() && it->second.owner == serial_) return it->second.value;
    Value value = remote(debug_line, [&] { return bringup_worker->call(name); });
    cache[name] = Entry{serial_, value};
    return value;
}

void BringUp::launch_topology() {
    try {
        remote("Commanding bringup worker to launch topology...",
               [&] { return bringup_worker->call("launch_topology"); });
    } catch (const std::exception&) {
        // A failed launch is torn down by the worker, which then stops serving.
        launch_failed_ = true;
        throw;
    }
}

void BringUp::tear_down_topology() {
    struct Expect {
        bool& flag;
        ~Expect() { flag = true; }   // after its teardown the worker stops serving
    };
    remote("Commanding bringup worker to tear down topology...", [&] {
        Expect expect{worker_end_expected_};
        return bringup_worker->call("tear_down_topology");
    });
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
Value joined(const std::vector<std::string>& own, const Value& theirs) {
    if (!theirs.is_array())
        throw TypeError(fmt::format("can only concatenate list (not \"{}\") to list", theirs.type_name()));
    Value out = Value::array();
    for (const auto& s : own) out.push_back(s);
    for (const auto& v : theirs) out.push_back(v);
    return out;
}
}  // namespace

Value BringUp::cli_usage_details() {
    return remote("Retrieving CLI usage details from bringup worker...", [&] {
        std::vector<std::string> own = manager_cli_usage_details;
        return joined(own, bringup_worker->call("cli_usage_details"));
    });
}

Value BringUp::cli_help_details() {
    return remote("Retrieving CLI help details from bringup worker...", [&] {
        std::vector<std::string> own = manager_cli_help_details;
        return joined(own, bringup_worker->call("cli_help_details"));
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
    const std::string usage = parser.format_usage();
    auto bracket = usage.find('[');
    if (bracket != std::string::npos) {
        std::string tail = usage.substr(bracket);
        tail.erase(tail.find_last_not_of(" \t\r\n\f\v") + 1);
        manager_cli_usage_details.push_back("\n");
        manager_cli_usage_details.push_back(std::string(utf8_length(std::string_view(usage).substr(0, bracket)), ' '));
        manager_cli_usage_details.push_back(tail);
    }
    parser.set_usage(argparse::SUPPRESS);
    std::string help_text = parser.format_help();
    if (!help_text.empty()) manager_cli_help_details.push_back(help_text);
}

BringUp& BringUp::enter() {
    try {
        Value taskid = bringup_kwargs.contains("taskid") ? bringup_kwargs["taskid"] : Value();
        fork_log_file_.clear();
        if (truthy(taskid)) {
            const std::string id = str(taskid);
            check_file_name_part(id, "Task id");
            fork_log_file_ = fmt::format(fmt::runtime(TASK_LOG_NAME_PAT), id);
        }
        _start_server();
        bringup_worker = _connect();
        bringup_worker->call("update_help");
        update_help();
        // The base's enter, with the logical devices asked of the worker.
        called_as_context_mgr = true;
        bases_logger().info("Launching dynamic topology ...");
        if (truthy(logical_devices())) launch_topology();
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        if (exception_type_name(error) == "EOFError" && !bringup_kwargs.empty()) {
            std::string args;
            for (const auto& a : proc::argv()) args += (args.empty() ? "" : " ") + a;
            if (args.find("-h") != std::string::npos) return *this;
        }
        throw;
    }
    return *this;
}

bool BringUp::exit(std::exception_ptr /*error*/) {
    bool result = false;
    // After a failed launch the worker has torn its topology down and stops serving by
    // itself: wait for its end instead of calling it again.
    if (launch_failed_ && _svr_process && _svr_process->valid()) {
        worker_end_expected_ = true;
        if (_svr_process->join(WORKER_END_WAIT_SEC)) return result;
        worker_end_expected_ = false;
    }
    const int pidfd = _svr_process && _svr_process->valid() ? _svr_process->pidfd() : -1;
    // Pauses that end early when the worker dies.
    auto pause = [&](double seconds) {
        if (pidfd >= 0) signals::wait_readable(pidfd, seconds);
        else signals::sleep(seconds);
    };
    if (!truthy(help())) pause(PRE_TEARDOWN_SETTLING_TIME_SEC);
    // Without a started worker server process there is nothing to take down.
    if (!_svr_process) return result;
    check_worker();
    if (!_svr_process->is_alive()) return result;
    if (truthy(interactive()) && !truthy(help()) && truthy(logical_devices())) {
        std::cout << "*** Press Control-C to take down the testbed." << std::endl;
        try {
            while (_svr_process->is_alive()) pause(1);
        } catch (const KeyboardInterrupt&) {
        } catch (const std::exception&) {
        }
        check_worker();
    }
    try {
        // The base's leave, with the logical devices asked of the worker.
        bases_logger().info("Tearing down dynamic topology ...");
        if (truthy(logical_devices())) tear_down_topology();
        result = false;
        _terminate_server();
    } catch (const ConnectionError& e) {
        // A worker that has already taken its topology down by itself (Control-C reaches
        // it too) refuses the call, or drops it when it closes its socket with the call
        // still queued. Either way it is on its way out: join it.
        if (!dynamic_cast<const ConnectionRefusedError*>(&e) &&
            !dynamic_cast<const ConnectionResetError*>(&e))
            throw;
        raisel_logger().debug("Reconnect attempt has been refused as expected.");
        if (!_svr_process->join(5.0)) _svr_process->stop();
    }
    return result;
}

}  // namespace vortan::lustrix
