#include "vortan/xmlrpc.hpp"

#include "vortan/signals.hpp"

#include <boost/property_tree/detail/rapidxml.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <netinet/in.h>
#include <poll.h>
#include <time.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace vortan::xmlrpc {

namespace rx = boost::property_tree::detail::rapidxml;

namespace {

constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;
constexpr std::size_t MAX_BODY_BYTES = 64 * 1024 * 1024;

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\r': out += "&#13;"; break;
            default: out += c;
        }
    }
    return out;
}

void encode_into(std::string& out, const Value& v) {
    out += "<value>";
    switch (v.type()) {
        case Value::value_t::null: out += "<nil/>"; break;
        case Value::value_t::boolean: out += v.get<bool>() ? "<boolean>1</boolean>" : "<boolean>0</boolean>"; break;
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned: {
            bool fits = v.is_number_unsigned()
                            ? v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int32_t>::max())
                            : (v.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                               v.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max());
            if (!fits) throw ValueError("int exceeds XML-RPC limits");
            out += "<int>" + std::to_string(v.get<std::int64_t>()) + "</int>";
            break;
        }
        case Value::value_t::number_float: {
            double d = v.get<double>();
            if (!std::isfinite(d)) throw ValueError("cannot marshal a non-finite float");
            out += fmt::format("<double>{}</double>", d);
            break;
        }
        case Value::value_t::string: out += "<string>" + escape(v.get_ref<const std::string&>()) + "</string>"; break;
        case Value::value_t::array:
            out += "<array><data>";
            for (const auto& item : v) encode_into(out, item);
            out += "</data></array>";
            break;
        case Value::value_t::object:
            out += "<struct>";
            for (auto it = v.begin(); it != v.end(); ++it) {
                out += "<member><name>" + escape(it.key()) + "</name>";
                encode_into(out, it.value());
                out += "</member>";
            }
            out += "</struct>";
            break;
        default: throw TypeError("cannot marshal " + std::string(v.type_name()) + " objects");
    }
    out += "</value>";
}

using Node = rx::xml_node<char>;

std::string name_of(const Node* n) { return std::string(n->name(), n->name_size()); }

std::string text_of(const Node* n) {
    std::string out;
    for (const Node* c = n->first_node(); c; c = c->next_sibling())
        if (c->type() == rx::node_data || c->type() == rx::node_cdata) out.append(c->value(), c->value_size());
    return out;
}

const Node* first_element(const Node* n) {
    for (const Node* c = n->first_node(); c; c = c->next_sibling())
        if (c->type() == rx::node_element) return c;
    return nullptr;
}

const Node* child(const Node* n, const char* name) {
    const Node* c = n->first_node(name);
    if (!c) throw ValueError(fmt::format("malformed XML-RPC: <{}> without <{}>", name_of(n), name));
    return c;
}

std::string trimmed(std::string s) {
    auto ws = [](unsigned char c) { return std::isspace(c) != 0; };
    s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), ws));
    s.erase(std::find_if_not(s.rbegin(), s.rend(), ws).base(), s.end());
    return s;
}

