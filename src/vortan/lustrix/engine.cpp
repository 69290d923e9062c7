#include "vortan/lustrix/engine.hpp"

#include "vortan/errors.hpp"
#include "vortan/lustrix/exceptions.hpp"
#include "vortan/lustrix/worker.hpp"
#include "vortan/report.hpp"
#include "vortan/runner.hpp"
#include "vortan/scoped.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include <sys/resource.h>

namespace vortan::lustrix {

namespace {

// How long the terminated workers of a set get, together, before they are killed.
constexpr Seconds kTerminateGrace{2.0};

std::vector<std::string> names_of(const LustrixEngine::DeviceSet& devices) {
    std::vector<std::string> names;
    for (const auto& d : devices) names.push_back(d->name);
    return names;
}

// A caller's time-out as a value: whole numbers stay integers, as they show in messages.
Value seconds_value(double seconds) {
    if (std::floor(seconds) == seconds && std::fabs(seconds) < 1e15)
        return static_cast<long long>(seconds);
    return seconds;
}

// A worker time-out that will be used as seconds: null, 0 (none) or a positive number.
// `what` names where it was set.
void check_timeout(const Value& t, const std::string& what) {
    if (!truthy(t)) return;
    if (!t.is_number()) throw TypeError(what + " must be a number of seconds, not " + vortan::kind_name(t));
    const double seconds = t.get<double>();
    if (std::isnan(seconds) || seconds < 0)
        throw ValueError(what + (seconds < 0 ? " is negative" : " is not a number") +
                         "; a time-out is a number of seconds, 0 or more (0: none).");
}

// Open files a running worker holds in this process (its result pipe and its process
// descriptor), and the one more a start needs for a moment.
constexpr long kFilesPerWorker = 2;

long open_files_in_use() {
    long n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n > 0 ? n - 1 : 0;   // the listing's own descriptor
}

// A set whose workers cannot all hold their files at once is refused before any starts.
void check_open_file_limit(size_t workers) {
    struct rlimit nofile {};
    if (workers == 0 || ::getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur == RLIM_INFINITY) return;
    const long limit = static_cast<long>(nofile.rlim_cur);
    const long used = open_files_in_use();
    if (used + kFilesPerWorker * static_cast<long>(workers) + 1 <= limit) return;
    throw OSError(fmt::format(
        "Cannot clean a set of {} devices at once: each device's worker needs {} open files, {} are "
        "in use and the open-file limit is {}. Clean the devices in smaller sets or raise the limit.",
        workers, kFilesPerWorker, used, limit));
}

// Why the workers still unfinished when `error` ended their set are failed.
std::string abandon_reason(const std::exception_ptr& error, const std::optional<std::string>& timed_out) {
    if (timed_out) return *timed_out;
    if (!is_ordinary_error(error)) return "interrupted";
    return "stopped: " + vortan::exception_type_name(error) + ": " + vortan::exception_message(error);
}

// The device of a successful result whose report says it failed (a step failed in a
// cleaner that went on); "" otherwise.
std::string failed_in_report(const CleanResult& r) {
    if (!r.success || !r.report.is_object()) return "";
    for (const auto& [name, content] : r.report.items())
        if (content.is_object() && content.value("result_obj", Value("passed")) == "failed") return name;
    return "";
}

// Raised after every set is done when devices failed although their workers returned.
void raise_for_failed_devices(const std::vector<std::string>& failed) {
    if (failed.empty()) return;
    throw RuntimeError("Clean failed on device(s) " + vortan::repr(failed) +
                       ". See device specific logs for details.");
}

// A worker time-out as a length: none for null or 0 (checked by check_timeout before).
// The runner takes a length past the clock's range as no limit.
std::optional<Seconds> timeout_length(const Value& t) {
    if (!truthy(t)) return std::nullopt;
    return Seconds(t.get<double>());
}

// A device worker as the runner drives it. In debug mode its start waits for it, so the
// workers run one after another.
class WorkerJob final : public RunnerJob {
public:
    WorkerJob(LustrixWorker& worker, std::string logpath, bool debug, std::string& not_started,
              const proc::SharedText& stop_reason)
        : w_(worker), logpath_(std::move(logpath)), debug_(debug), not_started_(not_started),
          stop_reason_(stop_reason) {}

