#include "vortan/mail.hpp"

#include "vortan/errors.hpp"
#include "vortan/isolated.hpp"
#include "vortan/private_net.hpp"
#include "vortan/process.hpp"
#include "vortan/signals.hpp"
#include "vortan/sinks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using vortan::mail::EmailMsg;

namespace {

TEST(MailAddress, OnlyPlainLoginNamesAndHostNamesMakeAnAddress) {
    EXPECT_EQ(vortan::mail::make_address("jdoe", "example.test"), "jdoe@example.test");
    EXPECT_EQ(vortan::mail::make_address("j.doe-2+x", "mail.example.test"), "j.doe-2+x@mail.example.test");
    struct Case {
        const char* user;
        const char* domain;
    };
    for (const Case& c : {Case{"a\r\nBcc: victim@x", "example.test"}, Case{"a\nb", "example.test"},
                          Case{"two words", "example.test"}, Case{"", "example.test"},
                          Case{"a@b", "example.test"}, Case{"<a>", "example.test"},
                          Case{"jdoe", "example.test\r\nX: y"}, Case{"jdoe", ""}})
        EXPECT_THROW(vortan::mail::make_address(c.user, c.domain), vortan::ValueError)
            << c.user << " / " << c.domain;
}

TEST(MailMessage, HeadersCannotBeInjected) {
    EXPECT_THROW(EmailMsg("a@x.test", "b@x.test", "subject\r\nBcc: c@x.test", "body"), vortan::ValueError);
    EXPECT_THROW(EmailMsg("a@x.test\r\nBcc: c@x.test", "b@x.test", "s", "body"), vortan::ValueError);
    EXPECT_THROW(EmailMsg("a@x.test", "b@x.test>\r\nRCPT TO:<c@x.test", "s", "body"), vortan::ValueError);
}

// How long a misbehaving relay holds the mail before it takes it after all.
constexpr auto HOLD = vortan_test::PEER_HOLD;

// A relay on loopback. Item n is the dialogue of connection n (the client's lines, the
// message as "<message>"); the message itself (dot-stuffed, up to its final ".") is the
// file data-n.txt. `how`:
//   "ok"       takes every mail;
//   "no-ehlo"  refuses EHLO (502), takes the rest;
//   "silent"   accepts and greets only after HOLD; "silent-sigint" also sends SIGINT to
//              the sender;
//   "stall"    stops reading for HOLD once the message has begun; "stall-sigint" then
//              also sends SIGINT to the sender;
//   "stop-reading"  reads nothing after its 354 until the sender has let go of the
//              connection (at most HOLD / 4), then all it can: data-n.txt holds what it
//              got of the message, and the dialogue ends with how the stream ended,
//              "<reset>", "<end>" or "<error>"; "stop-reading-sigint" also sends SIGINT
//              to the sender once the message stops coming in;
//   "trickle"  sends a greeting of HOLD, one byte every 50 ms.
class Relay : public vortan_test::Sink {
public:
    Relay(fs::path dir, std::string how) : Sink(std::move(dir), "dialogue") {
        start([how](int c, int n, const fs::path& d, const std::string& stem) {
            if (how == "silent" || how == "silent-sigint") {
                if (how == "silent-sigint") ::kill(::getppid(), SIGINT);
                std::this_thread::sleep_for(HOLD);
            }
            if (how == "trickle")
                for (auto until = std::chrono::steady_clock::now() + HOLD; std::chrono::steady_clock::now() < until;)
                    for (char ch : std::string("220-still greeting\r\n")) {
                        vortan_test::send_all(c, std::string(1, ch));
                        ::usleep(50000);
                    }
            vortan_test::send_all(c, "220 relay ready\r\n");
            std::string buf, dialogue;
            for (;;) {
                const std::size_t end = vortan_test::read_until(c, buf, "\r\n");
                if (end == std::string::npos) break;
                const std::string line = buf.substr(0, end - 2);
                buf.erase(0, end);
                dialogue += line + "\n";
                const std::string verb = line.substr(0, 4);
                if (verb == "EHLO" && how == "no-ehlo") {
                    vortan_test::send_all(c, "502 command not implemented\r\n");
                } else if (verb == "DATA") {
                    vortan_test::send_all(c, "354 go ahead\r\n");
                    if (how.rfind("stop-reading", 0) == 0) {
                        const char* end = vortan_test::read_once_let_go(c, buf, how == "stop-reading-sigint");
                        vortan_test::record(d, "data", n, buf);
                        dialogue += std::string("<") + end + ">\n";
                        break;
                    }
                    if (how.rfind("stall", 0) == 0) {
                        pollfd p{c, POLLIN, 0};
                        ::poll(&p, 1, 5000);   // the message has begun
                        if (how == "stall-sigint") ::kill(::getppid(), SIGINT);
                        std::this_thread::sleep_for(HOLD);
                    }
                    const std::size_t stop = vortan_test::read_until(c, buf, "\r\n.\r\n");
                    if (stop == std::string::npos) break;
                    vortan_test::record(d, "data", n, buf.substr(0, stop - 3));
                    buf.erase(0, stop);
                    dialogue += "<message>\n";
                    vortan_test::send_all(c, "250 queued\r\n");
                } else if (verb == "QUIT") {
                    vortan_test::send_all(c, "221 bye\r\n");
                    break;
                } else {
                    vortan_test::send_all(c, "250 ok\r\n");
                }
            }
            vortan_test::record(d, stem, n, dialogue);
        });
    }
    std::string message(int n) const { return vortan_test::slurp(dir_ / ("data-" + std::to_string(n) + ".txt")); }
};

std::vector<std::string> split(const std::string& text, const std::string& by) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(by, from)) != std::string::npos; from = at + by.size())
        out.push_back(text.substr(from, at - from));
    out.push_back(text.substr(from));
    return out;
}

