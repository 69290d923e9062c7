// YAML text in, value out, dumped and read back: never a crash, and a round trip keeps
// the value.
#include "vortan/yaml.hpp"

#include "same_value.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    vortan::Value v;
    try {
        v = vortan::yaml_load(text, "<fuzz>");
    } catch (const std::exception&) {
        return 0;
    }
    std::string dumped;
    try {
        dumped = vortan::yaml_dump(v);
    } catch (const std::exception&) {
        return 0;   // e.g. a text that is not valid UTF-8
    }
    if (!same_value(vortan::yaml_load(dumped, "<dump>"), v)) std::abort();
    return 0;
}
