#include "vortan/lustrix/lustrix_main.hpp"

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

namespace {

std::string base_name(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join_words(const std::vector<std::string>& words) {
    std::string joined;
    for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
    return joined;
}

std::string program_name() {
    const auto& args = proc::argv();
    return args.empty() ? std::string() : args.front();
}

// Every value the upload token took in this process: scrubbed from what is shown,
// logged, mailed or written.
std::vector<std::string>& known_secrets() {
    static std::vector<std::string> secrets;
    return secrets;
}

void remember_secrets(const std::vector<std::string>& values) {
    for (const auto& v : values) {
        if (v.empty()) continue;
        known_secrets().push_back(v);
        // the joined form and its words are secrets as well
        for (const auto& w : argparse::split_whitespace(v)) known_secrets().push_back(w);
    }
}

std::string scrubbed(std::string text) { return scrub_secret_values(std::move(text), known_secrets()); }

std::string assemble_description() {
    std::string text =
        "A tool to perform dynamic topology bringup and/or physical device clean.\n"
        "\n"
        "%(prog)s command line arguments follow.\n"
        "Non-recognized args will be ignored (passed-through)\n"
        "\n"
        "Examples:";
    if (base_name(program_name()) == "lustrix") {
        text += "\n      %(prog)s -testbed_file=/path/to/testbed.yaml -clean_file=/path/to/clean.yaml"
                "\n      %(prog)s -logical_testbed_file=/path/to/logical_testbed.yaml "
                "-clean_file=/path/to/clean.yaml -orchestrator=module.class\n    ";
    } else {
        text += "\n      %(prog)s -logical_testbed_file=/path/to/logical_testbed.yaml "
                "-clean_file=/path/to/clean.yaml\n    ";
    }
    text += "\n" + std::string(80, '-') + "\n";
    return text;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The current local time formatted with DEFAULT_DIR_FORMAT (%f: microseconds).
std::string default_dir_name() {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    std::string format = replace_all(DEFAULT_DIR_FORMAT, "%f", fmt::format("{:06d}", micros));
    char buf[256];
    std::size_t n = std::strftime(buf, sizeof buf, format.c_str(), &tm);
    return std::string(buf, n);
}

std::string opt_text(const std::optional<std::string>& v) { return v ? *v : "None"; }

// Puts a copy of `source` into the log directory as `name`, replacing what stood there.
void copy_into_logdir(const std::string& source, const std::string& logdir, const std::string& name) {
    files::replace_file((fs::path(logdir) / name).string(), files::read_regular_file(source, true), 0666);
}

// Whether the exception in `e` is a T (derived kinds included).
template <typename T>
bool holds(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const T&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The unfiltered stack of a failure, for whoever debugs the tool itself: written to the
// run's log file only (not the screen, not the mail), at debug level.
void log_raw_stack(const std::exception_ptr& exception) {
    const auto& tasklog = log::managed_handlers().tasklog;
    const auto attached = log::handlers();
    if (!tasklog || !tasklog->is_open() || !lustrix_main_logger().isEnabledFor(log::DEBUG) ||
        tasklog->level > log::DEBUG || std::find(attached.begin(), attached.end(), tasklog) == attached.end())
        return;
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    tasklog->emit(log::Record{lustrix_main_logger().name(), log::DEBUG, scrubbed(raw_traceback(exception)), now,
                              static_cast<int>(::getpid())});
}

// -no_mail as the driver last constructed read it; false until a driver read its options.
bool no_mail_of_last_driver = false;

// Calls `body`; an ordinary failure or a keyboard interrupt is reported and counted.
template <typename F>
void guarded(bool send_email, int& exit_code, F&& body) {
    try {
        body();
    } catch (const std::exception&) {
        process_exception(std::current_exception(), send_email);
        exit_code = 1;
    } catch (const KeyboardInterrupt&) {
        process_exception(std::current_exception(), send_email);
        exit_code = 1;
    }
}

}  // namespace

// ---- module items ----------------------------------------------------------------

log::Logger& lustrix_main_logger() { return log::getLogger("vortan.lustrix.lustrix_main"); }

const std::string& CLI_DESCRIPTION() {
    static const std::string text = assemble_description();
    return text;
}

const std::string& MAIL_DOMAIN() {
    static const std::string domain = mail::configured_mail_domain();
    return domain;
}

void init_lustrix_main_module() {
    CLI_DESCRIPTION();
    MAIL_DOMAIN();
}

void JoinNargsAction(argparse::ArgumentParser&, argparse::Namespace& ns, const argparse::Argument& arg,
                     const Value& values, const std::string&) {
    ns[arg.spec.dest] = join_words(as_string_list(values));
}

// ---- failure report and mail -------------------------------------------------------

void process_exception(const std::exception_ptr& exception, bool send_email) {
    std::string traceback;
    for (const auto& line : format_exception(exception)) traceback += line;
    std::string text = holds<KeyboardInterrupt>(exception) ? std::string() : exception_message(exception);
    std::string msg;
    if (!text.empty())
        msg = "Lustrix has failed at an early stage (main) with the following error:\r\n\r\n" + text + "\n" +
              traceback;
    else
        msg = "Lustrix has failed at an early stage (main).\n" + traceback;
    msg = scrubbed(std::move(msg));

    if (exception_type_name(exception) == "ArgsParseError" || text.find("ArgsParseError") != std::string::npos ||
        holds<FailedToCreateBringupWorker>(exception)) {
        std::string shown = scrubbed(text) + "\n";
        log::flush_all();
        std::fwrite(shown.data(), 1, shown.size(), stdout);
        std::fflush(stdout);
    } else {
        lustrix_main_logger().log(log::ERROR, msg);
    }
    log_raw_stack(exception);

    if (send_email) {
        try {
            send_email_to_user(msg);
        } catch (const std::exception&) {
            lustrix_main_logger().error("Failed to send email.");
        }
    }
}

void send_email_to_user(const std::string& msg) {
    const char* user = std::getenv("USER");
    std::string address = mail::make_address(user ? user : "None", MAIL_DOMAIN());
    // One line: a program name with a line break must not reach the headers.
    std::string subject = fmt::format("{} Report -- Error", base_name(program_name()));
    for (char& c : subject)
        if (c == '\r' || c == '\n') c = ' ';
    std::string body = fmt::format("From: {}\r\nTo: {}\r\nSubject: {}\r\n\r\n{}", address, address, subject, msg);
    mail::EmailMsg(address, address, subject, body).send();
}

// ---- construction ----------------------------------------------------------------

LustrixMain::~LustrixMain() = default;

LustrixMain::LustrixMain(const LustrixMainArgs& args) {
    // 1-3: arguments and the command line
    testbed_file = args.testbed_file;
    clean_file = args.clean_file;
    clean_devices = args.clean_devices;
    loglevel = args.loglevel;
    logdir = args.logdir;
    no_logdir = args.no_logdir;
    debug = args.debug;
    no_mail = args.no_mail;
    no_mail_of_last_driver = false;
    orchestrator = args.orchestrator;
    remember_secrets(secret_arg_values(proc::argv()));
    cli = join_words(mask_secret_args(proc::argv()));
    // 4-7: environment and parsers
    runtime_env = runenv::get_runtime_env();
    local_parser = configure_local_parser(args.commandline);
    parser = configure_parser(args.commandline);
    _update_local_help();
    // 8-11: the driver's own options
    local_cliargs = parse_cli_args(*local_parser);
    if (local_cliargs.contains("clean_devices") && local_cliargs["clean_devices"].is_array() &&
        !local_cliargs["clean_devices"].empty()) {
        local_cliargs["clean_devices"] = join_words(as_string_list(local_cliargs["clean_devices"]));
    }
    apply(local_cliargs);
    no_mail_of_last_driver = no_mail;
    if (!debug)
        for (const auto& a : proc::argv())
            if (a == "-pdb") debug = true;
    // 12
    configure_logging();

    // 13-22: the guarded stretch
    try {
        setup_guarded();
    } catch (const KeyboardInterrupt&) {
        cleanup_clean_results();
        cleanup();
        throw;
    } catch (const std::exception&) {
        process_exception(std::current_exception(), !no_mail);
        bool reported = true;
        std::exception_ptr pending;
        try {
            upload_results_to_zelkor_if_required();
        } catch (const std::exception&) {
            try {
                process_exception(std::current_exception(), !no_mail);
            } catch (...) {
                reported = false;
                pending = std::current_exception();
            }
        } catch (...) {
            reported = false;
            pending = std::current_exception();
        }
        cleanup_clean_results();
        cleanup();
        if (!reported) std::rethrow_exception(pending);
        throw ExitRequest{1};
    }
}

void LustrixMain::setup_guarded() {
    auto& logger = lustrix_main_logger();
    const bool real_logdir = truthy(no_logdir) == false && logdir && !logdir->empty();
    if (real_logdir) write_env_file();
    cliargs = help_requested ? Value::object() : parse_cli_args(*parser);
    apply(cliargs);
    if (!help_requested) {
        logger.log(log::DEBUG, log::banner_text("cli_options"));
        logger.log(log::DEBUG, pformat(cliargs));
    }
    testbed = load_testbed(testbed_file);
    if (!help_requested && real_logdir) {
        if (testbed_file && !testbed_file->empty()) copy_into_logdir(*testbed_file, *logdir, "testbed.static.yaml");
        if (clean_file && !clean_file->empty()) copy_into_logdir(*clean_file, *logdir, "testbed.clean.yaml");
    }
    LustrixFileLoader loader(testbed->config);
    cleaninfo = std::make_shared<Value>(clean_file ? loader.load(*clean_file) : loader.load());

    if (!clean_devices.is_null())
        clean_devices = validate_clean_devices(clean_devices);
    else if (const Value* entry = find(*cleaninfo, std::vector<std::string>{"clean_devices"}))
        clean_devices = validate_clean_device_list(*entry);   // the file's list as it is, no text round trip

    instantiate_bringup_worker_if_required();

    if (help_requested) {
        parse_cli_args(*parser);
        throw ExitRequest{0};
    }
    // A signal that came while the set-up ran no wait ends it here.
    signals::run_pending();
    log::banner(logger, "Clean Information");
    logger.log(log::INFO, pformat(*cleaninfo) + "\n");
}

void LustrixMain::apply(const Value& parsed) {
    if (local_binding_) local_binding_->apply(parsed, *this);
}

// ---- options ---------------------------------------------------------------------

argparse::OptionBinding<LustrixMain> LustrixMain::local_options(bool commandline) {
    using argparse::Action;
    using argparse::into;
    using argparse::SUPPRESS;
    using M = LustrixMain;
    std::vector<argparse::BoundOption<M>> rows;
    if (commandline) {
        rows.push_back({"Testbed", "-testbed_file", {.metavar = "FILE", .help = "Testbed YAML file."},
                        into<M>(&M::testbed_file)});
        rows.push_back({"Clean", "-clean_file",
                        {.metavar = "FILE", .help = "YAML File containing clean/bringup\nconfiguration details."},
                        into<M>(&M::clean_file)});
        rows.push_back({"Clean", "-clean_devices",
                        {.nargs = "*",
                         .metavar = "DEVICE",
                         .help = "Specify list of devices to clean, separated by spaces.  To clean groups "
                                 "of devices sequentially, specify as \"[[dev1, dev2], dev3]\"."},
                        into<M>(&M::clean_devices)});
    }
    rows.push_back({"Logging", "-loglevel", {.help = "lustrix logging level. eg: -loglevel='INFO'"},
                    into<M>(&M::loglevel)});
    rows.push_back({"Logging", "-no_logdir", {.action = Action::StoreTrue, .help = SUPPRESS}, into<M>(&M::no_logdir)});
    if (commandline) {
        std::string cwd = fs::current_path().string();   // fails when the directory is gone
        rows.push_back({"Logging", "-logdir",
                        {.default_value = cwd + "/" + default_dir_name(),
                         .metavar = "DIR",
                         .help = "Directory to save lustrix logs,\ndefaults to current working directory."},
                        into<M>(&M::logdir)});
    }
    rows.push_back({"Notification options", "-no_mail",
                    {.action = Action::StoreTrue, .help = "Disable sending email on abort."}, into<M>(&M::no_mail)});
    const std::string prog = program_name();
    std::string tail = prog.size() > 7 ? prog.substr(prog.size() - 7) : prog;
    rows.push_back({"Bringup Orchestrator selection", "-orchestrator",
                    {.metavar = "CLASS_NAME",
                     .help = tail == "bringup" ? SUPPRESS
                                               : "The specified orchestrator is imported and used to launch "
                                                 "and tear down the requested topology."},
                    into<M>(&M::orchestrator)});
    rows.push_back({"Debugging", "-debug",
                    {.action = Action::StoreConst,
                     .const_value = true,
                     .help = "Run lustrix in debugging mode\n(synchronous clean, pdb on error)"},
                    into<M>(&M::debug)});
    const std::string zelkor = "Zelkor Integration";
    rows.push_back({zelkor, "-submitter", {.help = SUPPRESS}, into<M>(&M::submitter)});
    rows.push_back({zelkor, "-related_id", {.help = SUPPRESS}, into<M>(&M::related_id)});
    rows.push_back({zelkor, "-result_id", {.help = SUPPRESS}, into<M>(&M::result_id)});
    rows.push_back({zelkor, "-result_postback_url", {.help = SUPPRESS}, into<M>(&M::result_postback_url)});
    rows.push_back({zelkor, "-result_postback_token",
                    {.action = Action::Custom, .custom = JoinNargsAction, .nargs = "+", .help = SUPPRESS},
                    [](M& m, const Value& v) {
                        into<M>(&M::result_postback_token)(m, v);
                        if (m.result_postback_token) remember_secrets({*m.result_postback_token});
                    }});
    return argparse::OptionBinding<M>(std::move(rows));
}

std::unique_ptr<ArgvQuotingParser> LustrixMain::configure_local_parser(bool commandline) {
    auto p = std::make_unique<ArgvQuotingParser>(argparse::ParserSettings{.add_help = false});
    p->set_prog(base_name(program_name()));
    if (commandline) lustrix_main_logger().info("Command line : {}", repr(mask_secret_args(proc::argv())));
    local_binding_.emplace(local_options(commandline));
    local_binding_->declare(*p);
    return p;
}

// ---- main parser and consolidated help -------------------------------------------

std::unique_ptr<ArgvQuotingParser> LustrixMain::configure_parser(bool commandline) {
    auto p = std::make_unique<ArgvQuotingParser>(argparse::ParserSettings{.add_help = false});
    p->set_formatter(std::make_shared<argparse::ExtendableFormatter>());
    const std::string prog = base_name(program_name());
    p->set_prog(prog);
    p->set_description(replace_all(CLI_DESCRIPTION(), "%(prog)s", prog));
    p->set_epilog("");
    if (commandline) {
        p->add_argument_group("Help").add_argument(
            "-help", argparse::ArgSpec{.action = argparse::Action::Help, .help = "show this help message and exit"});
        auto& args = proc::argv();
        if (args.size() == 1) args.push_back("-h");
        for (std::size_t i = 1; i < args.size(); ++i)
            if (args[i].rfind("-h", 0) == 0) help_requested = true;
    }
    return p;
}

std::pair<std::vector<std::string>, std::vector<std::string>> LustrixMain::_get_local_usage_help() {
    std::vector<std::string> usages, helps;
    std::string usage = local_parser->format_usage();
    if (auto bracket = usage.find('['); bracket != std::string::npos) {
        std::string rest = usage.substr(bracket);
        rest.erase(rest.find_last_not_of(" \t\r\n") + 1);
        usages.push_back("\n");
        usages.push_back(std::string(utf8_length(std::string_view(usage).substr(0, bracket)), ' '));
        usages.push_back(rest);
    }
    local_parser->set_usage(argparse::SUPPRESS);
    if (std::string help = local_parser->format_help(); !help.empty()) helps.push_back(help);
    return {usages, helps};
}

void LustrixMain::_update_local_help() {
    auto [usages, helps] = _get_local_usage_help();
    for (auto& u : usages) argparse::ExtendableFormatter::usages().push_back(u);
    for (auto& h : helps) argparse::ExtendableFormatter::helps().push_back(h);
}

void LustrixMain::update_contained_help() {
    Value usages = bringup->cli_usage_details();
    if (!usages.is_array()) throw TypeError("the bring-up manager gave no usage details");
    for (const auto& u : usages) argparse::ExtendableFormatter::usages().push_back(str(u));
    Value helps = bringup->cli_help_details();
    if (!helps.is_array()) throw TypeError("the bring-up manager gave no help details");
    for (const auto& h : helps) argparse::ExtendableFormatter::helps().push_back(str(h));
    argparse::ExtendableFormatter::usages().push_back("\n");
}

// ---- logging, log directory, environment file --------------------------------------

std::string LustrixMain::run_directory() const {
    if (logdir && !logdir->empty()) return *logdir;
    if (tmplogdir) return tmplogdir->name();
    return "";
}

void LustrixMain::configure_logging() {
    log::capture_warnings(true);
    auto& managed = log::managed_handlers();
    auto attach = [](const std::shared_ptr<log::Handler>& h) {
        for (const auto& existing : log::handlers())
            if (existing == h) return;
        log::add_handler(h);
    };
    attach(managed.screen);
    if (!help_requested) {
        if (truthy(no_logdir) || !logdir || logdir->empty()) {
            tmplogdir = std::make_unique<proc::TempDir>("lustrix");
            logdir.reset();
        } else {
            fs::create_directories(*logdir);
        }
        const std::string dir = run_directory();
        managed.tasklog->changeFile((fs::path(dir) / "Lustrix.log").string());
        attach(managed.tasklog);
        reporter = std::make_unique<LustrixJobScopeReporter>(reporter::ReporterOptions{
            .submitter = submitter, .cli = cli, .resultid = result_id, .logfile = managed.tasklog});
        const fs::path markers = fs::path(dir) / CLEAN_RESULTS_FOLDER_NAME;
        fs::create_directories(markers);
        if (!fs::is_directory(fs::symlink_status(markers)))
            throw OSError("'" + markers.string() + "' is not a directory");
    }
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
    runenv::write_env_variables(out, known_secrets());
    files::replace_file((fs::path(*logdir) / "env.txt").string(), out.str(), 0600);
}

// ---- bring-up phases ---------------------------------------------------------------

void LustrixMain::instantiate_bringup_worker_if_required() {
    auto& logger = lustrix_main_logger();
    const std::string level = help_requested ? "critical" : "info";
    std::shared_ptr<Value> section = std::make_shared<Value>(Value::object());
    const Value* bringup_entry = cleaninfo && cleaninfo->is_object() ? find(*cleaninfo, std::vector<std::string>{"bringup"}) : nullptr;
    if (bringup_entry && bringup_entry->is_object() && !bringup_entry->empty()) {
        Value& first = (*cleaninfo)["bringup"].begin().value();
        section = std::shared_ptr<Value>(cleaninfo, &first);   // shares the clean configuration
    } else {
        logger.debug("No bringup clean configuration was found.");
    }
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
    if (truthy(topology)) testbed = testbed_from_config(topology);
    Value output_clean_config = bringup->output_clean_config();
    if (!truthy(output_clean_config)) return;
    logger.info("Just-in-time clean configuration detected.  Merging ...");
    if (!clean_file) throw ValueError("no clean file to merge the orchestrator's clean configuration into");
    Value jit_cleaninfo = yaml_load_file(*clean_file);
    try {
        if (jit_cleaninfo.is_null()) jit_cleaninfo = Value::object();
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
    if (!cleaninfo->contains("cleaners")) throw KeyError("'cleaners'");
    if (!cleaninfo->contains("devices")) throw KeyError("'devices'");
    Value& cleaners = (*cleaninfo)["cleaners"];
    std::vector<Value*> cleandefs;
    if (cleaners.is_object())
        for (auto& [name, def] : cleaners.items()) cleandefs.push_back(&def);
    else if (!cleaners.is_null())
        throw TypeError("'cleaners' is no mapping: " + repr(cleaners));
    update_cleandefs_with_actual_device_names(testbed.get(), cleandefs);
    const Value& devices = (*cleaninfo)["devices"];
    if (!devices.is_object()) throw TypeError("'devices' is no mapping: " + repr(devices));
    LustrixEngine::update_testbed(*testbed, devices);
    if (reporter) reporter->testbed_name = testbed ? std::optional<std::string>(testbed->name) : std::nullopt;
    if (!reporter) throw RuntimeError("no job reporter: logging was not set up");
    LustrixEngine engine = LustrixEngine::from_cleandefs(cleandefs, *reporter, debug);
    logger.info("Executing lustrix on testbed: {}", testbed->name);
    logger.info("   clean file: {}\n", opt_text(clean_file));
    std::vector<LustrixEngine::DeviceSet> sets;
    if (!clean_devices.is_null()) sets = devices_of_sets(*testbed, clean_devices);
    try {
        if (clean_devices.is_null())
            engine.clean_testbed(*testbed);
        else
            engine.clean(sets);
    } catch (const std::exception&) {
        if (bringup) bringup->set_interactive(false);
        log::root().exception("Caught error while cleaning devices. See device specific logs for details.",
                              std::current_exception());
        throw;
    }
}

// ---- results upload ----------------------------------------------------------------

std::optional<std::string> LustrixMain::get_results_zipfile_content() {
    if (truthy(no_logdir) || !logdir || logdir->empty()) return std::nullopt;
    auto& logger = lustrix_main_logger();
    zip::MemoryZipWriter writer;
    const fs::path top(*logdir);
    for (const auto& entry : zip::walk(*logdir)) {
        for (const auto& [file, kind] : entry.skipped)
            logger.warning("Not archived, {}: {}", kind,
                           repr(std::string_view((fs::path(entry.dirpath) / file).string())));
        for (const auto& file : entry.filenames) {
            fs::path full = fs::path(entry.dirpath) / file;
            std::string name = full.lexically_relative(top).generic_string();
            if (!zip::entry_name_ok(name)) {
                logger.warning("Not archived, a name with control characters or not UTF-8: {}",
                               repr(std::string_view(name)));
                continue;
            }
            writer.add_file(full.string(), name);
        }
    }
    return writer.finish();
}

void LustrixMain::upload_results_to_zelkor_if_required() {
    auto& logger = lustrix_main_logger();
    if (!result_postback_token) return;
    std::optional<std::string> archive = get_results_zipfile_content();
    std::string authorization;
    for (char c : *result_postback_token)
        if (c != '"') authorization += c;
    std::optional<http::FilePart> file_part;
    file_part = http::FilePart{.name = "archive", .filename = "results.zip", .content_type = "application/zip",
                               .data = archive ? *archive : std::string()};

    for (int attempt = 1; attempt <= ZELKOR_UPLOAD_MAX_CONSECUTIVE_RETRIES; ++attempt) {
        try {
            auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
            // the form cannot be made without the related id: the attempt fails here
            if (!related_id) throw KeyError("'related_id': no -related_id given");
            http::Fields fields{{"result_id", result_id.value_or("")},
                                {"related_id", related_id.value_or("")},
                                {"time_stamp", std::to_string(stamp)}};
            logger.debug("Attempting upload for Zelkor result {} ...", opt_text(result_id));
            logger.debug("data = {{'result_id': {}, 'related_id': {}, 'time_stamp': {}}}",
                         result_id ? repr(std::string_view(*result_id)) : "None", related_id ? repr(std::string_view(*related_id)) : "None", stamp);
            if (!result_postback_url) throw KeyError("'result_postback_url': no -result_postback_url given");
            http::Response response = http::post_multipart(*result_postback_url, fields, file_part,
                                                           {{"Authorization", authorization}},
                                                           ZELKOR_UPLOAD_TIMEOUT_SEC);
            if (response.ok()) {
                std::string link_text;
                try {
                    Value body = response.json();
                    if (body.is_object() && body.contains("log_viewer_link") && truthy(body["log_viewer_link"]))
                        link_text = "  Log viewer link : " + str(body["log_viewer_link"]);
                } catch (const std::exception&) {
                }
                logger.info("Zelkor upload succeeded for result {}.{}", opt_text(result_id), link_text);
                return;
            }
            logger.warning("Zelkor upload attempt {} : non-OK response {} : {}", attempt, response.status,
                           scrubbed(response.text));
        } catch (const std::exception& e) {
            logger.warning("Zelkor upload attempt #{} failed : {}.", attempt, scrubbed(e.what()));
        }
        signals::sleep(ZELKOR_UPLOAD_POST_FAILED_WAIT_SEC);
    }
    throw RuntimeError("Zelkor results upload failed.");
}

// ---- run sequence ------------------------------------------------------------------

int LustrixMain::run() {
    int exit_code = 0;
    guarded(!no_mail, exit_code, [&] {
        launch_dynamic_topology_if_required();
        do_clean_if_required();
    });
    guarded(!no_mail, exit_code, [&] { teardown_dynamic_topology_if_required(); });
    cleanup_clean_results();
    guarded(!no_mail, exit_code, [&] { upload_results_to_zelkor_if_required(); });
    std::exception_ptr late;
    signals::run_pending_into(late);   // records a termination signal no wait saw
    if (auto signum = signals::termination_signal()) {
        lustrix_main_logger().error("Lustrix was stopped by signal {}.", SignalError(*signum, nullptr).signame);
        exit_code = 1;
    }
    cleanup();
    return exit_code;
}

void LustrixMain::cleanup_clean_results() {
    std::string dir = run_directory();
    if (dir.empty()) return;
    fs::path folder = fs::path(dir) / CLEAN_RESULTS_FOLDER_NAME;
    if (fs::is_directory(fs::symlink_status(folder))) fs::remove_all(folder);
}

void LustrixMain::cleanup() {
    if (tmplogdir) tmplogdir->cleanup();
}

int main() {
    std::unique_ptr<LustrixMain> driver;
    try {
        driver = std::make_unique<LustrixMain>(LustrixMainArgs{.commandline = true});
    } catch (const std::exception&) {
        // A failure after the options were read still honours -no_mail.
        process_exception(std::current_exception(), !no_mail_of_last_driver);
        throw ExitRequest{1};
    }
    return driver->run();
}

}  // namespace vortan::lustrix
