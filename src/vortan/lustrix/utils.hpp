// Shared utilities: option parsing off the argument list, devices-to-clean validation,
// actual device names, logical-router detection and the per-process orchestrator registry.
#pragma once

#include "vortan/value.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vortan::lustrix {

// What the registry, the signal handlers and the exit handler use of an orchestrator.
// BringUpWorkerBase implements it.
class RegisteredOrchestrator {
public:
    virtual ~RegisteredOrchestrator() = default;
    virtual bool shutting_down() const = 0;
    virtual void tear_down_topology(bool raise_stored_exception = true) = 0;
};

// The process's registry of orchestrators, in registration order. Entries are owning
// references; a null entry is allowed (readers skip it where they test entries).
struct BringupGlobals {
    std::vector<std::shared_ptr<RegisteredOrchestrator>> bringup_instances;
};
BringupGlobals& bringup_globals();

// Asks every entry, in order, to tear down; the first error ends the walk and propagates.
void tear_down_all_topologies();

}  // namespace vortan::lustrix
