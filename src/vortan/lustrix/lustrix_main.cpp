/*
 * Implements the lustrix run driver declared in lustrix_main.hpp. Construction reads the arguments
 * and the driver's own options, sets up logging and the run directory, then loads the testbed and
 * clean file under a guard that reports failures and ends the process. run() launches bring-up,
 * cleans, tears down, removes the clean-result markers, uploads and removes the temporary
 * directory, with each step guarded so that one failure does not skip the rest. The clean
 * configuration is held in the shared `cleaninfo`, and the bring-up section aliases into it.
 * main() reads the file-level `no_mail_of_last_driver` to decide whether a construction failure is
 * mailed.
 */
#include "vortan/lustrix/lustrix_main.hpp"
#include "vortan/lustrix/lustrix_main_internal.hpp"
#include "vortan/secrets.hpp"

#include "vortan/errors.hpp"
#include "vortan/files.hpp"
#include "vortan/http.hpp"
#include "vortan/lustrix/engine.hpp"
#include "vortan/lustrix/exceptions.hpp"
#include "vortan/lustrix/loader.hpp"
#include "vortan/lustrix/raisel.hpp"
#include "vortan/lustrix/signix.hpp"
#include "vortan/mail.hpp"
#include "vortan/runenv.hpp"
#include "vortan/signals.hpp"
#include "vortan/yaml.hpp"
#include "vortan/zip.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <unistd.h>

namespace fs = std::filesystem;

