/*
 * Builds the bring-up manager's hidden option set and declares it on an argument parser. Each
 * entry pairs a group title, a flag, parser settings and a binding that stores the parsed value
 * into the matching BringUp field. The log level is converted by force_lower_str and limited to
 * five choices.
 */
#include "vortan/lustrix/raiselopts.hpp"

#include "vortan/lustrix/raisel.hpp"

namespace vortan::lustrix {

argparse::OptionBinding<BringUp> raisel_options() {
    using argparse::into;
    using argparse::SUPPRESS;
    using B = BringUp;
    return argparse::OptionBinding<B>({
        {"Clean", "-clean_file", {.metavar = "FILE", .help = SUPPRESS}, into<B>(&B::clean_file)},
        {"", "-bringup_log_level",
         {.type = argparse::force_lower_str(),
          .choices = {"debug", "info", "warning", "error", "critical"},
          .help = SUPPRESS},
         into<B>(&B::bringup_log_level)},
        {"Bringup Orchestrator selection", "-orchestrator", {.help = SUPPRESS}, into<B>(&B::orchestrator)},
    });
}

void populate_raisel_parser(argparse::ArgumentParser& parser) { raisel_options().declare(parser); }

}  // namespace vortan::lustrix
