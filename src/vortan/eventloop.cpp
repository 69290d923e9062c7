// The per-process event loop of the coroutines; a run watches the signal self-pipe.
#include "vortan/eventloop.hpp"

#include "vortan/errors.hpp"
#include "vortan/signals.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <unistd.h>

namespace vortan {

namespace {

// Watches the signal self-pipe during one run; pending handlers run in the loop, and
// what they raise comes out of the run.
struct SignalWatch : std::enable_shared_from_this<SignalWatch> {
    SignalWatch(boost::asio::io_context& ctx, int fd) : sd(ctx, fd) {}
    boost::asio::posix::stream_descriptor sd;
    bool active = true;

    void arm() {
        sd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this()](const boost::system::error_code& ec) {
                          if (ec || !self->active) return;
                          self->arm();
                          run_pending(self->sd.get_executor());
                      });
    }

    // A signal queued behind one whose handler raised runs at the loop's next step.
    template <typename Executor>
    static void run_pending(const Executor& ex) {
        try {
            signals::run_pending();
        } catch (...) {
            if (signals::has_pending()) boost::asio::post(ex, [ex] { run_pending(ex); });
            throw;
        }
    }
};

std::shared_ptr<EventLoop>& default_loop() {
    static std::shared_ptr<EventLoop> loop;
    return loop;
}

}  // namespace

EventLoop::EventLoop() : ctx_(std::make_unique<boost::asio::io_context>(1)) {}
EventLoop::~EventLoop() = default;

std::shared_ptr<EventLoop::Task> EventLoop::gather(boost::asio::awaitable<void> coro) {
    if (!ctx_) throw ValueError("Event loop is closed");
    auto task = std::make_shared<Task>();
    boost::asio::co_spawn(*ctx_, std::move(coro), [task](std::exception_ptr e) {
        task->done = true;
        task->error = e;
    });
    return task;
}

void EventLoop::run_until_complete(const std::shared_ptr<Task>& task) {
    if (!ctx_) throw ValueError("Event loop is closed");
    auto& ctx = *ctx_;
    if (ctx.stopped()) ctx.restart();
    int fd = ::dup(signals::wakeup_fd());
    if (fd < 0) throw OSError("cannot watch the signal pipe");
    auto watch = std::make_shared<SignalWatch>(ctx, fd);
    watch->arm();
    struct Disarm {
        std::shared_ptr<SignalWatch> w;
        ~Disarm() {
            w->active = false;
            boost::system::error_code ignored;
            w->sd.cancel(ignored);
        }
    } disarm{watch};
    while (!task->done) {
        if (ctx.run_one() == 0 && !task->done) {
            if (ctx.stopped()) ctx.restart();
        }
    }
    // A signal that arrived while the task ran without yielding still counts for it.
    if (signals::has_pending()) SignalWatch::run_pending(ctx.get_executor());
    if (task->error) std::rethrow_exception(task->error);
}

void EventLoop::close() {
    if (!ctx_) return;
    ctx_->stop();
    ctx_.reset();
}

std::shared_ptr<EventLoop> get_event_loop() {
    auto& loop = default_loop();
    if (!loop) loop = std::make_shared<EventLoop>();
    return loop;
}

void discard_event_loop_policy() { default_loop().reset(); }
bool has_event_loop_policy() { return default_loop() != nullptr; }

}  // namespace vortan
