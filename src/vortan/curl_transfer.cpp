#include "vortan/curl_transfer.hpp"

#include "vortan/errors.hpp"
#include "vortan/signals.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <string>
#include <vector>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vortan::curl_transfer {

namespace {

// Longest single wait; curl shortens it to its own timers.
constexpr int LONGEST_WAIT_MS = 1000;

// What the callbacks of one run share: the deadline, what a signal handler raised inside
// curl, and the connection sockets curl holds open.
struct Watch {
    SteadyClock::time_point deadline;
    std::exception_ptr error{};
    std::vector<curl_socket_t> sockets{};
    bool cut_off = false;

    // Resets the connections at once. An orderly shutdown or close would still send all
    // that is queued, a whole body perhaps, even after this process ended; a reset drops
    // it, and curl's later writes fail, so it cannot end the transfer as the protocol
    // ends one (an SMTP end of message would deliver a cut mail) nor wait for a reply.
    // Linger 0 makes the close abortive too, should the reset not take.
    void cut() noexcept {
        cut_off = true;
        const linger abortive{.l_onoff = 1, .l_linger = 0};
        sockaddr none{};
        none.sa_family = AF_UNSPEC;
        for (curl_socket_t fd : sockets) {
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            ::connect(fd, &none, sizeof none);   // TCP: reset, queue dropped
        }
    }
};

int on_socket_open(void* user, curl_socket_t fd, curlsocktype purpose) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
    try {
        static_cast<Watch*>(user)->sockets.push_back(fd);
        return CURL_SOCKOPT_OK;
    } catch (...) {
        return CURL_SOCKOPT_ERROR;
    }
}

int on_socket_close(void* user, curl_socket_t fd) {
    auto& sockets = static_cast<Watch*>(user)->sockets;
    sockets.erase(std::remove(sockets.begin(), sockets.end(), fd), sockets.end());
    return ::close(fd);
}

// Called by curl also inside its own blocking waits (the reply to an SMTP QUIT while the
// connection closes): ends the transfer, cut off, on a signal handler's error or once
// the deadline passed.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* w = static_cast<Watch*>(user);
    if (w->cut_off || !vortan::signals::run_pending_into(w->error) || SteadyClock::now() >= w->deadline) {
        w->cut();
        return 1;
    }
    return 0;
}

// The run's callbacks on the easy handle, taken off again at the end.
class Hooks {
public:
    Hooks(CURL* easy, Watch& watch) : easy_(easy) {
        curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, &watch);
        curl_easy_setopt(easy_, CURLOPT_SOCKOPTFUNCTION, on_socket_open);
        curl_easy_setopt(easy_, CURLOPT_SOCKOPTDATA, &watch);
        curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, on_socket_close);
        curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, &watch);
    }
    ~Hooks() {
        curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 1L);
        curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, nullptr);
        curl_easy_setopt(easy_, CURLOPT_SOCKOPTFUNCTION, nullptr);
        curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, nullptr);
    }
    Hooks(const Hooks&) = delete;
    Hooks& operator=(const Hooks&) = delete;

private:
    CURL* easy_;
};

// The multi handle of one run, with the easy handle on it; both let go on every exit,
// a transfer that has not ended cut off first.
class Multi {
public:
    Multi(CURL* easy, Watch& watch) : multi_(curl_multi_init()), easy_(easy), watch_(watch) {
        if (!multi_) throw RuntimeError("cannot start a curl transfer");
        if (CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK) {
            curl_multi_cleanup(multi_);
            throw RuntimeError(std::string("cannot start a curl transfer: ") + curl_multi_strerror(mc));
        }
    }
    ~Multi() {
        if (!ended) watch_.cut();
        curl_multi_remove_handle(multi_, easy_);
        curl_multi_cleanup(multi_);
    }
    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;
    CURLM* get() const { return multi_; }
    bool ended = false;

private:
    CURLM* multi_;
    CURL* easy_;
    Watch& watch_;
};

// Whether the transfer's connection is made.
bool connected(CURL* easy) {
    curl_off_t connected_us = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected_us);
    return connected_us != 0;
}

// TCP's times are in ticks of the kernel's clock (at most 10 ms): one tick later keeps a
// time taken from them from coming before the segment.
constexpr auto TCP_TICK = std::chrono::milliseconds(10);

// TCP's acknowledged and received bytes, so that a body waiting in the socket buffers for
// a slow but steady reader counts as it goes out, with the time of the peer's last
// segment; else the bytes curl handed over and got. Segments the peer acknowledged
// selectively count as taken: while a loss is repaired over a slow link the cumulative
// count stands still for longer than a round trip, though data keeps arriving.
Progress progress(CURL* easy, const Watch& watch, SteadyClock::time_point now) {
    std::uint64_t tcp = 0;
    std::uint32_t quiet_ms = UINT32_MAX;
    bool in_flight = false;
    bool known = !watch.sockets.empty();
    for (curl_socket_t fd : watch.sockets) {
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
            size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
            known = false;
            break;
        }
        tcp += info.tcpi_bytes_acked + std::uint64_t{info.tcpi_sacked} * info.tcpi_snd_mss + info.tcpi_bytes_received;
        quiet_ms = std::min({quiet_ms, info.tcpi_last_ack_recv, info.tcpi_last_data_recv});
        in_flight = in_flight || info.tcpi_unacked > 0;
    }
    if (known)
        return {.moved = tcp, .reached = now - std::chrono::milliseconds(quiet_ms) + TCP_TICK, .in_flight = in_flight};
    curl_off_t up = 0, down = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    return {.moved = static_cast<std::uint64_t>(up) + static_cast<std::uint64_t>(down)};
}

