// The bring-up worker's option set.
#pragma once

#include "vortan/argparse.hpp"

namespace vortan::lustrix {

// Adds -help, -bringup_log_level, -testbed_file, -logical_testbed_file,
// -tb_yaml_output_file_name, -topology_name, -skip_teardown and -interactive.
void populate_base_bringup_parser(argparse::ArgumentParser& parser);

}  // namespace vortan::lustrix
