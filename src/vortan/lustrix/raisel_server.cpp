// The bring-up worker server process: its request dispatch and serve loop, and the
// manager's side of its start, connection and end.
#include "vortan/lustrix/raisel.hpp"

#include "vortan/errors.hpp"
#include "vortan/log.hpp"
#include "vortan/lustrix/exceptions.hpp"
#include "vortan/lustrix/internal.hpp"
#include "vortan/lustrix/signix.hpp"
#include "vortan/signals.hpp"

#include <fmt/format.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace vortan::lustrix {

namespace {

// Names the worker's server answers besides the orchestrator's own remote names.
constexpr const char* PROBE_NAME = "test_connection";
// The dispatch lambda in _run_server answers these names itself, so they never reach _dispatch;
// system.listMethods lists them first, then the probe, then the orchestrator's remote names.
const std::vector<std::string> INTROSPECTION_NAMES{"system.listMethods", "system.methodSignature",
                                                   "system.methodHelp"};
// Remote names that are operations; every other listed name is a member read.
const std::vector<std::string> OPERATION_NAMES{"update_help", "launch_topology",
                                               "tear_down_topology", "set_interactive"};
// Longest wait for the answer to one liveness probe.
constexpr double PROBE_TIMEOUT_SEC = 10;
// Longest time the serve loop spends writing answers once a stop was requested.
constexpr double ANSWER_FLUSH_LIMIT_SEC = 30;

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Renders a pid that is not known yet as "None" for log messages.
std::string pid_text(const std::optional<int>& pid) { return pid ? std::to_string(*pid) : "None"; }

}  // namespace

// ---- worker side -------------------------------------------------------------------

Value test_connection(BringUpWorkerBase& /*self*/) { return true; }

// A name is a member read only when it is listed, not an operation and does not begin with "_";
// its value is fetched once here and an AttributeError turns into null, so a missing member and a
// member whose value is none are refused alike below.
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
    // For example, "launch_topology" passes with a null member because it is an operation, while a
    // listed member such as "topology_name" whose value is null is refused with RuntimeError.
    if (!listed || method[0] == '_' || (!operation && member.is_null()))
        throw RuntimeError(fmt::format("method \"{}\" is not supported", method));
    try {
        if (operation) {
            logger.debug("Calling function {} with parameters {} ...", method, repr(params));
            if (method == PROBE_NAME) return test_connection(self);
            // Parameters that are not an array are replaced by an empty array before the operation
            // is called.
            return self.remote_dispatch(method, params.is_array() ? params : Value::array());
        }
        logger.debug("Retrieved attribute {} with value :\n{}.", method, pformat(member));
        return member;
    } catch (const std::exception&) {
        // The error is rethrown either way, so the server's fault-detail hook still turns it into
        // the fault the manager receives.
        if (raisel_debug()) signix::post_mortem(std::current_exception());
        throw;
    }
}

