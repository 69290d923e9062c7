// XML-RPC over HTTP on the loopback interface: the value mapping, a single-threaded
// server that serves its connections side by side (one request per connection), and a
// client.
//
// Values: mappings <-> struct (member order kept), lists <-> array, text <-> string,
// integers <-> int (32 bits signed; i4 and i8 read too), floats <-> double, booleans <-> boolean,
// null <-> the nil extension.
//
// Every request must carry the per-run secret in the secret header (named by the program,
// see set_secret_header); a request without it (or with another) is answered with HTTP 403
// and never dispatched.
#pragma once

#include "vortan/errors.hpp"
#include "vortan/value.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vortan::xmlrpc {

// The name of the header that carries the secret, for the server and the client of this
// process (and of the processes it forks). ValueError on an empty name.
void set_secret_header(std::string name);
const std::string& secret_header();   // "X-Secret" until set
inline constexpr const char* RPC_PATH = "/RPC2";

// A fresh random secret (hex text) for one run.
std::string make_secret();
// Compares in time independent of where the texts differ.
bool constant_time_equal(const std::string& a, const std::string& b);

// A fault answer received by the client. `detail` holds the sender's error record (see
// lustrix::ErrorRecord::to_value) when the sender attached one, null otherwise.
class Fault : public vortan::Error {
public:
    Fault(int code, const std::string& message, Value detail = Value());
    std::string type_name() const override { return "Fault"; }
    int code() const { return code_; }
    const Value& detail() const { return detail_; }

private:
    int code_;
    Value detail_;
};

// An HTTP answer other than 200 (status and reason in the message).
class ProtocolError : public vortan::Error {
public:
    ProtocolError(int status, const std::string& message);
    std::string type_name() const override { return "ProtocolError"; }
    int status() const { return status_; }

private:
    int status_;
};

// ---- encoding --------------------------------------------------------------------
std::string encode_value(const Value& v);                       // "<value>...</value>"
std::string build_call(const std::string& method, const Value& params);
std::string build_response(const Value& result);
std::string build_fault(int code, const std::string& message, const Value& detail = Value());

struct Call {
    std::string method;
    Value params = Value::array();
};
// ValueError on malformed XML or an unknown value type.
Call parse_call(const std::string& xml);
// The answer's value; a fault answer throws Fault.
Value parse_response(const std::string& xml);

// ---- server ----------------------------------------------------------------------
class Server {
public:
    // Called for every request; what it returns is the answer, what it throws becomes
    // a fault answer carrying the error's message (and its record).
    using Dispatch = std::function<Value(const std::string& method, const Value& params)>;

    // Binds `host`:`port` (0: the kernel chooses) and listens. OSError on failure.
    Server(const std::string& host, int port, std::string secret);
    virtual ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }
    int fd() const { return fd_; }
    void set_dispatch(Dispatch dispatch) { dispatch_ = std::move(dispatch); }
    // Makes the `detail` of a fault answer from the failure (none by default).
    using FaultDetail = std::function<Value(const std::exception_ptr&)>;
    void set_fault_detail(FaultDetail fn) { fault_detail_ = std::move(fn); }

    // One step of the loop: waits up to `timeout_seconds` (0: only what is ready now)
    // for any connection, then accepts, reads, dispatches complete requests and writes
    // answers as far as each can go without blocking. A connection that has not sent its
    // whole request head within HEAD_TIMEOUT_SEC of its accept, or that stalls for
    // IDLE_TIMEOUT_SEC later on, is dropped. Pending signal handlers run while it waits;
    // what they throw comes out of it.
    void serve_once(double timeout_seconds);
    // True while answers are still being written.
    bool answering() const;
    // False while callers wait in the queue because this process (or the system) is out
    // of descriptors: the listener is then not watched for the accept pause
    // (ACCEPT_PAUSE_SEC unless set) or until one of the server's connections closes. A
    // warning is logged when it starts, and not again until the queue has been drained.
    bool accepting() const;
    void set_accept_pause(double seconds) { accept_pause_ = seconds; }
    // Stops taking requests and writes the answers already made, for at most
    // `limit_seconds`; then drops every connection.
    void finish_answers(double limit_seconds);
    void service_actions() {}

    static constexpr double HEAD_TIMEOUT_SEC = 5;
    static constexpr double IDLE_TIMEOUT_SEC = 30;
    static constexpr double ACCEPT_PAUSE_SEC = 1;

    bool shutdown_requested() const { return shutdown_request_; }
    void request_shutdown() { shutdown_request_ = true; }
    void clear_shutdown() { shutdown_request_ = false; }
    bool is_shut_down() const { return is_shut_down_; }
    void set_shut_down(bool v) { is_shut_down_ = v; }

    void close();

private:
    struct Conn;
    void accept_all();
    // Advances one connection; false when it is done with (to be closed).
    bool advance(Conn& c, bool readable, bool writable);
    void read_head(Conn& c);
    void dispatch(Conn& c);
    void reply(Conn& c, std::string bytes);

    int fd_ = -1;
    int port_ = 0;
    std::string secret_;
    Dispatch dispatch_;
    FaultDetail fault_detail_;
    bool shutdown_request_ = false;
    bool is_shut_down_ = true;
    std::vector<std::unique_ptr<Conn>> conns_;
    double accept_pause_ = ACCEPT_PAUSE_SEC;
    double accept_resume_ = 0;      // the listener is not watched before then
    bool accept_failing_ = false;   // out of descriptors since the queue was last drained
};

// ---- client ----------------------------------------------------------------------
class Client {
public:
    // `url`: "http://host:port" (the path "/RPC2" is added when it has none).
    // `timeout_seconds`: limit of one whole call; nullopt: none.
    Client(std::string url, std::string secret,
           std::optional<double> timeout_seconds = std::nullopt);

    // Posts one call and returns the answer's value. Throws Fault for a fault answer,
    // ConnectionRefusedError when nothing listens, ProtocolError for an HTTP error
    // status, TimeoutError, ConnectionError for other transport failures. Pending
    // signal handlers run while it waits; what they throw ends the call.
    // With a watched process descriptor (a pidfd, see watch()), a call ends with
    // PeerEnded as soon as that process has ended.
    Value call(const std::string& method, const Value& params = Value::array());

    const std::string& url() const { return url_; }
    // Watch `fd` (readable once the serving process has ended) during every call; -1: none.
    void watch(int fd) { watch_fd_ = fd; }
    void set_timeout(std::optional<double> timeout_seconds) { timeout_ = timeout_seconds; }
    // What signal handlers raise while a call waits goes to `sink`, and the call goes on;
    // null (the default): it ends the call.
    void defer_signals(std::function<void(std::exception_ptr)> sink) { defer_ = std::move(sink); }

private:
    std::string url_;
    std::string secret_;
    std::optional<double> timeout_;
    int watch_fd_ = -1;
    std::function<void(std::exception_ptr)> defer_;
};

// The watched serving process ended while a call waited for its answer.
class PeerEnded : public vortan::ConnectionError {
public:
    using vortan::ConnectionError::ConnectionError;
    std::string type_name() const override { return "PeerEnded"; }
};

}  // namespace vortan::xmlrpc
