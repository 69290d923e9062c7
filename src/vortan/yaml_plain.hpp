// YAML 1.1 resolution of plain scalars, shared by the YAML reader and writer.
#pragma once

#include "vortan/value.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vortan::yaml_plain {

// Value of a plain scalar (null, truth value, int incl. base 60, float); nullopt for a text.
std::optional<Value> non_text_value(std::string_view s);
// The plain scalar's value: non_text_value, else the text itself.
Value resolve_plain(std::string s);
// Texts other readers take for numbers or dates (0o17, 1e3, 6.02e23, 1:30, 2024-01-02).
bool looks_like_number_or_date(std::string_view s);

}  // namespace vortan::yaml_plain
