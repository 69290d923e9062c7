// Start-up of `lustrix -help` against a do-nothing program linked against the same
// libraries, both started and reaped in the same iterations.
// Counter "ratio_to_floor": median command time / median floor time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so that each program inherits this process's environment.
extern char** environ;

namespace {

// Median of a copy: {3,1,2} gives 2, {4,1,3,2} gives 2.5, and an empty vector gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Runs the program with its output thrown away; the wall time from spawn to reap.
double run(std::vector<std::string> args) {
    std::vector<char*> argv;
    // argv points into the strings of args, which lives until run returns and so outlasts the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, descriptors 1 and 2 are opened on /dev/null; standard input is inherited
    // unchanged.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // t0 is taken before the spawn, so process creation counts in the measured time.
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start %s: error %d\n", argv[0], rc);
        std::abort();
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Any abnormal or nonzero exit aborts, so a failing program is never recorded as a fast start.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s ended with status %d\n", argv[0], status);
        std::abort();
    }
    return spent;
}

void BM_StartHelp(benchmark::State& state) {
    std::vector<double> floor_times;
    std::vector<double> command_times;
    for (auto _ : state) {
        // LUSTRIX_STARTUP_FLOOR and LUSTRIX_COMMAND are macros not defined in this file; the floor
        // runs first in each iteration.
        floor_times.push_back(run({LUSTRIX_STARTUP_FLOOR}));
        const double spent = run({LUSTRIX_COMMAND, "-help"});
        command_times.push_back(spent);
        state.SetIterationTime(spent);
    }
    const double floor_median = median(floor_times);
    state.counters["floor_ms"] = floor_median * 1e3;
    state.counters["ratio_to_floor"] = floor_median > 0 ? median(command_times) / floor_median : 0;
}

}  // namespace

// Runs for at least two seconds in total.
BENCHMARK(BM_StartHelp)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
