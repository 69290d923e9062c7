#include "vortan/xmlrpc.hpp"

#include "isolated.hpp"
#include "vortan/log.hpp"
#include "vortan/process.hpp"
#include "vortan/signals.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <csignal>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using vortan::Value;
namespace xmlrpc = vortan::xmlrpc;

namespace {

// A call's parameters survive encoding and decoding unchanged, types and order included.
TEST(XmlRpcValues, RoundTripKeepsTypesAndOrder) {
    const Value cases[] = {
        Value(),
        Value(true),
        Value(false),
        Value(0),
        Value(-2147483648LL),
        Value(2147483647),
        Value(1.5),
        Value(-0.25),
        Value(""),
        Value("a <b> & c\r\nd"),
        Value("ünïcode ✓"),
        Value::array(),
        Value::object(),
        Value::parse(R"({"z": 1, "a": [null, "x", {"m": true}], "": {"k": ""}})"),
    };
    for (const Value& v : cases) {
        SCOPED_TRACE(v.dump());
        xmlrpc::Call call = xmlrpc::parse_call(xmlrpc::build_call("m.x", Value::array({v, v})));
        EXPECT_EQ(call.method, "m.x");
        ASSERT_EQ(call.params.size(), 2u);
        EXPECT_EQ(call.params[0].dump(), v.dump());   // dump: order and int/float kept
        EXPECT_EQ(xmlrpc::parse_response(xmlrpc::build_response(v)).dump(), v.dump());
    }
}

TEST(XmlRpcValues, ReadsOtherSendersForms) {
    // Untyped value is text, i4/i8 integers, whitespace around typed scalars.
    std::string xml = R"(<?xml version="1.0"?><methodCall><methodName> f </methodName><params>
      <param><value>plain</value></param>
      <param><value><i4> 7 </i4></value></param>
      <param><value><i8>-9</i8></value></param>
      <param><value><boolean>1</boolean></value></param>
      <param><value><string>&#955;&lt;</string></value></param>
      <param><value><struct><member><name>k</name><value><array><data/></array></value></member></struct></value></param>
      </params></methodCall>)";
    xmlrpc::Call call = xmlrpc::parse_call(xml);
    EXPECT_EQ(call.method, "f");
    EXPECT_EQ(call.params.dump(), R"(["plain",7,-9,true,"λ<",{"k":[]}])");
}

