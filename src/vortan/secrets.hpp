// Secrets of a run, in one place: option values masked wherever the argument list is
// echoed (screen, logs, process table), values seen in this process scrubbed from texts,
// and environment variables with a secret-looking name masked. The tool names its secret
// options.
#pragma once

#include "vortan/argparse.hpp"

#include <string>
#include <vector>

namespace vortan::secrets {

inline constexpr const char* MASK = "********";

// `args` with the values of each option in `options` masked: "-opt v1 v2", "-opt=v" and
// any leading part of the option name ("-opt_pre v"). The values are the words `rule`
// (the parser's) gives the option; the word right after the option counts as one even
// when the parser would refuse it.
std::vector<std::string> mask_args(const std::vector<std::string>& args, const std::vector<std::string>& options,
                                   const argparse::WordRule& rule);
// The values mask_args() masks, as they stand in `args`.
std::vector<std::string> arg_values(const std::vector<std::string>& args, const std::vector<std::string>& options,
                                    const argparse::WordRule& rule);
// Shows `args` with mask_args() in the process table (ps, /proc/<pid>/cmdline) of this
// process and the children it forks; nothing changes when there is nothing to mask.
void hide_in_process_table(const std::vector<std::string>& args, const std::vector<std::string>& options,
                           const argparse::WordRule& rule);

// `text` with every occurrence of each non-empty entry of `secrets` replaced by MASK.
std::string scrub(std::string text, const std::vector<std::string>& secrets);

// The values this process knows as secrets: each remembered value, and its words.
void remember(const std::vector<std::string>& values);
const std::vector<std::string>& known();
// scrub(text, known()).
std::string scrub_known(std::string text);

// An environment entry "NAME=value" as it may be written down: the whole value masked
// when NAME holds TOKEN, SECRET, PASSWORD, PASSWD, CREDENTIAL or KEY in any case, else
// scrubbed of `hide`.
std::string mask_env_entry(const std::string& entry, const std::vector<std::string>& hide);

}  // namespace vortan::secrets
