// The driver's options and its consolidated help.
#include "vortan/lustrix/lustrix_main.hpp"
#include "vortan/lustrix/lustrix_main_internal.hpp"
#include "vortan/secrets.hpp"

#include "vortan/lustrix/raisel.hpp"

#include <filesystem>

namespace fs = std::filesystem;

namespace vortan::lustrix {

using namespace driver;

namespace {

// The %(prog)s placeholders are kept in this text; configure_parser replaces them with the
// program's base name.
std::string assemble_description() {
    std::string text =
        "A tool to perform dynamic topology bringup and/or physical device clean.\n"
        "\n"
        "%(prog)s command line arguments follow.\n"
        "Non-recognized args will be ignored (passed-through)\n"
        "\n"
        "Examples:";
    // The orchestrator example is only shown when the program's base name is exactly "lustrix";
    // any other name gets the shorter example.
    if (base_name(program_name()) == "lustrix") {
        text += "\n      %(prog)s -testbed_file=/path/to/testbed.yaml -clean_file=/path/to/clean.yaml"
                "\n      %(prog)s -logical_testbed_file=/path/to/logical_testbed.yaml "
                "-clean_file=/path/to/clean.yaml -orchestrator=module.class\n    ";
    } else {
        text += "\n      %(prog)s -logical_testbed_file=/path/to/logical_testbed.yaml "
                "-clean_file=/path/to/clean.yaml\n    ";
    }
    // An 80-dash rule closes the description, separating it from the option help that follows.
    text += "\n" + std::string(80, '-') + "\n";
    return text;
}

}  // namespace

const std::string& CLI_DESCRIPTION() {
    // Built on the first call and kept for the whole process, so the program name read then fixes
    // the examples for every later call.
    static const std::string text = assemble_description();
    return text;
}

void JoinNargsAction(argparse::ArgumentParser&, argparse::Namespace& ns, const argparse::Argument& arg,
                     const Value& values, const std::string&) {
    // The words given to a multi-word option are stored as one space-joined string under its
    // destination, so the bound member receives a single string.
    ns[arg.spec.dest] = join_words(as_string_list(values));
}

// ---- options ---------------------------------------------------------------------

argparse::OptionBinding<LustrixMain> LustrixMain::local_options(bool commandline, const std::string& default_logdir) {
    using argparse::Action;
    using argparse::into;
    using argparse::SUPPRESS;
    using M = LustrixMain;
    // Each row holds the help group, the flag, its argparse spec and the setter that stores the
    // parsed value in the named member.
    std::vector<argparse::BoundOption<M>> rows;
    // The testbed, clean file and clean device options exist only when the real command line is
    // parsed.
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
        // default_logdir is read only here, which is why callers without a command line may pass
        // an empty string.
        rows.push_back({"Logging", "-logdir",
                        {.default_value = default_logdir,
                         .metavar = "DIR",
                         .help = "Directory to save lustrix logs,\ndefaults to current working directory."},
                        into<M>(&M::logdir)});
    }
    rows.push_back({"Notification options", "-no_mail",
                    {.action = Action::StoreTrue, .help = "Disable sending email on abort."}, into<M>(&M::no_mail)});
    const std::string prog = program_name();
    // Only the last seven characters are compared: a program name ending in "bringup" hides the
    // -orchestrator help, and a name of seven characters or fewer is compared whole.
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
    // The token may arrive as several words (nargs "+"); JoinNargsAction joins them with spaces
    // before the setter below runs.
    rows.push_back({zelkor, "-result_postback_token",
                    {.action = Action::Custom, .custom = JoinNargsAction, .nargs = "+", .help = SUPPRESS},
                    [](M& m, const Value& v) {
                        into<M>(&M::result_postback_token)(m, v);
                        // The stored token is handed to secrets::remember only when a value was
                        // actually set.
                        if (m.result_postback_token) secrets::remember({*m.result_postback_token});
                    }});
    return argparse::OptionBinding<M>(std::move(rows));
}

