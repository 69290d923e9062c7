// Loopback peers for tests: an SMTP sink and a scripted HTTP endpoint, each served by a
// forked child that records what it receives as files in a directory.
#pragma once

#include "vortan/process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vortan_test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A listening socket on 127.0.0.1 with a kernel-chosen port.
inline int listen_loopback(int& port, int backlog = 16) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0)
        throw std::runtime_error("bind/listen");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// How long a misbehaving peer holds a client (silent, stalled or trickling) before it
// lets go: a client's own limits must end the exchange well before.
inline constexpr std::chrono::seconds PEER_HOLD{60};

// A connection to `port` on 127.0.0.1, or -1.
inline int connect_loopback(int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads from `fd` until `buf` holds `needle` (returns its end) or the peer closes (npos).
inline std::size_t read_until(int fd, std::string& buf, const std::string& needle) {
    for (;;) {
        if (auto at = buf.find(needle); at != std::string::npos) return at + needle.size();
        char chunk[8192];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return std::string::npos;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
}

// What a loopback connection takes in while its peer reads none, on this machine: bytes
// in the peer's receive buffer, and in all.
struct LoopbackBuffers {
    std::size_t received;
    std::size_t held;
};

inline LoopbackBuffers loopback_buffers() {
    int port = 0;
    const int listener = listen_loopback(port, 1);
    const int out = connect_loopback(port);
    if (out < 0) throw std::runtime_error("connect");
    const int in = ::accept(listener, nullptr, nullptr);
    std::size_t held = 0;
    const std::string chunk(1 << 16, 'r');
    for (pollfd p{out, POLLOUT, 0}; ::poll(&p, 1, 300) == 1; p.revents = 0)
        for (ssize_t n; (n = ::send(out, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0;)
            held += static_cast<std::size_t>(n);
    int received = 0;
    ::ioctl(in, FIONREAD, &received);
    ::close(in);
    ::close(out);
    ::close(listener);
    return {static_cast<std::size_t>(received), held};
}

// A length that a peer which has stopped reading cannot take in, though the sending side
// of the connection takes all of it: given up and closed as usual, a message this long
// would still arrive whole, its end too.
inline std::size_t more_than_an_unread_peer_takes() {
    const LoopbackBuffers buffers = loopback_buffers();
    if (8 * buffers.received > buffers.held) throw std::runtime_error("the sender's side of loopback holds too little");
    return 4 * buffers.received;
}

// For a peer that stopped reading from `c`: with `sigint`, once what the client sends
// stops growing in the receive queue, sends SIGINT to the client (the sink's parent).
// Then waits until the client has let go of the connection (at most PEER_HOLD / 4) and
// reads into `buf` all it can. How the stream ended: "reset", "end" or "error".
inline const char* read_once_let_go(int c, std::string& buf, bool sigint) {
    if (sigint) {
        for (int last = -1, queued = 0; ::ioctl(c, FIONREAD, &queued) == 0 && queued != last; last = queued)
            ::usleep(100000);
        ::kill(::getppid(), SIGINT);
    }
    pollfd p{c, POLLRDHUP, 0};   // a reset or the end of the stream
    ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(PEER_HOLD).count() / 4));
    ssize_t read = 0;
    for (char chunk[65536]; (read = ::recv(c, chunk, sizeof chunk, 0)) > 0;)
        buf.append(chunk, static_cast<std::size_t>(read));
    return read == 0 ? "end" : errno == ECONNRESET ? "reset" : "error";
}

inline void send_all(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Writes a record file atomically, so a reader never sees half of it.
inline void record(const fs::path& dir, const std::string& stem, int n, const std::string& data) {
    fs::path tmp = dir / (".tmp-" + stem);
    { std::ofstream(tmp, std::ios::binary) << data; }
    fs::rename(tmp, dir / (stem + "-" + std::to_string(n) + ".txt"));
}

// Base of both sinks: the serving child, its port, and the record files.
class Sink {
public:
    ~Sink() { child_.stop(0.5); }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The recorded items in arrival order.
    std::vector<std::string> items() const {
        std::vector<std::string> out;
        for (int n = 1;; ++n) {
            fs::path p = dir_ / (stem_ + "-" + std::to_string(n) + ".txt");
            if (!fs::exists(p)) break;
            out.push_back(slurp(p));
        }
        return out;
    }
    // Polls until at least `count` items are recorded (bounded).
    std::vector<std::string> wait_items(std::size_t count, double seconds = 20) const {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (items().size() < count && std::chrono::steady_clock::now() < until)
            ::usleep(20000);
        return items();
    }

protected:
    Sink(fs::path dir, std::string stem) : dir_(std::move(dir)), stem_(std::move(stem)) {
        fs::create_directories(dir_);
    }
    template <typename Serve>
    void start(Serve serve) {
        int lfd = listen_loopback(port_);
        fs::path dir = dir_;
        std::string stem = stem_;
        const pid_t parent = ::getpid();
        child_ = vortan::proc::fork_child([=] {
            // Ends with the test process, also when a failed check leaves it by _exit.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) return 0;
            std::signal(SIGINT, SIG_DFL);
            for (int n = 1;; ++n) {
                int c = ::accept(lfd, nullptr, nullptr);
                if (c < 0) continue;
                serve(c, n, dir, stem);
                ::close(c);
            }
            return 0;
        });
        ::close(lfd);
    }
    fs::path dir_;
    std::string stem_;
    int port_ = 0;
    vortan::proc::Child child_;
};

// Accepts every mail; each message's DATA is one item.
class SmtpSink : public Sink {
public:
    explicit SmtpSink(fs::path dir) : Sink(std::move(dir), "mail") {
        start([](int c, int n, const fs::path& d, const std::string& stem) {
            send_all(c, "220 sink ready\r\n");
            std::string buf;
            for (;;) {
                std::size_t end = read_until(c, buf, "\r\n");
                if (end == std::string::npos) return;
                std::string line = buf.substr(0, end - 2);
                buf.erase(0, end);
                std::string verb = line.substr(0, 4);
                if (verb == "DATA") {
                    send_all(c, "354 go ahead\r\n");
                    std::size_t stop = read_until(c, buf, "\r\n.\r\n");
                    if (stop == std::string::npos) return;
                    record(d, stem, n, buf.substr(0, stop - 5));
                    buf.erase(0, stop);
                    send_all(c, "250 queued\r\n");
                } else if (verb == "QUIT") {
                    send_all(c, "221 bye\r\n");
                    return;
                } else {
                    send_all(c, "250 ok\r\n");
                }
            }
        });
    }
};

// Answers request n with script[n-1] (the last entry for later requests):
//   "drop"    close without an answer;
//   "hang"    close without an answer after PEER_HOLD;
//   "sigint"  send SIGINT to the sink's parent, then "hang";
//   "trickle" answer 200 with a long body sent one byte every 100 ms, for PEER_HOLD;
//   "big <code> <n>"  answer with that status and a body of n bytes;
//   "<code> <body>"  answer with that status and body.
// Each request (headers and body) is one item.
class HttpSink : public Sink {
public:
    HttpSink(fs::path dir, std::vector<std::string> script) : Sink(std::move(dir), "request") {
        start([script](int c, int n, const fs::path& d, const std::string& stem) {
            std::string buf;
            std::size_t head_end = read_until(c, buf, "\r\n\r\n");
            if (head_end == std::string::npos) return;
            std::size_t length = 0;
            std::string head = buf.substr(0, head_end);
            for (const char* key : {"Content-Length: ", "content-length: "})
                if (auto at = head.find(key); at != std::string::npos)
                    length = std::strtoul(head.c_str() + at + std::strlen(key), nullptr, 10);
            while (buf.size() < head_end + length) {
                char chunk[8192];
                ssize_t got = ::recv(c, chunk, sizeof chunk, 0);
                if (got <= 0) break;
                buf.append(chunk, static_cast<std::size_t>(got));
            }
            record(d, stem, n, buf);
            const std::string& action = script[std::min<std::size_t>(n, script.size()) - 1];
            if (action == "drop") return;
            if (action == "hang" || action == "sigint") {
                if (action == "sigint") ::kill(::getppid(), SIGINT);
                std::this_thread::sleep_for(PEER_HOLD);
                return;
            }
            if (action == "trickle") {
                send_all(c, "HTTP/1.1 200 X\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n");
                for (auto until = std::chrono::steady_clock::now() + PEER_HOLD; std::chrono::steady_clock::now() < until;) {
                    send_all(c, "x");
                    ::usleep(100000);
                }
                return;
            }
            if (action.rfind("big ", 0) == 0) {
                std::size_t n = std::strtoul(action.c_str() + action.rfind(' ') + 1, nullptr, 10);
                send_all(c, "HTTP/1.1 " + action.substr(4, 3) + " X\r\nContent-Length: " + std::to_string(n) +
                                "\r\nConnection: close\r\n\r\n");
                const std::string block(65536, 'x');
                for (std::size_t sent = 0; sent < n; sent += block.size())
                    send_all(c, block.substr(0, std::min(block.size(), n - sent)));
                return;
            }
            std::string code = action.substr(0, action.find(' '));
            std::string body = action.find(' ') == std::string::npos ? "" : action.substr(action.find(' ') + 1);
            send_all(c, "HTTP/1.1 " + code + " X\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body);
        });
    }
};

}  // namespace vortan_test