// Counts closer together than this are merged into the later one: a fast transfer keeps
// few of them over a long window.
constexpr auto COUNT_SPACING = std::chrono::milliseconds(100);

}  // namespace

void global_init() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) throw RuntimeError(std::string("cannot set up libcurl: ") + curl_easy_strerror(rc));
}

long option_ms(double seconds) {
    if (!(seconds * 1000 < static_cast<double>(INT_MAX))) return INT_MAX;
    return std::max(1L, static_cast<long>(std::ceil(seconds * 1000)));
}

PaceCheck::PaceCheck(const Pace& pace)
    : pace_(pace),
      least_(static_cast<double>(std::max(pace.bytes_per_second, 0L)) *
             (pace.window_seconds > 0 ? pace.window_seconds : 0.0)) {}

Stall PaceCheck::take(SteadyClock::time_point now, const Progress& progress) {
    if (counts_.empty() || progress.moved > counts_.back().moved) {
        // the count changed after the last take
        const auto at = std::clamp(progress.reached.value_or(now), counts_.empty() ? now : taken_, now);
        if (counts_.size() > 1 && at - counts_[counts_.size() - 2].at < COUNT_SPACING)
            counts_.back() = {at, progress.moved};
        else
            counts_.push_back({at, progress.moved});
    }
    taken_ = now;
    in_flight_ = progress.in_flight;
    if (!in_flight_ && deadline_after(pace_.idle_seconds, counts_.back().at) <= now) return Stall::idle;
    // The last count at or before the window's start is the one to measure from.
    while (counts_.size() > 1 && deadline_after(pace_.window_seconds, counts_[1].at) <= now) counts_.pop_front();
    if (deadline_after(pace_.window_seconds, counts_.front().at) > now) return Stall::none;   // connected lately
    return static_cast<double>(counts_.back().moved - counts_.front().moved) < least_ ? Stall::trickle : Stall::none;
}

SteadyClock::time_point PaceCheck::next_check(SteadyClock::time_point now) const {
    if (counts_.empty()) return SteadyClock::time_point::max();
    const auto idle = in_flight_ ? SteadyClock::time_point::max() : deadline_after(pace_.idle_seconds, counts_.back().at);
    if (const auto whole = deadline_after(pace_.window_seconds, counts_.front().at); whole > now)
        return std::min(idle, whole);
    if (counts_.size() > 1) return std::min(idle, deadline_after(pace_.window_seconds, counts_[1].at));
    return idle;
}

Outcome run(CURL* easy, SteadyClock::time_point deadline, std::optional<Pace> pace) {
    Watch watch{.deadline = deadline};
    const Hooks hooks(easy, watch);
    Multi multi(easy, watch);
    std::optional<PaceCheck> pace_check;
    if (pace) pace_check.emplace(*pace);
    curl_waitfd wakeup{};
    wakeup.fd = vortan::signals::wakeup_fd();
    wakeup.events = CURL_WAIT_POLLIN;
    for (;;) {
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK)
            throw RuntimeError(std::string("curl transfer failed: ") + curl_multi_strerror(mc));
        if (watch.error) std::rethrow_exception(watch.error);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy) continue;
            const CURLcode code = msg->data.result;
            multi.ended = true;
            vortan::signals::run_pending();   // a signal that came with the end still counts
            if (code == CURLE_ABORTED_BY_CALLBACK && seconds_until(deadline) <= 0) return Outcome{.late = true};
            return Outcome{.code = code};
        }

        const double left = seconds_until(deadline);
        if (left <= 0) return Outcome{.late = true};
        double wait = left;
        if (pace_check && (pace_check->started() || connected(easy))) {
            const auto now = SteadyClock::now();
            if (const Stall stall = pace_check->take(now, progress(easy, watch, now)); stall != Stall::none)
                return Outcome{.stalled = stall};
            wait = std::min(wait, seconds_until(pace_check->next_check(now), now));
        }
        const int wait_ms = static_cast<int>(std::min<double>(std::ceil(wait * 1000), LONGEST_WAIT_MS));
        wakeup.revents = 0;
        if (CURLMcode mc = curl_multi_poll(multi.get(), &wakeup, 1, wait_ms, nullptr); mc != CURLM_OK)
            throw RuntimeError(std::string("curl transfer wait failed: ") + curl_multi_strerror(mc));
        // A signal handler's error leaves here; the guard lets go of both handles.
        vortan::signals::run_pending();
    }
}

}  // namespace vortan::curl_transfer
