// The driver's results upload against a loopback HTTP endpoint, in process, with no pause
// between attempts.
#include "vortan/isolated.hpp"
#include "vortan/http.hpp"
#include "vortan/log.hpp"
#include "vortan/lustrix/lustrix_main.hpp"
#include "vortan/sinks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Keeps only message text; has() searches every kept message for the part, so a check passes if
// any one record contains it.
struct KeptRecords : vortan::log::Handler {
    std::vector<std::string> messages;
    void emit(const vortan::log::Record& r) override { messages.push_back(r.message); }
    bool has(const std::string& part) const {
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& m) { return m.find(part) != std::string::npos; });
    }
};

TEST(UploadResults, FailedAttemptsAreRetriedUpToTheLimit) {
    run_isolated([] {
        const fs::path root = fs::temp_directory_path() / ("lxupload_" + std::to_string(::getpid()));
        auto kept = std::make_shared<KeptRecords>();
        vortan::log::add_handler(kept);
        vortan::log::root().setLevel(vortan::log::DEBUG);
        // Only the pause is set, so the other timing fields keep their defaults; the 500 case
        // expects attempt 3 logged, no attempt 4, and 3 requests.
        const vortan::lustrix::DriverTiming quick{.upload_retry_pause = std::chrono::milliseconds(0)};
        // script lists the answers the sink gives, requests is how many requests it must record,
        // and shown and absent are text parts that must or must not appear in the log.
        struct Case {
            std::vector<std::string> script;
            bool with_related_id;
            bool succeeds;
            std::size_t requests;
            std::vector<std::string> shown;
            std::vector<std::string> absent;
        };
        int n = 0;
        // The first case drops attempt 1 and succeeds on attempt 2 after 2 requests; the second
        // fails with 500 on every attempt and throws after 3 requests; the third fails every
        // attempt before sending, so the sink sees 0 requests.
        for (const Case& c :
             {Case{{"drop", "200 plain text"}, true, true, 2,
                   {"Zelkor upload attempt #1 failed : ", "Attempting upload for Zelkor result R2 ...",
                    "data = {'result_id': 'R2', 'related_id': 'X', 'time_stamp': "},
                   {"Zelkor upload attempt #2"}},
              Case{{"500 nope"}, true, false, 3,
                   {"Zelkor upload attempt 1 : non-OK response 500 : nope",
                    "Zelkor upload attempt 3 : non-OK response 500 : nope"},
                   {"Zelkor upload attempt 4", "succeeded"}},
              // without the related id no form is made: no request and no form shown
              Case{{"200 {}"}, false, false, 0,
                   {"Zelkor upload attempt #1 failed : ", "Zelkor upload attempt #3 failed : "},
                   {"Attempting upload", "data = "}}}) {
            // Numbering the trace makes a failed check name its case, and n also gives each case
            // its own sink directory.
            SCOPED_TRACE(++n);
            kept->messages.clear();
            vortan_test::HttpSink http(root / ("http" + std::to_string(n)), c.script);
            vortan::lustrix::UploadRequest request{.token = "T0K",
                                                   .url = "http://" + http.address() + "/",
                                                   .result_id = "R2",
                                                   .related_id = c.with_related_id ? "X" : std::optional<std::string>{}};
            bool succeeded = true;
            try {
                vortan::lustrix::upload_results(request, quick);
            } catch (const vortan::RuntimeError& e) {
                succeeded = false;
                // A failure after the last attempt is reported as a RuntimeError with this fixed
                // text, whatever the cause of each attempt's failure.
                ISO_CHECK(std::string(e.what()) == "Zelkor results upload failed.");
            }
            ISO_CHECK(succeeded == c.succeeds);
            // On success the last record must be the success line, so nothing is logged after it.
            ISO_CHECK(!c.succeeds || kept->messages.back() == "Zelkor upload succeeded for result R2.");
            ISO_CHECK(http.items().size() == c.requests);
            for (const auto& line : c.shown) ISO_CHECK(kept->has(line));
            for (const auto& line : c.absent) ISO_CHECK(!kept->has(line));
        }
        fs::remove_all(root);
    });
}

