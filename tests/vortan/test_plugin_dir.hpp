// Where the build puts the test-only plug-ins (beside the example plug-in directory).
#pragma once

#include <filesystem>
#include <string>

namespace vortan_test {
inline std::string test_plugin_dir() {
    return (std::filesystem::path(LUSTRIX_TEST_PLUGIN_DIR).parent_path() / "testplugins").string();
}
}  // namespace vortan_test