std::string join(const std::vector<std::string>& parts, const std::string& with) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? with : "") + parts[i];
    return out;
}

// The message as the relay got it, undone: dot-stuffing removed, then split into its
// top header block, the header block of its one part and that part's body.
struct Received {
    std::string raw, top, part_head, part_body;
};

Received unpack(const std::string& stuffed) {
    Received r;
    std::vector<std::string> lines = split(stuffed, "\r\n");
    for (auto& l : lines)
        if (!l.empty() && l[0] == '.') l.erase(0, 1);
    r.raw = join(lines, "\r\n");
    const std::size_t top_end = r.raw.find("\r\n\r\n");
    if (top_end == std::string::npos) return r;
    r.top = r.raw.substr(0, top_end + 2);
    const std::size_t b = r.top.find("boundary=");
    if (b == std::string::npos) return r;
    std::string boundary = r.top.substr(b + 9, r.top.find("\r\n", b) - b - 9);
    boundary.erase(std::remove(boundary.begin(), boundary.end(), '"'), boundary.end());
    const std::size_t open = r.raw.find("--" + boundary + "\r\n");
    const std::size_t head_end = r.raw.find("\r\n\r\n", open);
    const std::size_t close = r.raw.find("\r\n--" + boundary + "--", head_end);
    if (open == std::string::npos || head_end == std::string::npos || close == std::string::npos) return r;
    r.part_head = r.raw.substr(open, head_end + 2 - open);
    r.part_body = r.raw.substr(head_end + 4, close - head_end - 4);
    return r;
}

// Header lines of `block` named `name` (any case).
int count_header(const std::string& block, std::string name) {
    int n = 0;
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    };
    name = lower(name) + ":";
    for (const auto& line : split(block, "\r\n"))
        if (lower(line).rfind(name, 0) == 0) ++n;
    return n;
}

std::string qp_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=') {
            out += text[i];
        } else if (text.compare(i + 1, 2, "\r\n") == 0) {
            i += 2;   // soft line break
        } else {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
    }
    return out;
}

fs::path temp_dir(const char* name) {
    return fs::temp_directory_path() / (std::string(name) + "_" + std::to_string(::getpid()));
}