std::unique_ptr<ArgvQuotingParser> LustrixMain::configure_local_parser(bool commandline) {
    // Built without automatic help; the -help option is declared only on the main parser in
    // configure_parser.
    auto p = std::make_unique<ArgvQuotingParser>(argparse::ParserSettings{.add_help = false});
    p->set_prog(base_name(program_name()));
    if (commandline)
        lustrix_main_logger().info("Command line : {}", repr(mask_secret_args(proc::argv(), local_word_rule(true))));
    // fails when the working directory is gone
    const std::string default_logdir = commandline ? fs::current_path().string() + "/" + default_dir_name() : "";
    // emplace replaces any earlier binding; the binding is kept so its setters outlive this call,
    // and declare registers its rows on the parser.
    local_binding_.emplace(local_options(commandline, default_logdir));
    local_binding_->declare(*p);
    return p;
}

argparse::WordRule LustrixMain::local_word_rule(bool commandline) {
    // The binding is built only for its flag list, so the empty default log directory has no
    // effect; the list lets the logged command line be masked.
    return argparse::WordRule(local_options(commandline, "").flags());
}

// ---- main parser and consolidated help -------------------------------------------

std::unique_ptr<ArgvQuotingParser> LustrixMain::configure_parser(bool commandline) {
    auto p = std::make_unique<ArgvQuotingParser>(argparse::ParserSettings{.add_help = false});
    // The formatter's shared usage and help lists are what _update_local_help and
    // update_contained_help append to.
    p->set_formatter(std::make_shared<argparse::ExtendableFormatter>());
    const std::string prog = base_name(program_name());
    p->set_prog(prog);
    // The description is built once, but the placeholder is filled on every call with the current
    // base name.
    p->set_description(replace_all(CLI_DESCRIPTION(), "%(prog)s", prog));
    p->set_epilog("");
    if (commandline) {
        p->add_argument_group("Help").add_argument(
            "-help", argparse::ArgSpec{.action = argparse::Action::Help, .help = "show this help message and exit"});
        auto& args = proc::argv();
        // With no arguments at all, "-h" is appended to the process's argument list, so the loop
        // below treats a bare invocation as a help request.
        if (args.size() == 1) args.push_back("-h");
        // Index 0 is the program and is skipped; any later word beginning with "-h" sets
        // help_requested, including "-help" and any longer flag starting that way.
        for (std::size_t i = 1; i < args.size(); ++i)
            if (args[i].rfind("-h", 0) == 0) help_requested = true;
    }
    return p;
}

std::pair<std::vector<std::string>, std::vector<std::string>> LustrixMain::_get_local_usage_help() {
    // The local parser's text comes back split into separate lists of usage pieces and help
    // pieces.
    auto pieces = argparse::take_help_pieces(*local_parser);
    return {std::move(pieces.usages), std::move(pieces.helps)};
}

void LustrixMain::_update_local_help() {
    auto [usages, helps] = _get_local_usage_help();
    // The pieces are appended in order after whatever the shared lists already hold.
    for (auto& u : usages) argparse::ExtendableFormatter::usages().push_back(u);
    for (auto& h : helps) argparse::ExtendableFormatter::helps().push_back(h);
}

void LustrixMain::update_contained_help() {
    // remote returns an empty Value when the worker is not alive; that is not an array, so this
    // throws TypeError rather than adding nothing.
    Value usages = bringup->cli_usage_details();
    if (!usages.is_array()) throw TypeError("the bring-up manager gave no usage details");
    for (const auto& u : usages) argparse::ExtendableFormatter::usages().push_back(str(u));
    Value helps = bringup->cli_help_details();
    if (!helps.is_array()) throw TypeError("the bring-up manager gave no help details");
    for (const auto& h : helps) argparse::ExtendableFormatter::helps().push_back(str(h));
    // A final newline entry closes the usage list after the bring-up pieces.
    argparse::ExtendableFormatter::usages().push_back("\n");
}

}  // namespace vortan::lustrix
