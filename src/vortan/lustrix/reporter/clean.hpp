// Reporters of clean runs: steps, devices, tasks and the job, result counting and
// roll-up, result markers and the results file.
//
// Reports cross processes as data (vortan::Value): in report content a result is
// carried by its name ("result_obj": "passed") and a counter by its counts
// ("summary_obj": {"passed": 2, "failed": 1}).
#pragma once

#include "vortan/lustrix/reporter/base.hpp"
#include "vortan/report.hpp"
#include "vortan/results.hpp"
#include "vortan/value.hpp"

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vortan::lustrix::reporter {

inline constexpr const char* STRUCTURED_RESULTS_FILE_NAME = "CleanResultsDetails.yaml";
inline constexpr const char* STEP_PATTERN = "STEP_{step_number}";
inline constexpr const char* CLEAN_RESULTS_FOLDER_NAME = "cleanresults";
// Result name -> summary key, in summary order.
inline const std::vector<std::pair<std::string, std::string>> LUSTRIX_RESULT_STR_TO_OUT{
    {"passed", "pass"}, {"failed", "fail"}};

class LustrixDeviceReporter;
class LustrixDeviceStep;
class LustrixDeviceStepReporter;
struct DeviceReporterOptions;

// Marker-name form of a device name or task id: only Unicode letters and numbers, "."
// and "_" are kept, in order; everything else (and invalid UTF-8) is dropped.
std::string filter_marker_name(std::string_view name);

// Where in the cleaner's source a step was started.
struct LustrixXref {
    Value file_ = "";   // text, or null
    Value line = "";    // number when looked up, "" by default, or null
    // {"file": ..., "line": ...}
    Value get_report_content() const;
};

class LustrixResultCounter : public vortan::results::ResultCounter {
public:
    LustrixResultCounter() = default;
    // One more under the result's name.
    void accumulate(const vortan::results::TestResult& result);
    // The other counter's passed and failed counts (no other names).
    void accumulate(const vortan::results::ResultCounter& other);
    // Either of the two as carried in report content: a result name or a mapping of
    // counts. Anything else is a TypeError and changes no count.
    void accumulate(const Value& other);
    // {"pass", "fail", "total", "success_rate"}, a new mapping on each call.
    Value content() const;
    // "content" gives content(); any other name its count.
    Value item(std::string_view name) const;
    static LustrixResultCounter from_value(const Value& v);
};

// Top of a tree that receives device reports from the clean engine. The engine uses a
// reporter of this kind as: child() per device before the fork, scoped(reporter, ...)
// around a device set, apply_device_report() per report inside the block.
class DeviceReportReceivingReporter {
public:
    virtual ~DeviceReportReceivingReporter() = default;

    // Device name -> device content, in order of first arrival.
    Value device_reports = Value::object();

    // Stores every entry of a device report (name -> content); a known name keeps its
    // place. A report that is not a mapping is an AttributeError.
    void apply_device_report(const Value& report);
    // The run failed although the device reports may not say so (a set that ended early).
    virtual void mark_failed() = 0;

    // A new device reporter whose parent is this reporter.
    virtual std::unique_ptr<LustrixDeviceReporter> child(const DeviceReporterOptions& options) = 0;
    virtual void enter() = 0;
    virtual void exit(std::exception_ptr error) = 0;

protected:
    // Takes "result_obj" out of every stored content, adds it to `into` and counts it.
    // A content rolled up before counts again with the result taken then; one that never
    // had a result counts as Passed.
    LustrixResultCounter roll_up_device_reports(vortan::results::ResultHolder& into);

private:
    // Device name -> result taken out of its content by an earlier roll-up.
    std::map<std::string, vortan::results::TestResult, std::less<>> rolled_results_;
};

// A device's clean steps, handed to the cleaner as `steps`.
class LustrixDeviceSteps : public vortan::results::TestResultContext {
public:
    explicit LustrixDeviceSteps(LustrixDeviceReporter* parent = nullptr);
    virtual ~LustrixDeviceSteps();
    LustrixDeviceSteps(const LustrixDeviceSteps&) = delete;
    LustrixDeviceSteps& operator=(const LustrixDeviceSteps&) = delete;

    // Makes, numbers and lists a new step (not entered). Without file_ and line the
    // caller's file and line are taken.
    //   auto& step = steps.start("load image");
    //   vortan::scoped(step, [&] { ... });
    virtual LustrixDeviceStep& start(std::string name = "", Value file_ = nullptr,
                                     Value line = nullptr,
                                     std::source_location where = std::source_location::current());

    std::vector<std::unique_ptr<LustrixDeviceStep>> steps;

protected:
    LustrixDeviceSteps(vortan::results::ResultHolder* parent, LustrixDeviceReporter* owner);
    LustrixDeviceReporter* owner_;
};

// One clean step; a scoped block.
class LustrixDeviceStep : public LustrixDeviceSteps {
public:
    LustrixDeviceStep(std::string name, std::unique_ptr<LustrixDeviceStepReporter> reporter,
                      Value file_ = "", Value line = "", int index = 0,
                      vortan::results::ResultHolder* parent = nullptr);
    ~LustrixDeviceStep() override;

    // Always a RuntimeError "There is no support for nested clean steps.".
    LustrixDeviceStep& start(std::string name = "", Value file_ = nullptr, Value line = nullptr,
                             std::source_location where = std::source_location::current()) override;

    void enter();
    // An ordinary error marks the step Failed; the error is never swallowed.
    void exit(std::exception_ptr error);

    // "STEP <index>: <name>"
    std::string str() const;

    std::string name;
    std::unique_ptr<LustrixDeviceStepReporter> reporter;
    int index;
    LustrixXref xref;
};

class LustrixDeviceStepReporter : public LustrixBaseReporter {
public:
    explicit LustrixDeviceStepReporter(const BaseReporterOptions& options = {});

    using LustrixBaseReporter::get_report_content;
    using LustrixBaseReporter::start;
    using LustrixBaseReporter::stop;
    void start(const LustrixDeviceStep& step);
    // Stops, records the lines in its and its device's diags and stores the step
    // content in the device's step_contents under STEP_<index>.
    void stop(const LustrixDeviceStep& step, const std::vector<std::string>& formatted_exc);
    Value get_report_content(const LustrixDeviceStep& step);

    std::vector<std::string> diags;
};

struct DeviceReporterOptions {
    // The device's name.
    std::optional<std::string> device{};
    std::optional<std::string> task_id{};
    // The task-log handler (required: the marker folder is taken from its directory).
    vortan::report::LogSource logfile{};
    // The device's own log file.
    std::optional<std::string> filename{};
};

class LustrixDeviceReporter : public LustrixBaseReporter {
public:
    // AttributeError without a log file.
    LustrixDeviceReporter(const DeviceReporterOptions& options,
                          vortan::report::ContextReporter* parent = nullptr);

    void start() override;
    // On an ordinary error: its lines into diags and Failed into the result; then the
    // result marker in every case. Never swallows the error.
    void stop(std::exception_ptr error = nullptr) override;
    // Empty file "[<task_id>.]<device>.<result>" in cleanresultsDir (names filtered). A
    // name longer than the directory allows is cut and gets "~" and a hash of the full
    // name before ".<result>". A marker that cannot be made is a warning.
    void cleanresults();
    // Works out the marker's name stem and length limit for the current device, task id
    // and folder (kept until one of them changes): a worker does it before it forks.
    void prepare_marker();
    // {<device>: {starttime, stoptime, runtime, result[, logfile], diag, result_obj[, steps]}}
    Value get_report_content() override;
    std::unique_ptr<LustrixDeviceStepReporter> child();

    std::optional<std::string> device;
    std::vector<std::string> diags;
    LustrixDeviceSteps steps;
    Value step_contents = Value::object();
    std::optional<std::string> task_id;
    std::string cleanresultsDir;   // ends in "/"

private:
    struct Marker {
        std::optional<std::string> device;
        std::optional<std::string> task_id;
        std::string dir;
        std::string stem;
        long limit = 0;
    };
    Marker marker_;
};

struct ReporterOptions {
    std::optional<std::string> submitter{};
    // The command line as shown in the results file: the caller passes it masked.
    std::optional<std::string> cli{};
    std::optional<std::string> resultid{};
    std::optional<std::string> testbed_name{};
    vortan::report::LogSource logfile{};
    std::optional<std::string> filename{};
    vortan::report::ContextReporter* parent = nullptr;
};

// Top reporter: run information, summary and the results file.
class LustrixReporter : public LustrixBaseReporter {
public:
    explicit LustrixReporter(const ReporterOptions& options = {});

    void start() override;
    // Builds the content into clean_result_details and, when not empty, writes it to
    // CleanResultsDetails.yaml in the task log's directory (temporary file + rename).
    void stop(std::exception_ptr error = nullptr) override;
    // initinfo, summary, starttime, stoptime, runtime, result[, logfile]
    Value get_report_content() override;
    // Rolls the children's results into this reporter's result and counts them.
    virtual LustrixResultCounter get_summary_counts() = 0;

    std::optional<std::string> submitter;
    std::optional<std::string> cli;
    std::optional<std::string> resultid;
    std::optional<std::string> testbed_name;
    Value clean_result_details;   // null before the first stop
};

class LustrixJobScopeReporter : public DeviceReportReceivingReporter, public LustrixReporter {
public:
    explicit LustrixJobScopeReporter(const ReporterOptions& options = {});

    void enter() override { LustrixReporter::enter(); }
    void exit(std::exception_ptr error) override { LustrixReporter::exit(std::move(error)); }
    void mark_failed() override { add_result(vortan::results::Failed); }
    void stop(std::exception_ptr error = nullptr) override;
    // The top content with "devices" (possibly empty) at the end.
    Value get_report_content() override;
    std::unique_ptr<LustrixDeviceReporter> child(const DeviceReporterOptions& options) override;
    LustrixResultCounter get_summary_counts() override;
};

struct TaskReporterOptions {
    std::optional<std::string> taskid{};
    std::shared_ptr<vortan::report::ReportStore> remote_reports_dict{};
    vortan::report::LogSource logfile{};
    std::optional<std::string> filename{};
    vortan::report::ContextReporter* parent = nullptr;
};

// Reporter of one task under the job runner: stores its whole report, serialised, in
// the shared store under its task id at every stop.
class LustrixTaskReporter : public DeviceReportReceivingReporter, public LustrixBaseReporter {
public:
    explicit LustrixTaskReporter(const TaskReporterOptions& options = {});

    void enter() override { LustrixBaseReporter::enter(); }
    void exit(std::exception_ptr error) override { LustrixBaseReporter::exit(std::move(error)); }
    void mark_failed() override { add_result(vortan::results::Failed); }
    void start() override;
    // RuntimeError without a store (after the content is built).
    void stop(std::exception_ptr error = nullptr) override;
    // summary, summary_obj, starttime, stoptime, runtime, result[, logfile], result_obj[, devices]
    Value get_report_content() override;
    std::unique_ptr<LustrixDeviceReporter> child(const DeviceReporterOptions& options) override;
    LustrixResultCounter get_summary_counts();

    std::optional<std::string> taskid;
    std::shared_ptr<vortan::report::ReportStore> remote_reports_dict;
    Value clean_result_details;
};

// Serialised form of a task report in the store, and back.
std::string serialize_report(const Value& content);
Value deserialize_report(const std::string& bytes);

struct TaskScopeReporterOptions {
    std::shared_ptr<vortan::report::ReportStore> remote_reports_dict{};
    ReporterOptions reporter{};
};

// Top reporter of task-scope clean: gathers the task reports from the store.
class LustrixTaskScopeReporter : public LustrixReporter {
public:
    explicit LustrixTaskScopeReporter(const TaskScopeReporterOptions& options = {});

    // Reads every store entry into task_reports, then the top reporter's stop. RuntimeError
    // without a store.
    void stop(std::exception_ptr error = nullptr) override;
    LustrixResultCounter get_summary_counts() override;
    // null when no task reported; otherwise the top content with null times and "tasks"
    // sorted by task id.
    Value get_report_content() override;
    // A task reporter whose parent is this reporter (TypeError when options.parent is set).
    std::unique_ptr<LustrixTaskReporter> child(const TaskReporterOptions& options);

    std::shared_ptr<vortan::report::ReportStore> remote_reports_dict;
    Value task_reports = Value::object();   // task id -> deserialised task report
};

}  // namespace vortan::lustrix::reporter
