// The bring-up manager: a proxy in the main process for an orchestrator plug-in that
// runs in a forked worker server process and is driven over XML-RPC on the loopback
// interface. Also the worker side of that link: the request dispatch, the liveness
// probe and the serve loop.
#pragma once

#include "vortan/lustrix/bases.hpp"
#include "vortan/lustrix/server_shutdown.hpp"
#include "vortan/process.hpp"
#include "vortan/signals.hpp"
#include "vortan/value.hpp"
#include "vortan/xmlrpc.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace vortan::argparse {
class ArgumentParser;
}

namespace vortan::lustrix {

// ---- module constants --------------------------------------------------------------
inline constexpr const char* TASK_LOG_NAME_PAT = "BringUp_{}.log";
inline constexpr int REQUEST_KERNEL_TO_ALLOCATE_PORT = 0;
inline constexpr const char* LOCALHOST = "127.0.0.1";
inline constexpr int BRINGUP_OBJ_INSTANTIATE_FAILED_PORT = 1;
inline constexpr bool ALLOW_DOTTED_NAMES = false;
// The signal through which the manager passes an interrupt on to its worker server
// process (a real-time one: the worker tells it from the signal itself).
int passed_on_signal();

// Pauses and counts of the manager's start, connection and teardown.
struct BringUpTiming {
    using Seconds = std::chrono::duration<double>;
    Seconds settling_before_teardown{5};   // skipped in help mode
    int connect_attempts = 50;
    Seconds connect_retry_interval{0.5};
    int port_check_attempts = 30;          // reads of the port cell after the fork
    Seconds port_check_interval{1};
    // Longest wait for a worker that stops serving by itself (after a failed launch).
    Seconds worker_end_wait{5};
    // Longest wait, once leaving began (the hold not counted), for the worker to take its
    // topology down; then it is stopped and the run says the topology may still be up.
    // LUSTRIX_TEARDOWN_LIMIT (seconds) when set.
    Seconds teardown_limit = teardown_limit_setting();

    // LUSTRIX_TEARDOWN_LIMIT, or 600 seconds. ValueError when it is set to anything but a
    // number of seconds greater than 0.
    static Seconds teardown_limit_setting();
};

// The module logger, "vortan.lustrix.raisel".
log::Logger& raisel_logger();
// What loading the module does: this module's logger and the clean-file loader's
// ("vortan.lustrix.loader") are set to WARNING. Runs when the library is loaded;
// callable again (tests reset the loggers).
void init_raisel_module();

// The module's debug flag: set in the worker server process from the manager's debug
// setting; makes a failing request open the post-mortem debugger there.
bool& raisel_debug();

// ---- worker side -----------------------------------------------------------------

// The request dispatch: a requested name is one member name (dots included); names
// beginning with "_", unknown names and members whose value is none are refused with
// RuntimeError "method "<name>" is not supported". An operation is called with the
// parameters, any other member is answered with its value.
Value _dispatch(BringUpWorkerBase& self, const std::string& method, const Value& params);

// The liveness probe: true.
Value test_connection(BringUpWorkerBase& self);

// The worker's XML-RPC server: vortan::xmlrpc::Server answering the shutdown request.
class WorkerServer : public xmlrpc::Server, public ShutdownableServer {
public:
    using xmlrpc::Server::Server;
    bool shutdown_requested() const override { return xmlrpc::Server::shutdown_requested(); }
    void request_shutdown() override { xmlrpc::Server::request_shutdown(); }
};

// The serve loop: one request at a time until a shutdown is requested. A keyboard
// interrupt or SignalError while it runs tears every registered topology down; any
// other error is logged ("Exception encountered.  Tearing down all topologies ...")
// and does the same; the loop then returns normally.
void serve_forever(WorkerServer& server, double poll_interval = 0.5);

// ---- the manager -----------------------------------------------------------------

// The worker server process ended before the manager asked it to stop: its topology may
// still be up.
class BringupWorkerDied : public Error {
public:
    using Error::Error;
    std::string type_name() const override { return "BringupWorkerDied"; }
};

// Constructor settings of BringUp. The clean configuration and the bring-up clean
// configuration are the caller's: the constructor takes the `class` entry out of the
// bring-up clean configuration in place (pass an aliasing pointer into clean_config for
// the section to stay one object with it). BringUpBase's class-level copies are set
// from them.
struct BringUpSettings {
    std::optional<std::string> orchestrator;      // dotted class name; empty counts as none
    std::optional<std::string> clean_file;
    std::optional<std::string> bringup_log_level;
    std::shared_ptr<Value> clean_config;          // null: none
    std::shared_ptr<Value> bringup_clean_config;  // null or empty: derived from clean_config
    bool debug = false;
    Value kwargs = Value::object();               // remaining named settings for the
                                                  // orchestrator (interactive, testbed_file,
                                                  // taskid, ...)
    Value args = Value::array();                  // positional values (the orchestrator
                                                  // takes none; kept as given)
    BringUpTiming timing;
};

// The bring-up proxy. Construction decides the orchestrator class and starts nothing;
// enter() forks the worker server process, connects and launches; exit() tears down and
// ends the worker server process. Use it through vortan::scoped or enter()/exit().
class BringUp : public BringUpBase {
public:
    static constexpr const char* registered_name = "vortan.lustrix.raisel.BringUp";

