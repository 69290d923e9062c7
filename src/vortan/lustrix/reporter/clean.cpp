/*
 * Implements the clean reporter tree. A job-scope or task-scope top reporter makes device
 * reporters, each device reporter makes step reporters through its LustrixDeviceSteps, and a
 * step's stop() writes its content into the device's step_contents and copies its diagnostic lines
 * into the device's diags. A device's stop() creates an empty marker file, named from the filtered
 * task id, device and result, in the clean results folder beside its log. Device reports handed to
 * apply_device_report are rolled up by their result_obj entries into the receiver's result and a
 * LustrixResultCounter. Task reporters store their content as CBOR in a remote report store, and
 * the task-scope reporter reads every stored report back at stop, rolls them up and writes the
 * structured results file into the task log directory.
 */
#include "vortan/lustrix/reporter/clean.hpp"

#include "vortan/errors.hpp"
#include "vortan/files.hpp"
#include "vortan/log.hpp"
#include "vortan/lustrix/exceptions.hpp"
#include "vortan/process.hpp"
#include "vortan/scoped.hpp"
#include "vortan/value.hpp"
#include "vortan/yaml.hpp"

// Selects 8-bit code units, so the unsuffixed pcre2_* names used below map to the 8-bit library
// functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

namespace vortan::lustrix::reporter {

namespace fs = std::filesystem;
using vortan::results::Failed;
using vortan::results::Passed;
using vortan::results::ResultHolder;
using vortan::results::TestResult;

namespace {

const vortan::log::Logger& logger() {
    static auto& l = vortan::log::getLogger("vortan.lustrix.reporter.clean");
    return l;
}

// `stem` + `tail` when it fits in `limit` bytes; otherwise `stem` cut at a character
// boundary + "~" + eight hex digits of a hash of the whole stem + `tail`.
std::string fit_file_name(const std::string& stem, const std::string& tail, long limit) {
    // Example: with limit 20, a 30-byte stem and a 7-byte tail, the mark takes 9 bytes, so 4 bytes
    // of stem are kept and the name is exactly 20 bytes.
    if (static_cast<long>(stem.size() + tail.size()) <= limit) return stem + tail;
    uint32_t hash = 2166136261u;   // FNV-1a
    // The hash covers the whole stem, so two stems sharing the kept prefix can still get different
    // names.
    for (unsigned char c : stem) hash = (hash ^ c) * 16777619u;
    const std::string mark = fmt::format("~{:08x}", hash);
    // A limit smaller than the mark plus the tail keeps none of the stem.
    size_t keep = static_cast<size_t>(std::max(0L, limit - static_cast<long>(mark.size() + tail.size())));
    // After clamping to the stem size, the following loop moves the cut back while the byte at the
    // cut is a UTF-8 continuation byte (top bits 10), so no multi-byte character is split.
    keep = std::min(keep, stem.size());
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    return stem.substr(0, keep) + mark + tail;
}

// Why an interrupt stopped this process when its parent stopped it for a reason of its
// own (a time-out); "" for an interrupt or exit request.
std::string stop_reason(const std::exception_ptr& error) {
    // Rethrowing is how the stored exception's type is tested. Only a KeyboardInterrupt carries a
    // reason; every other kind yields an empty string.
    try {
        std::rethrow_exception(error);
    } catch (const KeyboardInterrupt& k) {
        return k.reason;
    } catch (...) {
        return "";
    }
}

// Diagnostic lines of an interrupt or exit request that ended a step or a device.
std::vector<std::string> interruption_lines(const std::exception_ptr& error) {
    const std::string reason = stop_reason(error);
    // A reason such as "timed out" gives {"timed out\n"}; without one, the line is the exception
    // type name followed by ": interrupted\n".
    if (!reason.empty()) return {reason + "\n"};
    return {vortan::exception_type_name(error) + ": interrupted\n"};
}

// Upper-cases the first character and lower-cases the rest, so "FAILED" becomes "Failed".
std::string capitalised(std::string text) {
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(text[i]))
                                           : std::tolower(static_cast<unsigned char>(text[i])));
    return text;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
}

