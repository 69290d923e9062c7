// YAML files against their floors, both measured in the same iterations:
// - writing a results file of N devices vs writing, syncing and renaming the same bytes
//   (counter "ratio_to_write_floor");
// - loading a testbed of N devices vs libyaml's event parse of the same file (counter
//   "ratio_to_parse_floor"); both read the file.
#include "vortan/process.hpp"
#include "vortan/testbed.hpp"
#include "vortan/yaml.hpp"

#include <benchmark/benchmark.h>
#include <yaml.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using vortan::Value;

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// One timing record with fixed times, a passed result, a log reference spanning begin to end, and
// an empty diag list.
Value timing(const std::string& log, int begin, int end) {
    return {{"starttime", "2026-12-17T03:49:30"},
            {"stoptime", "2026-12-17T03:49:31"},
            {"runtime", "00:00:01"},
            {"result", "passed"},
            {"logfile", {{"file", log}, {"begin", begin}, {"end", end}}},
            {"diag", Value::array()}};
}

// Shaped like the reporter's results: run information, summary, then per device its
// timing, log slice and three steps.
Value results_content(int n) {
    // Devices are keyed router-0, router-1 and so on; each gets its own log path and a log span
    // from 0 to 1075.
    Value devices = Value::object();
    for (int i = 0; i < n; ++i) {
        const std::string name = "router-" + std::to_string(i);
        const std::string log = "/var/tmp/Lustrix_20261217_034930/Lustrix." + name + ".log";
        Value dev = timing(log, 0, 1075);
        Value steps = Value::object();
        const char* names[] = {"connect", "load image", "verify"};
        for (int s = 0; s < 3; ++s) {
            Value step = {{"name", names[s]}};
            // Step s spans 115*s to 115*s + 254, so STEP_2 (s = 1) covers 115 to 369.
            const Value times = timing(log, 115 * s, 115 * s + 254);
            // Copies every timing field into the step after its name, so each step holds name,
            // timing fields and xref.
            for (auto& [k, v] : times.items()) step[k] = v;
            step["xref"] = {{"file", "/opt/cleaners/generic.cpp"}, {"line", 41 + s}};
            steps["STEP_" + std::to_string(s + 1)] = std::move(step);
        }
        dev["steps"] = std::move(steps);
        devices[name] = std::move(dev);
    }
    // The summary counts all n devices as passed, with a success rate of 100.
    Value content = {{"initinfo", {{"submitter", nullptr}, {"cli", "lustrix -testbed_file tb.yaml -clean_file c.yaml"},
                                   {"resultid", nullptr}, {"testbed_name", "bench"}, {"host", "vm"}}},
                     {"summary", {{"pass", n}, {"fail", 0}, {"total", n}, {"success_rate", 100.0}}},
                     {"starttime", "2026-12-17T03:49:31"},
                     {"stoptime", "2026-12-17T03:49:32"},
                     {"runtime", "00:00:01"},
                     {"result", "passed"},
                     {"logfile", {{"file", "/var/tmp/Lustrix.log"}, {"begin", 0}, {"end", 1064}}}};
    // Devices are moved in after the literal is built, which avoids copying the whole map.
    content["devices"] = std::move(devices);
    return content;
}

// Writes to path plus ".floor", syncs it, then renames it over path, so the file appears at path
// only after its bytes are on disk.
void write_sync_rename(const std::string& bytes, const fs::path& path) {
    const std::string tmp = path.string() + ".floor";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("open");
    std::size_t done = 0;
    // Loops because write may write only part of the buffer; a negative return throws.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) throw std::runtime_error("write");
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw std::runtime_error("fsync");
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("rename");
}