    // Throws NoOrchestratorSpecified; vortan::Error "Could not import bringup class."
    // (with the failure nested); vortan::Error "The specified bringup class {} does not
    // inherit from BringUpWorkerBase as required."; vortan::Error "Could not load clean
    // configuration." (nested); ArgsParseError after printing the usage line.
    explicit BringUp(BringUpSettings settings = {});
    ~BringUp() override;
    BringUp(const BringUp&) = delete;
    BringUp& operator=(const BringUp&) = delete;

    // Starts the worker server process, connects, gathers help on both sides and
    // launches the topology when there are logical devices. ServerNotStarted,
    // FailedToCreateBringupWorker, NoConnectionError or a remote failure propagate.
    BringUp& enter();
    // Settling wait, optional interactive hold, tear-down, termination of the worker
    // server process. Returns false.
    bool exit(std::exception_ptr error = nullptr);

    // Remote operations; without a live worker they do nothing.
    void launch_topology() override;
    void tear_down_topology() override;

    // Remote read accessors; null when the worker is not connected or not alive.
    Value topology_config();
    Value output_clean_config();
    Value cli_usage_details();    // manager's usage pieces, then the orchestrator's
    Value cli_help_details();     // manager's help texts, then the orchestrator's
    Value topology_name();
    // Fetched once per manager and cached (the null of a failed guard too).
    Value interactive();
    Value help();
    Value logical_devices();
    // Passes the flag on to the orchestrator; the cached interactive() is unchanged.
    // Without a live worker: logs "Cannot set interactive attribute of bringup worker."
    void set_interactive(bool value);

    void _set_log_level(int level) override;

    // Help consolidation from the manager's own option parser.
    void update_help();
    void _update_help(argparse::ArgumentParser& parser);

    // ---- worker server process ---------------------------------------------------
    struct ServerInfo {
        std::optional<int> pid;   // none when the start did not complete
        int port;                 // the port cell's value
        std::string host;
    };
    ServerInfo _start_server();
    void _terminate_server();
    // A client of the worker's server that answered the liveness probe.
    // NoConnectionError after timing.connect_attempts failed attempts.
    std::shared_ptr<xmlrpc::Client> _connect();

    // The port cell: 0 no port yet, 1 the orchestrator could not be made, else the port.
    int _serverport() const;
    void _serverport(int value);

    // The per-run secret every request to the worker's server carries. Never shown.
    const std::string& secret() const { return secret_; }

