#include "vortan/lustrix/utils.hpp"

#include "vortan/log.hpp"

namespace vortan::lustrix {

namespace {
const log::Logger& logger() {
    static log::Logger& l = [] () -> log::Logger& {
        auto& lg = log::getLogger("vortan.lustrix.utils");
        lg.setLevel(log::WARNING);
        return lg;
    }();
    return l;
}
}  // namespace

BringupGlobals& bringup_globals() {
    static BringupGlobals globals;
    return globals;
}

void tear_down_all_topologies() {
    logger().info("Tearing down all topologies...");
    // Index loop: a teardown may register nothing new, but never hold an iterator across it.
    auto& list = bringup_globals().bringup_instances;
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto entry = list[i];
        entry->tear_down_topology(true);
    }
}

}  // namespace vortan::lustrix
