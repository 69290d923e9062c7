// A simulated orchestrator: its launch "creates" one actual device for every logical
// device of the logical testbed (inventing names and interfaces, no network involved),
// hands the testbed to the post-launch processing, and its teardown only logs.
#include "vortan/lustrix/bases.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include <unistd.h>

namespace demo {

using vortan::Value;
using vortan::lustrix::BringUpWorkerBase;

// Simulated orchestrator: launch invents one device per logical device and fills testbed_config
// and dev_name_xref from it, then hands over to _process_tb_config; teardown reads dev_name_xref
// and only logs.
class DemoOrchestrator : public BringUpWorkerBase {
public:
    explicit DemoOrchestrator(const Value& settings) : BringUpWorkerBase(settings) {}

    // Waits 50 ms on a timer bound to the coroutine's executor, so the thread is not blocked
    // during the pause.
    boost::asio::awaitable<void> _launch_topology() override {
        auto& log = vortan::lustrix::bases_logger();
        // Pretend the back end needs a moment to boot the devices.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        std::chrono::milliseconds(50));
        co_await timer.async_wait(boost::asio::use_awaitable);

        // value() with an empty-object default makes a missing topology or devices section behave
        // as empty.
        const Value& logical_topology = logical_testbed_config.value("topology", Value::object());
        const Value& logical_devices_section = logical_testbed_config.value("devices", Value::object());
        // The process id makes names from different processes differ.
        const std::string suffix = std::to_string(::getpid());

        // Replaces any earlier testbed_config; the name is topology_name when set, otherwise
        // "demo".
        testbed_config = Value{{"testbed", {{"name", topology_name.value_or("demo")}}},
                               {"devices", Value::object()},
                               {"topology", Value::object()}};
        for (const auto& logical : logical_devices) {
            // For example, logical device r1 in process 4242 becomes demo-r1-4242.
            const std::string actual = "demo-" + logical + "-" + suffix;
            // The type is taken from the logical device's own entry when present, otherwise
            // "router".
            Value device{{"os", "demo"},
                         {"type", logical_devices_section.contains(logical)
                                      ? logical_devices_section[logical].value("type", Value("router"))
                                      : Value("router")},
                         {"connections", {{"cli", {{"protocol", "telnet"}, {"ip", "127.0.0.1"}}}}}};
            testbed_config["devices"][actual] = device;
            Value interfaces = Value::object();
            int n = 0;
            if (logical_topology.contains(logical) && logical_topology[logical].contains("interfaces")) {
                for (const auto& [name, entry] : logical_topology[logical]["interfaces"].items()) {
                    // Entries that are not objects or have no link are skipped and take no number,
                    // so the kept interfaces are numbered eth0, eth1 and so on without gaps.
                    if (!entry.is_object() || !entry.contains("link")) continue;
                    interfaces["eth" + std::to_string(n++)] =
                        Value{{"link", entry["link"]}, {"type", entry.value("type", Value("ethernet"))}};
                    (void)name;
                }
            }
            // A topology entry is written only when the device has at least one interface.
            if (!interfaces.empty()) testbed_config["topology"][actual] = Value{{"interfaces", interfaces}};
            // Maps each invented name to its logical name; teardown reads this map.
            dev_name_xref[actual] = logical;
            log.info("Created simulated device {} for logical device {}.", actual, logical);
        }
        // Called only after every device and its topology entry are in testbed_config.
        _process_tb_config();
    }

    // Logs one line per entry in dev_name_xref; nothing is actually removed.
    boost::asio::awaitable<void> _tear_down_topology() override {
        for (const auto& [actual, logical] : dev_name_xref.items())
            vortan::lustrix::bases_logger().info("Deleted simulated device {} ({}).", actual,
                                                 vortan::str(logical));
        co_return;
    }
};

LUSTRIX_REGISTER_ORCHESTRATOR(DemoOrchestrator, "demo.orchestrator.DemoOrchestrator",
                              "vortan.lustrix.bases.BringUpWorkerBase");

}  // namespace demo
