/*
 * Tests for run_children, which starts a list of RunnerJob objects, waits on their descriptors and
 * reports each finished job through on_finished until all finish or the run ends early. GateJob
 * forks a child that blocks reading one byte from its own pipe, so each test decides exactly when
 * a child ends by calling open(). Group owns the jobs and hands run_children raw pointers in the
 * same order. Runs happen inside run_isolated, and each run ends by checking that every started
 * child was reaped. The deadline helpers that turn seconds into clock points are tested
 * separately.
 */
#include "vortan/runner.hpp"

#include "vortan/deadline.hpp"
#include "isolated.hpp"
#include "vortan/errors.hpp"
#include "vortan/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <limits>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

using vortan::RunEnd;
using vortan::Seconds;

// A child that ends once its gate is opened (one byte on its own pipe).
struct GateJob final : vortan::RunnerJob {
    // The pipe exists before start(), so open() may come before the fork; the byte then waits in
    // the pipe until the child reads it.
    explicit GateJob(bool fail_start = false) : fail_start(fail_start) {
        if (::pipe(gate) != 0) throw vortan::OSError("pipe");
    }
    // These are the parent's ends; the forked child has its own copies.
    ~GateJob() override {
        ::close(gate[0]);
        ::close(gate[1]);
    }
    void open() { (void)!::write(gate[1], "x", 1); }

    // A failing job throws before forking, so started() stays false for it.
    void start() override {
        if (fail_start) throw vortan::RuntimeError("cannot start");
        const int fd = gate[0];
        child = vortan::proc::fork_child([fd] {
            char c;
            // Exits 0 once the byte arrives; a read that gets no byte exits 1.
            return ::read(fd, &c, 1) == 1 ? 0 : 1;
        });
    }
    bool started() const override { return child.valid(); }
    std::vector<int> wait_fds() const override { return {child.pidfd()}; }
    // join(0.0) only polls, and once ended is true the short-circuit skips further joins.
    void collect() override { ended = ended || child.join(0.0); }
    bool finished() const override { return ended; }
    bool is_alive() override { return child.is_alive(); }
    void signal(int signum) override { child.signal(signum); }
    void stop(Seconds grace) noexcept override { child.stop(grace.count(), 0); }

    bool fail_start;
    int gate[2] = {-1, -1};
    vortan::proc::Child child;
    bool ended = false;
};

struct Group {
    // failing is the index of the job that throws on start; the default -1 matches no index.
    explicit Group(size_t n, int failing = -1) {
        for (size_t i = 0; i < n; ++i) {
            jobs.push_back(std::make_unique<GateJob>(static_cast<int>(i) == failing));
            ptrs.push_back(jobs.back().get());
        }
    }
    // A job never started has no child, so it is not checked.
    bool all_reaped() const {
        for (const auto& j : jobs)
            if (j->started() && !fully_reaped(j->child.pid())) return false;
        return true;
    }
    std::vector<std::unique_ptr<GateJob>> jobs;
    // Indexes that run_children reports into ptrs are also indexes into jobs.
    std::vector<vortan::RunnerJob*> ptrs;
};

}  // namespace

// Only order[0] is opened up front, and each further gate is opened from the callback, so the
// children must end one at a time as 2, 0, 3, 1. seen matching that proves reports follow ending
// order, not index order.
TEST(RunnerTest, ResultsArriveInTheOrderTheChildrenEnd) {
    run_isolated([] {
        Group g(4);
        // Each finished child opens the gate of the next in this order.
        const std::vector<size_t> order{2, 0, 3, 1};
        std::vector<size_t> seen;
        vortan::RunOptions options;
        options.on_finished = [&](size_t i) {
            seen.push_back(i);
            if (seen.size() < order.size()) g.jobs[order[seen.size()]]->open();
            // true lets the run go on; the early-end test shows that false stops it.
            return true;
        };
        g.jobs[order[0]]->open();
        ISO_CHECK(vortan::run_children(g.ptrs, options) == RunEnd::all_finished);
        ISO_CHECK(seen == order);
        ISO_CHECK(g.all_reaped());
    });
}

// deadline_after clamps. Zero, negative, NaN and minus infinity give the start point itself, and
// 1.5 adds 1500 ms. Values from 1e10 up to plus infinity give time_point::max(), which acts as no
// deadline.
TEST(RunnerTest, DeadlinesFromSecondsSaturate) {
    using vortan::SteadyClock;
    const SteadyClock::time_point from = SteadyClock::now();
    const auto never = SteadyClock::time_point::max();
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        double seconds;
        SteadyClock::time_point expected;
    };
    for (const Case& c : {Case{0, from}, Case{-5, from}, Case{nan, from}, Case{-inf, from},
                          Case{1.5, from + std::chrono::milliseconds(1500)}, Case{1e10, never},
                          Case{9223372036854775807.0, never}, Case{1e300, never}, Case{inf, never}}) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(vortan::deadline_after(c.seconds, from), c.expected);
    }
    // A past point yields 0, never a negative count; max() yields a very large number.
    EXPECT_EQ(vortan::seconds_until(from - std::chrono::seconds(1), from), 0.0);
    EXPECT_DOUBLE_EQ(vortan::seconds_until(from + std::chrono::milliseconds(250), from), 0.25);
    EXPECT_GT(vortan::seconds_until(never, from), 1e9);
}

