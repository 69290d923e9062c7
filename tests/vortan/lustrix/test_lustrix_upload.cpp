// The driver's results upload against a loopback HTTP endpoint, in process, with no pause
// between attempts.
#include "vortan/isolated.hpp"
#include "vortan/log.hpp"
#include "vortan/lustrix/lustrix_main.hpp"
#include "vortan/sinks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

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
        const vortan::lustrix::DriverTiming quick{.upload_retry_pause = std::chrono::milliseconds(0)};
        struct Case {
            std::vector<std::string> script;
            bool with_related_id;
            bool succeeds;
            std::size_t requests;
            std::vector<std::string> shown;
            std::vector<std::string> absent;
        };
        int n = 0;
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
                ISO_CHECK(std::string(e.what()) == "Zelkor results upload failed.");
            }
            ISO_CHECK(succeeded == c.succeeds);
            ISO_CHECK(!c.succeeds || kept->messages.back() == "Zelkor upload succeeded for result R2.");
            ISO_CHECK(http.items().size() == c.requests);
            for (const auto& line : c.shown) ISO_CHECK(kept->has(line));
            for (const auto& line : c.absent) ISO_CHECK(!kept->has(line));
        }
        fs::remove_all(root);
    });
}

}  // namespace
