// Where the build puts the test-only plug-ins.
#pragma once

#include <filesystem>
#include <string>

namespace vortan_test {
inline std::string test_plugin_dir() {
    return LUSTRIX_TEST_PLUGIN_DIR;
}
}  // namespace vortan_test