// An attempt ends within its time-out however slowly the service answers, and only the
// head of a long answer is kept and logged.
TEST(UploadResults, SlowOrLongAnswersEndAndStaySmall) {
    run_isolated([] {
        const fs::path root = fs::temp_directory_path() / ("lxslow_" + std::to_string(::getpid()));
        auto kept = std::make_shared<KeptRecords>();
        vortan::log::add_handler(kept);
        vortan::log::root().setLevel(vortan::log::DEBUG);
        // A single attempt with a one-second time-out keeps the measured time to one attempt, with
        // no retries added.
        const vortan::lustrix::DriverTiming quick{.upload_attempts = 1,
                                                  .upload_retry_pause = std::chrono::milliseconds(0),
                                                  .upload_timeout = std::chrono::seconds(1)};
        // head is the part of a long answer that is expected to be kept; the expected cut marker
        // below assumes it matches the 65536 bytes named there.
        const std::string head(vortan::http::ANSWER_HEAD_BYTES, 'x');
        struct Case {
            std::string answer;
            bool succeeds;
            std::string shown;
        };
        int n = 0;
        // The trickling answer must end with a time-out message, the long 500 answer must be
        // logged cut to head plus a marker, and the long 200 answer must still count as success.
        for (const Case& c : {Case{"trickle", false, "timed out: less than 1024 bytes a second moved for 3 seconds."},
                              Case{"big 500 50000000", false, "non-OK response 500 : " + head + " [... cut after 65536 bytes]"},
                              Case{"big 200 50000000", true, "Zelkor upload succeeded for result R2."}}) {
            SCOPED_TRACE(c.answer);
            kept->messages.clear();
            vortan_test::HttpSink http(root / std::to_string(++n), {c.answer});
            const auto start = std::chrono::steady_clock::now();
            bool succeeded = true;
            try {
                vortan::lustrix::upload_results({.token = "T0K", .url = "http://" + http.address() + "/",
                                                 .result_id = "R2", .related_id = "X"},
                                                quick);
            } catch (const vortan::RuntimeError&) {
                succeeded = false;
            }
            ISO_CHECK(succeeded == c.succeeds);
            // The attempt must end in under half of vortan_test::PEER_HOLD, so a slow or long
            // answer cannot keep it open.
            ISO_CHECK(std::chrono::steady_clock::now() - start < vortan_test::PEER_HOLD / 2);
            if (!kept->has(c.shown))
                for (const auto& m : kept->messages) std::fprintf(stderr, "record: %.300s\n", m.c_str());
            ISO_CHECK(kept->has(c.shown));
            // Every message stays under the head size plus 200, so no record carries more than the
            // head of an answer.
            for (const auto& m : kept->messages) ISO_CHECK(m.size() < head.size() + 200);
        }
        vortan::log::remove_handler(kept);
        fs::remove_all(root);
    });
}

// Kilobytes of this process: its resident set now, or its peak since the last reset.
long memory_kb(const char* field) {
    // Reads the status file line by line, and atol parses the number after the label, skipping
    // leading spaces and stopping at the unit; -1 means no line starts with field or the file
    // could not be read.
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// Packing a log directory and posting it holds the archive once: the peak memory of
// both together grows by little more than the archive itself.
TEST(UploadResults, TheArchiveIsHeldOnce) {
    run_isolated([] {
        const fs::path root = fs::temp_directory_path() / ("lxonce_" + std::to_string(::getpid()));
        // 48 * 1024 kB is 48 MiB, written below as 48 blocks of 1 << 20 bytes.
        const long size_kb = 48 * 1024;
        fs::create_directories(root / "logs" / "sub");
        {
            std::ofstream big(root / "logs" / "sub" / "big.log", std::ios::binary);
            const std::string block(1 << 20, 'L');
            for (long i = 0; i < size_kb / 1024; ++i) big << block;
        }
        // A small second file at the top level gives the archive more than one entry at different
        // depths.
        std::ofstream(root / "logs" / "Lustrix.log") << "main log\n";
        vortan_test::HttpSink http(root / "http", {"200 {}"});
        const vortan::lustrix::DriverTiming quick{.upload_attempts = 1,
                                                  .upload_retry_pause = std::chrono::milliseconds(0)};

        std::ofstream("/proc/self/clear_refs") << "5";   // restarts the peak count
        // The baseline is taken right after the peak reset, so the later VmHWM reading measures
        // the peak from this point.
        const long before = memory_kb("VmRSS:");
        vortan::lustrix::UploadRequest request{.token = "T0K", .url = "http://" + http.address() + "/",
                                               .result_id = "R1", .related_id = "X",
                                               .archive = vortan::lustrix::pack_log_directory((root / "logs").string())};
        vortan::lustrix::upload_results(request, quick);
        const long grown = memory_kb("VmHWM:") - before;
        ISO_CHECK(before > 0 && grown > 0);
        // The bound is 73728 kB; the archive alone is over 49152 kB, so a second full copy would
        // need over 98304 kB and fail the check.
        ISO_CHECK(grown < size_kb * 3 / 2);
        // request.archive still holds the archive after the upload, and it is larger than the 48
        // MiB of input, so the bound above is measured against a full-size archive.
        ISO_CHECK(request.archive && request.archive->size() > static_cast<std::size_t>(size_kb) * 1024);
        auto sent = http.wait_items(1);
        // The posted request must contain the archive bytes unchanged.
        ISO_CHECK(sent.size() == 1 && sent[0].find(*request.archive) != std::string::npos);
        fs::remove_all(root);
    });
}

}  // namespace
