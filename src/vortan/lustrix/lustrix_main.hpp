// The run driver of the lustrix command: options, logging and the run directory, the
// testbed and clean-file loads, bring-up, clean, teardown, results upload, failure
// reports and mail.
#pragma once

#include "vortan/log.hpp"
#include "vortan/lustrix/reporter.hpp"
#include "vortan/lustrix/utils.hpp"
#include "vortan/process.hpp"
#include "vortan/testbed.hpp"
#include "vortan/value.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace vortan::lustrix {

class BringUp;

// ---- module constants ------------------------------------------------------------
inline constexpr const char* DEFAULT_DIR_FORMAT = "Lustrix_%Y%b%d_%H:%M:%S.%f";
inline constexpr int ZELKOR_UPLOAD_MAX_CONSECUTIVE_RETRIES = 3;
inline constexpr int ZELKOR_UPLOAD_POST_FAILED_WAIT_SEC = 1;
inline constexpr int ZELKOR_UPLOAD_TIMEOUT_SEC = 10;

// The mail domain of the users' addresses (LUSTRIX_MAIL_DOMAIN, default "localhost"),
// fixed when the module is first used.
const std::string& MAIL_DOMAIN();
// The description of the main parser, "%(prog)s" kept as placeholder. Assembled once,
// from the program name at that moment: init_lustrix_main_module() fixes it (the
// program's entry calls it before it may rewrite the program name), else first use.
const std::string& CLI_DESCRIPTION();
void init_lustrix_main_module();
// The module's logger, "vortan.lustrix.lustrix_main".
log::Logger& lustrix_main_logger();

// Reports a failure being handled: option errors and a failed orchestrator start print
// their text on stdout; everything else is logged at ERROR with its traceback. With
// `send_email` the full report is mailed to the user ("Failed to send email." when
// that fails). The upload token never appears in what is shown or mailed.
void process_exception(const std::exception_ptr& exception, bool send_email = true);
// Mails `msg` from and to $USER@MAIL_DOMAIN(); a USER that is no plain login name is
// refused (ValueError) rather than put into the mail headers.
void send_email_to_user(const std::string& msg);

// The word list of `-result_postback_token` joined by single blanks.
void JoinNargsAction(argparse::ArgumentParser& parser, argparse::Namespace& ns,
                     const argparse::Argument& arg, const Value& values, const std::string& option_string);

// The driver's pauses and limits. The defaults are the command's; tests shorten them.
struct DriverTiming {
    int upload_attempts = ZELKOR_UPLOAD_MAX_CONSECUTIVE_RETRIES;
    std::chrono::milliseconds upload_retry_pause = std::chrono::seconds(ZELKOR_UPLOAD_POST_FAILED_WAIT_SEC);
    std::chrono::seconds upload_timeout{ZELKOR_UPLOAD_TIMEOUT_SEC};
};

// What one results upload sends: the archive (none: an empty one) with the ids, to the
// URL, authorised by the token. Every attempt sends the archive from where it lies here.
struct UploadRequest {
    std::string token;
    std::optional<std::string> url{};
    std::optional<std::string> result_id{};
    std::optional<std::string> related_id{};
    std::optional<std::string> archive{};
};

// The regular files under `logdir` as a ZIP archive, built in one buffer that is
// returned as is; links, FIFOs, sockets, devices and names with control characters or
// not UTF-8 are left out with a warning. A file that cannot be read raises OSError.
std::string pack_log_directory(const std::string& logdir);

// Posts the request up to timing.upload_attempts times; each failed attempt is logged
// and followed by timing.upload_retry_pause. RuntimeError when no attempt succeeded.
void upload_results(const UploadRequest& request, const DriverTiming& timing);

