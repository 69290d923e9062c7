// Example cleaner plug-ins, module "demo.cleaners".
//
//   DemoCleaner  takes steps, logs each with a short pause and records what it did in
//                the device's clean metadata. Settings: `steps` (list of step names),
//                `pause` (seconds per step, default 0.2), `fail_step` (a step name that
//                fails, for trying out the failure report).
#include "vortan/errors.hpp"
#include "vortan/log.hpp"
#include "vortan/lustrix/bases.hpp"
#include "vortan/lustrix/reporter/clean.hpp"
#include "vortan/scoped.hpp"
#include "vortan/signals.hpp"

#include <string>
#include <vector>

namespace {

using vortan::Device;
using vortan::Value;

class DemoCleaner : public vortan::lustrix::BaseCleaner {
public:
    using BaseCleaner::BaseCleaner;

    Value clean(Device& device, vortan::lustrix::reporter::LustrixDeviceSteps* steps) override {
        auto& logger = vortan::log::getLogger("demo.cleaners");
        std::vector<std::string> names{"connect", "load image", "verify"};
        if (has_attr("steps")) names = vortan::as_string_list(attr("steps"));
        double pause = has_attr("pause") ? attr("pause").get<double>() : 0.2;
        std::string fail_step = has_attr("fail_step") ? vortan::str(attr("fail_step")) : "";
        Value done = Value::array();
        for (const auto& name : names) {
            auto body = [&] {
                logger.info("{}: {} ...", device.name, name);
                vortan::signals::sleep(pause);
                if (name == fail_step) throw vortan::RuntimeError("step '" + name + "' failed on " + device.name);
                done.push_back(name);
            };
            if (steps)
                vortan::scoped(steps->start(name), body);
            else
                body();
        }
        device.clean["demo_done"] = done;
        if (device.clean.contains("image")) device.clean["loaded_image"] = device.clean["image"];
        logger.info("{}: clean finished", device.name);
        return Value{{"device", device.name}, {"steps", done}};
    }
};

}  // namespace

LUSTRIX_REGISTER_CLEANER(DemoCleaner, "demo.cleaners.DemoCleaner", "vortan.lustrix.bases.BaseCleaner", true);
