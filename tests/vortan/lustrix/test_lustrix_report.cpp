// Failure reports of the driver, in process.
#include "vortan/errors.hpp"
#include "vortan/isolated.hpp"
#include "vortan/log.hpp"
#include "vortan/lustrix/exceptions.hpp"
#include "vortan/lustrix/lustrix_main.hpp"
#include "vortan/mail.hpp"
#include "vortan/sinks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Handler that keeps a copy of every record it receives, in order, so the test can check each
// record's level and text after a call.
struct KeptRecords : vortan::log::Handler {
    std::vector<vortan::log::Record> records;
    void emit(const vortan::log::Record& r) override { records.push_back(r); }
};

// Throws and catches e to get an exception_ptr to a live exception, which is the form
// process_exception takes; the caught object has the static type E, so the handler sees the exact
// type.
template <typename E>
std::exception_ptr raised(E e) {
    try {
        throw e;
    } catch (...) {
        return std::current_exception();
    }
}

TEST(ProcessException, ReportFormsAndAFailingMailThatChangesNothing) {
    run_isolated([] {
        // listen_loopback fills port with a bound port, and closing its socket at once leaves
        // nothing listening there, so the mail attempt meets a refused connection.
        int port = 0;
        ::close(vortan_test::listen_loopback(port));   // a relay that refuses
        ::setenv(vortan::mail::RELAY_ENV, ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
        ::setenv("USER", "tester", 1);
        auto kept = std::make_shared<KeptRecords>();
        vortan::log::add_handler(kept);
        // Lowering the root level to DEBUG lets every record reach the handler, so the counts
        // below are not cut by level filtering.
        vortan::log::root().setLevel(vortan::log::DEBUG);

        // no text (Control-C): the short form, logged; then the mail fails once
        vortan::lustrix::process_exception(raised(vortan::KeyboardInterrupt{}), true);
        // With true there are two records, the report and then the mail failure; the call returns
        // normally, so a failed mail is logged rather than thrown.
        ISO_CHECK(kept->records.size() == 2);
        ISO_CHECK(kept->records[0].level == vortan::log::ERROR);
        // rfind at position 0 is a starts-with test: only the head of the report is fixed, and
        // whatever follows may vary.
        ISO_CHECK(kept->records[0].message.rfind("Lustrix has failed at an early stage (main).\n", 0) == 0);
        ISO_CHECK(kept->records[1].message == "Failed to send email.");

        // with text: the long form
        kept->records.clear();
        // With false exactly one record appears, so no mail is attempted and no mail failure is
        // logged.
        vortan::lustrix::process_exception(raised(vortan::ValueError("disk full")), false);
        ISO_CHECK(kept->records.size() == 1);
        ISO_CHECK(kept->records[0].message.rfind(
                      "Lustrix has failed at an early stage (main) with the following error:\r\n\r\ndisk full\n", 0) == 0);

        // printed, not logged: option errors (by name or text) and a failed orchestrator start
        kept->records.clear();
        vortan::lustrix::process_exception(raised(vortan::lustrix::ArgsParseError("bad option")), false);
        vortan::lustrix::process_exception(raised(vortan::RuntimeError("wrapped ArgsParseError")), false);
        vortan::lustrix::process_exception(raised(vortan::lustrix::FailedToCreateBringupWorker()), false);
        // None of the three leaves a record; the RuntimeError whose text names ArgsParseError is
        // handled like the real option error.
        ISO_CHECK(kept->records.empty());

        // a USER that would inject headers gets no mail, even through a working relay
        const auto dir = std::filesystem::temp_directory_path() / ("report_" + std::to_string(::getpid()));
        {
            // The sink lives in its own scope so it is destroyed before remove_all deletes the
            // directory it writes to.
            vortan_test::SmtpSink sink(dir);
            ::setenv(vortan::mail::RELAY_ENV, sink.address().c_str(), 1);
            kept->records.clear();
            ::setenv("USER", "x\r\nBcc: someone@else", 1);
            vortan::lustrix::process_exception(raised(vortan::ValueError("boom")), true);
            // The CR LF in USER makes the mail fail before anything is sent; wait_items(1)
            // returning exactly one mail below shows that only the second call delivered.
            ISO_CHECK(kept->records.size() == 2 && kept->records[1].message == "Failed to send email.");
            ::setenv("USER", "tester", 1);
            vortan::lustrix::process_exception(raised(vortan::ValueError("boom")), true);
            auto mails = sink.wait_items(1);
            ISO_CHECK(mails.size() == 1 && mails[0].find("To: tester@") != std::string::npos);
        }
        std::filesystem::remove_all(dir);

        // a relay that takes the connection and never answers: the mail ends by its limit
        int silent_port = 0;
        // This socket stays open, so connections are accepted but never answered; it is closed
        // only after the checks.
        int silent = vortan_test::listen_loopback(silent_port);
        ::setenv(vortan::mail::RELAY_ENV, ("127.0.0.1:" + std::to_string(silent_port)).c_str(), 1);
        ::setenv(vortan::mail::TIMEOUT_ENV, "1", 1);
        kept->records.clear();
        const auto start = std::chrono::steady_clock::now();
        vortan::lustrix::process_exception(raised(vortan::ValueError("slow relay")), true);
        // The twenty-second bound is far above the limit of 1 set in TIMEOUT_ENV, so passing shows
        // the limit ended the attempt rather than the relay.
        ISO_CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(20));
        ISO_CHECK(kept->records.size() == 2 && kept->records[1].message == "Failed to send email.");
        ::close(silent);
        // Removing the handler stops it from collecting records from code that runs after the
        // test.
        vortan::log::remove_handler(kept);
    });
}

}  // namespace
