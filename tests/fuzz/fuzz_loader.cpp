// Clean-file content in, clean configuration or one YamlConfigError out: never a crash.
// `extends` is dropped so the fuzzer cannot make the loader read files from the disk.
#include "vortan/lustrix/exceptions.hpp"
#include "vortan/lustrix/loader.hpp"
#include "vortan/plugins.hpp"
#include "vortan/yaml.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vortan::plugins::set_plugin_dirs({});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    vortan::Value v;
    try {
        v = vortan::yaml_load(text, "<fuzz>");
    } catch (const std::exception&) {
        return 0;
    }
    if (v.is_object()) v.erase("extends");
    if (v.is_string()) return 0;   // a text is a file name
    try {
        vortan::Value cfg = vortan::lustrix::LustrixFileLoader().load(v, "<fuzz>");
        if (!cfg.contains("cleaners") || !cfg.contains("devices")) std::abort();
    } catch (const vortan::lustrix::YamlConfigError&) {
    }
    return 0;
}
