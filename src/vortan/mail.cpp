#include "vortan/mail.hpp"

#include "vortan/errors.hpp"
#include "vortan/signals.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vortan::mail {

namespace {

bool plain_user(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '+')) return false;
    return true;
}

bool plain_domain(const std::string& s) {
    if (s.empty() || s.size() > 253) return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '.' || c == '-')) return false;
    return true;
}

void check_address(const std::string& address) {
    auto at = address.find('@');
    if (at == std::string::npos || !plain_user(address.substr(0, at)) ||
        !plain_domain(address.substr(at + 1)))
        throw ValueError("not a plain mail address: " + std::string(address.size() > 80 ? "<long text>" : address));
}

using Clock = std::chrono::steady_clock;

// Longest reply taken from the relay (all lines of a multi-line reply together).
constexpr std::size_t REPLY_LIMIT = 64 * 1024;

// One non-blocking socket to the relay. Every step of the dialogue (connect, each write,
// each reply) ends by one deadline for the whole mail, and runs pending signal handlers
// while it waits, so Control-C ends it at once.
class Connection {
public:
    Connection(const std::string& host, const std::string& port, double limit)
        : limit_(limit),
          deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(std::clamp(limit, 0.0, 1e9)))) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
            throw ConnectionError("cannot resolve mail relay " + host + ": " + gai_strerror(rc));
        std::string why = "no address";
        for (addrinfo* a = res; a && fd_ < 0; a = a->ai_next) {
            int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
            if (fd < 0) continue;
            int err = 0;
            try {
                err = connect_in_time(fd, a->ai_addr, a->ai_addrlen);
            } catch (...) {
                ::close(fd);
                freeaddrinfo(res);
                throw;
            }
            if (err == 0) fd_ = fd;
            else {
                why = err == ETIMEDOUT ? "no answer in time" : std::strerror(err);
                ::close(fd);
            }
        }
        freeaddrinfo(res);
        if (fd_ < 0) throw ConnectionError("cannot reach mail relay " + host + ":" + port + ": " + why);
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void write(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    throw ConnectionError(std::string("mail relay write failed: ") + std::strerror(errno));
                if (!ready(fd_, POLLOUT)) throw late();
                continue;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // One reply (multi-line replies joined); its code.
    int reply(std::string& text) {
        text.clear();
        for (;;) {
            auto eol = buf_.find("\r\n");
            while (eol == std::string::npos) {
                if (buf_.size() + text.size() > REPLY_LIMIT) throw ConnectionError("mail relay reply too long");
                char chunk[4096];
                ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    if (!ready(fd_, POLLIN)) throw late();
                    continue;
                }
                if (n <= 0) throw ConnectionError("mail relay closed the connection");
                buf_.append(chunk, static_cast<std::size_t>(n));
                eol = buf_.find("\r\n");
            }
            std::string line = buf_.substr(0, eol);
            buf_.erase(0, eol + 2);
            text += line + "\n";
            if (text.size() > REPLY_LIMIT) throw ConnectionError("mail relay reply too long");
            if (line.size() < 3) throw ConnectionError("malformed mail relay reply: " + line.substr(0, 80));
            if (line.size() == 3 || line[3] != '-') return std::atoi(line.substr(0, 3).c_str());
        }
    }
    void command(const std::string& cmd, int expected_class) {
        if (!cmd.empty()) write(cmd + "\r\n");
        std::string text;
        int code = reply(text);
        if (code / 100 != expected_class)
            throw ConnectionError("mail relay refused " + (cmd.empty() ? std::string("the connection") : cmd.substr(0, cmd.find(' '))) +
                                  ": " + text.substr(0, std::min<std::size_t>(text.find('\n'), 200)));
    }

