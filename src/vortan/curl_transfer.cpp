#include "vortan/curl_transfer.hpp"

#include "vortan/errors.hpp"
#include "vortan/signals.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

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

    // Shuts the connections down, so that nothing more goes out on them: curl ends a
    // transfer taken from it early as the protocol ends one (an SMTP end of message
    // would deliver a cut mail) and waits for the reply.
    void cut() noexcept {
        cut_off = true;
        for (curl_socket_t fd : sockets) ::shutdown(fd, SHUT_RDWR);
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

}  // namespace

void global_init() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) throw RuntimeError(std::string("cannot set up libcurl: ") + curl_easy_strerror(rc));
}

long option_ms(double seconds) {
    if (!(seconds * 1000 < static_cast<double>(INT_MAX))) return INT_MAX;
    return std::max(1L, static_cast<long>(std::ceil(seconds * 1000)));
}

Outcome run(CURL* easy, SteadyClock::time_point deadline) {
    Watch watch{.deadline = deadline};
    const Hooks hooks(easy, watch);
    Multi multi(easy, watch);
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
        const int wait_ms = static_cast<int>(std::min<double>(std::ceil(left * 1000), LONGEST_WAIT_MS));
        wakeup.revents = 0;
        if (CURLMcode mc = curl_multi_poll(multi.get(), &wakeup, 1, wait_ms, nullptr); mc != CURLM_OK)
            throw RuntimeError(std::string("curl transfer wait failed: ") + curl_multi_strerror(mc));
        // A signal handler's error leaves here; the guard lets go of both handles.
        vortan::signals::run_pending();
    }
}

}  // namespace vortan::curl_transfer
