// Test plug-in module "lxmain.orchestrator": an orchestrator that creates one device per
// logical device and hands back a partial clean file to merge over the user's. Its
// process id goes to "worker.pid" in the working directory, for tests that kill it.
#include "vortan/lustrix/bases.hpp"

#include <boost/asio/this_coro.hpp>

#include <fstream>

#include <unistd.h>

namespace {

using vortan::Value;
using vortan::lustrix::BringUpWorkerBase;

struct JitOrchestrator : BringUpWorkerBase {
    explicit JitOrchestrator(const Value& settings) : BringUpWorkerBase(settings) {}

    boost::asio::awaitable<void> _launch_topology() override {
        testbed_config = Value{{"testbed", {{"name", "jit-bed"}}}, {"devices", Value::object()}};
        for (const auto& logical : logical_devices) {
            testbed_config["devices"]["made-" + logical] = Value{{"os", "test"}, {"type", "router"}};
            dev_name_xref["made-" + logical] = logical;
        }
        _process_tb_config();
        output_clean_config = Value{{"devices", {{"R1", {{"image", "from-orchestrator.bin"}}}}}};
        std::ofstream("worker.pid") << ::getpid();
        co_return;
    }
    boost::asio::awaitable<void> _tear_down_topology() override { co_return; }
};

}  // namespace

LUSTRIX_REGISTER_ORCHESTRATOR(JitOrchestrator, "lxmain.orchestrator.JitOrchestrator",
                              "vortan.lustrix.bases.BringUpWorkerBase");