private:
    ConnectionError late() const {
        return ConnectionError(fmt::format("mail relay did not take the mail within {} seconds", limit_));
    }

    // Waits until `fd` is ready for `events` (true) or the deadline passes (false).
    bool ready(int fd, short events) const {
        for (;;) {
            vortan::signals::run_pending();
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p[2] = {{fd, events, 0}, {vortan::signals::wakeup_fd(), POLLIN, 0}};
            int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
            if (n < 0 && errno != EINTR) throw ConnectionError(std::string("poll failed: ") + std::strerror(errno));
            if (n > 0 && p[0].revents) {
                vortan::signals::run_pending();   // a signal that came with the data still counts
                return true;
            }
        }
    }

    // Connects the non-blocking `fd` before the deadline; 0 or the errno of the failure.
    int connect_in_time(int fd, const sockaddr* address, socklen_t length) const {
        if (::connect(fd, address, length) == 0) return 0;
        if (errno != EINPROGRESS) return errno;
        if (!ready(fd, POLLOUT)) return ETIMEDOUT;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        return err;
    }

    int fd_ = -1;
    double limit_;
    Clock::time_point deadline_;
    std::string buf_;
};

std::string crlf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string configured_mail_domain() {
    const char* d = std::getenv(DOMAIN_ENV);
    return d && *d ? d : "localhost";
}

double configured_timeout() {
    const char* text = std::getenv(TIMEOUT_ENV);
    if (!text || !*text) return DEFAULT_TIMEOUT_SECONDS;
    char* end = nullptr;
    double seconds = std::strtod(text, &end);
    return *end == '\0' && std::isfinite(seconds) && seconds > 0 ? seconds : DEFAULT_TIMEOUT_SECONDS;
}

std::string make_address(const std::string& user, const std::string& domain) {
    if (!plain_user(user)) throw ValueError("user name not usable in a mail address");
    if (!plain_domain(domain)) throw ValueError("mail domain not usable in a mail address");
    return user + "@" + domain;
}

EmailMsg::EmailMsg(std::string from, std::string to, std::string subject, std::string body)
    : from_(std::move(from)), to_(std::move(to)), subject_(std::move(subject)), body_(std::move(body)) {
    check_address(from_);
    check_address(to_);
    if (subject_.find_first_of("\r\n") != std::string::npos) throw ValueError("mail subject holds a line break");
}

std::string EmailMsg::message() const {
    char date[64];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &tm);
    std::string out = "From: " + from_ + "\r\nTo: " + to_ + "\r\nSubject: " + subject_ + "\r\nDate: " + date +
                      "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "Content-Transfer-Encoding: 8bit\r\n\r\n";
    return out + crlf(body_);
}

void EmailMsg::send() const { send(configured_timeout()); }

void EmailMsg::send(double timeout_seconds) const {
    const char* env = std::getenv(RELAY_ENV);
    std::string relay = env && *env ? env : "localhost:25";
    std::string host = relay, port = "25";
    if (auto colon = relay.rfind(':'); colon != std::string::npos) {
        host = relay.substr(0, colon);
        port = relay.substr(colon + 1);
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    Connection c(host, port, timeout_seconds);
    c.command("", 2);
    c.command("HELO localhost", 2);
    c.command("MAIL FROM:<" + from_ + ">", 2);
    c.command("RCPT TO:<" + to_ + ">", 2);
    c.command("DATA", 3);
    // Dot-stuffing (a line that begins with "." gets one more), written in pieces.
    const std::string data = message();
    std::string piece;
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t eol = data.find("\r\n", start);
        std::size_t end = eol == std::string::npos ? data.size() : eol + 2;
        if (data[start] == '.') piece += '.';
        piece.append(data, start, end - start);
        start = end;
        if (piece.size() >= 65536) {
            c.write(piece);
            piece.clear();
        }
    }
    if (data.size() < 2 || data.compare(data.size() - 2, 2, "\r\n") != 0) piece += "\r\n";
    c.write(piece);
    c.command(".", 2);
    try {
        c.command("QUIT", 2);
    } catch (const std::exception&) {
        // the message is accepted; a relay that drops the line at QUIT changes nothing
    }
}

}  // namespace vortan::mail
