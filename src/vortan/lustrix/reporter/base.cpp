/*
 * Formats reporter times and builds the base report content that every clean reporter extends.
 * start() and stop() stamp system-clock times. get_runtime() turns those times into HH:MM:SS text.
 * get_report_content() gathers both timestamps, the run time, the current result and, when a log
 * position was taken at construction, a summary of the log written since then. The file-local
 * time_text serves only the run-time warning, and local_tm converts a time point to local calendar
 * fields.
 */
#include "vortan/lustrix/reporter/base.hpp"

#include "vortan/errors.hpp"
#include "vortan/log.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

namespace vortan::lustrix::reporter {

namespace {

const vortan::log::Logger& logger() {
    static auto& l = vortan::log::getLogger("vortan.lustrix.reporter.base");
    return l;
}

std::tm local_tm(const TimePoint& t, long* micros) {
    auto since = t.time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    // Flooring toward minus infinity keeps the sub-second part in 0..999999 even before the epoch:
    // -0.5 s gives secs -1 and micros 500000.
    if (micros) *micros = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count());
    std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    // localtime_r writes into the caller's tm rather than a shared static buffer.
    localtime_r(&tt, &tm);
    return tm;
}

// Text form of an optional time in messages: "2024-01-02 10:00:00.900000" ("2024-01-02
// 10:00:00" on a whole second) or "None".
std::string time_text(const std::optional<TimePoint>& t) {
    if (!t) return "None";
    long micros = 0;
    std::tm tm = local_tm(*t, &micros);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    // Micros are zero-padded to six digits, so 900 microseconds prints as ".000900".
    return micros == 0 ? std::string(buf) : fmt::format("{}.{:06}", buf, micros);
}

}  // namespace

std::string format_local_timestamp(const TimePoint& t) {
    std::tm tm = local_tm(t, nullptr);
    char buf[64];
    std::strftime(buf, sizeof buf, LOCAL_TIMESTAMP_FORMAT, &tm);
    return buf;
}

std::string format_runtime(const TimePoint& start, const TimePoint& stop) {
    double length = std::chrono::duration<double>(stop - start).count();
    // Fractions are dropped at each step: 3725.9 s gives hours 1 and remainder 125.9, then minutes
    // 2 and seconds 5, printed as "01:02:05".
    double hours = std::floor(length / NUM_SECONDS_IN_HOUR);
    double remainder = length - hours * NUM_SECONDS_IN_HOUR;
    double minutes = std::floor(remainder / NUM_SECONDS_IN_MINUTE);
    double seconds = std::floor(remainder - minutes * NUM_SECONDS_IN_MINUTE);
    return fmt::format("{:02}:{:02}:{:02}", static_cast<long long>(hours),
                       static_cast<long long>(minutes), static_cast<long long>(seconds));
}

LustrixBaseReporter::LustrixBaseReporter(const BaseReporterOptions& options)
    : LustrixResultContext(options.parent) {
    // A log position is taken only when the options carry a log source; otherwise logfile stays
    // nullopt and the report has no logfile key.
    if (vortan::report::has_log(options.logfile))
        logfile = vortan::report::make_position(options.logfile, options.filename);
}

void LustrixBaseReporter::start() { start_time = std::chrono::system_clock::now(); }

void LustrixBaseReporter::stop(std::exception_ptr) { stop_time = std::chrono::system_clock::now(); }

std::optional<std::string> LustrixBaseReporter::get_runtime() const {
    if (!start_time && !stop_time) return std::nullopt;
    if (!start_time || !stop_time) {
        logger().warning("Could not get runtime details : start {} stop {} : {}.",
                         time_text(start_time), time_text(stop_time),
                         "cannot subtract an unset time");
        // A half-set pair yields a placeholder instead of failing, so the report can still be
        // built.
        return "00:00:00";
    }
    return format_runtime(*start_time, *stop_time);
}

Value LustrixBaseReporter::get_report_content() {
    Value content = Value::object();
    content["starttime"] = start_time ? Value(format_local_timestamp(*start_time)) : Value();
    content["stoptime"] = stop_time ? Value(format_local_timestamp(*stop_time)) : Value();
    auto runtime = get_runtime();
    content["runtime"] = runtime ? Value(*runtime) : Value();
    content["result"] = result().str();
    if (logfile) {
        // A fresh position in the same file; subtracting the construction-time position gives the
        // stretch of log written since then.
        vortan::report::ReportingLogFile now(logfile->file_);
        content["logfile"] = logfile->get_summary(now - *logfile);
    }
    return content;
}

}  // namespace vortan::lustrix::reporter
