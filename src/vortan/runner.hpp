// Runs a group of forked children at once: starts them, waits on all of them under one
// deadline, hands over each as it finishes and stops and reaps the rest on every way out.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace vortan {

// Time-outs and grace periods travel in this unit.
using Seconds = std::chrono::duration<double>;

// One forked child as the runner drives it. The fork itself is the job's own (the fork
// helper gives every child a parent-death signal, so none outlives a killed parent).
class RunnerJob {
public:
    virtual ~RunnerJob() = default;
    virtual void start() = 0;
    virtual bool started() const = 0;
    // Descriptors that become readable when the job has news (its result pipe, its process
    // descriptor). Empty: the job is looked at every round.
    virtual std::vector<int> wait_fds() const = 0;
    // Reads what the child sent and reaps it once ended.
    virtual void collect() = 0;
    // True once the job has a result to hand over.
    virtual bool finished() const = 0;
    virtual bool is_alive() = 0;
    // Sends `signum` to the child (and to what it started, when it has a process group of
    // its own): SIGTERM to stop it, SIGINT to pass an interrupt on.
    virtual void signal(int signum) = 0;
    // Waits up to `grace` for the signalled child to end, kills it then and reaps it.
    // Never throws.
    virtual void stop(Seconds grace) noexcept = 0;
};

struct RunOptions {
    // For the whole group, counted from the call; none: no limit.
    std::optional<Seconds> deadline;
    // Longest single wait: jobs without descriptors are looked at this often.
    Seconds poll_interval{0.5};
    // What the stopped children get, all together, before they are killed.
    Seconds stop_grace{2.0};
    // Called once for each job as it finishes, in the order they finish. False ends the
    // wait once the jobs found finished in the same round are handed over (the run ends
    // as stopped, also when that was the last job).
    std::function<bool(std::size_t)> on_finished;
    // Called with the unfinished jobs when the deadline passes, before they are stopped.
    std::function<void(const std::vector<std::size_t>&)> on_deadline;
    // Called with the error that ends the wait (a start, a wait or a callback threw),
    // before the jobs are stopped.
    std::function<void(const std::exception_ptr&)> on_error;
};

enum class RunEnd { all_finished, stopped, deadline };

// Starts the jobs in order and waits on all of them at once. Unless every job finished,
// and also when a start, a wait or a callback throws, every job still running is stopped
// (SIGTERM; SIGINT when the error is an interrupt, as a terminal would have sent it) and
// reaped before this returns or the error goes up.
RunEnd run_children(const std::vector<RunnerJob*>& jobs, const RunOptions& options);

// Sends `signum` to every running job, then reaps them all within one shared grace period.
void stop_children(const std::vector<RunnerJob*>& jobs, Seconds grace, int signum = SIGTERM) noexcept;

}  // namespace vortan
