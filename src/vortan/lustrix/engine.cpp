#include "vortan/lustrix/engine.hpp"

#include "vortan/errors.hpp"
#include "vortan/lustrix/exceptions.hpp"
#include "vortan/lustrix/worker.hpp"
#include "vortan/report.hpp"
#include "vortan/scoped.hpp"
#include "vortan/signals.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include <sys/resource.h>

namespace vortan::lustrix {

namespace {

constexpr double kPollInterval = 0.5;
// How long a terminated worker gets before it is killed.
constexpr double kTerminateGrace = 2.0;

double wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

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

// A worker time-out that will be used as seconds: null or a number.
void check_timeout(const Value& t, const std::string& device) {
    if (truthy(t) && !t.is_number())
        throw TypeError("time-out of device '" + device + "' must be a number of seconds, not " +
                        vortan::repr(t));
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

// Terminates every live worker and reaps all of them within one shared grace period.
void stop_workers(std::vector<std::unique_ptr<LustrixWorker>>& workers) noexcept {
    for (auto& w : workers) {
        try {
            if (w->started() && w->is_alive()) w->terminate();
        } catch (...) {
        }
    }
    const double until = wall_clock() + kTerminateGrace;
    for (auto& w : workers) {
        if (w->started()) w->stop(std::max(0.0, until - wall_clock()));
    }
}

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
    for (const auto& [name, cleaner] : mapping) {
        if (name == "debug_" || name == "reporter")
            throw TypeError("LustrixEngine() got multiple values for argument '" + name + "'");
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
                                                  std::optional<double> timeout) const {
    std::vector<Value> out;
    const bool given = timeout && *timeout != 0.0;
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
            out.push_back(seconds_value(*timeout));
            continue;
        }
        if (device->clean.is_object() && device->clean.contains("timeout"))
            p_timeout = device->clean.at("timeout");
        else if (cleaner->has_attr("timeout"))
            p_timeout = cleaner->attr("timeout");
        check_timeout(p_timeout, device->name);
        out.push_back(p_timeout);
    }
    return out;
}

// ---- cleaning ----------------------------------------------------------------------

void LustrixEngine::clean(const std::vector<DeviceSet>& device_sets, std::optional<double> timeout,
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

void LustrixEngine::clean(const DeviceSet& devices, std::optional<double> timeout,
                          const std::optional<std::string>& task, const log::Logger* lcl_logger) {
    raise_for_failed_devices(_clean_devices(devices, timeout, task, lcl_logger));
}

void LustrixEngine::clean_testbed(const Testbed& testbed, std::optional<double> timeout,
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
                                                      std::optional<double> timeout,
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

    const double starttime = wall_clock();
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
        // Results in the order they arrive (a debug-mode wait may have finished a worker
        // already).
        std::vector<bool> taken(processes.size(), false);
        try {
            // Start; in debug mode one worker after another.
            for (size_t i = 0; i < processes.size(); ++i) {
                auto& w = *processes[i];
                try {
                    w.start(logpaths[i]);
                } catch (const std::exception&) {
                    not_started = "not started: " + vortan::exception_type_name(std::current_exception()) + ": " +
                                  vortan::exception_message(std::current_exception());
                    throw;
                }
                if (_debug) {
                    std::optional<double> limit;
                    if (truthy(w.timeout)) limit = w.timeout.get<double>();
                    w.wait(limit);
                }
            }
            // Wait for the results under the set's deadline: the last worker's time-out.
            std::optional<double> deadline;
            if (!processes.empty() && truthy(processes.back()->timeout))
                deadline = processes.back()->timeout.get<double>();
            // Workers to look at in the next round: all at first, then those whose
            // descriptors became ready.
            std::vector<size_t> due(processes.size());
            for (size_t i = 0; i < due.size(); ++i) due[i] = i;
            size_t running = processes.size();
            auto gather = [&] {
                for (size_t i : due) {
                    auto& w = *processes[i];
                    w.collect();
                    if (!w.finished() || taken[i]) continue;
                    taken[i] = true;
                    --running;
                    if (!w.diagnostic().empty()) lg.error("{}", w.diagnostic());
                    results.push_back(*w.result());
                }
            };
            std::vector<int> fds;
            std::vector<size_t> owner;
            while (true) {
                gather();
                if (running == 0) break;
                if (deadline && wall_clock() > starttime + *deadline) {
                    std::vector<std::string> lines;
                    for (auto& w : processes) {
                        if (!w->finished() && w->is_alive()) {
                            lines.push_back(fmt::format("    PID-{}: cleaner={}, device={}", w->pid(),
                                                        w->cleaner->repr(), device_text(*w->device)));
                            w->terminate();
                        }
                    }
                    std::string extended;
                    for (size_t i = 0; i < lines.size(); ++i) extended += (i ? "\n" : "") + lines[i];
                    lg.error("The following cleaners are still running after {} seconds:\n{}\n",
                             vortan::str(processes.back()->timeout), extended);
                    timed_out = "timed out after " + vortan::str(processes.back()->timeout) + " seconds";
                    // The handler below reaps the terminated workers.
                    throw TimeoutError("Not all clean processes finished running.");
                }
                fds.clear();
                owner.clear();
                due.clear();
                for (size_t i = 0; i < processes.size(); ++i) {
                    if (processes[i]->finished()) continue;
                    const auto wfds = processes[i]->wait_fds();
                    if (wfds.empty()) due.push_back(i);   // nothing to wait on: looked at each round
                    for (int fd : wfds) {
                        fds.push_back(fd);
                        owner.push_back(i);
                    }
                }
                const auto ready = signals::wait_any(fds, kPollInterval);
                if (ready.empty()) {
                    // Timed out: every worker is looked at.
                    due.clear();
                    for (size_t i = 0; i < processes.size(); ++i)
                        if (!processes[i]->finished()) due.push_back(i);
                }
                for (int k : ready)
                    if (due.empty() || due.back() != owner[k]) due.push_back(owner[k]);
                std::sort(due.begin(), due.end());
                due.erase(std::unique(due.begin(), due.end()), due.end());
            }
        } catch (...) {
            // The set ended early: keep what arrived, fail every device without a result,
            // and let the reporter write all of it before the error goes up.
            const auto error = std::current_exception();
            stop_workers(processes);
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
