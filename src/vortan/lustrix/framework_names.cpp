// The tool's names for the framework's plug-in search and XML-RPC secret header.
#include "vortan/lustrix/internal.hpp"

#include "vortan/plugins.hpp"
#include "vortan/xmlrpc.hpp"

namespace vortan::lustrix {

void name_the_framework() {
    plugins::set_search_names(PLUGIN_PATH_VARIABLE, INSTALLED_PLUGIN_DIR);
    xmlrpc::set_secret_header(SECRET_HEADER);
}

namespace {
[[maybe_unused]] const bool framework_named = (name_the_framework(), true);
}  // namespace

}  // namespace vortan::lustrix
