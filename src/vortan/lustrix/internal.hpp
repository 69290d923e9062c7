// Internals of the tool's modules that plug-ins must not use: the event loop of the
// orchestrator coroutines, the per-process orchestrator registry and an orchestrator's
// loop state. Not installed with the plug-in headers.
#pragma once

#include "vortan/lustrix/bases.hpp"
#include "vortan/lustrix/utils.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <vector>

namespace vortan::lustrix {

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

// ---- event loop ----------------------------------------------------------------

// The gathering future of one run.
struct EventLoopTask {
    bool done = false;
    std::exception_ptr error;
};

// The process's event loop for the orchestrator coroutines. A run watches the signal
// self-pipe, so a deferred signal's handler runs inside the run and its error ends it.
class EventLoop {
public:
    using Task = EventLoopTask;

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // The underlying context (null once closed).
    boost::asio::io_context* context() { return ctx_.get(); }
    bool is_closed() const { return ctx_ == nullptr; }
    // Schedules `coro` as one task (its body runs only inside a run). ValueError on a
    // closed loop.
    std::shared_ptr<Task> gather(boost::asio::awaitable<void> coro);
    // Runs the loop until `task` is done. The task's error comes out of the run; so does
    // an error raised by a pending signal's handler, in which case the task stays pending
    // on the loop. ValueError on a closed loop.
    void run_until_complete(const std::shared_ptr<Task>& task);
    // Drops the loop and every coroutine still pending on it.
    void close();

private:
    std::unique_ptr<boost::asio::io_context> ctx_;
};

// The process's default event loop: made on first request, and again after the policy
// was discarded.
std::shared_ptr<EventLoop> get_event_loop();
// Forgets the default loop, so the next request makes a new one.
void discard_event_loop_policy();
// Whether a default loop is currently held.
bool has_event_loop_policy();

// ---- an orchestrator's loop state ----------------------------------------------

struct WorkerInternals {
    static std::shared_ptr<EventLoop>& event_loop(BringUpWorkerBase& w) { return w.event_loop; }
    static std::exception_ptr& stored_exception(BringUpWorkerBase& w) { return w._loop_stored_exception; }
};

}  // namespace vortan::lustrix
