/*
 * Declares the bring-up worker's command-line options. base_bringup_options builds a binding table
 * in which each entry gives a help group title, the flag, its parser settings and the
 * BringUpWorkerBase field that receives the value. populate_base_bringup_parser declares that
 * table on a given parser.
 */
#include "vortan/lustrix/liftopts.hpp"

#include "vortan/lustrix/bases.hpp"
#include "vortan/lustrix/utils.hpp"

namespace vortan::lustrix {

namespace {
// The five values -bringup_log_level accepts.
const std::vector<Value> LOG_LEVEL_CHOICES = {"debug", "info", "warning", "error", "critical"};

using W = BringUpWorkerBase;
using argparse::into;
}  // namespace

// Help texts depend on the program name at the time of the call.
argparse::OptionBinding<W> base_bringup_options() {
    using argparse::Action;
    using argparse::SUPPRESS;
    const std::string logging = "Bringup Logging options";
    const std::string integration = "Bringup Vortan Integration options";
    const std::string unit_test = "Bringup Vortan Unit Test Enablement options";
    // Options whose help is SUPPRESS (-help, -testbed_file, -skip_teardown, -interactive) are left
    // out of the help listing. -skip_teardown stores the constant true when given, and
    // -interactive's text is converted through literal_eval.
    return argparse::OptionBinding<W>({
        {"", "-help", {.dest = "help", .action = Action::StoreTrue, .help = SUPPRESS}, into<W>(&W::help)},
        {logging, "-bringup_log_level",
         {.type = argparse::force_lower_str(),
          .choices = LOG_LEVEL_CHOICES,
          .help = help_suppress_lustrix("Logging level for the bringup module.")},
         into<W>(&W::bringup_log_level)},
        {integration, "-testbed_file", {.metavar = "FILE", .help = SUPPRESS}, into<W>(&W::testbed_file)},
        {integration, "-logical_testbed_file",
         {.metavar = "FILE",
          .help = "User-specified testbed configuration that may contain actual static device configuration and "
                  "logical device constraints.  Logical devices are placeholders for actual devices.  "},
         into<W>(&W::logical_testbed_file)},
        {integration, "-tb_yaml_output_file_name",
         {.metavar = "FILE",
          .help = "The name of the synthesized Vortan testbed YAML file that is created after "
                  "a topology has been launched."},
         into<W>(&W::tb_yaml_output_file_name)},
        {integration, "-topology_name", {.help = help_suppress_lustrix("Optional topology name.")},
         into<W>(&W::topology_name)},
        {"", "-skip_teardown", {.action = Action::StoreConst, .const_value = true, .help = SUPPRESS},
         into<W>(&W::skip_teardown)},
        {unit_test, "-interactive", {.type = argparse::literal_eval(), .help = SUPPRESS}, into<W>(&W::interactive)},
    });
}

// Builds the table afresh for each parser it declares on.
void populate_base_bringup_parser(argparse::ArgumentParser& parser) { base_bringup_options().declare(parser); }

}  // namespace vortan::lustrix
