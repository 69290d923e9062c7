// Internals of the tool's modules that plug-ins must not use: the event loop of the
// orchestrator coroutines, the per-process orchestrator registry and an orchestrator's
// loop state. Not installed with the plug-in headers.
#pragma once

#include "vortan/lustrix/bases.hpp"
#include "vortan/lustrix/utils.hpp"

#include "vortan/eventloop.hpp"
#include "vortan/process.hpp"

#include <exception>
#include <memory>
#include <vector>

namespace vortan::lustrix {

// ---- names the framework is given ------------------------------------------------

inline constexpr const char* PLUGIN_PATH_VARIABLE = "LUSTRIX_PLUGIN_PATH";
inline constexpr const char* INSTALLED_PLUGIN_DIR = "lustrix/plugins";   // below the library's directory
inline constexpr const char* SECRET_HEADER = "X-Lustrix-Secret";
// Gives them to the framework; runs when the library is loaded.
void name_the_framework();

// Logs "<phase> failed due to an exception[ : <text>]" on the bring-up logger.
void log_phase_failure(std::string_view phase, const std::exception& e);

// ---- orchestrator registry -----------------------------------------------------

// The process's registry of orchestrators, in registration order. Entries are owning
// references; a null entry is allowed (readers skip it where they test entries).
struct BringupGlobals {
    std::vector<std::shared_ptr<RegisteredOrchestrator>> bringup_instances;
};
BringupGlobals& bringup_globals();

// Asks every entry, in order, to tear down; the first error ends the walk and propagates.
// A null entry has nothing to tear down and is passed over.
void tear_down_all_topologies();

// ---- the bring-up worker's end -------------------------------------------------

// What the bring-up worker server process tells its manager about its end, through a
// cell they share: 0 while it serves; -N once signal N stopped its work and it takes its
// topologies down; N when it has taken them down after signal N.
struct WorkerEnd {
    proc::SharedInt* cell = nullptr;   // null outside a worker server process
    int signum = 0;                    // the signal that stopped the worker's work
};
WorkerEnd& worker_end();
// Notes that signal `signum` stopped the worker's work; the first one counts.
void note_worker_stop(int signum);

// ---- event loop ----------------------------------------------------------------

// The orchestrator coroutines run on the framework's per-process loop.
using vortan::discard_event_loop_policy;
using vortan::EventLoop;
using vortan::EventLoopTask;
using vortan::get_event_loop;
using vortan::has_event_loop_policy;

// ---- an orchestrator's loop state ----------------------------------------------

struct WorkerInternals {
    static std::shared_ptr<EventLoop>& event_loop(BringUpWorkerBase& w) { return w.event_loop; }
    static std::exception_ptr& stored_exception(BringUpWorkerBase& w) { return w._loop_stored_exception; }
    // The teardown ran to its end without an error.
    static bool topology_down(const BringUpWorkerBase& w) { return w.shutting_down_ && !w.teardown_failed_; }
};

}  // namespace vortan::lustrix
