#include "vortan/lustrix/liftopts.hpp"

#include "vortan/lustrix/utils.hpp"

namespace vortan::lustrix {

namespace {
const std::vector<Value> LOG_LEVEL_CHOICES = {"debug", "info", "warning", "error", "critical"};
}

void populate_base_bringup_parser(argparse::ArgumentParser& parser) {
    using argparse::Action;
    using argparse::SUPPRESS;

    parser.add_argument("-help", {.dest = "help", .action = Action::StoreTrue, .help = SUPPRESS});

    auto& logging = parser.add_argument_group("Bringup Logging options");
    logging.add_argument("-bringup_log_level",
                         {.dest = "bringup_log_level",
                          .type = argparse::force_lower_str(),
                          .choices = LOG_LEVEL_CHOICES,
                          .help = help_suppress_lustrix("Logging level for the bringup module.")});

    auto& integration = parser.add_argument_group("Bringup Vortan Integration options");
    integration.add_argument("-testbed_file", {.dest = "testbed_file", .metavar = "FILE", .help = SUPPRESS});
    integration.add_argument(
        "-logical_testbed_file",
        {.dest = "logical_testbed_file",
         .metavar = "FILE",
         .help = "User-specified testbed configuration that may contain actual static device configuration and "
                 "logical device constraints.  Logical devices are placeholders for actual devices.  "});
    integration.add_argument("-tb_yaml_output_file_name",
                             {.dest = "tb_yaml_output_file_name",
                              .metavar = "FILE",
                              .help = "The name of the synthesized Vortan testbed YAML file that is created after "
                                      "a topology has been launched."});
    integration.add_argument("-topology_name",
                             {.dest = "topology_name", .help = help_suppress_lustrix("Optional topology name.")});

    parser.add_argument("-skip_teardown",
                        {.dest = "skip_teardown", .action = Action::StoreConst, .const_value = true, .help = SUPPRESS});

    auto& unit_test = parser.add_argument_group("Bringup Vortan Unit Test Enablement options");
    unit_test.add_argument("-interactive", {.dest = "interactive", .type = argparse::literal_eval(), .help = SUPPRESS});
}

}  // namespace vortan::lustrix