TEST(XmlRpcValues, RefusesWhatCannotBeCarriedOrRead) {
    EXPECT_THROW(xmlrpc::build_response(Value(1LL << 40)), vortan::ValueError);
    EXPECT_THROW(xmlrpc::build_response(Value(4294967295ULL)), vortan::ValueError);
    for (const char* bad : {"", "<methodCall>", "<other/>",
                            "<methodCall><methodName>f</methodName><params><param><value><int>x</int>"
                            "</value></param></params></methodCall>",
                            "<methodCall><methodName>f</methodName><params><param><value><blob/>"
                            "</value></param></params></methodCall>"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(xmlrpc::parse_call(bad), vortan::ValueError);
    }
}

TEST(XmlRpcValues, FaultAnswerRaisesFaultWithItsDetail) {
    Value detail = Value::parse(R"({"type_name": "KeyError", "message": "'x'"})");
    try {
        xmlrpc::parse_response(xmlrpc::build_fault(3, "went <wrong>", detail));
        FAIL() << "no Fault";
    } catch (const xmlrpc::Fault& f) {
        EXPECT_EQ(f.code(), 3);
        EXPECT_STREQ(f.what(), "went <wrong>");
        EXPECT_EQ(f.detail(), detail);
    }
}

// Values nest at most 1000 levels, as everywhere values are read; deeper documents are
// refused before the parser recurses into them, whatever they hide their depth behind.
TEST(XmlRpcValues, NestingIsBoundedBeforeParsing) {
    auto nested = [](int levels) {
        Value v = "leaf";
        for (int i = 0; i < levels; ++i) v = i % 2 ? Value::array({v}) : Value{{"k", v}};
        return v;
    };
    const Value deepest = nested(1000);
    const std::string siblings = "<param><value><array><data>" + [] {
        std::string out;
        for (int i = 0; i < 10000; ++i) out += "<value><nil/></value>";
        return out;
    }() + "</data></array></value></param>";
    std::string call = xmlrpc::build_call("m", Value::array({deepest}));
    call.insert(call.find("<params>") + 8, "<!-- <a><a><a> --><?pi <a>?>" + siblings);
    xmlrpc::Call parsed = xmlrpc::parse_call(call);
    ASSERT_EQ(parsed.params.size(), 2u);
    EXPECT_EQ(parsed.params[1], deepest);
    EXPECT_EQ(xmlrpc::parse_response(xmlrpc::build_response(deepest)), deepest);

    auto repeat = [](const std::string& piece, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += piece;
        return out;
    };
    const std::string too_deep = "malformed XML-RPC document: nested deeper than 1000 levels";
    auto error_of = [](const std::function<void()>& parse) -> std::string {
        try {
            parse();
        } catch (const vortan::ValueError& e) {
            return e.what();
        }
        return "parsed";
    };
    EXPECT_EQ(error_of([&] { xmlrpc::parse_call(xmlrpc::build_call("m", Value::array({nested(1001)}))); }), too_deep);
    EXPECT_EQ(error_of([&] { xmlrpc::parse_response(xmlrpc::build_response(nested(1001))); }), too_deep);

    const int n = 200000;
    const std::string cases[] = {
        repeat("<value><array><data>", n),
        repeat("<a>", n),
        // End tags the parser does not take as such.
        repeat("<a><!-- </a> -->", n),
        repeat("<a><![CDATA[</a>]]>", n),
        repeat("<a><?></a>?>", n),
        repeat("<a><!DOCTYPE d [</a>]>", n),
        repeat("<a><!x</a>", n),
        repeat("<a x='</a>' y=\"/>\">", n),
    };
    run_isolated([&] {
        for (const std::string& doc : cases) {
            ISO_CHECK(error_of([&] { xmlrpc::parse_call("<methodCall>" + doc); }) == too_deep);
            ISO_CHECK(error_of([&] { xmlrpc::parse_response("<methodResponse>" + doc); }) == too_deep);
        }
    });
}

TEST(XmlRpcSecret, FreshAndComparedWhole) {
    std::string a = xmlrpc::make_secret(), b = xmlrpc::make_secret();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(xmlrpc::constant_time_equal(a, a));
    EXPECT_FALSE(xmlrpc::constant_time_equal(a, b));
    EXPECT_FALSE(xmlrpc::constant_time_equal(a, a.substr(0, 63)));
    EXPECT_FALSE(xmlrpc::constant_time_equal(a, ""));
}

// A connected socket to 127.0.0.1:port, or -1.
int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends raw bytes on the connection `fd` and returns the whole answer; closes `fd`.
std::string send_and_read(int fd, const std::string& bytes) {
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// Sends raw bytes to 127.0.0.1:port and returns the whole answer.
std::string raw_request(int port, const std::string& bytes) {
    int fd = connect_to(port);
    return fd < 0 ? "" : send_and_read(fd, bytes);
}

// A whole request with the secret, as the client sends it.
std::string request_bytes(const std::string& secret, const std::string& body) {
    return "POST /RPC2 HTTP/1.0\r\n" + xmlrpc::secret_header() + ": " + secret +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The value of the answer to `method` called on the connection `fd`.
Value call_on(int fd, const std::string& secret, const std::string& method, const Value& params) {
    std::string answer = send_and_read(fd, request_bytes(secret, xmlrpc::build_call(method, params)));
    auto body = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.0 200", 0) != 0 || body == std::string::npos) return "no answer: " + answer;
    return xmlrpc::parse_response(answer.substr(body + 4));
}

// A served child: "echo" answers its parameters, "calls" the number of dispatched
// requests, "boom" fails, "stop" ends the loop after answering.
vortan::proc::Child serve_in_child(xmlrpc::Server& server) {
    auto child = vortan::proc::fork_child([&server] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);   // never outlives a failed test
        int calls = 0;
        server.set_dispatch([&](const std::string& m, const Value& params) -> Value {
            ++calls;
            if (m == "echo") return params;
            if (m == "calls") return calls;
            if (m == "big") return std::string(params.at(0).get<std::size_t>(), 'x');
            if (m == "stop") {
                server.request_shutdown();
                return Value();
            }
            throw vortan::KeyError("'" + m + "'");
        });
        server.set_fault_detail([](const std::exception_ptr& e) { return Value(vortan::exception_type_name(e)); });
        while (!server.shutdown_requested())
            server.serve_once(0.5);
        server.finish_answers(5);
        return 0;
    });
    server.close();
    return child;
}

TEST(XmlRpcLoopback, ServesOnlyCallersWithTheSecret) {
    run_isolated([] {
        std::string secret = xmlrpc::make_secret();
        xmlrpc::Server server("127.0.0.1", 0, secret);
        int port = server.port();
        ISO_CHECK(port > 1);
        auto child = serve_in_child(server);
        std::string url = "http://127.0.0.1:" + std::to_string(port);
        xmlrpc::Client client(url, secret, 10.0);

        Value args = Value::array({Value::parse(R"({"b": 1, "a": [null]})"), "t"});
        ISO_CHECK(client.call("echo", args) == args);
        try {
            client.call("missing");
            ISO_CHECK(false);
        } catch (const xmlrpc::Fault& f) {
            ISO_CHECK(std::string(f.what()) == "'missing'");
            ISO_CHECK(f.detail() == Value("KeyError"));
        }

        // Wrong secret, no secret header, other path: refused before any dispatch.
        try {
            xmlrpc::Client(url, secret.substr(1) + "0", 10.0).call("echo");
            ISO_CHECK(false);
        } catch (const xmlrpc::ProtocolError& e) {
            ISO_CHECK(e.status() == 403);
        }
        std::string body = xmlrpc::build_call("echo", Value::array());
        std::string len = "Content-Length: " + std::to_string(body.size()) + "\r\n";
        std::string no_secret = raw_request(port, "POST /RPC2 HTTP/1.0\r\n" + len + "\r\n" + body);
        ISO_CHECK(no_secret.rfind("HTTP/1.0 403", 0) == 0);
        std::string other_path = raw_request(
            port, "POST /other HTTP/1.0\r\n" + xmlrpc::secret_header() + ": " + secret + "\r\n" + len + "\r\n" + body);
        ISO_CHECK(other_path.rfind("HTTP/1.0 404", 0) == 0);
        ISO_CHECK(client.call("calls") == Value(3));   // echo, missing, calls

        // A value nested far too deep is a fault answer; the server goes on.
        std::string deep = "<methodCall><methodName>echo</methodName><params><param>";
        for (int i = 0; i < 200000; ++i) deep += "<value><array><data>";
        std::string answer = raw_request(port, request_bytes(secret, deep));
        ISO_CHECK(answer.rfind("HTTP/1.0 200", 0) == 0);
        ISO_CHECK(answer.find("<fault>") != std::string::npos);
        ISO_CHECK(answer.find("nested deeper than 1000 levels") != std::string::npos);
        ISO_CHECK(client.call("echo", Value::array({1})) == Value::array({1}));

        // After the shutdown the request is answered, then nothing listens any more.
        ISO_CHECK(client.call("stop").is_null());
        ISO_CHECK(child.join(10.0));
        try {
            client.call("echo");
            ISO_CHECK(false);
        } catch (const vortan::ConnectionRefusedError&) {
        }
        ISO_CHECK(fully_reaped(child.pid()));
    });
}

// A call still queued when the server closes its socket ends as a reset, which the
// manager's teardown takes like a refused reconnection.
TEST(XmlRpcLoopback, CallDroppedByAClosingServerIsAReset) {
    run_isolated([] {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ISO_CHECK(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        ISO_CHECK(::listen(listener, 4) == 0);
        socklen_t len = sizeof addr;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        auto caller = vortan::proc::fork_child([&] {
            ::close(listener);
            try {
                xmlrpc::Client(url, "s", 10.0).call("tear_down_topology");
            } catch (const vortan::ConnectionResetError&) {
                return 0;
            } catch (...) {
                return 2;
            }
            return 3;
        });
        // The call waits in the backlog until the socket goes away unanswered.
        ISO_CHECK(vortan::signals::wait_readable(listener, 10.0));
        ::close(listener);
        ISO_CHECK(caller.join(10.0));
        ISO_CHECK(caller.exitcode() == 0);
    });
}

TEST(XmlRpcLoopback, AnswersOfAnySizeArriveWhole) {
    run_isolated([] {
        std::string secret = xmlrpc::make_secret();
        xmlrpc::Server server("127.0.0.1", 0, secret);
        auto child = serve_in_child(server);
        xmlrpc::Client client("http://127.0.0.1:" + std::to_string(server.port()), secret, 60.0);
        const std::size_t size = 50u << 20;
        Value answer = client.call("big", Value::array({size}));
        ISO_CHECK(answer.is_string() && answer.get_ref<const std::string&>().size() == size);
        ISO_CHECK(answer.get_ref<const std::string&>().find_first_not_of('x') == std::string::npos);
        ISO_CHECK(client.call("stop").is_null());
        ISO_CHECK(child.join(10.0));
    });
}

// A stranger holding silent and dribbling connections neither delays the caller with the
// secret nor keeps its connections: each is dropped once its head is overdue.
TEST(XmlRpcLoopback, StrangersNeitherDelayNorHoldTheServer) {
    run_isolated([] {
        std::string secret = xmlrpc::make_secret();
        xmlrpc::Server server("127.0.0.1", 0, secret);
        const int port = server.port();
        auto child = serve_in_child(server);
        int ready[2];
        ISO_CHECK(::pipe(ready) == 0);
        auto stranger = vortan::proc::fork_child([&] {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(ready[0]);
            std::vector<pollfd> conns;
            for (int i = 0; i < 6; ++i) {
                int fd = connect_to(port);
                if (fd < 0) return 2;
                conns.push_back(pollfd{fd, POLLIN, 0});
            }
            ::send(conns[4].fd, "P", 1, MSG_NOSIGNAL);
            ::close(ready[1]);
            // Connections 4 and 5 dribble a byte of a head that never ends; all wait to
            // be dropped.
            const std::string head = "POST /RPC2 HTTP/1.0\r\nX-Padding: ";
            std::size_t sent = 1;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            std::size_t open = conns.size();
            while (open > 0 && std::chrono::steady_clock::now() < end) {
                ::poll(conns.data(), conns.size(), 100);
                for (auto& p : conns) {
                    if (p.fd < 0 || !p.revents) continue;
                    char b;
                    if (::recv(p.fd, &b, 1, MSG_DONTWAIT) <= 0) {
                        ::close(p.fd);
                        p.fd = -1;
                        --open;
                    }
                }
                for (int i : {4, 5})
                    if (conns[i].fd >= 0)
                        ::send(conns[i].fd, &head[sent % head.size()], 1, MSG_NOSIGNAL);
                ++sent;
            }
            return open == 0 ? 0 : 3;
        });
        ::close(ready[1]);
        char b;
        ISO_CHECK(::read(ready[0], &b, 1) == 0);   // the stranger holds its connections

        xmlrpc::Client client("http://127.0.0.1:" + std::to_string(port), secret, 3.0);
        ISO_CHECK(client.call("echo", Value::array({1})) == Value::array({1}));
        // A wrong secret is refused as soon as the head is in, without waiting for a body.
        std::string refused = raw_request(
            port, "POST /RPC2 HTTP/1.0\r\n" + xmlrpc::secret_header() + ": no\r\nContent-Length: 1000000\r\n\r\n");
        ISO_CHECK(refused.rfind("HTTP/1.0 403", 0) == 0);
        ISO_CHECK(stranger.join(30.0) && stranger.exitcode() == 0);
        ISO_CHECK(client.call("stop").is_null());
        ISO_CHECK(child.join(10.0));
    });
}

// At the open-file limit the server stops watching its listener for a while instead of
// spinning on callers it cannot accept, and says so once; it goes on serving the
// connections it holds and takes the waiting callers once descriptors are free again.
TEST(XmlRpcLoopback, AtTheOpenFileLimitCallersWaitWithoutASpin) {
#ifdef LUSTRIX_SANITIZE
    // The sanitizer's first type check of an object probes memory through a new pipe.
    GTEST_SKIP() << "needs free descriptors in a sanitized build";
#endif
    run_isolated([] {
        const std::string secret = xmlrpc::make_secret();
        xmlrpc::Server server("127.0.0.1", 0, secret);
        const int port = server.port();
        int window[2], done[2];
        ISO_CHECK(::pipe(window) == 0 && ::pipe(done) == 0);
        auto child = vortan::proc::fork_child([&] {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(window[0]);
            ::close(done[1]);
            struct Warnings : vortan::log::Handler {
                int count = 0;
                void emit(const vortan::log::Record& r) override {
                    count += r.logger == "vortan.xmlrpc" && r.level >= vortan::log::WARNING;
                }
            };
            auto warnings = std::make_shared<Warnings>();
            vortan::log::add_handler(warnings);
            server.set_dispatch([](const std::string&, const Value& params) { return params; });
            server.set_accept_pause(0.05);
            // Room for two more descriptors: the limit just above those open, every free
            // number below it taken but two.
            vortan::signals::wakeup_fd();
            int highest = 0;
            for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
                highest = std::max(highest, std::stoi(entry.path().filename().string()));
            rlimit files{};
            ::getrlimit(RLIMIT_NOFILE, &files);
            files.rlim_cur = static_cast<rlim_t>(highest) + 3;
            if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return 2;
            std::vector<int> fillers;
            for (int fd; (fd = ::dup(done[0])) >= 0;) fillers.push_back(fd);
            if (errno != EMFILE || fillers.size() < 2) return 2;
            ::close(fillers.back());
            fillers.pop_back();
            ::close(fillers.back());

            const auto now = [] { return std::chrono::steady_clock::now(); };
            const auto end = now() + std::chrono::seconds(30);
            while (server.accepting() && now() < end) server.serve_once(0.05);
            if (server.accepting()) return 3;
            // Half a second out of descriptors: a few passes of the loop, not thousands.
            int passes = 0;
            for (const auto until = now() + std::chrono::milliseconds(500); now() < until; ++passes)
                server.serve_once(0.05);
            if (passes > 100) return 4;
            ::close(window[1]);
            pollfd parent_done{done[0], POLLIN, 0};
            while (::poll(&parent_done, 1, 0) == 0 && now() < end) server.serve_once(0.05);
            return warnings->count == 1 ? 0 : 5;
        });
        server.close();
        ::close(window[1]);
        ::close(done[0]);
        std::vector<int> callers;
        for (int i = 0; i < 20; ++i) {
            callers.push_back(connect_to(port));
            ISO_CHECK(callers.back() >= 0);
        }
        char b;
        ISO_CHECK(::read(window[0], &b, 1) == 0);   // the window is over
        ISO_CHECK(!child.join(0.0));
        // The first caller was accepted before the limit and is served.
        ISO_CHECK(call_on(callers[0], secret, "echo", Value::array({1})) == Value::array({1}));
        // The last one gets in once the others hang up.
        for (int i = 1; i < 19; ++i) ::close(callers[i]);
        ISO_CHECK(call_on(callers[19], secret, "echo", Value::array({2})) == Value::array({2}));
        ::close(done[1]);
        ISO_CHECK(child.join(30.0));
        ISO_CHECK(child.exitcode() == 0);
    });
}

}  // namespace
