// The readiness clean of the devices a launch brought up, one forked child per device.
#include "vortan/lustrix/bases.hpp"
#include "vortan/lustrix/internal.hpp"

#include "vortan/lustrix/loader.hpp"
#include "vortan/lustrix/schema.hpp"
#include "vortan/process.hpp"
#include "vortan/signals.hpp"

#include <algorithm>
#include <chrono>
#include <set>

namespace vortan::lustrix {

namespace {

log::Logger& logger() { return bases_logger(); }

// A copy of `v` with the keys of every mapping sorted.
Value sorted_keys(const Value& v) {
    if (v.is_object()) {
        std::vector<std::string> keys;
        for (const auto& [k, _] : v.items()) keys.push_back(k);
        std::sort(keys.begin(), keys.end());
        Value out = Value::object();
        for (const auto& k : keys) out[k] = sorted_keys(v[k]);
        return out;
    }
    if (v.is_array()) {
        Value out = Value::array();
        for (const auto& item : v) out.push_back(sorted_keys(item));
        return out;
    }
    return v;
}

struct ReadinessJob {
    std::shared_ptr<BaseCleaner> cleaner;
    Device device;
};

// Runs every job in its own forked child, all at once, within `timeout` seconds. The
// first device that fails ends the wait: every failure seen is logged, the other children
// are stopped and reaped, and the failure is raised naming its device. On time-out the
// devices still running are named.
void parallel_clean(std::vector<ReadinessJob>& jobs, double timeout) {
    struct Running {
        proc::Child child;
        proc::FrameQueue queue;
        std::string device;
        bool have_frame = false;   // a frame arrived or the child closed its end
        Value result;
        bool ended = false;
    };
    // Stops every child still running and reaps it, within about a second in all.
    static constexpr double STOP_GRACE_SEC = 1;
    std::vector<Running> running;
    running.reserve(jobs.size());
    auto stop_all = [&running]() noexcept {
        for (auto& r : running)
            if (!r.ended) r.child.terminate();
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(STOP_GRACE_SEC);
        for (auto& r : running) {
            double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
            r.child.stop(std::max(left, 0.0));
        }
    };
    try {
        for (auto& job : jobs) {
            proc::FrameQueue queue;
            proc::Child child = proc::fork_child([&job, &queue]() -> int {
                queue.close_reader();
                try {
                    job.cleaner->clean(job.device);
                    queue.put(Value{{"ok", true}});
                    return 0;
                } catch (const std::exception&) {
                    queue.put(Value{{"error", ErrorRecord::from_exception(std::current_exception()).to_value()}});
                    return 1;
                }
            });
            queue.close_writer();
            running.push_back(Running{std::move(child), std::move(queue), job.device.name, false, Value(), false});
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        for (;;) {
            // A device fails with an error frame, or by ending without a result.
            std::vector<std::pair<std::string, std::exception_ptr>> failures;
            for (auto& r : running) {
                if (!r.have_frame) continue;
                if (r.result.is_object() && r.result.contains("error")) {
                    if (!r.ended && !r.child.is_alive()) r.ended = true;
                    failures.emplace_back(r.device,
                                          std::make_exception_ptr(RemoteError(ErrorRecord::from_value(r.result["error"]))));
                } else if (r.ended && !(r.result.is_object() && r.result.contains("ok"))) {
                    failures.emplace_back(
                        r.device, std::make_exception_ptr(Error(fmt::format(
                                      "ended without a result (exit code {})", r.child.exitcode().value_or(-1)))));
                }
            }
            if (!failures.empty()) {
                for (const auto& [device, error] : failures)
                    logger().error("The readiness clean of device {} failed: {}", device,
                                   exception_message(error));
                stop_all();
                try {
                    std::rethrow_exception(failures.front().second);
                } catch (const std::exception&) {
                    std::throw_with_nested(Error(fmt::format("The readiness clean of device {} failed: {}",
                                                             failures.front().first,
                                                             exception_message(failures.front().second))));
                }
            }
            std::vector<int> fds;
            std::vector<Running*> owners;
            for (auto& r : running) {
                if (r.ended) continue;
                fds.push_back(r.have_frame ? r.child.pidfd() : r.queue.read_fd());
                owners.push_back(&r);
            }
            if (fds.empty()) return;
            double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            auto ready = left > 0 ? signals::wait_any(fds, left) : std::vector<int>{};
            if (ready.empty()) {
                std::string names;
                for (const Running* r : owners) names += (names.empty() ? "" : ", ") + r->device;
                throw TimeoutError(fmt::format(
                    "The readiness clean of the new devices did not end within {} seconds. Still running: {}.",
                    timeout, names));
            }
            for (int i : ready) {
                Running& r = *owners[static_cast<std::size_t>(i)];
                if (!r.have_frame) {
                    // Read the frame while the child runs, so a large one cannot block it.
                    if (auto frame = r.queue.try_read()) {
                        r.result = *frame;
                        r.have_frame = true;
                    } else if (r.queue.writer_closed()) {
                        r.have_frame = true;
                    }
                } else if (r.child.join(0.0)) {
                    r.ended = true;
                }
            }
            // A child that closed its end without a frame is judged once it has ended.
            for (auto& r : running)
                if (r.have_frame && !r.ended && r.result.is_null() && r.child.join(STOP_GRACE_SEC)) r.ended = true;
        }
    } catch (...) {
        stop_all();
        throw;
    }
}
}  // namespace

void BringUpWorkerBase::_wait_for_devices_to_be_ready() {
    if (!truthy(autogenerated_clean_config)) return;
    Value loaded = LustrixFileLoader().load(autogenerated_clean_config);
    if (!loaded.contains("cleaners") || !truthy(loaded["cleaners"]))
        throw Error("No cleaners found in autogenerated clean configuration.");

    std::vector<ReadinessJob> jobs;
    std::set<std::string> readied;
    for (auto& [cleaner_name, definition_ref] : loaded["cleaners"].items()) {
        Value& definition = definition_ref;
        std::string device_name = "None";
        try {
            if (!definition.is_object() || !definition.contains("devices")) throw KeyError("'devices'");
            Value names = definition["devices"];
            definition.erase("devices");
            for (const auto& name_value : names) {
                device_name = str(name_value);
                if (!testbed_config.contains("devices") || !testbed_config["devices"].contains(device_name))
                    throw KeyError(repr(std::string_view(device_name)));
                Value& entry = testbed_config["devices"][device_name];
                if (!entry.is_object())
                    throw TypeError("The actual device entry of " + device_name + " is not a mapping: " + repr(entry));
                if (!loaded.contains("devices") || !loaded["devices"].contains(device_name))
                    throw KeyError(repr(std::string_view(device_name)));
                const Value& settings = loaded["devices"][device_name];
                if (!entry.contains("auto_bringup")) entry["auto_bringup"] = settings;
                Value copy = entry;
                if (copy.contains("clean"))
                    copy.erase("clean");
                else
                    logger().debug("No static clean block detected in actual device {}.", device_name);
                if (copy.contains("name"))
                    throw TypeError("The actual device entry of " + device_name +
                                    " has a 'name' key, which clashes with the device's own name.");
                Device device(device_name, copy);
                device.clean = definition;
                recursive_update(device.clean, settings);
                jobs.push_back(ReadinessJob{LustrixFactory::call(definition), std::move(device)});
                readied.insert(device_name);
            }
        } catch (const std::exception&) {
            std::throw_with_nested(Error(fmt::format(
                "Could not apply autogenerated clean configuration for device {} : Cleaner: {}, Cleaner config: {}.",
                device_name, cleaner_name, pformat(sorted_keys(definition)))));
        }
    }

    if (loaded.contains("devices") && truthy(loaded["devices"])) {
        std::vector<std::string> missing;
        for (const auto& [name, _] : loaded["devices"].items())
            if (!readied.count(name)) missing.push_back(name);
        if (!missing.empty()) {
            std::string set = "{";
            for (std::size_t i = 0; i < missing.size(); ++i) set += (i ? ", " : "") + repr(std::string_view(missing[i]));
            set += "}";
            throw Error(fmt::format(
                "Autogenerated clean configuration without cleaner definition has been detected for the "
                "following device(s) : {}.",
                set));
        }
    }
    if (jobs.empty()) return;

    auto tasklog = log::managed_handlers().tasklog;
    const bool was_registered = tasklog->forkRegistered();
    if (!was_registered) tasklog->enableForked();
    const std::string saved_pattern = tasklog->forked_file_pattern();
    tasklog->set_forked_file_pattern(AUTOCONFIG_FORKED_LOG_PATTERN);
    auto restore = [&] {
        tasklog->set_forked_file_pattern(saved_pattern);
        if (!was_registered) tasklog->disableForked();
    };
    try {
        parallel_clean(jobs, _max_post_launch_wait_min * SECONDS_PER_MINUTE);
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

}  // namespace vortan::lustrix