// Each huge deadline must act like none: both children finish and the run ends all_finished rather
// than at a deadline.
TEST(RunnerTest, DeadlineTooLongForTheClockIsNoLimit) {
    for (double seconds : {1e10, 9223372036854775807.0, 1e300, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(seconds);
        run_isolated([&] {
            Group g(2);
            vortan::RunOptions options;
            options.deadline = Seconds(seconds);
            options.on_finished = [&](size_t i) {
                // Job 1 opens only after job 0 is reported, so the run waits through a second
                // wakeup under the huge deadline.
                if (i == 0) g.jobs[1]->open();
                return true;
            };
            g.jobs[0]->open();
            ISO_CHECK(vortan::run_children(g.ptrs, options) == RunEnd::all_finished);
            ISO_CHECK(g.all_reaped());
        });
    }
}

// Six early endings over three jobs, with job 1 opened at once and jobs 0 and 2 left blocked,
// except in last_stops, which opens all three. Blocked children must end by SIGTERM, or by SIGINT
// for an interrupt. on_error runs once for each throwing way while job 0 still runs, and nothing
// may be left unreaped.
TEST(RunnerTest, EveryEarlyEndStopsAndReapsTheRunningChildren) {
    enum class Way { deadline, callback_stops, last_stops, callback_throws, start_fails, interrupted };
    for (Way way : {Way::deadline, Way::callback_stops, Way::last_stops, Way::callback_throws, Way::start_fails,
                    Way::interrupted}) {
        SCOPED_TRACE(static_cast<int>(way));
        run_isolated([way] {
            // In start_fails, job 2 throws on start and no gate opens, so jobs 0 and 1 are still
            // running when the error comes.
            Group g(3, way == Way::start_fails ? 2 : -1);
            std::vector<size_t> finished, unfinished;
            int errors = 0;
            vortan::RunOptions options;
            options.stop_grace = Seconds(5);
            if (way == Way::deadline) options.deadline = Seconds(0.2);
            options.on_finished = [&](size_t i) {
                finished.push_back(i);
                if (way == Way::callback_throws) throw vortan::ValueError("bad result");
                if (way == Way::interrupted) throw vortan::KeyboardInterrupt{};
                // Returns false on the third report, when all three have finished, so the run ends
                // stopped with nothing left to stop.
                if (way == Way::last_stops) return finished.size() < 3;
                return way != Way::callback_stops;
            };
            options.on_deadline = [&](const std::vector<size_t>& left) {
                unfinished = left;
                // Named while they still run.
                ISO_CHECK(g.jobs[0]->is_alive() && g.jobs[2]->is_alive());
            };
            options.on_error = [&](const std::exception_ptr&) {
                ++errors;
                ISO_CHECK(g.jobs[0]->is_alive());   // told before the stop
            };
            if (way != Way::start_fails) g.jobs[1]->open();
            if (way == Way::last_stops) {
                g.jobs[0]->open();
                g.jobs[2]->open();
            }
            try {
                const RunEnd end = vortan::run_children(g.ptrs, options);
                // A normal return is itself the early end: deadline for the timed way, stopped
                // when the callback returned false.
                ISO_CHECK(end == (way == Way::deadline ? RunEnd::deadline : RunEnd::stopped));
                ISO_CHECK(way == Way::deadline || way == Way::callback_stops || way == Way::last_stops);
            } catch (const vortan::ValueError&) {
                ISO_CHECK(way == Way::callback_throws);
            } catch (const vortan::RuntimeError&) {
                ISO_CHECK(way == Way::start_fails);
                // Job 2's failure leaves it unstarted, while jobs 0 and 1 had been started.
                ISO_CHECK(!g.jobs[2]->started() && g.jobs[0]->started() && g.jobs[1]->started());
            } catch (const vortan::KeyboardInterrupt&) {
                ISO_CHECK(way == Way::interrupted);
            }
            const bool error = way == Way::callback_throws || way == Way::start_fails || way == Way::interrupted;
            // Only the three throwing ways reach on_error; a deadline or a false return is not an
            // error.
            ISO_CHECK(errors == (error ? 1 : 0));
            // An interrupt is passed on as the terminal would have sent it; other ends stop.
            if (way != Way::last_stops)
                ISO_CHECK(g.jobs[0]->child.exitcode() == (way == Way::interrupted ? -SIGINT : -SIGTERM));
            // Job 1 may or may not have ended before the deadline; either way it is named
            // exactly when it was not handed over.
            if (way == Way::deadline)
                ISO_CHECK(unfinished == (finished.empty() ? std::vector<size_t>{0, 1, 2} : std::vector<size_t>{0, 2}));
            ISO_CHECK(g.all_reaped());
        });
    }
}