// A result carried in report content by its name.
TestResult result_from_value(const Value& v) {
    // The throw is reached both for non-string values and for names that from_name does not
    // recognise.
    if (v.is_string())
        if (auto r = TestResult::from_name(v.get<std::string>())) return *r;
    throw ValueError("not a result name: " + repr(v));
}

// Takes `key` out of a mapping; nullopt when absent.
std::optional<Value> pop(Value& mapping, const char* key) {
    // Removing the key changes the content in place, so a later pass over the same content no
    // longer finds it.
    if (!mapping.is_object())
        throw TypeError("report content must be a mapping, got " + repr(mapping));
    auto it = mapping.find(key);
    if (it == mapping.end()) return std::nullopt;
    Value v = std::move(*it);
    mapping.erase(it);
    return v;
}

Value opt_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

}  // namespace

std::string filter_marker_name(std::string_view name) {
    // Compiled once, on first use, and kept for the life of the process. The pattern matches each
    // run of characters other than Unicode letters, digits, '.' and '_', so "dev 1/a" becomes
    // "dev1a".
    static pcre2_code* drop = [] {
        int err = 0;
        PCRE2_SIZE off = 0;
        auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"([^\p{L}\p{N}._]+)"),
                                   PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &err, &off, nullptr);
        if (!code) throw RuntimeError("marker name pattern does not compile");
        return code;
    }();
    // Invalid bytes are removed first because a UTF-mode match rejects a subject that is not valid
    // UTF-8.
    std::string subject = vortan::utf8_repaired(name, "");   // invalid bytes dropped
    // Substitution only deletes, so the result is never longer than the input; the extra byte
    // leaves room for the terminating zero that pcre2_substitute writes, and out_len comes back as
    // the length without it.
    std::string out(subject.size() + 1, '\0');
    PCRE2_SIZE out_len = out.size();
    int rc = pcre2_substitute(drop, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL, nullptr, nullptr,
                              reinterpret_cast<PCRE2_SPTR>(""), 0,
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
    // Any negative return code, such as a buffer that is too small, is raised as a RuntimeError.
    if (rc < 0) throw RuntimeError("could not filter the name '" + subject + "'");
    out.resize(out_len);
    return out;
}

// ---- xref and counter ------------------------------------------------------------

Value LustrixXref::get_report_content() const {
    Value v = Value::object();
    // File and line are stored as given, so either can be null.
    v["file"] = file_;
    v["line"] = line;
    return v;
}

void LustrixResultCounter::accumulate(const TestResult& result) { data[result.str()] += 1; }

void LustrixResultCounter::accumulate(const vortan::results::ResultCounter& other) {
    // Only the names listed in LUSTRIX_RESULT_STR_TO_OUT are copied; any other counts in `other`
    // are dropped.
    for (const auto& [name, out] : LUSTRIX_RESULT_STR_TO_OUT) data[name] += other[name];
}

// A string counts as one result and a mapping as a whole counter. Anything else, including an
// unknown result name, falls through to the TypeError.
void LustrixResultCounter::accumulate(const Value& other) {
    if (other.is_string()) {
        if (auto r = TestResult::from_name(other.get<std::string>())) return accumulate(*r);
    } else if (other.is_object()) {
        return accumulate(vortan::results::ResultCounter::from_value(other));
    }
    throw TypeError("It is only possible to accumulate from a Result or another ResultCounter object.");
}

Value LustrixResultCounter::content() const {
    Value v = Value::object();
    // Counts are keyed by the output names from the map, followed by the total and the success
    // rate.
    for (const auto& [name, out] : LUSTRIX_RESULT_STR_TO_OUT) v[out] = (*this)[name];
    v["total"] = total();
    v["success_rate"] = success_rate();
    return v;
}