// A report line of 300 device names (far over SMTP's 998 octets) and 8-bit text reach
// the relay in lines it takes, declared quoted-printable, and decode to the report.
TEST(MailSend, LongLinesAndEightBitTextArriveQuotedPrintable) {
    run_isolated([] {
        const fs::path dir = temp_dir("mail_qp");
        {
            std::vector<std::string> devices;
            for (int i = 0; i < 300; ++i) devices.push_back("edge-router-" + std::to_string(1000 + i) + ".lab");
            const std::string long_line = "Failed devices: " + join(devices, ", ");
            ISO_CHECK(long_line.size() > 6000);
            const std::string report = "Clean failed \xE2\x9C\x97 on Ger\xC3\xA4t \xC3\xBC" "ber alles\n" + long_line +
                                       "\n.a line with a leading dot\n.\nFrom the start\ntrailing blanks   \n"
                                       "\ttabbed = equals\n\nlast line, no line end";
            std::string expected;
            for (char ch : report) expected += ch == '\n' ? std::string("\r\n") : std::string(1, ch);

            Relay relay(dir, "ok");
            ::setenv(vortan::mail::RELAY_ENV, relay.address().c_str(), 1);
            EmailMsg("a@x.test", "b@x.test", "Report -- Error", report).send(10);
            ISO_CHECK(relay.wait_items(1).size() == 1);
            const std::string wire = relay.message(1);
            for (const auto& line : split(wire, "\r\n")) ISO_CHECK(line.size() <= 998);
            ISO_CHECK(std::all_of(wire.begin(), wire.end(), [](unsigned char c) { return c < 0x80; }));

            const Received got = unpack(wire);
            for (const char* name : {"From", "To", "Subject", "Date", "MIME-Version", "Content-Type"})
                if (count_header(got.top, name) != 1) {
                    std::fprintf(stderr, "header %s in:\n%s\n", name, got.top.c_str());
                    ISO_CHECK(false);
                }
            ISO_CHECK(got.top.find("From: a@x.test\r\n") != std::string::npos);
            ISO_CHECK(got.top.find("To: b@x.test\r\n") != std::string::npos);
            ISO_CHECK(got.top.find("Subject: Report -- Error\r\n") != std::string::npos);
            ISO_CHECK(count_header(got.part_head, "Content-Type") == 1);
            ISO_CHECK(got.part_head.find("Content-Type: text/plain; charset=utf-8\r\n") != std::string::npos);
            ISO_CHECK(got.part_head.find("Content-Transfer-Encoding: quoted-printable\r\n") != std::string::npos);
            if (qp_decode(got.part_body) != expected) std::fprintf(stderr, "message:\n%s\n", got.raw.c_str());
            ISO_CHECK(qp_decode(got.part_body) == expected);
        }
        fs::remove_all(dir);
    });
}

// The client greets with EHLO, and falls back to HELO when the relay refuses it.
TEST(MailSend, GreetsWithEhloAndFallsBackToHelo) {
    run_isolated([] {
        const fs::path root = temp_dir("mail_ehlo");
        struct Case {
            const char* how;
            std::vector<std::string> verbs;
        };
        for (const Case& c : {Case{"ok", {"EHLO", "MAIL FROM:<a@x.test>", "RCPT TO:<b@x.test>", "DATA", "<message>", "QUIT"}},
                              Case{"no-ehlo", {"EHLO", "HELO", "MAIL FROM:<a@x.test>", "RCPT TO:<b@x.test>", "DATA",
                                               "<message>", "QUIT"}}}) {
            Relay relay(root / c.how, c.how);
            ::setenv(vortan::mail::RELAY_ENV, relay.address().c_str(), 1);
            EmailMsg("a@x.test", "b@x.test", "Report", "body \xC3\xA4\n").send(10);
            const auto dialogues = relay.wait_items(1);
            ISO_CHECK(dialogues.size() == 1);
            std::vector<std::string> lines = split(dialogues[0], "\n");
            lines.pop_back();
            if (lines.size() != c.verbs.size()) std::fprintf(stderr, "%s: %s", c.how, dialogues[0].c_str());
            ISO_CHECK(lines.size() == c.verbs.size());
            for (std::size_t i = 0; i < lines.size(); ++i) ISO_CHECK(lines[i].rfind(c.verbs[i], 0) == 0);
            ISO_CHECK(qp_decode(unpack(relay.message(1)).part_body) == "body \xC3\xA4\r\n");
        }
        fs::remove_all(root);
    });
}

