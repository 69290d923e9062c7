// The XML-RPC server: one-threaded, its connections served side by side.
#include "vortan/xmlrpc.hpp"
#include "vortan/xmlrpc_detail.hpp"

#include "vortan/log.hpp"
#include "vortan/signals.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace vortan::xmlrpc {

namespace {

using detail::now_sec;
using detail::reason;
using detail::trimmed;

// Caps on what a caller may send. A head that grows past 64 KiB without its blank line closes the
// connection unanswered. A declared body above 64 MiB gets 413 before any of it is read.
constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;
constexpr std::size_t MAX_BODY_BYTES = 64 * 1024 * 1024;

// Each answer is a whole HTTP/1.0 response with "Connection: close", so a connection carries one
// request and is dropped once its answer is sent. For example, status 404 with "Not Found\n" gives
// "Content-Length: 10".
std::string http_answer(int status, const std::string& body, const char* type = "text/xml") {
    return fmt::format("HTTP/1.0 {} {}\r\nServer: lustrix\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                       "Connection: close\r\n\r\n{}",
                       status, reason(status), type, body.size(), body);
}

std::string lower(std::string s) {
    // The char goes through unsigned char because handing tolower a negative value (bytes
    // 0x80..0xFF where char is signed) is undefined.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Value of header `name` in the raw header block; nullopt when absent.
std::optional<std::string> header(const std::string& headers, const std::string& name) {
    // Names compare without regard to case, and both name and value are trimmed. So a line
    // "content-length :  12 " matches "Content-Length" and yields "12".
    std::string want = lower(name);
    std::size_t pos = 0;
    while (pos < headers.size()) {
        std::size_t eol = headers.find("\r\n", pos);
        if (eol == std::string::npos) eol = headers.size();
        std::string line = headers.substr(pos, eol - pos);
        // Lines without a colon, the empty last one included, are skipped rather than ending the
        // search. Once the last line is taken, pos passes the end and the loop stops.
        pos = eol + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (lower(trimmed(line.substr(0, colon))) == want) return trimmed(line.substr(colon + 1));
    }
    return std::nullopt;
}

// Most connections still sending their head; beyond it the oldest is dropped.
constexpr std::size_t MAX_HEAD_CONNECTIONS = 64;

}  // namespace

// A client connection goes Head, then Body, then Write, or straight from Head to Write for an
// early error answer. The state picks the poll event watched and the deadline that applies. The
// destructor closes the socket, so erasing a Conn from conns_ is how a connection is dropped.
struct Server::Conn {
    enum class State { Head, Body, Write } state = State::Head;
    int fd = -1;
    double head_deadline = 0;   // the whole head must be in by then
    double idle_deadline = 0;   // later: the longest pause
    std::string in;
    // Taken from Content-Length. Once `in` holds at least this many bytes the request is
    // dispatched, and any bytes past it are ignored.
    std::size_t want = 0;       // body length
    std::string out;
    // How much of `out` the peer has already taken; sending resumes from here after EAGAIN.
    std::size_t sent = 0;
    ~Conn() {
        if (fd >= 0) ::close(fd);
    }
};

Server::Server(const std::string& host, int port, std::string secret) : secret_(std::move(secret)) {
    // Every request is checked against the secret, so an empty one is refused before a socket is
    // made.
    if (secret_.empty()) throw ValueError("the XML-RPC server needs a secret");
    // Non-blocking, so accept_all can drain the queue until EAGAIN instead of blocking the one
    // thread.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw OSError(std::string("socket: ") + std::strerror(errno));
    // Lets a restarted server bind the port again while old connections still linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        close();
        throw ValueError("not an IPv4 address: '" + host + "'");
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
        std::string err = std::strerror(errno);
        close();
        throw OSError(fmt::format("cannot listen on {}:{}: {}", host, port, err));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // A port of 0 lets the kernel choose; reading the address back makes port_ the port actually
    // bound.
    port_ = ntohs(addr.sin_port);
}

Server::~Server() { close(); }

void Server::close() {
    // Clearing conns_ first closes every client socket through Conn's destructor. Setting fd_ to
    // -1 makes serve_once return at once and a second close() harmless.
    conns_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Server::answering() const {
    return std::any_of(conns_.begin(), conns_.end(),
                       [](const auto& c) { return c->state == Conn::State::Write; });
}

// Takes every queued caller until accept4 reports EAGAIN or a failure. Each new connection starts
// in Head with its head deadline fixed now, so a slow head is bounded as a whole and not just per
// pause.
void Server::accept_all() {
    for (;;) {
        int cfd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (cfd < 0) {
            const int err = errno;
            // An interrupted call, or a caller who hung up while queued, affects only that
            // attempt, so the loop tries again.
            if (err == EINTR || err == ECONNABORTED) continue;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // The caller stays in the queue and the socket stays readable: stop watching
                // it for a while (or until a connection of ours closes) instead of spinning.
                accept_resume_ = now_sec() + accept_pause_;
                // Warns once per run of failures; the flag is cleared only when a drain ends with
                // EAGAIN.
                if (!accept_failing_)
                    log::getLogger("vortan.xmlrpc")
                        .warning("XML-RPC server on port {} cannot accept connections: {}; new callers "
                                 "wait until a connection closes",
                                 port_, std::strerror(err));
                accept_failing_ = true;
            } else if (err == EAGAIN || err == EWOULDBLOCK) {
                accept_failing_ = false;   // every caller taken
            }
            return;
        }
        auto c = std::make_unique<Conn>();
        c->fd = cfd;
        c->head_deadline = now_sec() + HEAD_TIMEOUT_SEC;
        std::size_t in_head = 0;
        for (const auto& o : conns_) in_head += o->state == Conn::State::Head;
        // conns_ keeps accept order, so the first Head connection found is the oldest. Erasing it
        // before the push keeps the number in Head at MAX_HEAD_CONNECTIONS at most.
        if (in_head >= MAX_HEAD_CONNECTIONS) {
            auto oldest = std::find_if(conns_.begin(), conns_.end(),
                                       [](const auto& o) { return o->state == Conn::State::Head; });
            conns_.erase(oldest);
        }
        conns_.push_back(std::move(c));
    }
}

void Server::reply(Conn& c, std::string bytes) {
    // From here only the answer matters, so the request buffer is freed. The idle deadline now
    // bounds pauses in the peer's reading.
    c.out = std::move(bytes);
    c.sent = 0;
    c.in.clear();
    c.in.shrink_to_fit();
    c.state = Conn::State::Write;
    c.idle_deadline = now_sec() + IDLE_TIMEOUT_SEC;
}

// The head is in (c.in holds head and what followed): answers at once what needs no body.
void Server::read_head(Conn& c) {
    // Called only once "\r\n\r\n" is in c.in, so head_end is a real position. A head of a request
    // line alone yields empty headers.
    std::size_t head_end = c.in.find("\r\n\r\n");
    std::string head = c.in.substr(0, head_end);
    std::size_t eol = head.find("\r\n");
    std::string request_line = head.substr(0, eol);
    std::string headers = eol == std::string::npos ? std::string() : head.substr(eol + 2);

    // Only callers with the run's secret are answered at all.
    auto given = header(headers, secret_header());
    // The secret is checked before path and method, so a caller without it learns nothing beyond
    // 403.
    if (!given || !constant_time_equal(*given, secret_)) return reply(c, http_answer(403, "Forbidden\n", "text/plain"));
    std::string method = request_line.substr(0, request_line.find(' '));
    std::size_t p1 = request_line.find(' ');
    std::size_t p2 = p1 == std::string::npos ? std::string::npos : request_line.find(' ', p1 + 1);
    // For "POST /RPC2 HTTP/1.0", p1 is 4 and p2 is 10, so the path is substr(5, 5). Without a
    // second space p2 is npos, and the path runs to the end of the line.
    std::string path = p1 == std::string::npos ? "" : request_line.substr(p1 + 1, p2 - p1 - 1);
    if (path != RPC_PATH) return reply(c, http_answer(404, "Not Found\n", "text/plain"));
    if (method != "POST") return reply(c, http_answer(501, "Not Implemented\n", "text/plain"));
    auto length = header(headers, "Content-Length");
    if (!length) return reply(c, http_answer(411, "Length Required\n", "text/plain"));
    std::size_t used = 0;
    unsigned long long want = 0;
    try {
        want = std::stoull(*length, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // The whole trimmed value must be digits for stoull. "12abc" leaves used at 2, and an empty or
    // non-numeric value throws and sets used to 0; both get 400.
    if (used == 0 || used != length->size()) return reply(c, http_answer(400, "Bad Request\n", "text/plain"));
    if (want > MAX_BODY_BYTES) return reply(c, http_answer(413, "Payload Too Large\n", "text/plain"));
    // Drops the head and its blank line, leaving any body bytes that arrived with it.
    c.in.erase(0, head_end + 4);
    c.want = static_cast<std::size_t>(want);
    c.state = Conn::State::Body;
    c.idle_deadline = now_sec() + IDLE_TIMEOUT_SEC;
}

void Server::dispatch(Conn& c) {
    // Only the first `want` bytes are the request; anything sent after them is discarded.
    std::string body = c.in.substr(0, c.want);
    std::string xml;
    try {
        Call call = parse_call(body);
        // Checked inside the try, so a server with no handler still answers with a fault.
        if (!dispatch_) throw RuntimeError("no object is served");
        xml = build_response(dispatch_(call.method, call.params));
    } catch (const Fault& f) {
        // Faults travel as XML inside an ordinary 200 response, as XML-RPC expects.
        xml = build_fault(f.code(), f.what(), f.detail());
    } catch (...) {
        // Every failure of the request, an interrupt included, is its fault answer.
        auto error = std::current_exception();
        Value detail;
        try {
            // fault_detail_ may attach detail. An exception it throws is swallowed so that the
            // fault still goes out, with an empty detail.
            if (fault_detail_) detail = fault_detail_(error);
        } catch (const std::exception&) {
        }
        xml = build_fault(1, exception_message(error), detail);
    }
    reply(c, http_answer(200, xml));
}

// Reads all that is ready, runs read_head or dispatch once enough is in, and then sends. Returns
// true to keep the connection and false to drop it: done, failed, over its head limit or past its
// deadline.
bool Server::advance(Conn& c, bool readable, bool writable) {
    if (c.state != Conn::State::Write && readable) {
        char chunk[65536];
        for (;;) {
            ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                c.in.append(chunk, static_cast<std::size_t>(n));
                c.idle_deadline = now_sec() + IDLE_TIMEOUT_SEC;
                // Reading stops once the head is over the limit or the body is whole, so at most
                // one more chunk is buffered.
                if (c.state == Conn::State::Head && c.in.size() > MAX_HEADER_BYTES) break;
                if (c.state == Conn::State::Body && c.in.size() >= c.want) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // n == 0 means the peer closed; any other error also ends the connection.
            return false;   // closed or failed before its request was whole
        }
        if (c.state == Conn::State::Head) {
            if (c.in.find("\r\n\r\n") != std::string::npos)
                read_head(c);
            else if (c.in.size() > MAX_HEADER_BYTES)
                return false;
        }
        if (c.state == Conn::State::Body && c.in.size() >= c.want) dispatch(c);
    }
    // sent == 0 lets an answer made in this same call go out at once, without waiting for another
    // poll round.
    if (c.state == Conn::State::Write && (writable || c.sent == 0)) {
        while (c.sent < c.out.size()) {
            ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
            if (n > 0) {
                c.sent += static_cast<std::size_t>(n);
                c.idle_deadline = now_sec() + IDLE_TIMEOUT_SEC;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            return false;   // the peer is gone: nothing to answer
        }
        // With "Connection: close" a finished answer ends the connection.
        return false;   // answered whole
    }
    const double t = now_sec();
    if (c.state == Conn::State::Head) return t < c.head_deadline;
    return t < c.idle_deadline;
}

void Server::serve_once(double timeout_seconds) {
    if (fd_ < 0) return;
    std::vector<pollfd> pfds;
    pfds.reserve(conns_.size() + 2);
    // Slot 0 is the signal wakeup, slot 1 the listener, then one slot per connection in conns_
    // order. The loop below relies on pfds[i + 2] belonging to conns_[i].
    pfds.push_back(pollfd{signals::wakeup_fd(), POLLIN, 0});
    double wake = now_sec() + std::max(timeout_seconds, 0.0);
    const bool watch_listener = accepting();
    // A negative fd makes ppoll skip the slot while the indices stay fixed.
    pfds.push_back(pollfd{watch_listener ? fd_ : -1, POLLIN, 0});
    // While accepting is paused, the wait ends no later than the moment it may resume.
    if (!watch_listener) wake = std::min(wake, accept_resume_);
    for (const auto& c : conns_) {
        short ev = c->state == Conn::State::Write ? POLLOUT : POLLIN;
        pfds.push_back(pollfd{c->fd, ev, 0});
        wake = std::min(wake, c->state == Conn::State::Head ? c->head_deadline : c->idle_deadline);
    }
    double left = std::max(wake - now_sec(), 0.0);
    // Splits the wait into whole seconds and nanoseconds; for example, 1.25 becomes {1,
    // 250000000}.
    timespec ts{static_cast<time_t>(left), static_cast<long>((left - std::floor(left)) * 1e9)};
    int n = ::ppoll(pfds.data(), pfds.size(), &ts, nullptr);
    // EINTR is not an error here. With n < 0 every revents is treated as zero, so the pass below
    // only checks deadlines.
    if (n < 0 && errno != EINTR) throw OSError(fmt::format("poll failed: {}", std::strerror(errno)));
    // Signal handlers queued by the signals module run here, in normal program flow.
    if (n > 0 && pfds[0].revents) signals::run_pending();
    // Connections first: an answer under way goes on before new callers are taken.
    std::vector<std::unique_ptr<Conn>> keep;
    keep.reserve(conns_.size());
    for (std::size_t i = 0; i < conns_.size(); ++i) {
        const short re = n > 0 ? pfds[i + 2].revents : 0;
        bool readable = (re & (POLLIN | POLLHUP | POLLERR)) != 0;
        bool writable = (re & (POLLOUT | POLLHUP | POLLERR)) != 0;
        if (advance(*conns_[i], readable, writable)) keep.push_back(std::move(conns_[i]));
    }
    // A dropped connection frees a descriptor, so an accept pause after EMFILE and the like ends
    // at once.
    if (keep.size() < conns_.size()) accept_resume_ = 0;   // a descriptor is free again
    conns_ = std::move(keep);
    // Connections are advanced before new callers are taken. Once a shutdown is requested, no new
    // callers are taken.
    if (n > 0 && watch_listener && pfds[1].revents && !shutdown_request_) accept_all();
}

bool Server::accepting() const { return now_sec() >= accept_resume_; }

void Server::finish_answers(double limit_seconds) {
    // Callers not yet answered are dropped. Those already writing get until the limit to finish,
    // and whatever remains is then closed.
    std::erase_if(conns_, [](const auto& c) { return c->state != Conn::State::Write; });
    const double end = now_sec() + limit_seconds;
    while (answering() && now_sec() < end) serve_once(end - now_sec());
    conns_.clear();
}

}  // namespace vortan::xmlrpc
