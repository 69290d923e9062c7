// The bring-up manager's option set.
#pragma once

#include "vortan/argparse.hpp"

namespace vortan::lustrix {

class BringUp;

// -clean_file, -bringup_log_level and -orchestrator, all with hidden help, each bound to
// the manager's field of the same name.
argparse::OptionBinding<BringUp> raisel_options();
// Declares raisel_options() on `parser`.
void populate_raisel_parser(argparse::ArgumentParser& parser);

}  // namespace vortan::lustrix