void BM_WriteResultsFile(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    vortan::proc::TempDir dir("lustrix_bench_yaml");
    // The floor and the measured writer use separate files, so neither replaces the other's file.
    const fs::path floor_file = fs::path(dir.name()) / "floor.yaml";
    const fs::path file = fs::path(dir.name()) / "CleanResultsDetails.yaml";
    const Value content = results_content(n);
    // The dump is done once, outside the loop, so the floor writes the same text without paying
    // for serialisation.
    const std::string bytes = vortan::yaml_dump(content);
    double floor_total = 0, write_total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        write_sync_rename(bytes, floor_file);
        floor_total += seconds_since(t0);
        auto t1 = std::chrono::steady_clock::now();
        vortan::yaml_dump_file(content, file);
        const double spent = seconds_since(t1);
        write_total += spent;
        state.SetIterationTime(spent);
    }
    const double iterations = static_cast<double>(state.iterations());
    // Size of the dumped results text, reported alongside the times.
    state.counters["bytes"] = static_cast<double>(bytes.size());
    state.counters["floor_ms"] = floor_total / iterations * 1e3;
    state.counters["ratio_to_write_floor"] = floor_total > 0 ? write_total / floor_total : 0;
}

// A testbed device as users write them: type, os, alias, connections and interfaces.
std::string testbed_text(int n) {
    // Every device block shares the same shape, so the file size grows linearly with n.
    std::string out = "testbed:\n  name: bench\n  alias: bench-bed\ndevices:\n";
    // One device block fits well within 1024 bytes, and snprintf truncates rather than
    // overrunning.
    char buf[1024];
    for (int i = 0; i < n; ++i) {
        // The IP address comes from the bytes of i, so i = 300 gives 10.0.1.44. Interfaces use
        // link-i and link-(i+1), so neighbouring routers share a link name.
        std::snprintf(buf, sizeof buf,
                      "  router-%d:\n"
                      "    type: router\n"
                      "    os: iosxr\n"
                      "    alias: r%d\n"
                      "    connections:\n"
                      "      cli:\n"
                      "        protocol: ssh\n"
                      "        ip: 10.%d.%d.%d\n"
                      "        port: 22\n"
                      "    interfaces:\n"
                      "      - name: Gi0/0/0/0\n"
                      "        link: link-%d\n"
                      "        type: ethernet\n"
                      "      - name: Gi0/0/0/1\n"
                      "        link: link-%d\n"
                      "        type: ethernet\n"
                      "    clean:\n"
                      "      timeout: 600\n"
                      "      enabled: yes\n",
                      i, i, (i >> 16) & 255, (i >> 8) & 255, i & 255, i, i + 1);
        out += buf;
    }
    return out;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes, with no newline translation.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// libyaml's event parse of the file: every event produced and dropped.
std::size_t parse_events(const fs::path& path) {
    // Parses from the string already read, so the floor includes reading the file, just as loading
    // the testbed does.
    const std::string text = read_all(path);
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::size_t events = 0;
    for (bool done = false; !done;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) throw std::runtime_error("parse");
        // Counts every event, including the stream end; the loop stops after that one.
        done = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
        ++events;
    }
    yaml_parser_delete(&parser);
    return events;
}

void BM_LoadTestbed(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    vortan::proc::TempDir dir("lustrix_bench_yaml");
    const fs::path file = fs::path(dir.name()) / "testbed.yaml";
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // the loop reads the file.
    std::ofstream(file) << testbed_text(n);
    double floor_total = 0, load_total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // Keeps the event count from being discarded, so the parse cannot be dropped.
        benchmark::DoNotOptimize(parse_events(file));
        floor_total += seconds_since(t0);
        auto t1 = std::chrono::steady_clock::now();
        auto tb = vortan::load_testbed(file.string());
        // The device count is checked inside the timed span; a mismatch throws and ends the
        // benchmark.
        if (tb->devices.size() != static_cast<std::size_t>(n)) throw std::runtime_error("devices lost");
        const double spent = seconds_since(t1);
        load_total += spent;
        state.SetIterationTime(spent);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["bytes"] = static_cast<double>(fs::file_size(file));
    state.counters["floor_ms"] = floor_total / iterations * 1e3;
    state.counters["ratio_to_parse_floor"] = floor_total > 0 ? load_total / floor_total : 0;
}

}  // namespace

// Each benchmark runs at the listed device counts.
BENCHMARK(BM_WriteResultsFile)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTestbed)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
