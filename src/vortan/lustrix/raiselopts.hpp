// The bring-up manager's option set.
#pragma once

#include "vortan/argparse.hpp"

namespace vortan::lustrix {

// Adds -clean_file, -bringup_log_level and -orchestrator, all with hidden help.
void populate_raisel_parser(argparse::ArgumentParser& parser);

}  // namespace vortan::lustrix
