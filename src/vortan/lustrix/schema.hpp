// The clean-file schema, the image rules, dotted-name translation and the pattern
// validator.
#pragma once

#include "vortan/pattern.hpp"
#include "vortan/plugins.hpp"
#include "vortan/schema_engine.hpp"
#include "vortan/value.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vortan::lustrix {

// Logical devices whose `type` is one of these names (exact, case-sensitive) are
// virtual; every other logical device is physical.
extern const std::vector<std::string> allowed_virtual_device_types;

// A cardinality text equal to this after upper-casing allows any number of images.
inline constexpr const char* DEVICE_IMAGE_ROLE_CARDINALITY_ANY = "ANY";

// The tree of keys a clean file may hold, with its converters.
const schema::Rule& production_clean_schema();

// A text becomes a list of that one text; anything else comes back unchanged.
Value str_or_list(const Value& value);

// Checks and normalises an `images` block. Takes `role_defaults` out of a mapping block
// (the caller's mapping no longer holds it). Throws CleanImageValidationError.
Value validate_images(Value& images);
// Resolves one role given as a mapping or as nothing against `role_defaults`.
Value validate_extended_image_content(const Value& content, const std::string& role,
                                      const Value& role_defaults);
// Checks the image names of one role against the patterns and the cardinality.
void validate_extended_images(const Value& images, const Value& include, const Value& exclude,
                              const std::string& role, const Value& cardinality);

// The registered callable (class or function) named by "module.Member". Throws
// YamlConfigError "Cannot translate '<name>' into a callable object/class" with the cause
// nested.
const plugins::Entry& translate(std::string_view name);

// A validator for values that must match `expression` at their start.
class RegexValidator {
public:
    explicit RegexValidator(std::string expression);
    // Returns `value` when it matches, else throws YamlConfigError. A value that is not a
    // text is matched in its text form.
    Value operator()(const Value& value) const;
    const std::string& expression() const { return pattern_.expression(); }

private:
    Pattern pattern_;
};
RegexValidator regex(std::string expression);

}  // namespace vortan::lustrix
