// The reporter package: what the run driver takes from it.
#pragma once

#include "vortan/lustrix/reporter/clean.hpp"

namespace vortan::lustrix {

using reporter::CLEAN_RESULTS_FOLDER_NAME;
using reporter::LustrixJobScopeReporter;

}  // namespace vortan::lustrix