Value LustrixResultCounter::item(std::string_view name) const {
    // "content" is a reserved name that returns the whole mapping rather than a single count.
    if (name == "content") return content();
    return (*this)[name];
}

LustrixResultCounter LustrixResultCounter::from_value(const Value& v) {
    LustrixResultCounter c;
    c.data = vortan::results::ResultCounter::from_value(v).data;
    return c;
}

// ---- receiving device reports ------------------------------------------------------

void DeviceReportReceivingReporter::apply_device_report(const Value& report) {
    if (!report.is_object())
        throw AttributeError("a device report must be a mapping of device name to content, got " +
                             repr(report));
    for (const auto& [name, content] : report.items()) {
        // Erasing the remembered result means a new content without result_obj rolls up as Passed,
        // not as the device's previous result.
        device_reports[name] = content;
        // A new content brings its own result.
        if (auto it = rolled_results_.find(name); it != rolled_results_.end()) rolled_results_.erase(it);
    }
}

LustrixResultCounter DeviceReportReceivingReporter::roll_up_device_reports(ResultHolder& into) {
    LustrixResultCounter counter;
    // Each device's result_obj is taken out of its content the first time and remembered in
    // rolled_results_. Later roll-ups, after the key is gone, then give the same result, and a
    // device that never had a result_obj counts as Passed.
    for (auto& item : device_reports.items()) {
        Value& content = item.value();
        try {
            TestResult r = Passed;
            if (auto taken = pop(content, "result_obj")) {
                r = result_from_value(*taken);
                rolled_results_.insert_or_assign(item.key(), r);
            } else if (auto it = rolled_results_.find(item.key()); it != rolled_results_.end()) {
                r = it->second;
            }
            into.add_result(r);
            counter.accumulate(r);
        } catch (const KeyError&) {
            logger().warning("Could not roll up status from device report {}.", repr(content));
        }
    }
    return counter;
}

// ---- steps -------------------------------------------------------------------------

LustrixDeviceSteps::LustrixDeviceSteps(LustrixDeviceReporter* parent)
    : LustrixDeviceSteps(parent, parent) {}

// `parent` receives the results of this steps object, and `owner` is the device reporter that
// makes step reporters. A step passes nullptr as owner because it cannot start nested steps.
LustrixDeviceSteps::LustrixDeviceSteps(ResultHolder* parent, LustrixDeviceReporter* owner)
    : TestResultContext(parent), owner_(owner) {}

LustrixDeviceSteps::~LustrixDeviceSteps() = default;

LustrixDeviceStep& LustrixDeviceSteps::start(std::string name, Value file_, Value line,
                                             std::source_location where) {
    // The call site is used only when neither file nor line is given; if either one is given, both
    // are kept as passed.
    if (file_.is_null() && line.is_null()) {
        file_ = where.file_name();
        line = where.line();
    }
    // Steps are numbered from 1 in start order, so the second start() gives index 2 and, later,
    // the step_contents key for step_number 2.
    int index = static_cast<int>(steps.size()) + 1;
    // A steps object built without a device reporter cannot make step reporters.
    if (owner_ == nullptr) throw AttributeError("clean steps without a device reporter");
    auto step_reporter = owner_->child();
    // Steps are held through unique_ptr, so the returned reference stays valid as the vector
    // grows.
    steps.push_back(std::make_unique<LustrixDeviceStep>(std::move(name), std::move(step_reporter),
                                                        std::move(file_), std::move(line), index,
                                                        this));
    return *steps.back();
}

// The step's result parent is the steps object that created it, so results set on the step reach
// that collection.
LustrixDeviceStep::LustrixDeviceStep(std::string name_,
                                     std::unique_ptr<LustrixDeviceStepReporter> reporter_,
                                     Value file_, Value line, int index_, ResultHolder* parent)
    : LustrixDeviceSteps(parent, nullptr),
      name(std::move(name_)),
      reporter(std::move(reporter_)),
      index(index_),
      xref{std::move(file_), std::move(line)} {}

