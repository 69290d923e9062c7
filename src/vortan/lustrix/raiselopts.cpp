#include "vortan/lustrix/raiselopts.hpp"

namespace vortan::lustrix {

void populate_raisel_parser(argparse::ArgumentParser& parser) {
    using argparse::SUPPRESS;

    auto& clean = parser.add_argument_group("Clean");
    clean.add_argument("-clean_file", {.dest = "clean_file", .metavar = "FILE", .help = SUPPRESS});

    parser.add_argument("-bringup_log_level",
                        {.dest = "bringup_log_level",
                         .type = argparse::force_lower_str(),
                         .choices = {"debug", "info", "warning", "error", "critical"},
                         .help = SUPPRESS});

    auto& selection = parser.add_argument_group("Bringup Orchestrator selection");
    selection.add_argument("-orchestrator", {.dest = "orchestrator", .help = SUPPRESS});
}

}  // namespace vortan::lustrix
