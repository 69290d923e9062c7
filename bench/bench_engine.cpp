// Cost of cleaning N devices with a cleaner that does nothing, against the floor of
// forking N bare children that _exit at once and reaping them (plain fork/waitpid, in
// this file), both measured in the same iterations.
// Counter "ratio_to_fork_floor": median engine time / median floor time; "*_child_faults"
// and "*_parent_faults": minor page faults per child, in the child and in this process.
#include "vortan/log.hpp"
#include "vortan/lustrix/bases.hpp"
#include "vortan/lustrix/engine.hpp"
#include "vortan/lustrix/reporter/clean.hpp"
#include "vortan/process.hpp"
#include "vortan/testbed.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using vortan::Value;

// Doing nothing and returning null leaves only the engine's own per-device work in the
// measurement.
struct NoOp : vortan::lustrix::BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(vortan::Device&, vortan::lustrix::reporter::LustrixDeviceSteps*) override {
        return nullptr;
    }
};
LUSTRIX_REGISTER_CLEANER(NoOp, "bench.engine.NoOp", vortan::lustrix::BaseCleaner::registered_name,
                         false);

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Minor page faults so far for the given rusage target. With RUSAGE_CHILDREN it covers only
// children that have ended and been waited for.
long minor_faults(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return usage.ru_minflt;
}
long child_minor_faults() { return minor_faults(RUSAGE_CHILDREN); }

// Takes a copy so sorting leaves the caller's vector untouched: {3,1,2} gives 2, {4,1,3,2} gives
// 2.5, and an empty vector gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Forks all n children before reaping any, so up to n children exist at once.
void fork_exit_reap(int n) {
    std::vector<pid_t> pids;
    pids.reserve(n);
    for (int i = 0; i < n; ++i) {
        const pid_t pid = ::fork();
        // The child ends with _exit, skipping exit handlers and stdio flushing, so buffers
        // inherited from the parent are not written twice.
        if (pid == 0) ::_exit(0);
        if (pid < 0) {
            std::perror("fork");
            std::abort();
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        // Retries waitpid only when interrupted by a signal; any other error leaves the loop.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void BM_CleanNoOpDevices(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    vortan::proc::TempDir dir("lustrix_bench");
    fs::create_directories(fs::path(dir.name()) / vortan::lustrix::reporter::CLEAN_RESULTS_FOLDER_NAME);
    auto tasklog = vortan::log::managed_handlers().tasklog;
    // Points the task log into the temporary directory; it is closed at the end of the benchmark.
    tasklog->changeFile((fs::path(dir.name()) / "Lustrix.log").string());
    vortan::lustrix::reporter::LustrixJobScopeReporter job(
        vortan::lustrix::reporter::ReporterOptions{.logfile = tasklog});

    // Devices are named d0 to d{n-1}, each with empty settings, and names lists them all, so the
    // one clean definition covers every device.
    vortan::lustrix::LustrixEngine::DeviceSet devices;
    Value names = Value::array();
    for (int i = 0; i < n; ++i) {
        const std::string name = "d" + std::to_string(i);
        devices.push_back(std::make_shared<vortan::Device>(name, Value::object()));
        names.push_back(name);
    }
    Value def{{"class", "bench.engine.NoOp"}, {"devices", names}};
    // The engine is built once, outside the timed loop.
    auto engine = vortan::lustrix::LustrixEngine::from_cleandefs({&def}, job);

    std::vector<double> floor_times;
    std::vector<double> engine_times;
    long floor_faults = 0;
    long engine_faults = 0;
    long floor_parent_faults = 0;
    long engine_parent_faults = 0;
    for (auto _ : state) {
        // Fault counters are sampled right before and after each span, so each difference belongs
        // to that span alone.
        long faults = child_minor_faults();
        long own = minor_faults(RUSAGE_SELF);
        auto t0 = std::chrono::steady_clock::now();
        fork_exit_reap(n);
        floor_times.push_back(seconds_since(t0));
        floor_parent_faults += minor_faults(RUSAGE_SELF) - own;
        floor_faults += child_minor_faults() - faults;
        faults = child_minor_faults();
        own = minor_faults(RUSAGE_SELF);
        auto t1 = std::chrono::steady_clock::now();
        engine.clean(devices);
        const double spent = seconds_since(t1);
        engine_parent_faults += minor_faults(RUSAGE_SELF) - own;
        engine_faults += child_minor_faults() - faults;
        engine_times.push_back(spent);
        state.SetIterationTime(spent);
    }
    const double floor_median = median(floor_times);
    // The number of children across the run; for example 10 iterations at n=16 gives 160, and the
    // fault totals are divided by it to give per-child figures.
    const double children = static_cast<double>(state.iterations()) * n;
    state.counters["floor_ms"] = floor_median * 1e3;
    state.counters["floor_child_faults"] = static_cast<double>(floor_faults) / children;
    state.counters["engine_child_faults"] = static_cast<double>(engine_faults) / children;
    state.counters["floor_parent_faults"] = static_cast<double>(floor_parent_faults) / children;
    state.counters["engine_parent_faults"] = static_cast<double>(engine_parent_faults) / children;
    // Medians keep a few slow iterations from skewing the ratio. A zero floor reports 0.
    state.counters["ratio_to_fork_floor"] = floor_median > 0 ? median(engine_times) / floor_median : 0;
    tasklog->close();
}

// 512 workers hold two files each.
[[maybe_unused]] const bool raised_open_files = [] {
    // Runs during static initialisation, before main. It raises the soft open-file limit to the
    // hard limit; if getrlimit fails, the limit is left as it is.
    struct rlimit nofile {};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = nofile.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &nofile);
    }
    return true;
}();

}  // namespace

// The arguments are the number of devices cleaned per iteration.
BENCHMARK(BM_CleanNoOpDevices)
    ->Arg(1)
    ->Arg(16)
    ->Arg(128)
    ->Arg(512)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
