// The readiness clean of the devices a launch brought up, one forked child per device.
#include "vortan/lustrix/bases.hpp"
#include "vortan/lustrix/internal.hpp"

#include "vortan/lustrix/loader.hpp"
#include "vortan/lustrix/schema.hpp"
#include "vortan/process.hpp"
#include "vortan/runner.hpp"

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

// What the children get, together, to end once stopped.
constexpr Seconds kStopGrace{1.0};

// The readiness clean of one device in its own forked child, which sends one frame: ok
// or the error.
class ReadinessRun final : public RunnerJob {
public:
    explicit ReadinessRun(ReadinessJob& job) : job_(job) {}

    const std::string& device() const { return job_.device.name; }

    void start() override {
        queue_.emplace();
        // A group of its own: stopping the child stops every process its cleaner started.
        proc::ForkOptions options;
        options.own_process_group = true;
        child_ = proc::fork_child([this]() -> int {
            queue_->close_reader();
            try {
                job_.cleaner->clean(job_.device);
                queue_->put(Value{{"ok", true}});
                return 0;
            } catch (const std::exception&) {
                queue_->put(Value{{"error", ErrorRecord::from_exception(std::current_exception()).to_value()}});
                return 1;
            }
        }, options);
        queue_->close_writer();
    }
    bool started() const override { return child_.valid(); }
    std::vector<int> wait_fds() const override {
        if (!started() || ended_) return {};
        return {have_frame_ ? child_.pidfd() : queue_->read_fd()};
    }
    void collect() override {
        if (!started() || finished()) return;
        if (!have_frame_) {
            // Read the frame while the child runs, so a large one cannot block it.
            if (auto frame = queue_->try_read()) {
                result_ = *frame;
                have_frame_ = true;
            } else if (queue_->writer_closed()) {
                have_frame_ = true;
            }
        }
        if (!have_frame_) return;
        // A child that closed its end without a frame is judged once it has ended.
        ended_ = child_.join(result_.is_null() ? kStopGrace.count() : 0.0);
    }
    // An error frame fails the device at once; otherwise it is done when the child ended.
    bool finished() const override { return ended_ || sent_error(); }
    bool is_alive() override { return child_.is_alive(); }
    void signal(int signum) override { child_.signal(signum); }
    void stop(Seconds grace) noexcept override { child_.stop(grace.count(), 0); }

    // Why the device failed; null when it passed.
    std::exception_ptr failure() {
        if (sent_error()) return std::make_exception_ptr(RemoteError(ErrorRecord::from_value(result_["error"])));
        if (result_.is_object() && result_.contains("ok")) return nullptr;
        return std::make_exception_ptr(
            Error(fmt::format("ended without a result (exit code {})", child_.exitcode().value_or(-1))));
    }

private:
    bool sent_error() const { return result_.is_object() && result_.contains("error"); }

    ReadinessJob& job_;
    proc::Child child_;
    std::optional<proc::FrameQueue> queue_;
    bool have_frame_ = false;   // a frame arrived or the child closed its end
    bool ended_ = false;
    Value result_;
};

// Runs every job in its own forked child, all at once, within `timeout`. The first device
// that fails ends the wait: every failure seen is logged, the other children are stopped
// and reaped, and the failure is raised naming its device. On time-out the devices still
// running are named.
void parallel_clean(std::vector<ReadinessJob>& jobs, Seconds timeout) {
    std::vector<std::unique_ptr<ReadinessRun>> runs;
    std::vector<RunnerJob*> handles;
    for (auto& job : jobs) {
        runs.push_back(std::make_unique<ReadinessRun>(job));
        handles.push_back(runs.back().get());
    }
    std::optional<std::pair<std::string, std::exception_ptr>> first_failure;
    std::string still_running;
    RunOptions options;
    options.deadline = timeout;
    options.stop_grace = kStopGrace;
    options.on_finished = [&](std::size_t i) {
        const auto error = runs[i]->failure();
        if (!error) return true;
        logger().error("The readiness clean of device {} failed: {}", runs[i]->device(), exception_message(error));
        if (!first_failure) first_failure.emplace(runs[i]->device(), error);
        return false;
    };
    options.on_deadline = [&](const std::vector<std::size_t>& unfinished) {
        for (std::size_t i : unfinished) still_running += (still_running.empty() ? "" : ", ") + runs[i]->device();
    };
    switch (run_children(handles, options)) {
    case RunEnd::all_finished:
        return;
    case RunEnd::deadline:
        throw TimeoutError(fmt::format(
            "The readiness clean of the new devices did not end within {} seconds. Still running: {}.",
            timeout.count(), still_running));
    case RunEnd::stopped:
        break;
    }
    try {
        std::rethrow_exception(first_failure->second);
    } catch (const std::exception&) {
        std::throw_with_nested(Error(fmt::format("The readiness clean of device {} failed: {}", first_failure->first,
                                                 exception_message(first_failure->second))));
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
        parallel_clean(jobs, Seconds(_max_post_launch_wait_min * SECONDS_PER_MINUTE));
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

}  // namespace vortan::lustrix
