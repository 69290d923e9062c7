/*
 * Validates lustrix clean configuration: image specifications given as a text, a list or a mapping
 * of roles, the production clean schema built on them, and name and regex checks for configuration
 * rules. validate_images sends each mapping role through validate_extended_image_content, which
 * resolves keys against role_defaults and passes file lists to validate_extended_images for
 * pattern and cardinality checks. Image problems raise CleanImageValidationError; name and regex
 * failures raise YamlConfigError.
 */
#include "vortan/lustrix/schema.hpp"

#include "vortan/lustrix/exceptions.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>

namespace vortan::lustrix {

const std::vector<std::string> allowed_virtual_device_types = {
    "virtual_router",   "virtual_switch",  "virtual_firewall", "virtual_gateway",
    "virtual_host",     "virtual_server",  "virtual_bridge",   "virtual_controller",
    "virtual_balancer", "virtual_monitor", "virtual_appliance", "container",
    "linux_vm",         "traffic_generator",
};

namespace {

// Only ASCII letters change; every other byte, including those of multi-byte UTF-8 characters, is
// left as it is.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// A value resolved from the role's content, else the defaults, else nothing.
Value resolved(const Value& content, const Value& defaults, const char* key, Value fallback = nullptr) {
    // A key present in the content wins even when its value is null: content {"file": null} with
    // defaults {"file": "a.img"} resolves to null, not to the default.
    if (content.contains(key)) return content[key];
    if (defaults.contains(key)) return defaults[key];
    return fallback;
}

Value as_mapping(const Value& v, const char* what, const std::string& role) {
    if (v.is_null()) return Value::object();
    if (!v.is_object())
        throw CleanImageValidationError(
            fmt::format("The {} of image role {} must be a mapping, got {}.", what, role, repr(v)));
    return v;
}

Value import_module(const Value& v) {
    if (!v.is_string()) throw TypeError("expected a dotted module name, got " + repr(v));
    auto found = plugins::import_from_name(v.get<std::string>());
    if (found.what != plugins::Imported::What::Module)
        throw ImportError("'" + found.name + "' is not a module");
    // The value kept is the dotted name itself; the import only proves that it names a module.
    return v;
}

Value images_converter(const Value& v) {
    // validate_images erases role_defaults from its argument, so the schema works on a copy and
    // leaves the caller's configuration untouched.
    Value copy = v;
    return validate_images(copy);
}

}  // namespace

Value str_or_list(const Value& value) {
    if (value.is_string()) return Value::array({value});
    return value;
}

Value validate_images(Value& images) {
    // A single text becomes a one-element list and a list is kept as is; neither gets defaults or
    // pattern checks.
    if (images.is_string()) return Value::array({images});
    if (images.is_array()) return images;
    if (!images.is_object())
        throw CleanImageValidationError(fmt::format("Unknown image type {}.", images.type_name()));
    Value defaults = Value::object();
    // role_defaults is taken out before the loop so it is not treated as a role of its own.
    if (images.contains("role_defaults")) {
        defaults = images["role_defaults"];
        images.erase("role_defaults");
    }
    Value result = Value::object();
    for (auto it = images.begin(); it != images.end(); ++it) {
        const Value& v = it.value();
        if (v.is_string())
            result[it.key()] = Value::array({v});
        else if (v.is_array())
            result[it.key()] = v;
        else if (v.is_object() || v.is_null())
            result[it.key()] = validate_extended_image_content(v, it.key(), defaults);
    }
    return result;
}

Value validate_extended_image_content(const Value& content_in, const std::string& role,
                                      const Value& defaults_in) {
    Value content = as_mapping(content_in, "content", role);
    Value defaults = as_mapping(defaults_in, "defaults", role);
    Value file = resolved(content, defaults, "file");
    Value base_dir = resolved(content, defaults, "base_dir");
    Value include = resolved(content, defaults, "include");
    Value exclude = resolved(content, defaults, "exclude");
    Value cardinality = resolved(content, defaults, "cardinality");
    Value transfer_options = resolved(content, defaults, "transfer_options", Value::object());

    // file and base_dir are exclusive; the test uses truthiness, so an empty text or list for one
    // of them does not count as given.
    if (truthy(file) && truthy(base_dir))
        throw CleanImageValidationError(
            fmt::format("Cannot specify both file and base_dir for image role {}.", role));
    if (truthy(file) && file.is_string()) file = Value::array({file});

    Value stored = Value::object();
    // transfer_options is always stored, defaulting to an empty mapping; file and base_dir entries
    // appear only when given.
    stored["transfer_options"] = transfer_options;
    if (truthy(file)) {
        if (!file.is_array())
            throw CleanImageValidationError(fmt::format(
                "The file of image role {} must be a text or a list, got {}.", role, repr(file)));
        validate_extended_images(file, include, exclude, role, cardinality);
        stored["file"] = file;
    }
    if (truthy(base_dir)) {
        // With base_dir no images are listed here, so cardinality and include must be non-null and
        // are only stored, not checked; exclude may be null.
        if (cardinality.is_null())
            throw CleanImageValidationError(fmt::format(
                "Since base_dir is specified for role {}, cardinality must also be specified.", role));
        if (include.is_null())
            throw CleanImageValidationError(fmt::format(
                "Since base_dir is specified for role {}, include must also be specified.", role));
        stored["base_dir"] = base_dir;
        stored["include"] = include;
        stored["exclude"] = exclude;
        stored["cardinality"] = cardinality;
    }
    return stored;
}

void validate_extended_images(const Value& images, const Value& include, const Value& exclude,
                              const std::string& role, const Value& cardinality) {
    // Each pattern is compiled when it is first applied, so a fault of the inclusion test
    // comes before a bad exclusion pattern, and patterns over no images are not checked.
    std::optional<Pattern> inc, exc;
    auto compiled = [](std::optional<Pattern>& p, const Value& expression) -> const Pattern& {
        if (!p) p.emplace(str(expression));
        return *p;
    };
    // count holds the images that passed both patterns; any failure throws, so at the end it
    // equals the number of images.
    size_t count = 0;
    for (const Value& image : images.is_array() ? images : Value::array({images})) {
        std::string name = str(image);
        if (truthy(include) && !compiled(inc, include).match(name))
            throw CleanImageValidationError(
                fmt::format("Clean image {} does not pass the inclusion pattern {} for role {}.",
                            name, inc->expression(), role));
        if (truthy(exclude) && compiled(exc, exclude).match(name))
            throw CleanImageValidationError(
                fmt::format("Clean image {} unexpectedly passes the exclusion pattern {} for role {}.",
                            name, exc->expression(), role));
        ++count;
    }
    if (!truthy(cardinality)) return;
    // A boolean here is true and means exactly one image; an integer must equal the count.
    // Example: cardinality 2 with three files fails; a negative integer never matches.
    if (cardinality.is_boolean() || cardinality.is_number_integer()) {
        long long expected = cardinality.is_boolean() ? 1 : cardinality.get<long long>();
        if (expected < 0 || static_cast<unsigned long long>(expected) != count)
            throw CleanImageValidationError(fmt::format(
                "Cardinality mismatch.  Number of images found for role {} : {}, cardinality was "
                "specified as {}.",
                role, count, repr(cardinality)));
    } else if (cardinality.is_string()) {
        // The text is upper-cased first, so any ASCII case of the wildcard word is accepted; the
        // error shows the upper-cased form.
        std::string text = upper(cardinality.get<std::string>());
        if (text != DEVICE_IMAGE_ROLE_CARDINALITY_ANY)
            throw CleanImageValidationError(fmt::format(
                "A cardinality of {} was found for role {}, supported values are integer or the "
                "string {}.",
                text, role, DEVICE_IMAGE_ROLE_CARDINALITY_ANY));
    }
}

namespace {
// A time-out in seconds: an integer, 0 (none) or more.
Value checked_seconds(const Value& v) {
    // A float or a text is rejected even when it holds a whole number.
    if (!v.is_number_integer()) throw ValueError("expected an integer, got " + kind_name(v));
    if (!v.is_number_unsigned() && v.get<long long>() < 0)
        throw ValueError("expected an integer of 0 or more (seconds; 0: none), got a negative integer");
    return v;
}
}  // namespace

const schema::Rule& production_clean_schema() {
    using namespace vortan::schema;
    // Built once on first call by a function-local static, so every caller shares one rule object
    // and later calls return it without rebuilding.
    static const Rule rule = [] {
        Rule images = use(images_converter, "validate_images");
        Rule seconds = use(checked_seconds, "seconds");
        Rule module = use(import_module, "import_from_name");
        // Each inner mapping ends with any_key() -> any(), so unknown keys inside a cleaner,
        // device, group or bringup entry are allowed. Every cleaner and bringup entry needs a
        // module that imports, and a group needs a device list.
        return map({
            {optional("extends"), use(str_or_list, "str_or_list")},
            {optional("clean_devices"), is(Type::List)},
            {required("cleaners"),
             map({{any_key(), map({{required("module"), module},
                                   {optional("devices"), is(Type::List)},
                                   {optional("groups"), is(Type::List)},
                                   {optional("timeout"), seconds},
                                   {any_key(), any()}})}})},
            {optional("devices"),
             map({{any_key(), map({{optional("images"), images},
                                   {optional("timeout"), seconds},
                                   {any_key(), any()}})}})},
            {optional("groups"),
             map({{any_key(), map({{required("devices"), is(Type::List)},
                                   {optional("images"), images},
                                   {optional("timeout"), seconds},
                                   {any_key(), any()}})}})},
            {optional("bringup"),
             map({{any_key(), map({{required("module"), module}, {any_key(), any()}})}})},
        });
    }();
    return rule;
}

const plugins::Entry& translate(std::string_view name) {
    std::string message = "Cannot translate '" + std::string(name) + "' into a callable object/class";
    const plugins::Entry* entry = nullptr;
    try {
        entry = &plugins::resolve(name);
        // A name that resolves to something not callable becomes a TypeError so it is wrapped like
        // the lookup failures below.
        if (!entry->callable())
            throw TypeError("'" + entry->name + "' is a " + plugins::kind_name(entry->kind) +
                            ", not a callable object or class");
    } catch (const ImportError&) {
        // Import, attribute and type failures are rethrown as YamlConfigError with the original
        // nested inside, so the cause stays reachable; any other exception passes through
        // unchanged.
        std::throw_with_nested(YamlConfigError(message));
    } catch (const AttributeError&) {
        std::throw_with_nested(YamlConfigError(message));
    } catch (const TypeError&) {
        std::throw_with_nested(YamlConfigError(message));
    }
    return *entry;
}

// The pattern is built here, so a bad expression fails when the validator is made, not when a
// value is checked.
RegexValidator::RegexValidator(std::string expression) : pattern_(expression) {}

Value RegexValidator::operator()(const Value& value) const {
    std::string text = str(value);
    // The value is matched in its text form but returned unchanged, so a matching number keeps its
    // type.
    if (pattern_.match(text)) return value;
    throw YamlConfigError("Value '" + text + "' does not match regex '" + expression() + "'");
}

RegexValidator regex(std::string expression) { return RegexValidator(std::move(expression)); }

}  // namespace vortan::lustrix
