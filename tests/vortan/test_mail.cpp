#include "vortan/mail.hpp"

#include "vortan/errors.hpp"
#include "vortan/isolated.hpp"
#include "vortan/sinks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <netinet/in.h>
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

}  // namespace
