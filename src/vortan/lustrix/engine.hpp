// The clean engine: clean definitions to a device-to-cleaner mapping, and device sets
// cleaned one after another, each device of a set in its own forked worker under one
// deadline for the set.
#pragma once

#include "vortan/log.hpp"
#include "vortan/lustrix/bases.hpp"
#include "vortan/lustrix/reporter/clean.hpp"
#include "vortan/runner.hpp"
#include "vortan/testbed.hpp"
#include "vortan/value.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vortan::lustrix {

// The module's logger, "vortan.lustrix.engine".
log::Logger& engine_logger();

// Checks a device name or task id that becomes part of a file name: ValueError when it is
// empty or holds '/', ".." or a NUL character. `what` names it in the message.
void check_file_name_part(std::string_view value, std::string_view what);

class LustrixEngine {
public:
    using DeviceSet = std::vector<std::shared_ptr<Device>>;
    // Device name -> cleaner, in the order the names were first given. Several names may
    // share one cleaner object.
    using CleanerMap = std::vector<std::pair<std::string, std::shared_ptr<BaseCleaner>>>;

    // `mapping` is gathered into a new mapping (a repeated name: the later cleaner wins).
    explicit LustrixEngine(reporter::DeviceReportReceivingReporter& reporter, bool debug_ = false,
                           const CleanerMap& mapping = {});

    // One cleaner per clean definition, built through BaseCleaner from the definition's
    // entries other than `devices`; every device the definition names is mapped to it (a
    // device named twice gets the later definition's cleaner). Each definition loses its
    // `devices` entry (KeyError when it has none) and keeps the rest. A device named
    // "debug_" or "reporter" is a TypeError.
    static LustrixEngine from_cleandefs(const std::vector<Value*>& cleandefs,
                                        reporter::DeviceReportReceivingReporter& reporter,
                                        bool debug_ = false);

    // Deep-merges each device's clean settings (`devices`: device name -> settings) into
    // that testbed device's `clean`. A name the testbed lacks is warned about and skipped.
    // Settings that are no mapping: TypeError (the devices merged before stay merged).
    static void update_testbed(Testbed& testbed, const Value& devices);

    bool has_cleandef(const Device& device) const { return has_cleandef(device.name); }
    bool has_cleandef(std::string_view device_name) const;
    // The cleaner of a device; nullptr when it has none.
    std::shared_ptr<BaseCleaner> cleaner_for(std::string_view device_name) const;

    // Cleans the sets one after another; an empty list is one empty set. The first
    // failure ends the clean and no later set is started. Devices that failed although
    // their workers returned (a failed step) do not stop the later sets: a RuntimeError
    // naming them follows the last set.
    //   timeout: for each set, replacing the configured time-outs (0: none);
    //   task:    the job runner's task id, put into log file names and device reporters;
    //   lcl_logger: receives the set clean's own lines (default: the module logger).
    void clean(const std::vector<DeviceSet>& device_sets, std::optional<Seconds> timeout = std::nullopt,
               const std::optional<std::string>& task = std::nullopt,
               const log::Logger* lcl_logger = nullptr);
    // One set.
    void clean(const DeviceSet& devices, std::optional<Seconds> timeout = std::nullopt,
               const std::optional<std::string>& task = std::nullopt,
               const log::Logger* lcl_logger = nullptr);

    // Cleans, as one set, every device of the testbed that has a cleaner.
    void clean_testbed(const Testbed& testbed, std::optional<Seconds> timeout = std::nullopt,
                       const std::optional<std::string>& task = std::nullopt,
                       const log::Logger* lcl_logger = nullptr);

    // The clean of one set. A set that ends early (deadline, interrupt, a worker that
    // cannot start, any other error) still applies every report received and fails each
    // device without one, with the reason in its diagnostics, before the error goes up.
    // Returns the devices that failed although their workers returned.
    std::vector<std::string> _clean_devices(const DeviceSet& devices, std::optional<Seconds> timeout = std::nullopt,
                        const std::optional<std::string>& task = std::nullopt,
                        const log::Logger* lcl_logger = nullptr);

    // The time-out of each device's worker (null or seconds, as configured and shown in
    // messages): the caller's `timeout` when given and not 0; otherwise the device's
    // `clean.timeout`, else its cleaner's `timeout`, else the value chosen for the device
    // before it in the set. ValueError for a device without a cleaner (the message names
    // the known devices) and for a negative time-out; a time-out too long for the clock
    // means no practical limit.
    std::vector<Value> worker_timeouts(const DeviceSet& devices, std::optional<Seconds> timeout) const;

    const CleanerMap& mapping() const { return _mapping; }

    reporter::DeviceReportReceivingReporter* reporter;

private:
    CleanerMap _mapping;
    bool _debug = false;
};

}  // namespace vortan::lustrix
