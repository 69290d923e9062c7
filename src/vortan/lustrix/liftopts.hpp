// The bring-up worker's option set.
#pragma once

#include "vortan/argparse.hpp"

namespace vortan::lustrix {

class BringUpWorkerBase;

// -help, -bringup_log_level, -testbed_file, -logical_testbed_file,
// -tb_yaml_output_file_name, -topology_name, -skip_teardown and -interactive, each bound
// to the worker's field of the same name.
argparse::OptionBinding<BringUpWorkerBase> base_bringup_options();
// Declares base_bringup_options() on `parser`.
void populate_base_bringup_parser(argparse::ArgumentParser& parser);

}  // namespace vortan::lustrix
