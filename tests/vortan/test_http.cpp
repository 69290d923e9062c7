#include "vortan/http.hpp"

#include "vortan/errors.hpp"
#include "vortan/isolated.hpp"
#include "vortan/signals.hpp"
#include "vortan/sinks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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
            ISO_CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(8));
        }
        fs::remove_all(dir);
    });
}

TEST(HttpPost, ControlCEndsAWaitingRequest) {
    run_isolated([] {
        fs::path dir = sink_dir("http_int");
        {
            vortan::signals::install_keyboard_interrupt();
            vortan_test::HttpSink sink(dir, {"sigint"});
            bool interrupted = false;
            try {
                post_multipart("http://" + sink.address() + "/", {}, std::nullopt, {}, 30);
            } catch (const vortan::KeyboardInterrupt&) {
                interrupted = true;
            }
            ISO_CHECK(interrupted);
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
            ISO_CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(8));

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

}  // namespace