LustrixDeviceStep::~LustrixDeviceStep() = default;

LustrixDeviceStep& LustrixDeviceStep::start(std::string, Value, Value, std::source_location) {
    // Overriding start() here is what blocks nested steps.
    throw RuntimeError("There is no support for nested clean steps.");
}

// Index 3 with name "reload" gives "STEP 3: reload".
std::string LustrixDeviceStep::str() const { return fmt::format("STEP {}: {}", index, name); }

namespace {
void need_reporter(const LustrixDeviceStep& step) {
    if (!step.reporter) throw AttributeError(step.str() + " has no step reporter");
}
}  // namespace

// The step reporter's clock starts before the step header is logged.
void LustrixDeviceStep::enter() {
    need_reporter(*this);
    reporter->start(*this);
    logger().info("{}", str());
}

// An ordinary error or an interrupt both set Failed and produce diagnostic lines; with no error,
// the result is left as the step body set it.
void LustrixDeviceStep::exit(std::exception_ptr error) {
    std::vector<std::string> formatted_exc;
    if (is_ordinary_error(error)) {
        set_result(Failed);
        formatted_exc = format_exception(error);
        logger().error("An error was caught in {}:", str());
        logger().error("{}", joined(formatted_exc));
    } else if (error) {
        // A step left by an interrupt did not finish: it never passes.
        set_result(Failed);
        formatted_exc = interruption_lines(error);
        if (const std::string reason = stop_reason(error); !reason.empty())
            logger().error("{} was stopped: {}", str(), reason);
        else
            logger().error("{} was interrupted.", str());
    }
    logger().info("{} - {}", str(), capitalised(result().str()));
    need_reporter(*this);
    // The reporter is stopped only after the result is final, because its content copies
    // step.result().
    reporter->stop(*this, formatted_exc);
}

LustrixDeviceStepReporter::LustrixDeviceStepReporter(const BaseReporterOptions& options)
    : LustrixBaseReporter(options) {}

void LustrixDeviceStepReporter::start(const LustrixDeviceStep&) { LustrixBaseReporter::start(); }

void LustrixDeviceStepReporter::stop(const LustrixDeviceStep& step,
                                     const std::vector<std::string>& formatted_exc) {
    LustrixBaseReporter::stop(nullptr);
    // The step reporter's parent is the device reporter that made it through child(). Lines are
    // appended before the parent check, so a step without a device keeps its own diags and then
    // throws.
    auto* device = dynamic_cast<LustrixDeviceReporter*>(parent);
    for (const auto& line : formatted_exc) {
        diags.push_back(line);
        if (device) device->diags.push_back(line);
    }
    if (device == nullptr) throw AttributeError("a step reporter needs its device reporter");
    // STEP_PATTERN is formatted at run time with the named argument step_number, so each step
    // index gets its own key in the device's steps mapping.
    std::string key = fmt::format(fmt::runtime(STEP_PATTERN), fmt::arg("step_number", step.index));
    device->step_contents[key] = get_report_content(step);
}

Value LustrixDeviceStepReporter::get_report_content(const LustrixDeviceStep& step) {
    // The step reporter's own result is mirrored from the step so that the base content's result
    // field matches it.
    set_result(step.result());
    Value content = Value::object();
    content["name"] = step.name;
    Value base = LustrixBaseReporter::get_report_content();
    // Base keys are merged after name; diag and xref are set last.
    for (auto& [k, v] : base.items()) content[k] = v;
    content["diag"] = diags;
    content["xref"] = step.xref.get_report_content();
    return content;
}

// ---- device reporter -------------------------------------------------------------

