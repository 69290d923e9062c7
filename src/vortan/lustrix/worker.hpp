// The device worker: a forked child that runs one cleaner on one device and sends the
// clean result tuple back to the engine over a pipe of its own.
#pragma once

#include "vortan/log.hpp"
#include "vortan/lustrix/bases.hpp"
#include "vortan/lustrix/reporter/clean.hpp"
#include "vortan/process.hpp"
#include "vortan/testbed.hpp"
#include "vortan/value.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vortan::lustrix {

// The module's logger, "vortan.lustrix.worker".
log::Logger& worker_logger();

// Text form of a device in messages: "<Device r1>".
std::string device_text(const Device& device);

// The five fields a worker sends back, as one list value:
//   [success, result, device_name, device_clean_metadata, report]
// On failure `result` is CleanExceptionWithTraceback::to_value() and the name and the
// metadata are null.
struct CleanResult {
    bool success = false;
    Value result;
    Value device_name;
    Value device_clean_metadata;
    Value report;

    Value to_value() const;
    // ValueError when `v` is not such a list.
    static CleanResult from_value(const Value& v);
};

class LustrixWorker {
public:
    // `timeout`: the device's time limit (null or seconds); the worker never reads it.
    LustrixWorker(std::shared_ptr<BaseCleaner> cleaner,
                  std::shared_ptr<reporter::LustrixDeviceReporter> reporter,
                  std::shared_ptr<Device> device, Value timeout, bool debug_ = false);
    LustrixWorker(const LustrixWorker&) = delete;
    LustrixWorker& operator=(const LustrixWorker&) = delete;

    // Forks the child, which calls run() once. `log_file_name`: the child's own log file
    // in the task log's directory ("" keeps the parent's). In debug mode the child reads
    // its standard input from /dev/stdin again; otherwise it leads a process group of its
    // own, which every process it starts joins, and stopping the worker stops them all.
    // `stop_reason`: why the parent stops the worker, set before it sends SIGTERM; the
    // child's device then fails with that reason rather than as interrupted.
    void start(const std::string& log_file_name = "", const proc::SharedText* stop_reason = nullptr);

    // In the child: cleans the device inside the device reporter's block and puts the
    // clean result tuple on `queue`. An ordinary error becomes a failure tuple; an
    // interruption (also one that arrived while the clean ended) fails the device, puts
    // its tuple and passes through.
    void run(proc::FrameQueue& queue);

    // Process side, in the parent.
    bool started() const { return process_.valid(); }
    bool is_alive() { return process_.is_alive(); }
    pid_t pid() const { return process_.pid(); }
    void terminate() { process_.terminate(); }
    void signal(int signum) { process_.signal(signum); }
    // Sends `signum` (0: none) to the child, kills it after `grace_seconds` and reaps it.
    // Never throws.
    void stop(double grace_seconds, int signum = SIGTERM) noexcept { process_.stop(grace_seconds, signum); }

    // Descriptors to wait on while the worker is not finished: its result pipe (until
    // the child closed it) and its process descriptor (until reaped). May be empty.
    std::vector<int> wait_fds() const;
    // Reads what the child has sent and reaps it once it has ended. When the child has
    // ended and everything it sent is read, the worker is finished: result() is its tuple,
    // or a failure tuple with a diagnostic when it ended without sending one. Returns
    // true when this call finished the worker.
    bool collect();
    bool finished() const { return finished_; }
    const std::optional<CleanResult>& result() const { return result_; }
    // Why the result is a failure made in this process (the child sent none, or sent
    // one that cannot be read); "" otherwise.
    const std::string& diagnostic() const { return diagnostic_; }
    // Waits for the child to end (at most `timeout_seconds`; nullopt: no limit) while
    // reading what it sends, so a result larger than the pipe buffer gets through.
    // True when the worker finished.
    bool wait(std::optional<double> timeout_seconds);
    // Finishes a worker whose set ended early, after it was stopped (or never started): a
    // result it had already sent is kept; otherwise the device fails with `why` ("timed
    // out after 5 seconds", "interrupted", "not started: ...") in its diagnostics.
    void abandon(const std::string& why);

    std::shared_ptr<BaseCleaner> cleaner;
    std::shared_ptr<reporter::LustrixDeviceReporter> reporter;
    std::shared_ptr<Device> device;
    Value timeout;
    bool _debug = false;

private:
    CleanResult missing_result(const std::string& why);
    // Reads every frame the child has sent; the first one is its result.
    void read_sent();

    proc::Child process_;
    std::optional<proc::FrameQueue> queue_;
    std::optional<CleanResult> result_;
    bool finished_ = false;
    std::string diagnostic_;
    std::chrono::system_clock::time_point started_at_{};
};

}  // namespace vortan::lustrix
