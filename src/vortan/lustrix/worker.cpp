/*
 * Runs one cleaner on one device in a forked child and turns what the child sends back, or its
 * absence, into a CleanResult in the parent. start() creates the frame queue and forks; the child
 * calls run(), which cleans inside the device reporter's block and puts one five-element tuple on
 * the queue. The parent polls with wait_fds(), collect() and wait(): collect() reads frames and,
 * once the child has ended and the pipe is drained, sets result_ and finished_. abandon() finishes
 * a stopped or never-started worker, and missing_result() builds a failure from the parent's
 * reporter when the child sent nothing.
 */
#include "vortan/lustrix/worker.hpp"

#include "vortan/errors.hpp"
#include "vortan/lustrix/exceptions.hpp"
#include "vortan/lustrix/signix.hpp"
#include "vortan/scoped.hpp"
#include "vortan/signals.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include <unistd.h>

namespace vortan::lustrix {

log::Logger& worker_logger() { return log::getLogger("vortan.lustrix.worker"); }

std::string device_text(const Device& device) { return "<Device " + device.name + ">"; }

namespace {
// The diagnostic of a device whose clean the engine ended early.
std::string ended_early(const std::string& device, std::optional<pid_t> pid, const std::string& why) {
    // With no pid the parenthesis is left out; ended_early("r1", 4242, "timed out after 5
    // seconds") gives "Clean of device 'r1' (pid 4242) timed out after 5 seconds.".
    if (!pid) return fmt::format("Clean of device '{}' {}.", device, why);
    return fmt::format("Clean of device '{}' (pid {}) {}.", device, *pid, why);
}
}  // namespace

// ---- CleanResult -----------------------------------------------------------------

Value CleanResult::to_value() const {
    return Value::array({success, result, device_name, device_clean_metadata, report});
}

CleanResult CleanResult::from_value(const Value& v) {
    // Only the shape is checked: exactly five elements and a boolean first; the other four fields
    // are taken as any Value.
    if (!v.is_array() || v.size() != 5 || !v[0].is_boolean())
        throw ValueError("malformed clean result: " + vortan::repr(v));
    return CleanResult{v[0].get<bool>(), v[1], v[2], v[3], v[4]};
}

// ---- LustrixWorker ---------------------------------------------------------------

LustrixWorker::LustrixWorker(std::shared_ptr<BaseCleaner> cleaner_,
                             std::shared_ptr<reporter::LustrixDeviceReporter> reporter_,
                             std::shared_ptr<Device> device_, Value timeout_, bool debug_)
    : cleaner(std::move(cleaner_)),
      reporter(std::move(reporter_)),
      device(std::move(device_)),
      timeout(std::move(timeout_)),
      _debug(debug_) {
    // Every later method dereferences these three pointers, so a null one is refused here rather
    // than in the child.
    if (!cleaner || !reporter || !device)
        throw TypeError("LustrixWorker needs a cleaner, a device reporter and a device");
}

void LustrixWorker::start(const std::string& log_file_name, const proc::SharedText* stop_reason) {
    // A second start would fork another child and replace the queue the first one writes to.
    if (started()) throw RuntimeError("the worker of device '" + device->name + "' was already started");
    // Done once here rather than in every child: the logger and the marker's name.
    worker_logger();
    reporter->prepare_marker();
    // The queue is made before the fork so that both processes share its pipe; the child closes
    // the reader end and the parent the writer end.
    queue_.emplace();
    started_at_ = std::chrono::system_clock::now();
    proc::ForkOptions options;
    options.log_file_name = log_file_name;
    options.reopen_stdin = _debug;
    // In debug mode the worker stays in the terminal's group, to read it.
    options.own_process_group = !_debug;
    process_ = proc::fork_child(
        [this, stop_reason] {
            queue_->close_reader();
            if (stop_reason)
                signals::install(SIGTERM, [this, stop_reason](int) {
                    const std::string why = stop_reason->get();
                    throw KeyboardInterrupt{why.empty() ? "" : ended_early(device->name, ::getpid(), why)};
                });
            run(*queue_);
            return 0;
        },
        options);
    queue_->close_writer();
}

void LustrixWorker::run(proc::FrameQueue& queue) {
    const auto& lg = worker_logger();
    const std::string cls = cleaner->bare_class_name();
    lg.info("Starting to clean device '{}' using '{}'", device->name, cls);
    CleanResult record;
    try {
        // The device's own clean object: what the clean changes in it goes back.
        Value no_clean = Value::object();
        // Points at the device's own clean object, so the copy taken after the clean holds
        // whatever the clean changed in it.
        const Value* metadata = &device->clean;
        if (device->clean.is_null()) {
            lg.debug("Could not find device.clean for device {}. ", device_text(*device));
            metadata = &no_clean;
        }
        // Steps are passed only to cleaners that say they take them; others get null.
        reporter::LustrixDeviceSteps* steps = cleaner->clean_takes_steps() ? &reporter->steps : nullptr;
        Value returned = vortan::scoped(*reporter, [&] {
            Value r;
            try {
                r = cleaner->clean(*device, steps);
            } catch (const std::exception&) {
                // A stop that ended the clean's helpers (and so the clean) wins.
                signals::run_pending();
                throw;
            }
            signals::run_pending();
            lg.info("Finished cleaning device '{}' using '{}'.", device->name, cls);
            return r;
        });
        // Success carries the device name and its clean object as they stand after the clean.
        record = CleanResult{true, std::move(returned), device->name, *metadata,
                             reporter->get_report_content()};
    } catch (const std::exception&) {
        const auto error = std::current_exception();
        lg.exception(fmt::format("Caught error while attempting to clean device:\n"
                                 "  cleaner = {}\n   device = {}\n      pid = {}\n\n",
                                 cls, device_text(*device), ::getpid()),
                     error);
        // The post-mortem runs only in debug mode, where the child still reads the terminal.
        if (_debug) signix::post_mortem(error);
        lg.info("Finished cleaning device '{}' using '{}'.", device->name, cls);
        Value report = reporter->get_report_content();
        // On failure the name and metadata fields are null, as the tuple layout requires.
        record = CleanResult{false, CleanExceptionWithTraceback(error, device->name).to_value(),
                             nullptr, nullptr, std::move(report)};
    } catch (...) {
        // Interrupted: the reporter recorded the device as failed; send that report, then
        // let the interrupt end the child.
        const auto error = std::current_exception();
        try {
            // The reporter is stopped here only if the interrupt came outside its block, which
            // would otherwise have stopped it.
            if (!reporter->stop_time) reporter->stop(error);   // interrupted outside its block
            queue.put(CleanResult{false, CleanExceptionWithTraceback(error, device->name).to_value(),
                                  nullptr, nullptr, reporter->get_report_content()}
                          .to_value());
        } catch (...) {
        }
        // Any error while sending is swallowed above so that the original interrupt is what ends
        // the child.
        throw;
    }
    queue.put(record.to_value());
}

std::vector<int> LustrixWorker::wait_fds() const {
    std::vector<int> fds;
    // Before start or after finishing there is nothing to wait on, so the list is empty.
    if (finished_ || !started()) return fds;
    // The pipe is watched only while the child's write end is still open.
    if (queue_ && !queue_->writer_closed() && queue_->read_fd() >= 0) fds.push_back(queue_->read_fd());
    if (process_.pidfd() >= 0) fds.push_back(process_.pidfd());
    return fds;
}

void LustrixWorker::read_sent() {
    if (!queue_) return;
    try {
        while (auto v = queue_->try_read()) {
            // Only the first frame becomes the result; later frames are still read so that the
            // pipe drains.
            if (!result_) result_ = CleanResult::from_value(*v);
        }
    } catch (const std::exception& e) {
        // An unreadable frame becomes a failure only if no result came before it.
        if (!result_) result_ = missing_result(std::string("sent a result that cannot be read: ") + e.what());
    }
}

bool LustrixWorker::collect() {
    if (finished_ || !started()) return false;
    read_sent();
    // A live child may still write, so the worker is not finished yet.
    if (process_.is_alive()) return false;
    // Everything the child wrote is in the pipe now.
    read_sent();
    if (!result_) {
        const int code = process_.exitcode().value_or(-1);
        std::string how;
        // A negative code is a signal number: -9 gives "was killed by signal 9 (SIGKILL)".
        if (code < 0) {
            const char* abbrev = ::sigabbrev_np(-code);
            how = fmt::format("was killed by signal {}{}", -code,
                              abbrev ? fmt::format(" (SIG{})", abbrev) : std::string());
        } else {
            how = fmt::format("exited with status {}", code);
        }
        result_ = missing_result(how + " without sending its clean result");
    }
    // Dropping the queue closes the parent's end of the pipe.
    queue_.reset();
    finished_ = true;
    return true;
}

bool LustrixWorker::wait(std::optional<double> timeout_seconds) {
    using clock = std::chrono::steady_clock;
    const auto begin = clock::now();
    // Each wait is at most 0.5 s, and never more than the time left: with a 1.2 s limit and 1.0 s
    // gone, the step is 0.2 s.
    while (!collect() && !finished_) {
        double step = 0.5;
        if (timeout_seconds) {
            const double left =
                *timeout_seconds - std::chrono::duration<double>(clock::now() - begin).count();
            if (left <= 0) return false;
            step = std::min(step, left);
        }
        signals::wait_any(wait_fds(), step);
    }
    return true;
}

void LustrixWorker::abandon(const std::string& why) {
    if (finished_) return;
    // Frames from a child that has already ended are read so that a result it sent is kept instead
    // of overwritten.
    if (started() && !process_.is_alive()) read_sent();
    if (!result_) {
        diagnostic_ = ended_early(device->name, started() ? std::optional<pid_t>(pid()) : std::nullopt, why);
        reporter->diags.push_back(diagnostic_ + "\n");
        reporter->add_result(vortan::results::Failed);
        // A reporter that never started takes the fork time, or the present time for a worker that
        // never started, so that stop() has a start to measure from.
        if (!reporter->start_time)
            reporter->start_time = started() ? started_at_ : std::chrono::system_clock::now();
        reporter->stop();
        result_ = CleanResult{false,
                              CleanExceptionWithTraceback(std::make_exception_ptr(RuntimeError(diagnostic_)),
                                                          device->name)
                                  .to_value(),
                              nullptr, nullptr, reporter->get_report_content()};
    }
    queue_.reset();
    finished_ = true;
}

CleanResult LustrixWorker::missing_result(const std::string& why) {
    // Called only after start, so pid() names the child that sent nothing.
    diagnostic_ = fmt::format("Clean process of device '{}' (pid {}) {}.", device->name, pid(), why);
    const auto error = std::make_exception_ptr(RuntimeError(diagnostic_));
    // The child's report never came: the device reporter made before the fork records
    // the failure instead.
    if (!reporter->start_time) reporter->start_time = started_at_;
    reporter->stop(error);
    Value report = reporter->get_report_content();
    return CleanResult{false, CleanExceptionWithTraceback(error, device->name).to_value(), nullptr,
                       nullptr, std::move(report)};
}

}  // namespace vortan::lustrix