    void start() override {
        try {
            w_.start(logpath_, &stop_reason_);
        } catch (const std::exception&) {
            not_started_ = "not started: " + vortan::exception_type_name(std::current_exception()) + ": " +
                           vortan::exception_message(std::current_exception());
            throw;
        }
        if (debug_) {
            std::optional<double> limit;
            if (auto length = timeout_length(w_.timeout)) limit = length->count();
            w_.wait(limit);
        }
    }
    bool started() const override { return w_.started(); }
    std::vector<int> wait_fds() const override { return w_.wait_fds(); }
    void collect() override { w_.collect(); }
    bool finished() const override { return w_.finished(); }
    bool is_alive() override { return w_.is_alive(); }
    void signal(int signum) override { w_.signal(signum); }
    void stop(Seconds grace) noexcept override { w_.stop(grace.count(), 0); }

private:
    LustrixWorker& w_;
    std::string logpath_;
    bool debug_;
    std::string& not_started_;
    const proc::SharedText& stop_reason_;
};

}  // namespace

log::Logger& engine_logger() { return log::getLogger("vortan.lustrix.engine"); }

void check_file_name_part(std::string_view value, std::string_view what) {
    if (value.empty() || value.find('/') != std::string_view::npos ||
        value.find("..") != std::string_view::npos || value.find('\0') != std::string_view::npos)
        throw ValueError(fmt::format("{} {} cannot be used in a log file name (it must not be empty "
                                     "nor hold '/', '..' or a NUL character).",
                                     what, vortan::repr(value)));
}

// ---- construction ------------------------------------------------------------------

LustrixEngine::LustrixEngine(reporter::DeviceReportReceivingReporter& reporter_, bool debug_,
                             const CleanerMap& mapping)
    : reporter(&reporter_), _debug(debug_) {
    for (const auto& [name, cleaner] : mapping) {
        auto it = std::find_if(_mapping.begin(), _mapping.end(),
                               [&](const auto& e) { return e.first == name; });
        if (it != _mapping.end())
            it->second = cleaner;
        else
            _mapping.emplace_back(name, cleaner);
    }
}

LustrixEngine LustrixEngine::from_cleandefs(const std::vector<Value*>& cleandefs,
                                            reporter::DeviceReportReceivingReporter& reporter,
                                            bool debug_) {
    CleanerMap mapping;
    for (Value* def : cleandefs) {
        if (!def || !def->is_object() || !def->contains("devices")) throw KeyError("'devices'");
        Value devices = std::move((*def)["devices"]);
        def->erase("devices");
        auto cleaner = LustrixFactory::call(*def);
        for (const auto& name : as_string_list(devices)) mapping.emplace_back(name, cleaner);
    }
    for (const auto& entry : mapping) {
        const std::string& name = entry.first;
        if (name == "debug_" || name == "reporter")
            throw TypeError("Device '" + name + "' cannot be cleaned: 'reporter' and 'debug_' are the clean "
                            "engine's own settings, so no device of a clean definition may be named so.");
    }
    return LustrixEngine(reporter, debug_, mapping);
}

void LustrixEngine::update_testbed(Testbed& testbed, const Value& devices) {
    if (!devices.is_object())
        throw TypeError("the devices' clean settings must be a mapping, not " + vortan::repr(devices));
    for (const auto& [name, info] : devices.items()) {
        auto device = testbed.devices.find(name);
        if (!device) {
            engine_logger().warning(
                "Device '{}' is specified in clean configuration but does not exist in testbed "
                "'{}'.  Ignoring this device.",
                name, testbed.name);
            continue;
        }
        // A merge source that is no mapping would replace the device's clean metadata.
        if (!info.is_object())
            throw TypeError("the clean settings of device '" + name + "' must be a mapping, not " +
                            vortan::repr(info));
        recursive_update(device->clean, info);
    }
}

// ---- lookups -----------------------------------------------------------------------

bool LustrixEngine::has_cleandef(std::string_view device_name) const {
    return cleaner_for(device_name) != nullptr;
}

std::shared_ptr<BaseCleaner> LustrixEngine::cleaner_for(std::string_view device_name) const {
    for (const auto& [name, cleaner] : _mapping)
        if (name == device_name) return cleaner;
    return nullptr;
}

std::vector<Value> LustrixEngine::worker_timeouts(const DeviceSet& devices,
                                                  std::optional<Seconds> timeout) const {
    std::vector<Value> out;
    const bool given = timeout && timeout->count() != 0.0;
    // Chosen once per set: a device without a time-out of its own keeps the choice made
    // for an earlier device.
    Value p_timeout = nullptr;
    for (const auto& device : devices) {
        auto cleaner = cleaner_for(device->name);
        if (!cleaner) {
            std::vector<std::string> known;
            for (const auto& entry : _mapping) known.push_back(entry.first);
            throw ValueError("No known clean configuration/class for device '" + device->name +
                             "'. (known devices: " + vortan::repr(known) + ")");
        }
        if (given) {
            out.push_back(seconds_value(timeout->count()));
            check_timeout(out.back(), "The clean time-out");
            continue;
        }
        if (device->clean.is_object() && device->clean.contains("timeout")) {
            p_timeout = device->clean.at("timeout");
            check_timeout(p_timeout, "The 'timeout' of device '" + device->name + "'");
        } else if (cleaner->has_attr("timeout")) {
            p_timeout = cleaner->attr("timeout");
            check_timeout(p_timeout, "The 'timeout' of the cleaner of device '" + device->name + "'");
        }
        out.push_back(p_timeout);
    }
    return out;
}

// ---- cleaning ----------------------------------------------------------------------

void LustrixEngine::clean(const std::vector<DeviceSet>& device_sets, std::optional<Seconds> timeout,
                          const std::optional<std::string>& task, const log::Logger* lcl_logger) {
    if (device_sets.empty()) {
        raise_for_failed_devices(_clean_devices({}, timeout, task, lcl_logger));
        return;
    }
    std::vector<std::string> failed;
    for (const auto& set : device_sets) {
        auto more = _clean_devices(set, timeout, task, lcl_logger);
        failed.insert(failed.end(), more.begin(), more.end());
    }
    raise_for_failed_devices(failed);
}

void LustrixEngine::clean(const DeviceSet& devices, std::optional<Seconds> timeout,
                          const std::optional<std::string>& task, const log::Logger* lcl_logger) {
    raise_for_failed_devices(_clean_devices(devices, timeout, task, lcl_logger));
}

void LustrixEngine::clean_testbed(const Testbed& testbed, std::optional<Seconds> timeout,
                                  const std::optional<std::string>& task,
                                  const log::Logger* lcl_logger) {
    DeviceSet selected;
    std::vector<std::string> ignored;
    for (const auto& device : testbed.devices) {
        if (has_cleandef(*device))
            selected.push_back(device);
        else
            ignored.push_back(device->name);
    }
    engine_logger().info("Cleaning testbed '{}':", testbed.name);
    engine_logger().info("    devices ignored: {}", vortan::repr(ignored));
    clean(selected, timeout, task, lcl_logger);
}

std::vector<std::string> LustrixEngine::_clean_devices(const DeviceSet& devices,
                                                      std::optional<Seconds> timeout,
                                                      const std::optional<std::string>& task,
                                                      const log::Logger* lcl_logger) {
    const log::Logger& lg = lcl_logger ? *lcl_logger : engine_logger();
    if (task) check_file_name_part(*task, "Task id");

    // Build: one worker per device, nothing started yet.
    std::vector<std::unique_ptr<LustrixWorker>> processes;
    std::vector<std::string> logfiles;
    std::vector<std::string> logpaths;   // the same in the log directory
    lg.info("   devices to clean: {}", vortan::repr(names_of(devices)));
    const std::vector<Value> timeouts = worker_timeouts(devices, timeout);
    auto tasklog = log::managed_handlers().tasklog;
    const long name_limit = vortan::report::get_max_file_length(tasklog->logdir().empty() ? "." : tasklog->logdir());
    for (const auto& device : devices) {
        check_file_name_part(device->name, "Device name");
        const std::string logfile = task ? fmt::format("Lustrix_{}.{}.log", *task, device->name)
                                         : fmt::format("Lustrix.{}.log", device->name);
        if (static_cast<long>(logfile.size()) > name_limit)
            throw ValueError(fmt::format("Device name {} is too long: its log file name {} has {} bytes and "
                                         "the log directory allows at most {}.",
                                         vortan::repr(std::string_view(device->name)), vortan::repr(std::string_view(logfile)), logfile.size(),
                                         name_limit));
        logfiles.push_back(logfile);
    }
    if (!_debug) check_open_file_limit(devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        const auto& device = devices[i];
        reporter::DeviceReporterOptions options;
        options.device = device->name;
        if (task) options.task_id = *task;
        options.logfile = tasklog;
        options.filename = (std::filesystem::path(tasklog->logdir()) / logfiles[i]).string();
        std::shared_ptr<reporter::LustrixDeviceReporter> device_reporter = reporter->child(options);
        // Before the first fork: what this process writes after it is copied page by page.
        device_reporter->prepare_marker();
        logpaths.push_back(*options.filename);
        processes.push_back(std::make_unique<LustrixWorker>(cleaner_for(device->name),
                                                            std::move(device_reporter), device,
                                                            timeouts[i], _debug));
    }

    std::vector<CleanResult> results;
    // Copies the metadata of a successful device back into the caller's device.
    auto copy_metadata = [&](const CleanResult& r) {
        if (!r.success) return;
        std::shared_ptr<Device> device;
        for (const auto& d : devices)
            if (r.device_name.is_string() && d->name == r.device_name.get<std::string>()) {
                device = d;
                break;
            }
        if (!device || !truthy(r.device_clean_metadata)) return;
        if (!device->clean.is_object() || !r.device_clean_metadata.is_object()) {
            lg.debug("Could not apply clean metadata for device {}.", vortan::str(r.device_name));
            return;
        }
        for (const auto& [key, value] : r.device_clean_metadata.items()) device->clean[key] = value;
    };
    vortan::scoped(*reporter, [&] {
        // Set when the deadline passed: the reason the unfinished devices fail.
        std::optional<std::string> timed_out;
        std::string not_started;
        // Why the engine stops the workers still running, for them to report.
        proc::SharedText stop_reason;
        // Results in the order they arrive (a debug-mode wait may have finished a worker
        // already).
        std::vector<bool> taken(processes.size(), false);
        std::vector<std::unique_ptr<WorkerJob>> owned;
        std::vector<RunnerJob*> jobs;
        for (size_t i = 0; i < processes.size(); ++i) {
            owned.push_back(
                std::make_unique<WorkerJob>(*processes[i], logpaths[i], _debug, not_started, stop_reason));
            jobs.push_back(owned.back().get());
        }
        try {
            RunOptions options;
            // The set's deadline: the last worker's time-out.
            if (!processes.empty()) options.deadline = timeout_length(processes.back()->timeout);
            options.stop_grace = kTerminateGrace;
            options.on_finished = [&](size_t i) {
                auto& w = *processes[i];
                taken[i] = true;
                if (!w.diagnostic().empty()) lg.error("{}", w.diagnostic());
                results.push_back(*w.result());
                return true;
            };
            options.on_deadline = [&](const std::vector<size_t>& unfinished) {
                std::string extended;
                for (size_t i : unfinished) {
                    auto& w = *processes[i];
                    if (!w.is_alive()) continue;
                    extended += fmt::format("{}    PID-{}: cleaner={}, device={}", extended.empty() ? "" : "\n",
                                            w.pid(), w.cleaner->repr(), device_text(*w.device));
                }
                lg.error("The following cleaners are still running after {} seconds:\n{}\n",
                         vortan::str(processes.back()->timeout), extended);
                timed_out = "timed out after " + vortan::str(processes.back()->timeout) + " seconds";
                stop_reason.set(*timed_out);
            };
            // An interrupt is passed on to the workers as such; any other error stops them.
            options.on_error = [&](const std::exception_ptr& error) {
                if (is_ordinary_error(error)) stop_reason.set(abandon_reason(error, timed_out));
            };
            if (run_children(jobs, options) == RunEnd::deadline)
                throw TimeoutError("Not all clean processes finished running.");
        } catch (...) {
            // The set ended early (the runner stopped and reaped the workers): keep what
            // arrived, fail every device without a result, and let the reporter write all
            // of it before the error goes up.
            const auto error = std::current_exception();
            const std::string reason = abandon_reason(error, timed_out);
            for (size_t i = 0; i < processes.size(); ++i) {
                auto& w = *processes[i];
                if (taken[i]) continue;
                if (!w.finished()) w.abandon(w.started() || not_started.empty() ? reason : not_started);
                if (!w.diagnostic().empty()) lg.error("{}", w.diagnostic());
                results.push_back(*w.result());
            }
            for (const auto& r : results) {
                reporter->apply_device_report(r.report);
                copy_metadata(r);
            }
            reporter->mark_failed();
            throw;
        }

        for (const auto& r : results) {
            reporter->apply_device_report(r.report);
            copy_metadata(r);
        }
    });

    for (const auto& r : results) {
        if (!r.success) throw CleanExceptionWithTraceback::from_value(r.result);
    }
    std::vector<std::string> failed;
    for (const auto& r : results)
        if (auto name = failed_in_report(r); !name.empty()) failed.push_back(name);
    return failed;
}

}  // namespace vortan::lustrix