// Constructor arguments; commandline mode takes everything from the argument list.
struct LustrixMainArgs {
    std::optional<std::string> testbed_file{};
    std::optional<std::string> clean_file{};
    Value clean_devices{};                   // null, a text or a list of names
    Value loglevel = static_cast<int>(log::INFO);   // a level number or a level name
    std::optional<std::string> logdir{};
    Value no_logdir{};                       // null or a truth value
    std::optional<std::string> orchestrator{};
    bool debug = false;
    bool no_mail = false;
    bool commandline = false;
    DriverTiming timing{};
};

class LustrixMain {
public:
    // Sets the run up. Ends the process (vortan::ExitRequest) with 0 after help and with
    // 1 after reporting a failure of the loads and checks; a failure before that (options,
    // logging) or a keyboard interrupt goes to the caller.
    explicit LustrixMain(const LustrixMainArgs& args = {});
    ~LustrixMain();
    LustrixMain(const LustrixMain&) = delete;
    LustrixMain& operator=(const LustrixMain&) = delete;

    // Launch and clean, teardown, marker removal, upload, temporary directory removal.
    // 0 when no step failed, else 1.
    int run();

    std::unique_ptr<ArgvQuotingParser> configure_local_parser(bool commandline);
    // How the driver's own parser tells options from values (it reads the secret token),
    // known before the parser is built.
    static argparse::WordRule local_word_rule(bool commandline);
    std::unique_ptr<ArgvQuotingParser> configure_parser(bool commandline);
    std::pair<std::vector<std::string>, std::vector<std::string>> _get_local_usage_help();
    void _update_local_help();
    void update_contained_help();
    void configure_logging();
    void write_env_file();
    void instantiate_bringup_worker_if_required();
    void launch_dynamic_topology_if_required();
    void teardown_dynamic_topology_if_required();
    void do_clean_if_required();
    // The log directory as an in-memory ZIP archive (stored entries); nullopt without a
    // real log directory.
    std::optional<std::string> get_results_zipfile_content();
    void upload_results_to_zelkor_if_required();
    void cleanup_clean_results();
    void cleanup();

    // Settings (see the option table of the command).
    std::optional<std::string> testbed_file;
    std::optional<std::string> clean_file;
    Value clean_devices;
    Value loglevel;
    std::optional<std::string> logdir;
    Value no_logdir;
    bool debug = false;
    bool no_mail = false;
    std::shared_ptr<Testbed> testbed;
    std::optional<std::string> orchestrator;
    std::unique_ptr<BringUp> bringup;
    bool help_requested = false;
    std::unique_ptr<LustrixJobScopeReporter> reporter;
    std::string cli;   // the command line, upload token masked
    std::optional<std::string> submitter;
    std::optional<std::string> result_id;
    std::unique_ptr<proc::TempDir> tmplogdir;
    Value runtime_env;
    std::unique_ptr<ArgvQuotingParser> local_parser;
    std::unique_ptr<ArgvQuotingParser> parser;
    Value local_cliargs;
    std::optional<std::string> related_id;
    std::optional<std::string> result_postback_url;
    std::optional<std::string> result_postback_token;
    Value cliargs;
    std::shared_ptr<Value> cleaninfo;
    DriverTiming timing;

private:
    // The driver's own options, each bound to its field; `default_logdir` is the
    // default of -logdir (command-line mode only).
    static argparse::OptionBinding<LustrixMain> local_options(bool commandline, const std::string& default_logdir);
    std::optional<argparse::OptionBinding<LustrixMain>> local_binding_;
    void apply(const Value& parsed);
    // The construction steps, in order (configure_logging comes between the last two).
    void take_arguments(const LustrixMainArgs& args);
    void build_parsers(bool commandline);
    void read_own_options();
    void set_up_guarded();
    void load_and_check();
    std::string run_directory() const;
};

// The command's entry: builds the driver for the command line and runs it. A failure
// of the construction is reported and ends the process with status 1; it is mailed
// unless the driver had read -no_mail when it failed (an error in the options themselves
// comes before that, so it is always mailed).
int main();

}  // namespace vortan::lustrix
