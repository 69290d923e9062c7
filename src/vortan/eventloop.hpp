// The per-process event loop of the coroutines. A run watches the signal self-pipe, so a
// deferred signal's handler runs inside the run and its error ends it.
#pragma once

#include <utility>  // std::exchange, used by the asio awaitable header

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>

namespace vortan {

// The gathering future of one run.
struct EventLoopTask {
    bool done = false;
    std::exception_ptr error;
};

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

}  // namespace vortan