LustrixDeviceReporter::LustrixDeviceReporter(const DeviceReporterOptions& options,
                                             vortan::report::ContextReporter* parent_)
    : LustrixBaseReporter(BaseReporterOptions{options.logfile, options.filename, parent_}),
      device(options.device),
      steps(this),
      task_id(options.task_id) {
    // The results folder sits beside the log file, so a device reporter cannot be built without
    // one.
    if (!logfile)
        throw AttributeError("a device reporter needs a log file: no directory for its results folder");
    // A trailing slash is added because cleanresults() appends the file name directly.
    cleanresultsDir = (fs::path(logfile->dirname()) / CLEAN_RESULTS_FOLDER_NAME).string() + "/";
}

void LustrixDeviceReporter::start() { LustrixBaseReporter::start(); }

void LustrixDeviceReporter::stop(std::exception_ptr error) {
    LustrixBaseReporter::stop(error);
    // Errors are handled the same way as in a step's exit. The marker is written afterwards in
    // every case, so a device that ended in an error gets a marker named with its failed result.
    if (is_ordinary_error(error)) {
        for (auto& line : format_exception(error)) diags.push_back(std::move(line));
        add_result(Failed);
    } else if (error) {
        for (auto& line : interruption_lines(error)) diags.push_back(std::move(line));
        add_result(Failed);
    }
    cleanresults();
}

void LustrixDeviceReporter::cleanresults() {
    if (!device) throw AttributeError("a device reporter needs its device");
    prepare_marker();
    // The name is the marker stem (the filtered task id plus ".", then the filtered device)
    // followed by "." and the result name, shortened to the folder's maximum file-name length.
    const std::string name = fit_file_name(marker_.stem, "." + result().str(), marker_.limit);
    const std::string path = cleanresultsDir + name;
    std::string why;
    // The file is only created or touched, never written. A failure just warns, so stop() still
    // completes.
    const int fd = vortan::files::open_append_regular(path, 0666, why);
    if (fd < 0) {
        logger().warning("Could not write the result marker {}: {}.", path, why);
        return;
    }
    ::close(fd);
}

void LustrixDeviceReporter::prepare_marker() {
    if (!device) throw AttributeError("a device reporter needs its device");
    // The cached stem and length limit are reused until the device, task id or folder changes,
    // which avoids re-running the name filter and the length query on every stop.
    if (marker_.device == device && marker_.task_id == task_id && marker_.dir == cleanresultsDir) return;
    // An absent or empty task id adds no prefix; task "t 1" and device "r1" give the stem "t1.r1".
    std::string stem = task_id && !task_id->empty() ? filter_marker_name(*task_id) + "." : "";
    stem += filter_marker_name(*device);
    marker_ = Marker{device, task_id, cleanresultsDir, std::move(stem),
                     vortan::report::get_max_file_length(cleanresultsDir)};
}

Value LustrixDeviceReporter::get_report_content() {
    if (!device) throw AttributeError("a device reporter needs its device");
    Value content = LustrixBaseReporter::get_report_content();
    content["diag"] = diags;
    content["result_obj"] = result().str();
    if (!step_contents.empty()) content["steps"] = step_contents;
    Value report = Value::object();
    // Content is wrapped under the device name, which is the device-to-content mapping that
    // apply_device_report expects.
    report[*device] = std::move(content);
    return report;
}

// The step reporter shares the device's log source, so its log stretch starts when it is made. Its
// parent is this object, which is what the step reporter's stop() casts back to.
std::unique_ptr<LustrixDeviceStepReporter> LustrixDeviceReporter::child() {
    BaseReporterOptions options;
    if (logfile) options.logfile = *logfile;
    options.parent = this;
    return std::make_unique<LustrixDeviceStepReporter>(options);
}

// ---- top reporters -----------------------------------------------------------------

LustrixReporter::LustrixReporter(const ReporterOptions& options)
    : LustrixBaseReporter(BaseReporterOptions{options.logfile, options.filename, options.parent}),
      submitter(options.submitter),
      cli(options.cli),
      resultid(options.resultid),
      testbed_name(options.testbed_name) {}