    // "<vortan.lustrix.raisel.BringUp object at 0x...>"
    std::string repr() const;

    // ---- fields ------------------------------------------------------------------
    std::optional<std::string> orchestrator;
    std::optional<std::string> clean_file;
    // (bringup_log_level is BringUpBase's field.)
    std::string bring_up_class;                    // registered dotted name
    std::unique_ptr<argparse::ArgumentParser> cli_parser;
    std::vector<std::string> manager_cli_help_details;
    std::vector<std::string> manager_cli_usage_details;
    std::shared_ptr<xmlrpc::Client> bringup_worker;
    Value bringup_args = Value::array();
    Value bringup_kwargs = Value::object();
    bool debug = false;
    BringUpTiming timing;

    std::optional<proc::Child> _svr_process;
    std::string _hostname = LOCALHOST;
    bool _isserverstarted = false;
    std::optional<int> _serverpid;

private:
    // Steps of the construction.
    std::shared_ptr<Value> take_settings(const BringUpSettings& settings);   // the given section
    void reset_server_state();
    void apply_command_line();
    void keep_worker_settings(const BringUpSettings& settings);
    void log_instantiation();

    // In the worker server process; returns its exit status.
    int _run_server();
    bool worker_alive();
    // The worker takes its topology down by itself after a signal; has taken it down.
    bool going_down() const;
    bool ended_by_signal() const;
    // Passes the interrupt `signum` the manager got on to the worker (once it launches,
    // only the worker can act on it).
    void pass_on_interrupt(int signum);
    // ---- leaving: signals no longer cut it short, the teardown limit runs ----------
    void start_leaving();
    double limit_left() const;
    // An interrupt that came while leaving: noted, with one warning.
    void defer_interrupt(std::exception_ptr raised);
    // Waits up to `seconds` for the worker's end; true when it has ended.
    bool join_worker(double seconds);
    // Waits, within the limit, for the worker to end by itself and judges its end.
    void await_worker_end();
    // The limit passed: stops the worker; BringupWorkerDied.
    [[noreturn]] void stop_at_limit();
    // Raises BringupWorkerDied (after logging it) when the worker server process has
    // ended although nobody asked it to stop.
    void check_worker();
    // Waits up to `wait` for the worker's start event (a plain sleep once the worker can
    // no longer send it).
    void await_start_event(BringUpTiming::Seconds wait);
    // In the worker server process: sends the start event (once).
    void signal_start_event();
    template <typename F>
    Value remote(const char* debug_line, F&& call);
    Value cached(const char* name, const char* debug_line);

    std::unique_ptr<proc::SharedInt> port_cell_;
    // Start event: the worker server process writes a byte once the port cell is set.
    int start_event_r_ = -1;
    int start_event_w_ = -1;
    // The worker has been asked to stop, or stops serving by itself (after a failed
    // launch, after its teardown): its end is no failure.
    bool worker_end_expected_ = false;
    bool launch_failed_ = false;
    // A keyboard interrupt ended enter(), or was passed on to the worker once it had
    // launched: no settling wait, no hold.
    bool interrupted_ = false;
    // From a successful enter() until leaving begins: every interrupt of this process
    // goes on to the worker at once, which takes its topology down by itself.
    std::optional<signals::InterruptRelay> relay_;
    // The worker's word on its end (see WorkerEnd), and the signal the manager passes on.
    std::unique_ptr<proc::SharedInt> end_cell_;
    std::unique_ptr<proc::SharedInt> passed_cell_;
    // Leaving: when the limit's clock started, and whether an interrupt came.
    std::optional<std::chrono::steady_clock::time_point> leaving_since_;
    bool leaving_interrupted_ = false;
    std::string secret_;          // per run, made before the fork
    std::string fork_log_file_;   // task log file of the worker server process
    unsigned long serial_;        // identifies the manager in the class-wide caches
};

}  // namespace vortan::lustrix