// The shut-down flag is false while the loop runs; finish() clears the pending request and sets
// the flag on every way out, including a throw that none of the inner handlers catches.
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
            // An interrupt with no recorded termination signal is noted as SIGINT.
            note_worker_stop(signals::termination_signal().value_or(SIGINT));
            tear_down_all_topologies();
        } catch (const SignalError& e) {
            note_worker_stop(e.signum);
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

// ---- the worker server process -----------------------------------------------------

BringUp::ServerInfo BringUp::_start_server() {
    auto& logger = raisel_logger();
    // A second call forks nothing: it warns and returns the info of the process started earlier.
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
    // When pipe2 fails, both ends stay -1: the polling below then uses plain sleeps and
    // signal_start_event does nothing.
    int event[2];
    if (::pipe2(event, O_CLOEXEC) == 0) {
        start_event_r_ = event[0];
        start_event_w_ = event[1];
    }
    // The child closes its copy of the read end and the parent closes the write end, so the
    // parent's read end reports end-of-file as soon as the child ends without writing the byte.
    _svr_process.emplace(proc::fork_child(
        [this] {
            if (start_event_r_ >= 0) ::close(start_event_r_);
            start_event_r_ = -1;
            return _run_server();
        },
        options));
    if (start_event_w_ >= 0) ::close(start_event_w_);
    start_event_w_ = -1;

    // The port cell is read before each wait. In debug mode there is no limit on the number of
    // waits. Otherwise, with 30 attempts and a 1 s interval, warnings start at attempt 6, and
    // after the 30th wait the counter reaches 31 and ServerNotStarted is thrown, about 30 seconds
    // after the fork.
    for (int counter = 1;;) {
        if (_serverport() != REQUEST_KERNEL_TO_ALLOCATE_PORT) break;
        if (debug) {
            await_start_event(timing.port_check_interval);
            continue;
        }
        if (counter > 5)
            log::warn(fmt::format("Attempt {} out of {} to launch bringup worker server", counter,
                                  timing.port_check_attempts));
        await_start_event(timing.port_check_interval);
        ++counter;
        if (counter > timing.port_check_attempts) {
            logger.error("Bringup worker server could not start after {} attempts.",
                         timing.port_check_attempts);
            throw ServerNotStarted();
        }
    }
    if (start_event_r_ >= 0) ::close(start_event_r_);
    start_event_r_ = -1;
    // The value 1 is written by the child when making the orchestrator failed.
    if (_serverport() == BRINGUP_OBJ_INSTANTIATE_FAILED_PORT) throw FailedToCreateBringupWorker();
    // The pid is stored only after a successful start.
    _serverpid = _svr_process->pid();
    logger.debug("Bringup worker server has been started on host {} with pid {}", _hostname, *_serverpid);
    logger.debug("Bringup worker server has been invoked from pid {}", ::getpid());
    return {_serverpid, _serverport(), _hostname};
}

void BringUp::await_start_event(BringUpTiming::Seconds wait) {
    const double seconds = wait.count();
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

// Closing the end and setting it to -1 makes later calls no-ops, so the failure path and the
// success path of _run_server each send the byte at most once.
void BringUp::signal_start_event() {
    if (start_event_w_ < 0) return;
    const char byte = 1;
    ssize_t n;
    do n = ::write(start_event_w_, &byte, 1);
    while (n < 0 && errno == EINTR);
    ::close(start_event_w_);
    start_event_w_ = -1;
}

// SIGRTMIN is only known at run time, so this is a function rather than a constant.
int passed_on_signal() { return SIGRTMIN + 1; }

int BringUp::_run_server() {
    auto& logger = raisel_logger();
    raisel_debug() = debug;
    worker_end() = WorkerEnd{end_cell_.get(), 0};
    // A signal the manager passes on counts once: not when this process already stops.
    signals::install(passed_on_signal(), [cell = passed_cell_.get(), requeued = std::make_shared<bool>(false)](int) {
        // Handled first when it came together with the same signal from a terminal (its
        // asynchronous handler then runs first): look again behind that one.
        if (!*requeued) {
            *requeued = true;
            ::raise(passed_on_signal());
            return;
        }
        bool stopping = worker_end().signum != 0;
        for (const auto& entry : bringup_globals().bringup_instances)
            if (entry && entry->shutting_down()) stopping = true;
        if (stopping) {
            raisel_logger().debug("Signal {} passed on by the bringup manager: stopping already.", cell->load());
            return;
        }
        const int signum = cell->load();
        if (!signals::is_installed(signum)) throw KeyboardInterrupt{};
        ::raise(signum);   // handled as that signal at the next safe point
    });
    logger.debug("Starting bringup worker XML-RPC server-------------------");
    // Port 0 lets the kernel choose the port; it is published through the port cell only after the
    // orchestrator exists.
    WorkerServer server(_hostname, REQUEST_KERNEL_TO_ALLOCATE_PORT, secret_);
    auto& servers = bringup_server_instance();
    servers.push_back(&server);
    // The server stays listed for shutdown requests while this function runs, and is removed on
    // every way out, throwing ones included.
    struct Unlist {
        std::vector<ShutdownableServer*>& list;
        ShutdownableServer* server;
        ~Unlist() { std::erase(list, server); }
    } unlist{servers, &server};

    // These keys are owned by the manager; a kwargs entry with the same key, such as
    // set_proc_title, is a TypeError rather than an override. A missing log level is passed as the
    // string "None".
    Value settings = Value::object();
    settings["clean_config"] = BringUpBase::clean_config;
    settings["bringup_clean_config"] = BringUpBase::bringup_clean_config;
    settings["bringup_log_level"] = bringup_log_level.value_or("None");
    settings["set_proc_title"] = true;
    std::shared_ptr<BringUpWorkerBase> orchestrator_object;
    try {
        for (auto it = bringup_kwargs.begin(); it != bringup_kwargs.end(); ++it) {
            if (settings.contains(it.key()))
                throw TypeError(fmt::format(
                    "The orchestrator setting '{}' is set by the bringup manager and cannot be given again.", it.key()));
            settings[it.key()] = it.value();
        }
        orchestrator_object = BringUpWorkerBase::create(bring_up_class, settings);
    } catch (const std::exception&) {
        if (debug) signix::post_mortem(std::current_exception());
        _serverport(BRINGUP_OBJ_INSTANTIATE_FAILED_PORT);
        signal_start_event();
        throw;
    }

    // The lambda holds a shared_ptr to the orchestrator, keeping it alive as long as the server
    // can dispatch to it.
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
    // The port is stored before the event is sent, so the manager finds it set once it wakes.
    _serverport(server.port());
    signal_start_event();
    logger.debug("Bringup worker server (port {}) ready to receive requests------------", _serverport());
    serve_forever(server);
    // Later callers are refused at once rather than reset by the ending process.
    server.close();
    // Tell the manager that this end, after a signal, left nothing up.
    if (worker_end().signum && WorkerInternals::topology_down(*orchestrator_object))
        end_cell_->store(worker_end().signum);
    return 0;
}

// A missing process becomes an AttributeError, which is logged and rethrown. The worker's end is
// marked as expected before termination, so it is not judged a death. Before leaving begins, the
// join has no time limit; once leaving has begun, it waits only for what is left of the teardown
// limit and then kills the process.
void BringUp::_terminate_server() {
    auto& logger = raisel_logger();
    const std::string pid = pid_text(_serverpid);
    logger.debug("Terminate server invoked on pid {}", pid);
    try {
        if (!_svr_process) throw AttributeError("No bringup worker server process to terminate: none was started.");
        worker_end_expected_ = true;
        _svr_process->terminate();
        if (!leaving_since_) {
            _svr_process->join();
        } else if (!join_worker(limit_left())) {
            // Its teardown is over: nothing is left up when it is killed.
            _svr_process->kill();
            _svr_process->join();
        }
        logger.debug("Bringup worker server (pid {}) terminated.", pid);
        // Cleared only after a successful termination, which lets _start_server fork again.
        _isserverstarted = false;
    } catch (...) {
        logger.exception(fmt::format("Bringup worker server (pid {}) could not be terminated... caught error:", pid),
                         std::current_exception());
        throw;
    }
}

// ---- connection and remote operations ----------------------------------------------

std::shared_ptr<xmlrpc::Client> BringUp::_connect() {
    // Each attempt makes a fresh probe client with a 10 s timeout. After the probe succeeds, a
    // second client without that timeout is kept. Both clients watch the worker's pidfd when a
    // process exists.
    auto& logger = raisel_logger();
    logger.debug("{} trying to connect to Server (host: {}, port: {})", repr(), _hostname, _serverport());
    const int attempts = timing.connect_attempts;
    std::shared_ptr<xmlrpc::Client> proxy;
    // A successful attempt breaks out before the sleep. With the defaults of 50 attempts and 0.5
    // s, failures add up to about 25 s of sleeping plus the probes' own time, with warnings from
    // attempt 6.
    for (int n = 1; n <= attempts; ++n) {
        const std::string url = fmt::format("http://{}:{}", _hostname, _serverport());
        try {
            xmlrpc::Client probe(url, secret_, PROBE_TIMEOUT_SEC);
            if (_svr_process) probe.watch(_svr_process->pidfd());
            probe.call(PROBE_NAME);
            proxy = std::make_shared<xmlrpc::Client>(url, secret_);
            if (_svr_process) proxy->watch(_svr_process->pidfd());
            break;
        } catch (const std::exception&) {
            // A failed attempt only counts; an interrupt goes on to the caller.
        }
        if (n > 5)
            log::warn(fmt::format("Attempt {} out of {} {} could not connect on port {}.Trying to reconnect in {} sec...",
                                  n, attempts, repr(), _serverport(), timing.connect_retry_interval.count()));
        signals::sleep(timing.connect_retry_interval.count());
    }
    if (proxy) {
        logger.debug("{} is connected on port {}", repr(), _serverport());
        return proxy;
    }
    logger.error("{} could not connect to Server (host: {}, port: {})", repr(), _hostname, _serverport());
    // A pid that is not known is reported as 0.
    throw NoConnectionError(_serverport(), _serverpid.value_or(0));
}

}  // namespace vortan::lustrix
