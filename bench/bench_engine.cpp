// Cost of cleaning N devices with a cleaner that does nothing, against the floor of
// forking, exiting and reaping N bare children, both measured in the same iterations.
// Counter "ratio_to_fork_floor": engine time / floor time.
#include "vortan/log.hpp"
#include "vortan/lustrix/bases.hpp"
#include "vortan/lustrix/engine.hpp"
#include "vortan/lustrix/reporter/clean.hpp"
#include "vortan/process.hpp"
#include "vortan/testbed.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vortan::Value;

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

void fork_exit_reap(int n) {
    std::vector<vortan::proc::Child> children;
    children.reserve(n);
    for (int i = 0; i < n; ++i) children.push_back(vortan::proc::fork_child([] { return 0; }));
    for (auto& c : children) c.join();
}

void BM_CleanNoOpDevices(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    vortan::proc::TempDir dir("lustrix_bench");
    fs::create_directories(fs::path(dir.name()) / vortan::lustrix::reporter::CLEAN_RESULTS_FOLDER_NAME);
    auto tasklog = vortan::log::managed_handlers().tasklog;
    tasklog->changeFile((fs::path(dir.name()) / "Lustrix.log").string());
    vortan::lustrix::reporter::LustrixJobScopeReporter job(
        vortan::lustrix::reporter::ReporterOptions{.logfile = tasklog});

    vortan::lustrix::LustrixEngine::DeviceSet devices;
    Value names = Value::array();
    for (int i = 0; i < n; ++i) {
        const std::string name = "d" + std::to_string(i);
        devices.push_back(std::make_shared<vortan::Device>(name, Value::object()));
        names.push_back(name);
    }
    Value def{{"class", "bench.engine.NoOp"}, {"devices", names}};
    auto engine = vortan::lustrix::LustrixEngine::from_cleandefs({&def}, job);

    double floor_total = 0;
    double engine_total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        fork_exit_reap(n);
        floor_total += seconds_since(t0);
        auto t1 = std::chrono::steady_clock::now();
        engine.clean(devices);
        const double spent = seconds_since(t1);
        engine_total += spent;
        state.SetIterationTime(spent);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["floor_ms"] = floor_total / iterations * 1e3;
    state.counters["ratio_to_fork_floor"] = floor_total > 0 ? engine_total / floor_total : 0;
    tasklog->close();
}

}  // namespace

BENCHMARK(BM_CleanNoOpDevices)->Arg(1)->Arg(16)->Arg(128)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