void LustrixReporter::start() { LustrixBaseReporter::start(); }

void LustrixReporter::stop(std::exception_ptr error) {
    LustrixBaseReporter::stop(error);
    // Content is kept on the object. A null or empty result, which the task-scope reporter returns
    // when it has no tasks, writes no file.
    clean_result_details = get_report_content();
    if (clean_result_details.is_null() || clean_result_details.empty()) return;
    auto& tasklog = vortan::log::managed_handlers().tasklog;
    // Without a task log, the directory is empty and the file name is taken relative to the
    // current directory.
    fs::path dir = tasklog ? tasklog->logdir() : std::string();
    vortan::yaml_dump_file(clean_result_details, dir / STRUCTURED_RESULTS_FILE_NAME);
}

Value LustrixReporter::get_report_content() {
    Value content = Value::object();
    Value initinfo = Value::object();
    // Unset options become null values.
    initinfo["submitter"] = opt_text(submitter);
    initinfo["cli"] = opt_text(cli);
    initinfo["resultid"] = opt_text(resultid);
    initinfo["testbed_name"] = opt_text(testbed_name);
    initinfo["host"] = vortan::proc::node_name();
    content["initinfo"] = std::move(initinfo);
    // get_summary_counts() runs before the base content because a subclass's roll-up adds results
    // to this reporter, and the base content then reads result().
    content["summary"] = get_summary_counts().content();
    Value base = LustrixBaseReporter::get_report_content();
    for (auto& [k, v] : base.items()) content[k] = v;
    return content;
}

LustrixJobScopeReporter::LustrixJobScopeReporter(const ReporterOptions& options)
    : DeviceReportReceivingReporter(), LustrixReporter(options) {}

void LustrixJobScopeReporter::stop(std::exception_ptr error) { LustrixReporter::stop(std::move(error)); }

Value LustrixJobScopeReporter::get_report_content() {
    Value content = LustrixReporter::get_report_content();
    // By now the roll-up has removed result_obj from each device content, so the devices listed
    // here lack that key.
    content["devices"] = device_reports;
    return content;
}

std::unique_ptr<LustrixDeviceReporter> LustrixJobScopeReporter::child(const DeviceReporterOptions& options) {
    return std::make_unique<LustrixDeviceReporter>(options, this);
}

LustrixResultCounter LustrixJobScopeReporter::get_summary_counts() {
    return roll_up_device_reports(*this);
}

// ---- task scope --------------------------------------------------------------------

std::string serialize_report(const Value& content) {
    // The CBOR bytes are carried in a std::string for the report store.
    auto bytes = Value::to_cbor(content);
    return std::string(bytes.begin(), bytes.end());
}

Value deserialize_report(const std::string& bytes) {
    try {
        return vortan::value_from_cbor(bytes);
    } catch (const std::exception& e) {
        // Any parse failure is raised as a ValueError that names the stored report.
        throw ValueError(std::string("could not read a stored task report: ") + e.what());
    }
}

LustrixTaskReporter::LustrixTaskReporter(const TaskReporterOptions& options)
    : DeviceReportReceivingReporter(),
      LustrixBaseReporter(BaseReporterOptions{options.logfile, options.filename, options.parent}),
      taskid(options.taskid),
      remote_reports_dict(options.remote_reports_dict) {}

void LustrixTaskReporter::start() { LustrixBaseReporter::start(); }

void LustrixTaskReporter::stop(std::exception_ptr error) {
    LustrixBaseReporter::stop(error);
    // Content is built before the store and task id are checked, so it is kept on the object even
    // when stop() then throws.
    clean_result_details = get_report_content();
    if (!remote_reports_dict) throw RuntimeError("the task reporter has no report store");
    if (!taskid) throw RuntimeError("the task reporter has no task id");
    remote_reports_dict->set(*taskid, serialize_report(clean_result_details));
}