namespace vortan::lustrix {

using namespace driver;

namespace {

// Puts a copy of `source` into the log directory as `name`, replacing what stood there.
void copy_into_logdir(const std::string& source, const std::string& logdir, const std::string& name) {
    // The whole source is read into memory first, then written under the log directory with mode
    // 0666.
    files::replace_file((fs::path(logdir) / name).string(), files::read_regular_file(source, true), 0666);
}

// -no_mail as the driver last constructed read it; false until a driver read its options.
bool no_mail_of_last_driver = false;

// Reports `failure`. An interrupt that ends the report (the mail waits for its relay) is
// an interrupt of the run like any other: it is reported in turn, without mail, and the
// caller goes on with its next step.
void report(const std::exception_ptr& failure, bool send_email) {
    try {
        process_exception(failure, send_email);
    } catch (const KeyboardInterrupt&) {
        // The second report is made without mail, so it does not wait on the relay again; an
        // interrupt during it reaches the caller.
        process_exception(std::current_exception(), false);
    }
}

// Calls `body`; an ordinary failure or a keyboard interrupt is reported and counted.
template <typename F>
void guarded(bool send_email, int& exit_code, F&& body) {
    // KeyboardInterrupt has its own clause, so an interrupt fails only the current step, and run()
    // still goes on with teardown, upload and cleanup.
    try {
        body();
    } catch (const std::exception&) {
        exit_code = 1;
        report(std::current_exception(), send_email);
    } catch (const KeyboardInterrupt&) {
        exit_code = 1;
        report(std::current_exception(), send_email);
    }
}

// Says so when a termination signal stopped the run (also one that no wait saw yet);
// true then.
bool report_termination_signal() {
    // Pending signal handlers run first, so a signal that no wait has seen yet is recorded before
    // termination_signal() is read.
    std::exception_ptr late;
    signals::run_pending_into(late);
    const auto signum = signals::termination_signal();
    // The SignalError is built only to get the signal's name for the message.
    if (signum) lustrix_main_logger().error("Lustrix was stopped by signal {}.", SignalError(*signum, nullptr).signame);
    return signum.has_value();
}

}  // namespace

// ---- module items ----------------------------------------------------------------

log::Logger& lustrix_main_logger() { return log::getLogger("vortan.lustrix.lustrix_main"); }

const std::string& MAIL_DOMAIN() {
    // The function-local static fixes the domain on the first call; later changes to the
    // environment are not seen.
    static const std::string domain = mail::configured_mail_domain();
    return domain;
}

// Calling both accessors here fixes their values at module start-up rather than at first use.
void init_lustrix_main_module() {
    CLI_DESCRIPTION();
    MAIL_DOMAIN();
}


// ---- construction ----------------------------------------------------------------

LustrixMain::~LustrixMain() = default;

LustrixMain::LustrixMain(const LustrixMainArgs& args) {
    // The order matters. read_own_options must run before configure_logging, which depends on the
    // logdir, no_logdir and loglevel it may set. set_up_guarded runs last because it needs the run
    // directory and the reporter.
    take_arguments(args);
    build_parsers(args.commandline);
    read_own_options();
    configure_logging();
    set_up_guarded();
}

void LustrixMain::take_arguments(const LustrixMainArgs& args) {
    testbed_file = args.testbed_file;
    clean_file = args.clean_file;
    clean_devices = args.clean_devices;
    loglevel = args.loglevel;
    logdir = args.logdir;
    no_logdir = args.no_logdir;
    debug = args.debug;
    no_mail = args.no_mail;
    // Reset so that a failure while this driver parses its options is mailed, whatever an earlier
    // driver had read.
    no_mail_of_last_driver = false;
    orchestrator = args.orchestrator;
    // The word rule is known before any parser exists. Secret values are therefore remembered, and
    // `cli` is kept with them masked, before anything is logged.
    const argparse::WordRule rule = local_word_rule(args.commandline);
    secrets::remember(secret_arg_values(proc::argv(), rule));
    cli = join_words(mask_secret_args(proc::argv(), rule));
    runtime_env = runenv::get_runtime_env();
}

void LustrixMain::build_parsers(bool commandline) {
    local_parser = configure_local_parser(commandline);
    parser = configure_parser(commandline);
    _update_local_help();
}

void LustrixMain::read_own_options() {
    local_cliargs = parse_cli_args(*local_parser);
    if (local_cliargs.contains("clean_devices") && local_cliargs["clean_devices"].is_array() &&
        !local_cliargs["clean_devices"].empty()) {
        // A list given on the command line is joined into one text by join_words;
        // validate_clean_devices checks it later.
        local_cliargs["clean_devices"] = join_words(as_string_list(local_cliargs["clean_devices"]));
    }
    apply(local_cliargs);
    // Recorded now, so main() honours -no_mail if a later construction step fails.
    no_mail_of_last_driver = no_mail;
    // A literal -pdb anywhere in the raw argument list also turns on debug.
    if (!debug)
        for (const auto& a : proc::argv())
            if (a == "-pdb") debug = true;
}

// A failure of the loads and checks is reported, the results are uploaded when asked
// for, and the process ends with 1.
void LustrixMain::set_up_guarded() {
    try {
        load_and_check();
    } catch (const KeyboardInterrupt&) {
        cleanup_clean_results();
        cleanup();
        throw;
    } catch (const std::exception&) {
        report(std::current_exception(), !no_mail);
        // If reporting the upload failure itself throws, or the upload throws something that is
        // not a std::exception, that exception is rethrown after cleanup instead of ending with
        // ExitRequest{1}.
        bool reported = true;
        std::exception_ptr pending;
        try {
            upload_results_to_zelkor_if_required();
        } catch (const std::exception&) {
            try {
                report(std::current_exception(), !no_mail);
            } catch (...) {
                reported = false;
                pending = std::current_exception();
            }
        } catch (...) {
            reported = false;
            pending = std::current_exception();
        }
        cleanup_clean_results();
        if (!reported) {
            cleanup();
            std::rethrow_exception(pending);
        }
        report_termination_signal();
        cleanup();
        throw ExitRequest{1};
    }
}

void LustrixMain::load_and_check() {
    auto& logger = lustrix_main_logger();
    // A real log directory means no_logdir is falsy and logdir is non-empty. configure_logging has
    // already cleared logdir in the other cases.
    const bool real_logdir = truthy(no_logdir) == false && logdir && !logdir->empty();
    if (real_logdir) write_env_file();
    // With help requested, the main parser is not parsed yet, so bring-up can add its help first.
    // It is parsed at the end of this method.
    cliargs = help_requested ? Value::object() : parse_cli_args(*parser);
    apply(cliargs);
    if (!help_requested) {
        logger.log(log::DEBUG, log::banner_text("cli_options"));
        logger.log(log::DEBUG, pformat(cliargs));
    }
    testbed = load_testbed(testbed_file);
    if (!help_requested && real_logdir) {
        // Copies are made only outside help and only into a real log directory; a temporary one
        // gets none.
        if (testbed_file && !testbed_file->empty()) copy_into_logdir(*testbed_file, *logdir, "testbed.static.yaml");
        if (clean_file && !clean_file->empty()) copy_into_logdir(*clean_file, *logdir, "testbed.clean.yaml");
    }
    LustrixFileLoader loader(testbed->config);
    // The testbed configuration lets group members named by alias resolve to device names. Without
    // a clean file the result is {"cleaners": {}, "devices": {}}.
    cleaninfo = std::make_shared<Value>(clean_file ? loader.load(*clean_file) : loader.load());

    // A clean_devices value from the arguments or options takes precedence over the file's own
    // list.
    if (!clean_devices.is_null())
        clean_devices = validate_clean_devices(clean_devices);
    else if (const Value* entry = find(*cleaninfo, std::vector<std::string>{"clean_devices"}))
        clean_devices = validate_clean_device_list(*entry);   // the file's list as it is, no text round trip

    instantiate_bringup_worker_if_required();

    if (help_requested) {
        // The full help, including what update_contained_help added, is printed now.
        // ExitRequest{0} ends the process if parsing returns.
        parse_cli_args(*parser);
        throw ExitRequest{0};
    }
    // A signal that came while the set-up ran no wait ends it here.
    signals::run_pending();
    log::banner(logger, "Clean Information");
    logger.log(log::INFO, pformat(*cleaninfo) + "\n");
}

void LustrixMain::apply(const Value& parsed) {
    // Does nothing until local_binding_ has been set.
    if (local_binding_) local_binding_->apply(parsed, *this);
}

// ---- logging, log directory, environment file --------------------------------------

std::string LustrixMain::run_directory() const {
    // logdir takes precedence, then the temporary directory. The result is empty in help mode,
    // where neither exists.
    if (logdir && !logdir->empty()) return *logdir;
    if (tmplogdir) return tmplogdir->name();
    return "";
}

void LustrixMain::configure_logging() {
    log::capture_warnings(true);
    auto& managed = log::managed_handlers();
    // The membership check keeps a handler from being added twice when several drivers are built
    // in one process.
    auto attach = [](const std::shared_ptr<log::Handler>& h) {
        for (const auto& existing : log::handlers())
            if (existing == h) return;
        log::add_handler(h);
    };
    attach(managed.screen);
    if (!help_requested) {
        if (truthy(no_logdir) || !logdir || logdir->empty()) {
            // The temporary directory replaces the log directory, and logdir is cleared, so no env
            // file, copies or results archive are produced.
            tmplogdir = std::make_unique<proc::TempDir>("lustrix");
            logdir.reset();
        } else {
            fs::create_directories(*logdir);
        }
        const std::string dir = run_directory();
        managed.tasklog->changeFile((fs::path(dir) / "Lustrix.log").string());
        attach(managed.tasklog);
        // The reporter exists only outside help; do_clean_if_required raises RuntimeError without
        // one.
        reporter = std::make_unique<LustrixJobScopeReporter>(reporter::ReporterOptions{
            .submitter = submitter, .cli = cli, .resultid = result_id, .logfile = managed.tasklog});
        const fs::path markers = fs::path(dir) / CLEAN_RESULTS_FOLDER_NAME;
        fs::create_directories(markers);
        // symlink_status means a symbolic link to a directory does not count; OSError is raised
        // instead.
        if (!fs::is_directory(fs::symlink_status(markers)))
            throw OSError("'" + markers.string() + "' is not a directory");
    }
    // A name such as "debug" goes through level_from_name, an integer is used directly, and
    // anything else raises TypeError.
    if (loglevel.is_string()) {
        std::string name = loglevel.get<std::string>();
        auto level = log::level_from_name(name);
        if (!level) throw ValueError("Unknown level: " + repr(std::string_view(name)));
        log::root().setLevel(*level);
    } else if (loglevel.is_number_integer()) {
        log::root().setLevel(loglevel.get<int>());
    } else {
        throw TypeError("Level not an integer or a valid string: " + repr(loglevel));
    }
    log::getLogger("asyncio").setLevel(log::WARNING);
}

void LustrixMain::write_env_file() {
    if (help_requested) return;
    std::ostringstream out;
    Value values = runtime_env;
    values["command_line"] = cli;
    runenv::write_runtime_values(out, values);
    runenv::write_env_variables(out, secrets::known());
    // Mode 0600 keeps the file, which lists known secrets' variables, readable by the owner only.
    // Callers call this only when a real log directory exists.
    files::replace_file((fs::path(*logdir) / "env.txt").string(), out.str(), 0600);
}

// ---- bring-up phases ---------------------------------------------------------------

void LustrixMain::instantiate_bringup_worker_if_required() {
    auto& logger = lustrix_main_logger();
    // Bring-up logs at critical in help mode and at info otherwise.
    const std::string level = help_requested ? "critical" : "info";
    std::shared_ptr<Value> section = std::make_shared<Value>(Value::object());
    const Value* bringup_entry = cleaninfo && cleaninfo->is_object() ? find(*cleaninfo, std::vector<std::string>{"bringup"}) : nullptr;
    if (bringup_entry && bringup_entry->is_object() && !bringup_entry->empty()) {
        // Only the first entry of `bringup`, in mapping order, is used.
        Value& first = (*cleaninfo)["bringup"].begin().value();
        // The aliasing pointer keeps the whole configuration alive, so the section stays valid
        // even after a just-in-time merge replaces `cleaninfo`.
        section = std::shared_ptr<Value>(cleaninfo, &first);   // shares the clean configuration
    } else {
        logger.debug("No bringup clean configuration was found.");
    }
    // Bring-up is created when the section is non-empty or an orchestrator was named.
    if (truthy(*section) || (orchestrator && !orchestrator->empty())) {
        BringUpSettings settings;
        settings.orchestrator = orchestrator;
        settings.bringup_log_level = level;
        settings.clean_config = cleaninfo;
        settings.bringup_clean_config = section;
        settings.debug = debug;
        settings.kwargs = Value{{"interactive", true},
                                {"testbed_file", testbed_file ? Value(*testbed_file) : Value(nullptr)}};
        bringup = std::make_unique<BringUp>(std::move(settings));
        if (help_requested) {
            // In help mode, the topology is launched and torn down only to gather the
            // orchestrator's help.
            launch_dynamic_topology_if_required();
            update_contained_help();
            teardown_dynamic_topology_if_required();
        }
    } else {
        logger.debug("Running in clean-only mode (with bringup disabled).");
        logger.debug("No bringup orchestrator has been specified either via the -orchestrator argument or via "
                     "the clean file.");
    }
}

void LustrixMain::launch_dynamic_topology_if_required() {
    if (!bringup) return;
    auto& logger = lustrix_main_logger();
    bringup->enter();
    Value topology = bringup->topology_config();
    // A non-empty topology from bring-up replaces the loaded testbed.
    if (truthy(topology)) testbed = testbed_from_config(topology);
    Value output_clean_config = bringup->output_clean_config();
    if (!truthy(output_clean_config)) return;
    logger.info("Just-in-time clean configuration detected.  Merging ...");
    // Raised outside the try below, so it fails the launch step.
    if (!clean_file) throw ValueError("no clean file to merge the orchestrator's clean configuration into");
    Value jit_cleaninfo = yaml_load_file(*clean_file);
    try {
        if (jit_cleaninfo.is_null()) jit_cleaninfo = Value::object();
        // The orchestrator's output is merged over the raw file content, and the result is
        // reloaded. If this fails, it is logged and the previous `cleaninfo` stays in use.
        recursive_update(jit_cleaninfo, output_clean_config);
        cleaninfo = std::make_shared<Value>(LustrixFileLoader(testbed->config).load(jit_cleaninfo, *clean_file));
    } catch (const std::exception& e) {
        logger.exception(fmt::format("Just-in-time clean configuration could not be merged : {}.", e.what()),
                         std::current_exception());
    }
    log::banner(logger, "Merged Clean Information");
    logger.log(log::INFO, pformat(*cleaninfo) + "\n");
}

void LustrixMain::teardown_dynamic_topology_if_required() {
    if (!bringup) return;
    bringup->exit(nullptr);
}

// ---- clean phase -------------------------------------------------------------------

void LustrixMain::do_clean_if_required() {
    auto& logger = lustrix_main_logger();
    // The loader always provides both keys, but a configuration replaced by a merge is checked
    // here as well.
    if (!cleaninfo->contains("cleaners")) throw KeyError("'cleaners'");
    if (!cleaninfo->contains("devices")) throw KeyError("'devices'");
    Value& cleaners = (*cleaninfo)["cleaners"];
    // The pointers address the definitions inside `cleaninfo`, so the device-name update changes
    // them in place.
    std::vector<Value*> cleandefs;
    if (cleaners.is_object())
        for (auto& [name, def] : cleaners.items()) cleandefs.push_back(&def);
    else if (!cleaners.is_null())
        throw TypeError("'cleaners' is no mapping: " + repr(cleaners));
    update_cleandefs_with_actual_device_names(testbed.get(), cleandefs);
    const Value& devices = (*cleaninfo)["devices"];
    if (!devices.is_object()) throw TypeError("'devices' is no mapping: " + repr(devices));
    LustrixEngine::update_testbed(*testbed, devices);
    // The reporter gets the testbed name before the check below raises for a missing reporter.
    if (reporter) reporter->testbed_name = testbed ? std::optional<std::string>(testbed->name) : std::nullopt;
    if (!reporter) throw RuntimeError("no job reporter: logging was not set up");
    LustrixEngine engine = LustrixEngine::from_cleandefs(cleandefs, *reporter, debug);
    logger.info("Executing lustrix on testbed: {}", testbed->name);
    logger.info("   clean file: {}\n", opt_text(clean_file));
    try {
        // Inside the handler: devices to clean that name no testbed device fail the clean.
        if (clean_devices.is_null())
            engine.clean_testbed(*testbed);
        else
            engine.clean(devices_of_sets(*testbed, clean_devices));
    } catch (const std::exception&) {
        // Bring-up is made non-interactive before the failure propagates, ahead of the teardown
        // that run() calls next.
        if (bringup) bringup->set_interactive(false);
        log::root().exception("Caught error while cleaning devices. See device specific logs for details.",
                              std::current_exception());
        throw;
    }
}

// ---- run sequence ------------------------------------------------------------------

int LustrixMain::run() {
    int exit_code = 0;
    guarded(!no_mail, exit_code, [&] {
        launch_dynamic_topology_if_required();
        do_clean_if_required();
    });
    guarded(!no_mail, exit_code, [&] { teardown_dynamic_topology_if_required(); });
    // Marker removal is not guarded, so an error here skips the upload and the temporary directory
    // removal.
    cleanup_clean_results();
    guarded(!no_mail, exit_code, [&] { upload_results_to_zelkor_if_required(); });
    // A termination signal forces status 1 even when every step succeeded.
    if (report_termination_signal()) exit_code = 1;
    cleanup();
    return exit_code;
}

void LustrixMain::cleanup_clean_results() {
    std::string dir = run_directory();
    if (dir.empty()) return;
    fs::path folder = fs::path(dir) / CLEAN_RESULTS_FOLDER_NAME;
    // Removed only when it is a real directory; a symbolic link at that name is left in place.
    if (fs::is_directory(fs::symlink_status(folder))) fs::remove_all(folder);
}

void LustrixMain::cleanup() {
    // Only a temporary run directory is removed; a real log directory stays.
    if (tmplogdir) tmplogdir->cleanup();
}

int main() {
    std::unique_ptr<LustrixMain> driver;
    try {
        driver = std::make_unique<LustrixMain>(LustrixMainArgs{.commandline = true});
    } catch (const std::exception&) {
        // A failure after the options were read still honours -no_mail.
        report(std::current_exception(), !no_mail_of_last_driver);
        report_termination_signal();
        throw ExitRequest{1};
    } catch (const KeyboardInterrupt&) {
        // Goes on unreported (the caller describes it), but a termination signal says so.
        report_termination_signal();
        throw;
    }
    // The exit status of run(): 0 or 1.
    return driver->run();
}

}  // namespace vortan::lustrix
