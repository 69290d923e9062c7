/*
 * Drives a group of child jobs through one wait loop. run_children starts every job, then
 * repeatedly collects from the jobs due and hands each finished one to on_finished once. Between
 * rounds it sleeps in signals::wait_any on the remaining jobs' descriptors until one is ready or
 * the poll step ends. Every way out other than all finished, an exception included, goes through
 * stop_children. It signals all running jobs first and then reaps them against one shared
 * deadline.
 */
#include "vortan/runner.hpp"

#include "vortan/deadline.hpp"
#include "vortan/scoped.hpp"
#include "vortan/signals.hpp"

#include <algorithm>

namespace vortan {

namespace {
using Clock = SteadyClock;

// Turns a Seconds length into a time point counted from `from`.
Clock::time_point after(Clock::time_point from, Seconds length) { return deadline_after(length.count(), from); }
}  // namespace

void stop_children(const std::vector<RunnerJob*>& jobs, Seconds grace, int signum) noexcept {
    for (RunnerJob* job : jobs) {
        try {
            // Signalling every job before waiting on any lets them shut down in parallel. A throw
            // here is swallowed so the remaining jobs are still signalled and reaped.
            if (job->started() && job->is_alive()) job->signal(signum);
        } catch (...) {
        }
    }
    const auto until = after(Clock::now(), grace);
    for (RunnerJob* job : jobs) {
        if (!job->started()) continue;
        // One deadline is shared by all jobs. With 2 s of grace, if the first stop takes 1.5 s the
        // next gets at most 0.5 s, and later ones get zero rather than a negative time.
        job->stop(std::max(Seconds(until - Clock::now()), Seconds(0)));
    }
}

RunEnd run_children(const std::vector<RunnerJob*>& jobs, const RunOptions& options) {
    const auto begin = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (options.deadline) deadline = after(begin, *options.deadline);
    try {
        for (RunnerJob* job : jobs) job->start();

        // handed[i] marks jobs already given to on_finished, so each is reported once; running
        // counts those not yet handed.
        std::vector<bool> handed(jobs.size(), false);
        size_t running = jobs.size();
        // Jobs to look at in the next round: all at first, then those whose descriptors
        // became ready (and those without descriptors).
        std::vector<size_t> due(jobs.size());
        for (size_t i = 0; i < due.size(); ++i) due[i] = i;
        std::vector<int> fds;
        std::vector<size_t> owner;
        while (true) {
            bool go_on = true;
            for (size_t i : due) {
                RunnerJob& job = *jobs[i];
                job.collect();
                if (!job.finished() || handed[i]) continue;
                handed[i] = true;
                --running;
                // The other finished jobs of this round are still handed over before stopping,
                // even after a callback returned false.
                if (options.on_finished && !options.on_finished(i)) go_on = false;
            }
            if (!go_on) {
                stop_children(jobs, options.stop_grace);
                return RunEnd::stopped;
            }
            // Tested after go_on, so a false from on_finished on the last job still ends as
            // stopped.
            if (running == 0) return RunEnd::all_finished;
            Seconds step = options.poll_interval;
            if (deadline) {
                const auto now = Clock::now();
                if (now >= *deadline) {
                    if (options.on_deadline) {
                        std::vector<size_t> unfinished;
                        for (size_t i = 0; i < jobs.size(); ++i)
                            if (!handed[i]) unfinished.push_back(i);
                        options.on_deadline(unfinished);
                    }
                    stop_children(jobs, options.stop_grace);
                    return RunEnd::deadline;
                }
                // Shortens the wait so the loop wakes no later than the deadline.
                step = std::min(step, Seconds(*deadline - now));
            }
            fds.clear();
            owner.clear();
            due.clear();
            // owner[k] names the job of fds[k]. Jobs without descriptors go straight into due, so
            // they are looked at every round.
            for (size_t i = 0; i < jobs.size(); ++i) {
                if (handed[i]) continue;
                const auto wfds = jobs[i]->wait_fds();
                if (wfds.empty()) due.push_back(i);
                for (int fd : wfds) {
                    fds.push_back(fd);
                    owner.push_back(i);
                }
            }
            const auto ready = signals::wait_any(fds, step.count());
            // On a timeout every unhandled job is collected, so a job is looked at at least once
            // per step.
            if (ready.empty()) {
                // Nothing became ready: every job is looked at.
                due.clear();
                for (size_t i = 0; i < jobs.size(); ++i)
                    if (!handed[i]) due.push_back(i);
            }
            // The back() check only skips neighbouring duplicates of one job's several
            // descriptors; sort and unique below remove the rest and restore index order.
            for (int k : ready)
                if (due.empty() || due.back() != owner[k]) due.push_back(owner[k]);
            std::sort(due.begin(), due.end());
            due.erase(std::unique(due.begin(), due.end()), due.end());
        }
    } catch (...) {
        const auto error = std::current_exception();
        if (options.on_error) {
            try {
                options.on_error(error);
            } catch (...) {
            }
        }
        // A throw from on_error is ignored so the stop still happens, and the original error is
        // rethrown. A std::exception sends SIGTERM; anything else, such as an interrupt, is passed
        // on as SIGINT.
        stop_children(jobs, options.stop_grace, is_ordinary_error(error) ? SIGTERM : SIGINT);
        throw;
    }
}

}  // namespace vortan