Value LustrixTaskReporter::get_report_content() {
    Value content = Value::object();
    LustrixResultCounter counter = get_summary_counts();
    content["summary"] = counter.content();
    // summary_obj holds the counter in its value form, which the task-scope roll-up accumulates;
    // summary holds the display form.
    content["summary_obj"] = counter.to_value();
    Value base = LustrixBaseReporter::get_report_content();
    for (auto& [k, v] : base.items()) content[k] = v;
    // result_obj is read after get_summary_counts() has added every device's result to this
    // reporter.
    content["result_obj"] = result().str();
    if (!device_reports.empty()) content["devices"] = device_reports;
    return content;
}

std::unique_ptr<LustrixDeviceReporter> LustrixTaskReporter::child(const DeviceReporterOptions& options) {
    auto device = std::make_unique<LustrixDeviceReporter>(options, this);
    // No run driver makes the marker folder at task scope.
    std::error_code ec;
    // A failure only warns; a later marker open in that folder will then warn as well.
    fs::create_directories(device->cleanresultsDir, ec);
    if (ec)
        logger().warning("Could not create the result marker folder {}: {}.", device->cleanresultsDir,
                         ec.message());
    return device;
}

LustrixResultCounter LustrixTaskReporter::get_summary_counts() { return roll_up_device_reports(*this); }

LustrixTaskScopeReporter::LustrixTaskScopeReporter(const TaskScopeReporterOptions& options)
    : LustrixReporter(options.reporter), remote_reports_dict(options.remote_reports_dict) {}

void LustrixTaskScopeReporter::stop(std::exception_ptr error) {
    if (!remote_reports_dict) throw RuntimeError("the task-scope reporter has no report store");
    // Every stored report is read in before LustrixReporter::stop builds the content from them.
    for (const auto& key : remote_reports_dict->keys())
        task_reports[key] = deserialize_report(remote_reports_dict->get(key));
    LustrixReporter::stop(std::move(error));
}

LustrixResultCounter LustrixTaskScopeReporter::get_summary_counts() {
    LustrixResultCounter counter;
    for (auto& item : task_reports.items()) {
        Value& report = item.value();
        try {
            auto taken = pop(report, "result_obj");
            // A report without result_obj counts as Passed, and one without summary_obj adds a
            // single Passed to the counter.
            add_result(taken ? result_from_value(*taken) : Passed);
            auto summary = pop(report, "summary_obj");
            if (summary)
                counter.accumulate(*summary);
            else
                counter.accumulate(Passed);
        } catch (const KeyError&) {
            logger().warning("Could not roll up status from task report\n{}.", pformat(report));
        }
    }
    return counter;
}

Value LustrixTaskScopeReporter::get_report_content() {
    std::vector<std::string> ids;
    for (const auto& item : task_reports.items()) ids.push_back(item.key());
    std::sort(ids.begin(), ids.end());
    // No task reports gives a null content, which makes stop() write no file.
    if (ids.empty()) return Value();
    // Clearing both times leaves starttime, stoptime and runtime null at this scope.
    start_time.reset();
    stop_time.reset();
    Value content = LustrixReporter::get_report_content();
    Value tasks = Value::object();
    // Tasks are inserted in sorted id order.
    for (const auto& id : ids) tasks[id] = task_reports[id];
    content["tasks"] = std::move(tasks);
    return content;
}

std::unique_ptr<LustrixTaskReporter> LustrixTaskScopeReporter::child(const TaskReporterOptions& options) {
    // child() always sets itself as the new reporter's parent, so options that already name one
    // are rejected.
    if (options.parent != nullptr)
        throw TypeError("a task reporter made by child() takes this reporter as its parent; "
                        "the options must not name another one");
    TaskReporterOptions with_parent = options;
    with_parent.parent = this;
    return std::make_unique<LustrixTaskReporter>(with_parent);
}

}  // namespace vortan::lustrix::reporter
