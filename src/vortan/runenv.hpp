// Run environment: what a run's env.txt records about the process it ran in.
#pragma once

#include "vortan/value.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace vortan::runenv {

// Host, user, process id, working directory, executable, start time and the plug-in
// search path of this process, as a mapping.
Value get_runtime_env();

// "Runtime values" section: one "key : value" line per entry of `runtime_env`.
void write_runtime_values(std::ostream& out, const Value& runtime_env);
// "Environment variables" section, sorted by name. Every occurrence of a text in
// `hide` (non-empty entries) is masked, and so is the whole value of a variable whose
// name holds TOKEN, SECRET, PASSWORD, PASSWD, CREDENTIAL or KEY in any case.
void write_env_variables(std::ostream& out, const std::vector<std::string>& hide = {});

}  // namespace vortan::runenv
