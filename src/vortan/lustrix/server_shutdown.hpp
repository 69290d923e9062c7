// The bring-up worker server's shutdown request, shared by the worker bases and the
// bring-up manager (each uses the other; this piece needs neither).
#pragma once

#include <vector>

namespace vortan::lustrix {

// What the shutdown request needs of the worker process's XML-RPC server.
class ShutdownableServer {
public:
    virtual ~ShutdownableServer() = default;
    virtual bool shutdown_requested() const = 0;
    // The serve loop ends once the request in progress has been answered.
    virtual void request_shutdown() = 0;
};

// In the bring-up worker server process: that process's server, appended right after
// it is made. Empty in every other process. Not owning.
std::vector<ShutdownableServer*>& bringup_server_instance();

// Asks the process's worker server to stop serving; does nothing where there is none or
// where the shutdown was already requested. Raises nothing.
void request_bringup_worker_server_shutdown() noexcept;

}  // namespace vortan::lustrix
