#include "vortan/mail.hpp"

#include "vortan/errors.hpp"
#include "vortan/isolated.hpp"
#include "vortan/signals.hpp"
#include "vortan/sinks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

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
    std::string m = EmailMsg("a@x.test", "b@x.test", "Report", "line1\nline2").message();
    EXPECT_NE(m.find("From: a@x.test\r\nTo: b@x.test\r\nSubject: Report\r\n"), std::string::npos);
    EXPECT_NE(m.find("\r\n\r\nline1\r\nline2"), std::string::npos);
}

TEST(MailSend, RelayReceivesTheMessageDotStuffed) {
    run_isolated([] {
        fs::path dir = fs::temp_directory_path() / ("mail_" + std::to_string(::getpid()));
        {
            vortan_test::SmtpSink sink(dir);
            ::setenv(vortan::mail::RELAY_ENV, sink.address().c_str(), 1);
            EmailMsg("a@x.test", "b@x.test", "Report", "first\n.hidden dot line\nlast").send(10);
            auto mails = sink.wait_items(1);
            ISO_CHECK(mails.size() == 1);
            ISO_CHECK(mails[0].find("Subject: Report\r\n") != std::string::npos);
            ISO_CHECK(mails[0].find("\r\n..hidden dot line\r\n") != std::string::npos);
            ISO_CHECK(mails[0].find("last") != std::string::npos);
        }
        fs::remove_all(dir);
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
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(busy_port));
        int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);   // fills the accept queue
        ISO_CHECK(::connect(filler, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0);
        ::setenv(vortan::mail::RELAY_ENV, ("127.0.0.1:" + std::to_string(busy_port)).c_str(), 1);
        auto start = std::chrono::steady_clock::now();
        bool timed_out = false;
        try {
            EmailMsg("a@x.test", "b@x.test", "s", "b").send(1);
        } catch (const vortan::ConnectionError&) {
            timed_out = true;
        }
        ISO_CHECK(timed_out);
        ISO_CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(8));
        ::close(filler);
        ::close(busy);
    });
}

// A relay that misbehaves on purpose: "stall" stops reading once the message has begun,
// "stall-sigint" does the same and then sends SIGINT to the sender, "trickle" sends an
// endless greeting one byte every 50 ms.
class BadRelay : public vortan_test::Sink {
public:
    BadRelay(fs::path dir, std::string how) : Sink(std::move(dir), "relay") {
        start([how](int c, int, const fs::path&, const std::string&) {
            if (how == "trickle") {
                for (const std::string line = "220-still greeting\r\n";;)
                    for (char ch : line) {
                        vortan_test::send_all(c, std::string(1, ch));
                        ::usleep(50000);
                    }
            }
            vortan_test::send_all(c, "220 ready\r\n");
            std::string buf;
            for (;;) {
                std::size_t end = vortan_test::read_until(c, buf, "\r\n");
                if (end == std::string::npos) return;
                bool data = buf.rfind("DATA", 0) == 0;
                buf.erase(0, end);
                vortan_test::send_all(c, data ? "354 go ahead\r\n" : "250 ok\r\n");
                if (!data) continue;
                pollfd p{c, POLLIN, 0};
                ::poll(&p, 1, 5000);   // the message has begun
                if (how == "stall-sigint") ::kill(::getppid(), SIGINT);
                for (;;) ::pause();
            }
        });
    }
};

// Whatever the relay does, the mail ends by its limit, and Control-C ends it at once.
TEST(MailSend, MisbehavingRelaysCannotHoldTheMail) {
    run_isolated([] {
        vortan::signals::install_keyboard_interrupt();
        const fs::path root = fs::temp_directory_path() / ("badrelay_" + std::to_string(::getpid()));
        const std::string report(24 << 20, 'r');   // more than the socket buffers hold
        struct Case {
            const char* how;
            double limit;
            bool interrupted;
        };
        for (const Case& c : {Case{"stall", 1, false}, Case{"trickle", 1, false}, Case{"stall-sigint", 300, true}}) {
            BadRelay relay(root / c.how, c.how);
            ::setenv(vortan::mail::RELAY_ENV, relay.address().c_str(), 1);
            auto start = std::chrono::steady_clock::now();
            bool timed_out = false, interrupted = false;
            try {
                EmailMsg("a@x.test", "b@x.test", "s", report).send(c.limit);
            } catch (const vortan::ConnectionError& e) {
                timed_out = std::string(e.what()) == "mail relay did not take the mail within 1 seconds";
            } catch (const vortan::KeyboardInterrupt&) {
                interrupted = true;
            }
            ISO_CHECK(timed_out != c.interrupted);
            ISO_CHECK(interrupted == c.interrupted);
            ISO_CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(20));
        }
        fs::remove_all(root);
    });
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
