// Base of every clean reporter: start and stop times, run time and the base report
// content (times, run time, result and the log stretch since construction).
#pragma once

#include "vortan/lustrix/reporter/context.hpp"
#include "vortan/report.hpp"
#include "vortan/results.hpp"
#include "vortan/value.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vortan::lustrix::reporter {

inline const std::vector<vortan::results::TestResult> LUSTRIX_SUPPORTED_RESULTS{
    vortan::results::Passed, vortan::results::Failed};
inline constexpr const char* LOCAL_TIMESTAMP_FORMAT = "%Y-%m-%dT%H:%M:%S";
inline constexpr long NUM_SECONDS_IN_HOUR = 3600;
inline constexpr long NUM_SECONDS_IN_MINUTE = 60;

using TimePoint = std::chrono::system_clock::time_point;

// Local wall-clock text of a time: "%Y-%m-%dT%H:%M:%S" (whole seconds).
std::string format_local_timestamp(const TimePoint& t);
// "{hours:02}:{minutes:02}:{seconds:02}" of stop - start by floor division (only the
// hours can be negative).
std::string format_runtime(const TimePoint& start, const TimePoint& stop);

struct BaseReporterOptions {
    // Task-log handler or another reporter's log position; empty: no log file.
    vortan::report::LogSource logfile{};
    // The log file the position is in (used only with a log file).
    std::optional<std::string> filename{};
    vortan::report::ContextReporter* parent = nullptr;
};

class LustrixBaseReporter : public LustrixResultContext {
public:
    explicit LustrixBaseReporter(const BaseReporterOptions& options = {});

    void start() override;
    void stop(std::exception_ptr error = nullptr) override;

    // nullopt when both times are unset; otherwise the run time text (a warning and
    // 00:00:00 when only one is set).
    virtual std::optional<std::string> get_runtime() const;
    // New mapping: starttime, stoptime, runtime, result[, logfile].
    virtual Value get_report_content();

    // Position in the log at construction; nullopt without a log file.
    std::optional<vortan::report::ReportingLogFile> logfile;
    std::optional<TimePoint> start_time;
    std::optional<TimePoint> stop_time;
};

}  // namespace vortan::lustrix::reporter
