#include "vortan/http.hpp"

#include "vortan/curl_transfer.hpp"

#include "vortan/errors.hpp"
#include "vortan/isolated.hpp"
#include "vortan/private_net.hpp"
#include "vortan/process.hpp"
#include "vortan/signals.hpp"
#include "vortan/sinks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include <linux/filter.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using vortan::http::post_multipart;

namespace {

fs::path sink_dir(const char* name) {
    return fs::temp_directory_path() / (std::string(name) + "_" + std::to_string(::getpid()));
}

TEST(HttpPost, MultipartFormWithHeaderReachesThePeer) {
    run_isolated([] {
        fs::path dir = sink_dir("http_form");
        {
            vortan_test::HttpSink sink(dir, {R"(201 {"ok": true})"});
            constexpr char raw[] = "PK\x03\x04 binary\0data";
            const std::string payload(raw, sizeof raw - 1);
            auto r = post_multipart("http://" + sink.address() + "/upload", {{"result_id", "r-1"}, {"time_stamp", "42"}},
                                    vortan::http::FilePart{.name = "archive", .filename = "a.zip", .data = payload},
                                    {{"Authorization", "tok en"}}, 5);
            ISO_CHECK(r.status == 201 && r.ok());
            ISO_CHECK(r.json()["ok"] == true);
            auto req = sink.items();
            ISO_CHECK(req.size() == 1);
            ISO_CHECK(req[0].rfind("POST /upload HTTP/1.1\r\n", 0) == 0);
            ISO_CHECK(req[0].find("\r\nAuthorization: tok en\r\n") != std::string::npos);
            ISO_CHECK(req[0].find("name=\"result_id\"\r\n\r\nr-1\r\n") != std::string::npos);
            ISO_CHECK(req[0].find("name=\"time_stamp\"\r\n\r\n42\r\n") != std::string::npos);
            ISO_CHECK(req[0].find("name=\"archive\"; filename=\"a.zip\"") != std::string::npos);
            ISO_CHECK(req[0].find(payload) != std::string::npos);
        }
        fs::remove_all(dir);
    });
}

TEST(HttpPost, ErrorStatusIsAnAnswerNotAFailure) {
    run_isolated([] {
        fs::path dir = sink_dir("http_500");
        {
            vortan_test::HttpSink sink(dir, {"500 broken"});
            auto r = post_multipart("http://" + sink.address() + "/", {}, std::nullopt, {}, 5);
            ISO_CHECK(r.status == 500 && !r.ok() && r.text == "broken");
            bool no_json = false;
            try {
                r.json();
            } catch (const vortan::ValueError&) {
                no_json = true;
            }
            ISO_CHECK(no_json);
        }
        fs::remove_all(dir);
    });
}

TEST(HttpPost, FailuresOfTheRequest) {
    run_isolated([] {
        fs::path dir = sink_dir("http_fail");
        {
            auto raises = [](auto&& call, auto kind) {
                try {
                    call();
                } catch (const decltype(kind)&) {
                    return true;
                } catch (...) {
                }
                return false;
            };
            int port = 0;
            ::close(vortan_test::listen_loopback(port));
            std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/";
            ISO_CHECK(raises([&] { post_multipart(refused, {}, std::nullopt, {}, 5); }, vortan::ConnectionError("")));
            ISO_CHECK(raises([&] { post_multipart("not a url", {}, std::nullopt, {}, 5); }, vortan::ValueError("")));
            ISO_CHECK(raises([&] { post_multipart("ftp://127.0.0.1/", {}, std::nullopt, {}, 5); },
                             vortan::ValueError("")));
            ISO_CHECK(raises([&] { post_multipart(refused, {}, std::nullopt, {{"X", "a\r\nB: c"}}, 5); },
                             vortan::ValueError("")));

            vortan_test::HttpSink silent(dir, {"hang"});
            auto start = std::chrono::steady_clock::now();
            ISO_CHECK(raises([&] { post_multipart("http://" + silent.address() + "/", {}, std::nullopt, {}, 1); },
                             vortan::ConnectionError("")));
            ISO_CHECK(std::chrono::steady_clock::now() - start < vortan_test::PEER_HOLD / 2);
        }
        fs::remove_all(dir);
    });
}

// A request ends within its time-out however the answer comes, and only the head of a
// long answer is kept.
TEST(HttpPost, SlowOrLongAnswersAreBounded) {
    run_isolated([] {
        fs::path dir = sink_dir("http_bounded");
        {
            vortan_test::HttpSink trickle(dir / "trickle", {"trickle"});
            auto start = std::chrono::steady_clock::now();
            bool timed_out = false;
            try {
                post_multipart("http://" + trickle.address() + "/", {}, std::nullopt, {}, 1);
            } catch (const vortan::ConnectionError& e) {
                timed_out = std::string(e.what()).find("timed out") != std::string::npos;
            }
            ISO_CHECK(timed_out);
            ISO_CHECK(std::chrono::steady_clock::now() - start < vortan_test::PEER_HOLD / 2);

            const std::size_t head = vortan::http::ANSWER_HEAD_BYTES;
            struct Case {
                std::string answer;
                long status;
                std::size_t kept;
                bool cut;
            };
            for (const Case& c : {Case{"big 500 20000000", 500, head, true}, Case{"big 200 20000000", 200, head, true},
                                  Case{"big 200 " + std::to_string(head), 200, head, false},
                                  Case{"big 404 10", 404, 10, false}}) {
                vortan_test::HttpSink sink(dir / std::to_string(c.status) / std::to_string(c.cut), {c.answer});
                auto r = post_multipart("http://" + sink.address() + "/", {}, std::nullopt, {}, 5);
                ISO_CHECK(r.status == c.status);
                ISO_CHECK(r.text == std::string(c.kept, 'x'));
                ISO_CHECK(r.cut == c.cut);
            }
        }
        fs::remove_all(dir);
    });
}

// A peer that is slow on purpose, for request n (item n: the bytes it read):
//   "slow-reader"  reads the request at about 1 MiB/s, then answers 200 "done" (and
//                  only then records it);
//   "trickle-status"  reads the request, then sends a status line one byte every
//                     200 ms, over and over, for PEER_HOLD;
//   "silent"  accepts and neither reads nor answers for PEER_HOLD;
//   "stop-reading"  reads the request's head, then nothing until the client has let go
//                   of the connection (at most PEER_HOLD / 4), then all it can; the item
//                   says how that ended and how much of the body it got:
//                   "reset|end|error <got> of <length>";
//   "stop-reading-sigint"  the same, with SIGINT to the client when it stops reading;
//   "dead-link"  reads the request's head, then acknowledges nothing more, as a link
//                that went dead, for PEER_HOLD.
class SlowPeer : public vortan_test::Sink {
public:
    SlowPeer(fs::path dir, std::string how) : Sink(std::move(dir), "request") {
        start([how](int c, int n, const fs::path& d, const std::string& stem) {
            const auto until = std::chrono::steady_clock::now() + vortan_test::PEER_HOLD;
            if (how == "silent") return std::this_thread::sleep_until(until);
            std::string buf;
            const std::size_t head_end = vortan_test::read_until(c, buf, "\r\n\r\n");
            if (head_end == std::string::npos) return;
            const auto at = buf.find("Content-Length: ");
            const std::size_t length = at < head_end ? std::strtoul(buf.c_str() + at + 16, nullptr, 10) : 0;
            if (how.rfind("stop-reading", 0) == 0) {
                const char* end = vortan_test::read_once_let_go(c, buf, how == "stop-reading-sigint");
                return vortan_test::record(d, stem, n, fmt::format("{} {} of {}", end, buf.size() - head_end, length));
            }
            if (how == "dead-link") {
                // Every segment that arrives from now on is dropped before TCP sees it.
                // Taking in what came before opens the client's window, so it sends into
                // the void.
                sock_filter drop_all{BPF_RET | BPF_K, 0, 0, 0};
                const sock_fprog filter{.len = 1, .filter = &drop_all};
                if (::setsockopt(c, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) return;
                for (char chunk[65536]; ::recv(c, chunk, sizeof chunk, MSG_DONTWAIT) > 0;) {
                }
                return std::this_thread::sleep_until(until);
            }
            const auto begun = std::chrono::steady_clock::now();
            constexpr double bytes_per_second = 1 << 20;
            while (buf.size() < head_end + length) {
                char chunk[16384];
                const ssize_t got = ::recv(c, chunk, sizeof chunk, 0);
                if (got <= 0) return;
                buf.append(chunk, static_cast<std::size_t>(got));
                if (how == "slow-reader")   // keeps to the pace
                    std::this_thread::sleep_until(begun + std::chrono::duration<double>(
                                                              static_cast<double>(buf.size()) / bytes_per_second));
            }
            if (how == "slow-reader") {   // answers before it writes: on a busy disk that can take seconds
                vortan_test::send_all(c, "HTTP/1.1 200 X\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone");
                return vortan_test::record(d, stem, n, buf);
            }
            vortan_test::record(d, stem, n, buf);
            while (std::chrono::steady_clock::now() < until)
                for (char ch : std::string("HTTP/1.1 200 OK\r\n")) {
                    vortan_test::send_all(c, std::string(1, ch));
                    ::usleep(200000);
                }
        });
    }
};

// A body that a peer which stops reading cannot take in, though the client's side of the
// connection takes all of it: given up and closed as usual, it would still arrive whole.
std::string given_up_upload() {
    return std::string(vortan_test::more_than_an_unread_peer_takes(), 'u');
}

// A "stop-reading" peer, once the client has given the upload up: it must have seen a
// reset before the end of the body, so it can never take a given-up upload as whole.
void check_cut_off(const SlowPeer& peer) {
    const auto got = peer.wait_items(1, std::chrono::duration<double>(vortan_test::PEER_HOLD).count() / 2);
    ISO_CHECK(got.size() == 1);
    char end[16] = {};
    std::size_t read = 0, length = 0;
    ISO_CHECK(std::sscanf(got[0].c_str(), "%15s %zu of %zu", end, &read, &length) == 3);
    if (end != std::string("reset") || read >= length) std::fprintf(stderr, "the peer got: %s\n", got[0].c_str());
    ISO_CHECK(end == std::string("reset") && read < length);
}

// Control-C ends a request at once, while it waits for the answer and while it sends a
// body the peer has stopped reading.
TEST(HttpPost, ControlCEndsTheRequestAtOnce) {
    run_isolated([] {
        vortan::signals::install_keyboard_interrupt();
        const fs::path dir = sink_dir("http_int");
        const std::string payload = given_up_upload();
        {
            vortan_test::HttpSink waiting(dir / "waiting", {"sigint"});
            SlowPeer sending(dir / "sending", "stop-reading-sigint");
            for (const vortan_test::Sink* peer : {static_cast<vortan_test::Sink*>(&waiting), static_cast<vortan_test::Sink*>(&sending)}) {
                std::optional<vortan::http::FilePart> file;
                if (peer == &sending) file = vortan::http::FilePart{.name = "archive", .filename = "a.zip", .data = payload};
                bool interrupted = false;
                try {
                    post_multipart("http://" + peer->address() + "/", {}, file, {}, 30);
                } catch (const vortan::KeyboardInterrupt&) {
                    interrupted = true;
                }
                ISO_CHECK(interrupted);
            }
            check_cut_off(sending);
        }
        fs::remove_all(dir);
    });
}

// The time-out bounds each wait, not the request: a body that a steady reader takes
// longer than the time-out to read goes through.
TEST(HttpPost, ABodySlowerThanTheTimeOutGoesThrough) {
    run_isolated([] {
        fs::path dir = sink_dir("http_slow_reader");
        {
            SlowPeer peer(dir, "slow-reader");
            const std::string payload(5 << 20, 'z');   // about 5 s at the peer's pace
            constexpr double timeout = 2;               // a busy machine can pause the peer for a second
            const auto start = std::chrono::steady_clock::now();
            auto r = post_multipart("http://" + peer.address() + "/", {{"result_id", "r-1"}},
                                    vortan::http::FilePart{.name = "archive", .filename = "a.zip", .data = payload},
                                    {}, timeout);
            const auto took = std::chrono::steady_clock::now() - start;
            ISO_CHECK(r.status == 200 && r.text == "done");
            ISO_CHECK(took > std::chrono::duration<double>(2 * timeout));   // clearly longer than the time-out
            auto got = peer.wait_items(1);
            ISO_CHECK(got.size() == 1 && got[0].find(payload) != std::string::npos);
        }
        fs::remove_all(dir);
    });
}

// A peer that does not connect, stalls or trickles ends the request within a bound,
// with the reason in the message.
TEST(HttpPost, StalledOrTricklingPeersTimeOut) {
    run_isolated([] {
        fs::path dir = sink_dir("http_stalled");
        {
            // a listener whose accept queue is full: the connection is never made
            int busy_port = 0;
            const int busy = vortan_test::listen_loopback(busy_port, 0);
            const int filler = vortan_test::connect_loopback(busy_port);
            ISO_CHECK(filler >= 0);

            // a trickle ends at the window of three time-outs, silence after one time-out;
            // an upload given up is reset, so the peer never gets all of it; a dead link
            // with data out is no silence of the peer's (TCP resends on its own timer): it
            // ends as a trickle
            const std::string payload = given_up_upload();
            struct Case {
                const char* how;
                std::string tail;
                double least;   // seconds it takes at least
                bool upload = false;
            };
            for (const Case& c : {Case{"trickle-status", "less than 1024 bytes a second moved for 3 seconds", 3},
                                  Case{"silent", "nothing moved for 1 seconds", 1},
                                  Case{"stop-reading", "nothing moved for 1 seconds", 1, true},
                                  Case{"dead-link", "less than 1024 bytes a second moved for 3 seconds", 3, true},
                                  Case{"no-connection", "no connection within 1 seconds", 1}}) {
                std::optional<SlowPeer> peer;
                std::string url = "http://127.0.0.1:" + std::to_string(busy_port) + "/";
                if (c.how != std::string("no-connection")) {
                    peer.emplace(dir / c.how, c.how);
                    url = "http://" + peer->address() + "/";
                }
                const auto start = std::chrono::steady_clock::now();
                std::string error;
                std::optional<vortan::http::FilePart> file;
                if (c.upload) file = vortan::http::FilePart{.name = "archive", .filename = "a.zip", .data = payload};
                try {
                    post_multipart(url, {{"result_id", "r-1"}}, file, {}, 1);
                } catch (const vortan::ConnectionError& e) {
                    error = e.what();
                }
                if (error != "POST " + url + " timed out: " + c.tail)
                    std::fprintf(stderr, "%s: %s\n", c.how, error.c_str());
                ISO_CHECK(error == "POST " + url + " timed out: " + c.tail);
                const auto took = std::chrono::steady_clock::now() - start;
                ISO_CHECK(took >= std::chrono::duration<double>(c.least) && took < vortan_test::PEER_HOLD / 2);
                if (c.how == std::string("stop-reading")) check_cut_off(*peer);
            }
            ::close(filler);
            ::close(busy);
        }
        fs::remove_all(dir);
    });
}

// A peer that takes the whole request and then goes silent ends the request one time-out
// after the last byte moved, as its message says, not later.
TEST(HttpPost, NothingMovingEndsTheRequestOneTimeOutAfterTheLastByte) {
    run_isolated([] {
        fs::path dir = sink_dir("http_quiet");
        {
            vortan_test::HttpSink sink(dir, {"hang"});
            const std::string url = "http://" + sink.address() + "/";
            const std::string payload(1 << 20, 'q');   // a burst that a speed average would remember
            constexpr double timeout = 2;
            std::string error;
            try {
                post_multipart(url, {}, vortan::http::FilePart{.name = "archive", .filename = "a.zip", .data = payload},
                               {}, timeout);
            } catch (const vortan::ConnectionError& e) {
                error = e.what();
            }
            const auto ended = fs::file_time_type::clock::now();
            ISO_CHECK(error == "POST " + url + " timed out: nothing moved for 2 seconds");
            const fs::path request = dir / "request-1.txt";
            ISO_CHECK(fs::exists(request));
            // The sink writes the request once it has read all of it: the last byte moved
            // just before.
            const double quiet = std::chrono::duration<double>(ended - fs::last_write_time(request)).count();
            if (quiet < timeout - 0.5 || quiet > 2 * timeout) std::fprintf(stderr, "quiet for %.2f s\n", quiet);
            ISO_CHECK(quiet > timeout - 0.5 && quiet < 2 * timeout);
        }
        fs::remove_all(dir);
    });
}

// The pace rule over count sequences, taken every 0.7 s and whenever next_check asks:
// it ends where the case says, to the moment, and not before. Where TCP tells when the
// count was reached, the idle limit runs from then; while TCP waits for an
// acknowledgement, only the trickle rule holds.
TEST(PaceCheck, EndsAStalledOrTricklingTransferOnly) {
    using vortan::curl_transfer::Pace;
    using vortan::curl_transfer::PaceCheck;
    using vortan::curl_transfer::Stall;
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const Pace upload{.idle_seconds = 10, .bytes_per_second = 1024, .window_seconds = 30};
    struct Case {
        const char* what;
        Pace pace;
        std::function<double(double)> moved;   // bytes moved `t` seconds after connecting
        Stall end;
        double at;                             // when it ends (Stall::none: not by 300 s)
        std::function<double(double)> reached = nullptr;   // when, seen at `t`, the count was reached
        std::function<bool(double)> in_flight = nullptr;   // whether TCP waits for an acknowledgement
    };
    const Case cases[] = {
        {"a slow link: flat for 7 s, then a jump", upload, [](double t) { return 26000 * std::floor(t / 7); },
         Stall::none, 0},
        {"nothing from the connection on", upload, [](double) { return 0; }, Stall::idle, 10},
        {"a burst, then nothing", upload, [](double t) { return t < 1 ? t * 1e6 : 1e6; }, Stall::idle, 11.4},
        {"a burst, then nothing, TCP telling when", upload, [](double t) { return t < 1 ? t * 1e6 : 1e6; },
         Stall::idle, 11, [](double t) { return std::min(t, 1.0); }},
        {"a steady count TCP dates too early", upload, [](double t) { return std::min(t, 40.0) * 2000; }, Stall::idle,
         49.9, [](double) { return 0; }},
        {"a count that dips, then comes back", upload, [](double t) { return t > 2 && t < 4 ? 500 : 1000; },
         Stall::idle, 10},
        {"TCP resending late over a slow link", upload,
         [](double t) { return t < 12 ? 3000 * t : 36000 + 3000 * std::max(t - 30, 0.0); }, Stall::none, 0, nullptr,
         [](double) { return true; }},
        {"data in flight that is never acknowledged", upload, [](double) { return 0; }, Stall::trickle, 30, nullptr,
         [](double) { return true; }},
        {"steady, then nothing", upload, [](double t) { return std::min(t, 40.0) * 2000; }, Stall::idle, 50.5},
        {"a trickle", upload, [](double t) { return 10 * t; }, Stall::trickle, 30},
        {"just under the floor", upload, [](double t) { return 1000 * t; }, Stall::trickle, 30},
        {"just over the floor", upload, [](double t) { return 1100 * t; }, Stall::none, 0},
        {"a burst, then a trickle", upload, [](double t) { return t < 1 ? t * 1e6 : 1e6 + 10 * t; }, Stall::trickle,
         31.4},
        {"lengths too large for the clock", {1e300, 1024, inf}, [](double) { return 0; }, Stall::none, 0},
        {"an infinite wait, a huge window", {inf, 1024, 1e300}, [](double t) { return t; }, Stall::none, 0},
        {"no length at all", {nan, 1024, nan}, [](double t) { return t; }, Stall::idle, 0},
    };
    using Clock = std::chrono::steady_clock;
    const auto connected = Clock::time_point() + std::chrono::hours(1000);
    constexpr auto period = std::chrono::milliseconds(700);
    auto seconds = [&](Clock::time_point t) { return std::chrono::duration<double>(t - connected).count(); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PaceCheck check(c.pace);
        auto now = connected;
        Stall stall = Stall::none;
        while (seconds(now) <= 300) {
            std::optional<Clock::time_point> reached;
            if (c.reached)
                reached = connected + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(c.reached(seconds(now))));
            stall = check.take(now, {.moved = static_cast<std::uint64_t>(c.moved(seconds(now))),
                                     .reached = reached,
                                     .in_flight = c.in_flight && c.in_flight(seconds(now))});
            if (stall != Stall::none) break;
            const auto asked = check.next_check(now);
            ASSERT_GT(asked, now);
            now = std::min(asked, connected + ((now - connected) / period + 1) * period);
        }
        EXPECT_EQ(stall, c.end);
        if (c.end != Stall::none) {
            EXPECT_NEAR(seconds(now), c.at, 1e-6);
        }
    }
}

// The host name's lookup is part of connecting: the time-out bounds it and Control-C ends
// it at once, however long the name server would take.
TEST(HttpPost, TheLookupIsPartOfConnecting) {
    if (!vortan_test::private_net_possible()) GTEST_SKIP() << "no namespaces to fake a slow lookup in";
    for (const bool control_c : {false, true}) {
        SCOPED_TRACE(control_c ? "Control-C" : "time-out");
        run_isolated([control_c] {
            const fs::path dir = sink_dir("http_dns");
            const std::string url = "http://results.lustrix.test/r";
            const auto r = vortan_test::call_with_silent_dns(dir, control_c, [&](double limit) {
                post_multipart(url, {{"result_id", "r-1"}}, std::nullopt, {}, limit);
            });
            if (r.interrupted != control_c) std::fprintf(stderr, "%s\n", r.error.c_str());
            ISO_CHECK(r.interrupted == control_c);
            ISO_CHECK(control_c || r.error == "POST " + url + " timed out: no connection within 1 seconds");
            ISO_CHECK(r.took < vortan_test::SILENT_DNS_WAIT);
            ISO_CHECK(r.asked);   // the name server was asked
            ISO_CHECK(r.control_ended);
            fs::remove_all(dir);
        });
    }
}

// A name with several addresses gets them tried in turn: here the first (::1) refuses and
// the service listens on the second (127.0.0.1).
TEST(HttpPost, EveryAddressOfTheNameIsTried) {
    if (!vortan_test::private_net_possible(true)) GTEST_SKIP() << "no namespaces with IPv6 to give a name two addresses in";
    run_isolated([] {
        const fs::path dir = sink_dir("http_hosts");
        ISO_CHECK(vortan_test::private_net_with_silent_dns(dir) >= 0);
        vortan_test::write_file(dir / "hosts", "::1 results.lustrix.test\n127.0.0.1 results.lustrix.test\n");
        ISO_CHECK(::mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0);
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        ISO_CHECK(::getaddrinfo("results.lustrix.test", nullptr, &hints, &found) == 0);
        const bool v6_first = found->ai_family == AF_INET6 && found->ai_next && found->ai_next->ai_family == AF_INET;
        ::freeaddrinfo(found);
        ISO_CHECK(v6_first);
        {
            vortan_test::HttpSink sink(dir / "sink", {"200 taken"});
            auto r = post_multipart("http://results.lustrix.test:" + std::to_string(sink.port()) + "/r",
                                    {{"result_id", "r-1"}}, std::nullopt, {}, 5);
            ISO_CHECK(r.status == 200 && r.text == "taken");
        }
        fs::remove_all(dir);
    });
}

}  // namespace