TEST(MailSend, UnreachableRelayIsAConnectionError) {
    run_isolated([] {
        int port = 0;
        int fd = vortan_test::listen_loopback(port);
        ::close(fd);   // nothing listens there now
        ::setenv(vortan::mail::RELAY_ENV, ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
        bool refused = false;
        try {
            EmailMsg("a@x.test", "b@x.test", "s", "b").send(5);
        } catch (const vortan::ConnectionError&) {
            refused = true;
        }
        ISO_CHECK(refused);

        // a relay that never completes the connection: the time-out covers the connect
        int busy_port = 0;
        int busy = vortan_test::listen_loopback(busy_port, 0);
        const int filler = vortan_test::connect_loopback(busy_port);   // fills the accept queue
        ISO_CHECK(filler >= 0);
        ::setenv(vortan::mail::RELAY_ENV, ("127.0.0.1:" + std::to_string(busy_port)).c_str(), 1);
        auto start = std::chrono::steady_clock::now();
        std::string error = "no error";
        try {
            EmailMsg("a@x.test", "b@x.test", "s", "b").send(1);
        } catch (const vortan::ConnectionError& e) {
            error = e.what();
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (error != "mail relay did not take the mail within 1 seconds" || took > std::chrono::seconds(30))
            std::fprintf(stderr, "%s after %.1f s\n", error.c_str(), took.count());
        ISO_CHECK(error == "mail relay did not take the mail within 1 seconds");
        ISO_CHECK(took < std::chrono::seconds(30));   // the kernel retries the connect for minutes
        ::close(filler);
        ::close(busy);
    });
}

// Only a host name or an address literal with a port number makes a relay setting;
// nothing else reaches the relay's URL.
TEST(MailSend, TheRelaySettingIsHostAndPort) {
    run_isolated([] {
        for (const char* setting : {"relay/x:25", "relay:", "relay:smtp", "relay:70000", "user@relay:25", "[::1",
                                    "[::1]25", "[relay]:25", "relay:25/path"}) {
            ::setenv(vortan::mail::RELAY_ENV, setting, 1);
            bool refused = false;
            try {
                EmailMsg("a@x.test", "b@x.test", "s", "b").send(1);
            } catch (const vortan::ValueError&) {
                refused = true;
            }
            if (!refused) std::fprintf(stderr, "taken: %s\n", setting);
            ISO_CHECK(refused);
        }
    });
}

// Whatever the relay does, the mail ends by its limit, and Control-C ends it at once:
// either way well before the relay would take the mail. A mail given up is reset, so a
// relay that reads again afterwards never finds its end, though the sender had queued
// all of it.
TEST(MailSend, MisbehavingRelaysCannotHoldTheMail) {
    run_isolated([] {
        vortan::signals::install_keyboard_interrupt();
        const fs::path root = temp_dir("badrelay");
        const std::string unsent(2 * vortan_test::loopback_buffers().held, 'r');   // more than the socket buffers hold
        const std::string queued(vortan_test::more_than_an_unread_peer_takes(), 'r');
        struct Case {
            const char* how;
            double limit;
            bool interrupted;
            const char* host = "127.0.0.1";
            const std::string* report = nullptr;
        };
        for (const Case& c : {Case{"silent", 1, false}, Case{"silent", 1, false, "localhost"}, Case{"stall", 1, false},
                              Case{"trickle", 1, false}, Case{"silent-sigint", 300, true},
                              Case{"stall-sigint", 300, true}, Case{"stop-reading", 1, false, "127.0.0.1", &queued},
                              Case{"stop-reading-sigint", 300, true, "127.0.0.1", &queued}}) {
            Relay relay(root / c.how / c.host, c.how);
            ::setenv(vortan::mail::RELAY_ENV, (c.host + (":" + std::to_string(relay.port()))).c_str(), 1);
            auto start = std::chrono::steady_clock::now();
            std::string error = "no error";
            bool interrupted = false;
            try {
                EmailMsg("a@x.test", "b@x.test", "s", c.report ? *c.report : unsent).send(c.limit);
            } catch (const vortan::ConnectionError& e) {
                error = e.what();
            } catch (const vortan::KeyboardInterrupt&) {
                interrupted = true;
            }
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            if (interrupted != c.interrupted || took > HOLD / 2)
                std::fprintf(stderr, "%s %s: %s after %.1f s\n", c.how, c.host, interrupted ? "Control-C" : error.c_str(),
                             took.count());
            ISO_CHECK(interrupted == c.interrupted);
            ISO_CHECK(c.interrupted || error == "mail relay did not take the mail within 1 seconds");
            ISO_CHECK(took < HOLD / 2);
            if (c.report == &queued) {
                const auto dialogues = relay.wait_items(1, std::chrono::duration<double>(HOLD).count() / 2);
                ISO_CHECK(dialogues.size() == 1);
                const bool reset = dialogues[0].ends_with("DATA\n<reset>\n");
                const bool whole = relay.message(1).find("\r\n.\r\n") != std::string::npos;
                if (!reset || whole)
                    std::fprintf(stderr, "%s: the relay got %zu bytes%s, then:\n%s", c.how, relay.message(1).size(),
                                 whole ? " with the end line" : "", dialogues[0].c_str());
                ISO_CHECK(reset && !whole);
            }
        }
        fs::remove_all(root);
    });
}

// The relay's name lookup counts against the limit, and Control-C ends it at once.
TEST(MailSend, TheRelayLookupIsWithinTheLimit) {
    if (!vortan_test::private_net_possible()) GTEST_SKIP() << "no namespaces to fake a slow lookup in";

    for (const bool control_c : {false, true}) {
        SCOPED_TRACE(control_c ? "Control-C" : "limit");
        run_isolated([control_c] {
            const fs::path dir = temp_dir("mail_dns");
            ::setenv(vortan::mail::RELAY_ENV, "relay.lustrix.test:25", 1);
            const auto r = vortan_test::call_with_silent_dns(
                dir, control_c, [](double limit) { EmailMsg("a@x.test", "b@x.test", "s", "b").send(limit); });
            // well before the name server's silence would end the lookup
            if (r.interrupted != control_c || r.took > vortan_test::SILENT_DNS_WAIT / 2)
                std::fprintf(stderr, "%s after %.1f s\n", r.interrupted ? "Control-C" : r.error.c_str(), r.took.count());
            ISO_CHECK(r.interrupted == control_c);
            ISO_CHECK(control_c || r.error == "mail relay did not take the mail within 1 seconds");
            ISO_CHECK(r.took < vortan_test::SILENT_DNS_WAIT / 2);
            ISO_CHECK(r.asked);   // the name server was asked
            ISO_CHECK(r.control_ended);
            fs::remove_all(dir);
        });
    }
}

TEST(MailSend, TheLimitIsASetting) {
    struct Case {
        const char* text;
        double seconds;
    };
    const char* saved = std::getenv(vortan::mail::TIMEOUT_ENV);
    const std::string kept = saved ? saved : "";
    for (const Case& c : {Case{nullptr, 30}, Case{"", 30}, Case{"2.5", 2.5}, Case{"0", 30}, Case{"-4", 30},
                          Case{"ten", 30}, Case{"5s", 30}, Case{"inf", 30}}) {
        if (c.text) ::setenv(vortan::mail::TIMEOUT_ENV, c.text, 1);
        else ::unsetenv(vortan::mail::TIMEOUT_ENV);
        EXPECT_EQ(vortan::mail::configured_timeout(), c.seconds) << (c.text ? c.text : "(unset)");
    }
    if (saved) ::setenv(vortan::mail::TIMEOUT_ENV, kept.c_str(), 1);
    else ::unsetenv(vortan::mail::TIMEOUT_ENV);
}

}  // namespace