Value decode_value(const Node* value) {
    const Node* t = first_element(value);
    if (!t) return Value(text_of(value));
    std::string type = name_of(t);
    if (type == "nil") return Value();
    if (type == "string") return Value(text_of(t));
    if (type == "int" || type == "i4" || type == "i8") {
        std::string s = trimmed(text_of(t));
        std::size_t used = 0;
        long long n = 0;
        try {
            n = std::stoll(s, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (s.empty() || used != s.size()) throw ValueError("malformed XML-RPC integer '" + s + "'");
        return Value(static_cast<std::int64_t>(n));
    }
    if (type == "boolean") {
        std::string s = trimmed(text_of(t));
        if (s != "0" && s != "1") throw ValueError("malformed XML-RPC boolean '" + s + "'");
        return Value(s == "1");
    }
    if (type == "double") {
        std::string s = trimmed(text_of(t));
        std::size_t used = 0;
        double d = 0;
        try {
            d = std::stod(s, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (s.empty() || used != s.size()) throw ValueError("malformed XML-RPC double '" + s + "'");
        return Value(d);
    }
    if (type == "dateTime.iso8601" || type == "base64") return Value(trimmed(text_of(t)));
    if (type == "array") {
        Value out = Value::array();
        for (const Node* v = child(t, "data")->first_node("value"); v; v = v->next_sibling("value"))
            out.push_back(decode_value(v));
        return out;
    }
    if (type == "struct") {
        Value out = Value::object();
        for (const Node* m = t->first_node("member"); m; m = m->next_sibling("member"))
            out[text_of(child(m, "name"))] = decode_value(child(m, "value"));
        return out;
    }
    throw ValueError("unknown XML-RPC value type <" + type + ">");
}

// Parses `xml` and hands its root element to `fn`; malformed XML is a ValueError.
template <typename F>
auto with_document(const std::string& xml, F&& fn) {
    std::vector<char> buf(xml.begin(), xml.end());
    buf.push_back('\0');
    rx::xml_document<char> doc;
    try {
        doc.parse<rx::parse_default>(buf.data());
    } catch (const rx::parse_error& e) {
        throw ValueError(std::string("malformed XML-RPC document: ") + e.what());
    }
    const Node* root = first_element(&doc);
    if (!root) throw ValueError("malformed XML-RPC document: no root element");
    return fn(root);
}

Value params_of(const Node* params) {
    Value out = Value::array();
    if (!params) return out;
    for (const Node* p = params->first_node("param"); p; p = p->next_sibling("param"))
        out.push_back(decode_value(child(p, "value")));
    return out;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 501: return "Not Implemented";
        default: return "Error";
    }
}

std::string http_answer(int status, const std::string& body, const char* type = "text/xml") {
    return fmt::format("HTTP/1.0 {} {}\r\nServer: lustrix\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                       "Connection: close\r\n\r\n{}",
                       status, reason(status), type, body.size(), body);
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Value of header `name` in the raw header block; nullopt when absent.
std::optional<std::string> header(const std::string& headers, const std::string& name) {
    std::string want = lower(name);
    std::size_t pos = 0;
    while (pos < headers.size()) {
        std::size_t eol = headers.find("\r\n", pos);
        if (eol == std::string::npos) eol = headers.size();
        std::string line = headers.substr(pos, eol - pos);
        pos = eol + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (lower(trimmed(line.substr(0, colon))) == want) return trimmed(line.substr(colon + 1));
    }
    return std::nullopt;
}

double now_sec() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// How long a call goes on after the watched serving process has ended.
constexpr double PEER_END_GRACE_SEC = 0.5;

// Most connections still sending their head; beyond it the oldest is dropped.
constexpr std::size_t MAX_HEAD_CONNECTIONS = 64;

}  // namespace

// ---- shared helpers ---------------------------------------------------------------

std::string make_secret() {
    unsigned char raw[32];
    std::size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(std::string("getrandom: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    for (unsigned char c : raw) out += fmt::format("{:02x}", c);
    return out;
}

bool constant_time_equal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;   // the length is no secret
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

Fault::Fault(int code, const std::string& message, Value detail)
    : vortan::Error(message), code_(code), detail_(std::move(detail)) {}

ProtocolError::ProtocolError(int status, const std::string& message)
    : vortan::Error(message), status_(status) {}

// ---- encoding ---------------------------------------------------------------------

std::string encode_value(const Value& v) {
    std::string out;
    encode_into(out, v);
    return out;
}

std::string build_call(const std::string& method, const Value& params) {
    std::string out = "<?xml version=\"1.0\"?>\n<methodCall><methodName>" + escape(method) +
                      "</methodName><params>";
    if (params.is_array())
        for (const auto& p : params) out += "<param>" + encode_value(p) + "</param>";
    out += "</params></methodCall>\n";
    return out;
}

std::string build_response(const Value& result) {
    return "<?xml version=\"1.0\"?>\n<methodResponse><params><param>" + encode_value(result) +
           "</param></params></methodResponse>\n";
}

std::string build_fault(int code, const std::string& message, const Value& detail) {
    Value fault = Value::object();
    fault["faultCode"] = code;
    fault["faultString"] = message;
    if (!detail.is_null()) fault["lustrixError"] = detail;
    return "<?xml version=\"1.0\"?>\n<methodResponse><fault>" + encode_value(fault) +
           "</fault></methodResponse>\n";
}

Call parse_call(const std::string& xml) {
    return with_document(xml, [](const Node* root) {
        if (name_of(root) != "methodCall") throw ValueError("malformed XML-RPC call: no <methodCall>");
        Call call;
        call.method = trimmed(text_of(child(root, "methodName")));
        call.params = params_of(root->first_node("params"));
        return call;
    });
}

Value parse_response(const std::string& xml) {
    return with_document(xml, [](const Node* root) -> Value {
        if (name_of(root) != "methodResponse") throw ValueError("malformed XML-RPC answer: no <methodResponse>");
        if (const Node* fault = root->first_node("fault")) {
            Value f = decode_value(child(fault, "value"));
            if (!f.is_object()) throw ValueError("malformed XML-RPC fault");
            int code = f.contains("faultCode") && f["faultCode"].is_number_integer() ? f["faultCode"].get<int>() : 0;
            std::string text = f.contains("faultString") ? str(f["faultString"]) : std::string();
            throw Fault(code, text, f.contains("lustrixError") ? f["lustrixError"] : Value());
        }
        Value params = params_of(child(root, "params"));
        if (params.size() != 1) throw ValueError("malformed XML-RPC answer: not one value");
        return params[0];
    });
}

// ---- server -----------------------------------------------------------------------

struct Server::Conn {
    enum class State { Head, Body, Write } state = State::Head;
    int fd = -1;
    double head_deadline = 0;   // the whole head must be in by then
    double idle_deadline = 0;   // later: the longest pause
    std::string in;
    std::size_t want = 0;       // body length
    std::string out;
    std::size_t sent = 0;
    ~Conn() {
        if (fd >= 0) ::close(fd);
    }
};

Server::Server(const std::string& host, int port, std::string secret) : secret_(std::move(secret)) {
    if (secret_.empty()) throw ValueError("the XML-RPC server needs a secret");
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw OSError(std::string("socket: ") + std::strerror(errno));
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
    port_ = ntohs(addr.sin_port);
}

Server::~Server() { close(); }

void Server::close() {
    conns_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Server::answering() const {
    return std::any_of(conns_.begin(), conns_.end(),
                       [](const auto& c) { return c->state == Conn::State::Write; });
}

void Server::accept_all() {
    for (;;) {
        int cfd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (cfd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;   // nothing waiting, or out of descriptors: later
        }
        auto c = std::make_unique<Conn>();
        c->fd = cfd;
        c->head_deadline = now_sec() + HEAD_TIMEOUT_SEC;
        std::size_t in_head = 0;
        for (const auto& o : conns_) in_head += o->state == Conn::State::Head;
        if (in_head >= MAX_HEAD_CONNECTIONS) {
            auto oldest = std::find_if(conns_.begin(), conns_.end(),
                                       [](const auto& o) { return o->state == Conn::State::Head; });
            conns_.erase(oldest);
        }
        conns_.push_back(std::move(c));
    }
}

void Server::reply(Conn& c, std::string bytes) {
    c.out = std::move(bytes);
    c.sent = 0;
    c.in.clear();
    c.in.shrink_to_fit();
    c.state = Conn::State::Write;
    c.idle_deadline = now_sec() + IDLE_TIMEOUT_SEC;
}

// The head is in (c.in holds head and what followed): answers at once what needs no body.
void Server::read_head(Conn& c) {
    std::size_t head_end = c.in.find("\r\n\r\n");
    std::string head = c.in.substr(0, head_end);
    std::size_t eol = head.find("\r\n");
    std::string request_line = head.substr(0, eol);
    std::string headers = eol == std::string::npos ? std::string() : head.substr(eol + 2);

    // Only callers with the run's secret are answered at all.
    auto given = header(headers, SECRET_HEADER);
    if (!given || !constant_time_equal(*given, secret_)) return reply(c, http_answer(403, "Forbidden\n", "text/plain"));
    std::string method = request_line.substr(0, request_line.find(' '));
    std::size_t p1 = request_line.find(' ');
    std::size_t p2 = p1 == std::string::npos ? std::string::npos : request_line.find(' ', p1 + 1);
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
    if (used == 0 || used != length->size()) return reply(c, http_answer(400, "Bad Request\n", "text/plain"));
    if (want > MAX_BODY_BYTES) return reply(c, http_answer(413, "Payload Too Large\n", "text/plain"));
    c.in.erase(0, head_end + 4);
    c.want = static_cast<std::size_t>(want);
    c.state = Conn::State::Body;
    c.idle_deadline = now_sec() + IDLE_TIMEOUT_SEC;
}

void Server::dispatch(Conn& c) {
    std::string body = c.in.substr(0, c.want);
    std::string xml;
    try {
        Call call = parse_call(body);
        if (!dispatch_) throw RuntimeError("no object is served");
        xml = build_response(dispatch_(call.method, call.params));
    } catch (const Fault& f) {
        xml = build_fault(f.code(), f.what(), f.detail());
    } catch (...) {
        // Every failure of the request, an interrupt included, is its fault answer.
        auto error = std::current_exception();
        Value detail;
        try {
            if (fault_detail_) detail = fault_detail_(error);
        } catch (const std::exception&) {
        }
        xml = build_fault(1, exception_message(error), detail);
    }
    reply(c, http_answer(200, xml));
}

bool Server::advance(Conn& c, bool readable, bool writable) {
    if (c.state != Conn::State::Write && readable) {
        char chunk[65536];
        for (;;) {
            ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                c.in.append(chunk, static_cast<std::size_t>(n));
                c.idle_deadline = now_sec() + IDLE_TIMEOUT_SEC;
                if (c.state == Conn::State::Head && c.in.size() > MAX_HEADER_BYTES) break;
                if (c.state == Conn::State::Body && c.in.size() >= c.want) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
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
    pfds.push_back(pollfd{signals::wakeup_fd(), POLLIN, 0});
    pfds.push_back(pollfd{fd_, POLLIN, 0});
    double wake = now_sec() + std::max(timeout_seconds, 0.0);
    for (const auto& c : conns_) {
        short ev = c->state == Conn::State::Write ? POLLOUT : POLLIN;
        pfds.push_back(pollfd{c->fd, ev, 0});
        wake = std::min(wake, c->state == Conn::State::Head ? c->head_deadline : c->idle_deadline);
    }
    double left = std::max(wake - now_sec(), 0.0);
    timespec ts{static_cast<time_t>(left), static_cast<long>((left - std::floor(left)) * 1e9)};
    int n = ::ppoll(pfds.data(), pfds.size(), &ts, nullptr);
    if (n < 0 && errno != EINTR) throw OSError(fmt::format("poll failed: {}", std::strerror(errno)));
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
    conns_ = std::move(keep);
    if (n > 0 && pfds[1].revents && !shutdown_request_) accept_all();
}

void Server::finish_answers(double limit_seconds) {
    std::erase_if(conns_, [](const auto& c) { return c->state != Conn::State::Write; });
    const double end = now_sec() + limit_seconds;
    while (answering() && now_sec() < end) serve_once(end - now_sec());
    conns_.clear();
}

// ---- client -----------------------------------------------------------------------

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

}  // namespace

Client::Client(std::string url, std::string secret, std::optional<double> timeout_seconds)
    : url_(std::move(url)), secret_(std::move(secret)), timeout_(timeout_seconds) {
    auto scheme = url_.find("://");
    std::size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
    if (url_.find('/', host_start) == std::string::npos) url_ += RPC_PATH;
}

Value Client::call(const std::string& method, const Value& params) {
    std::string request = build_call(method, params);
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw ConnectionError("cannot create an HTTP client");
    std::string secret_line = std::string(SECRET_HEADER) + ": " + secret_;
    curl_slist* hdrs = nullptr;
    hdrs = curl_slist_append(hdrs, "Content-Type: text/xml");
    hdrs = curl_slist_append(hdrs, "Expect:");
    hdrs = curl_slist_append(hdrs, secret_line.c_str());
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> hdr_guard(hdrs, curl_slist_free_all);
    std::string response;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, "");   // never through a proxy: the secret stays local
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);
    if (timeout_) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(*timeout_ * 1000));
    // The multi interface lets the wait also watch the signal pipe and the serving process.
    std::unique_ptr<CURLM, void (*)(CURLM*)> multi(curl_multi_init(), [](CURLM* m) { curl_multi_cleanup(m); });
    if (!multi) throw ConnectionError("cannot create an HTTP client");
    curl_multi_add_handle(multi.get(), c);
    struct Detach {
        CURLM* m;
        CURL* e;
        ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{multi.get(), c};
    CURLcode rc = CURLE_OK;
    // Once the watched process has ended its sockets are closed: curl gets what it sent
    // (or the reset) at once. A connection some other process still holds open is given
    // up after a short grace.
    std::optional<double> peer_ended_at;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK) throw ConnectionError(curl_multi_strerror(mc));
        if (running == 0) {
            int left = 0;
            CURLMsg* msg = curl_multi_info_read(multi.get(), &left);
            rc = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_RECV_ERROR;
            break;
        }
        if (peer_ended_at && now_sec() - *peer_ended_at > PEER_END_GRACE_SEC)
            throw PeerEnded("the serving process ended without answering");
        const bool watching = watch_fd_ >= 0 && !peer_ended_at;
        curl_waitfd extra[2] = {{signals::wakeup_fd(), CURL_WAIT_POLLIN, 0}, {watch_fd_, CURL_WAIT_POLLIN, 0}};
        int numfds = 0;
        curl_multi_poll(multi.get(), extra, watching ? 2 : 1, peer_ended_at ? 50 : 1000, &numfds);
        signals::run_pending();
        if (watching) {
            pollfd p{watch_fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) peer_ended_at = now_sec();
        }
    }
    switch (rc) {
        case CURLE_OK: break;
        case CURLE_COULDNT_CONNECT: {
            // A connection taken into the server's queue and dropped before curl saw it
            // established was made: that is a reset, not a refusal.
            long os_errno = 0;
            curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
            if (os_errno != ECONNREFUSED) throw ConnectionResetError(curl_easy_strerror(rc));
            throw ConnectionRefusedError("[Errno 111] Connection refused");
        }
        case CURLE_OPERATION_TIMEDOUT: throw TimeoutError("timed out");
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR: throw ConnectionResetError(curl_easy_strerror(rc));
        default: throw ConnectionError(curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200)
        throw ProtocolError(static_cast<int>(status),
                            fmt::format("<ProtocolError for {}: {} {}>", url_, status, reason(static_cast<int>(status))));
    return parse_response(response);
}

}  // namespace vortan::xmlrpc
