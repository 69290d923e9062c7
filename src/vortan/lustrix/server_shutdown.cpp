/*
 * Keeps a process-wide list of worker servers that it does not own, and asks the first one to stop
 * serving. It does nothing when the list is empty, the first entry is null or that server was
 * already asked to stop.
 */
#include "vortan/lustrix/server_shutdown.hpp"

#include "vortan/log.hpp"
#include "vortan/process.hpp"

namespace vortan::lustrix {

std::vector<ShutdownableServer*>& bringup_server_instance() {
    static std::vector<ShutdownableServer*> servers;
    return servers;
}

void request_bringup_worker_server_shutdown() noexcept {
    auto& servers = bringup_server_instance();
    if (servers.empty() || servers.front() == nullptr) return;
    ShutdownableServer* server = servers.front();
    if (server->shutdown_requested()) return;
    // Logging is wrapped so that a logging failure cannot escape this noexcept function; the
    // shutdown request below still runs.
    try {
        log::getLogger("vortan.lustrix.raisel")
            .debug("Shutting down bringup worker server for process {}...", proc::get_proctitle());
    } catch (...) {
    }
    server->request_shutdown();
}

}  // namespace vortan::lustrix
