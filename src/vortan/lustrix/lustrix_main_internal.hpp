// Helpers the driver's units share. Not installed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vortan::lustrix::driver {

std::string base_name(const std::string& path);
std::string join_words(const std::vector<std::string>& words);
// proc::argv()[0], "" when there is none.
std::string program_name();
std::string replace_all(std::string text, const std::string& from, const std::string& to);
// The current local time formatted with DEFAULT_DIR_FORMAT (%f: microseconds).
std::string default_dir_name();
// The text, or "None".
std::string opt_text(const std::optional<std::string>& v);

}  // namespace vortan::lustrix::driver
