// Cost of the bring-up manager's start of a worker (fork, orchestrator made, port
// published, first call answered) against the floor of forking a child that listens on
// loopback and answers one request, both measured in the same iterations.
// Counter "ratio_to_listen_floor": manager start time / floor time.
#include "vortan/lustrix/bases.hpp"
#include "vortan/lustrix/raisel.hpp"
#include "vortan/process.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

using vortan::Value;

// Idle adds nothing to BringUpWorkerBase, so the timed start contains only the base's own work.
struct Idle : vortan::lustrix::BringUpWorkerBase {
    using BringUpWorkerBase::BringUpWorkerBase;
};
// Registers Idle under the name that settings.orchestrator selects in BM_BringUpStart.
LUSTRIX_REGISTER_ORCHESTRATOR(Idle, "bench.bringup.Idle", vortan::lustrix::BringUpWorkerBase::registered_name);

// Elapsed steady-clock time in seconds as a double: 1.5 ms gives 0.0015.
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Fork a child that listens on loopback, connect once it listens, send one request and
// read its answer whole.
void listen_and_answer_once() {
    // The pipe carries the child's port. The parent blocks on it until the child has bound and
    // listened, so connect cannot come before listen.
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    auto child = vortan::proc::fork_child([&] {
        ::close(ready[0]);
        int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // addr is zero-initialised, so sin_port is 0 and the kernel picks a free loopback port;
        // getsockname then reads that port back.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(lfd, 4) != 0) return 1;
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
        // The port stays in network byte order, and the parent stores it straight into sin_port,
        // so no conversion is needed on either side.
        const std::uint16_t port = addr.sin_port;
        if (::write(ready[1], &port, sizeof port) != sizeof port) return 1;
        int cfd = ::accept(lfd, nullptr, nullptr);
        char buf[256];
        if (::recv(cfd, buf, sizeof buf, 0) <= 0) return 1;
        // Content-Length 2 matches "ok", and sizeof answer - 1 leaves out the terminating NUL.
        const char answer[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
        ::send(cfd, answer, sizeof answer - 1, MSG_NOSIGNAL);
        ::close(cfd);
        return 0;
    });
    ::close(ready[1]);
    std::uint16_t port = 0;
    // The parent has closed its write end, so a child that fails before writing ends with read
    // seeing end of file, and this throws instead of hanging.
    if (::read(ready[0], &port, sizeof port) != sizeof port) throw std::runtime_error("child did not listen");
    ::close(ready[0]);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = port;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    const char request[] = "POST /RPC2 HTTP/1.0\r\nContent-Length: 0\r\n\r\n";
    ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char buf[256];
    // Reads until the child closes the connection, so the floor includes receiving the whole
    // answer.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
    child.join();
}

void BM_BringUpStart(benchmark::State& state) {
    vortan::proc::ArgvGuard guard({"bench"});
    double floor_total = 0;
    double start_total = 0;
    // Each iteration times the floor first and then the manager start. Only the manager time is
    // reported per iteration; the floor goes into floor_total.
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        listen_and_answer_once();
        floor_total += seconds_since(t0);

        vortan::lustrix::BringUpSettings settings;
        settings.orchestrator = "bench.bringup.Idle";
        // The manager is constructed before t1, so building it is not part of the timed start.
        vortan::lustrix::BringUp manager(std::move(settings));
        auto t1 = std::chrono::steady_clock::now();
        manager._start_server();
        // The timed span ends once _connect returns.
        manager.bringup_worker = manager._connect();   // the liveness probe is answered
        const double spent = seconds_since(t1);
        start_total += spent;
        state.SetIterationTime(spent);
        // Terminating the worker happens after spent is taken, so shutdown is never counted.
        manager._terminate_server();
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["floor_ms"] = floor_total / iterations * 1e3;
    // Ratio of the summed times, for example 6 ms against 2 ms gives 3. A zero floor reports 0
    // instead of dividing.
    state.counters["ratio_to_listen_floor"] = floor_total > 0 ? start_total / floor_total : 0;
}

}  // namespace

// Manual time makes the reported time the manager start alone.
BENCHMARK(BM_BringUpStart)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
