// Module "sample.cleaners": a cleaner that checks one setting and records a greeting in
// the device's clean metadata.
#include "vortan/log.hpp"
#include "vortan/lustrix/bases.hpp"
#include "vortan/lustrix/reporter/clean.hpp"
#include "vortan/scoped.hpp"

namespace sample {

using vortan::Device;
using vortan::Value;

// Uses the greeting setting, or "hello" when it is absent, logs it, and stores it under "greeted"
// in the device's clean metadata.
class GreetingCleaner : public vortan::lustrix::BaseCleaner {
public:
    using BaseCleaner::BaseCleaner;

    Value clean(Device& device, vortan::lustrix::reporter::LustrixDeviceSteps* steps) override {
        const std::string greeting = has_attr("greeting") ? vortan::str(attr("greeting")) : "hello";
        auto body = [&] {
            vortan::log::getLogger("sample.cleaners").info("{}: {}", device.name, greeting);
            device.clean["greeted"] = greeting;
        };
        // With a steps reporter, the body runs as a step named "greet"; without one it runs
        // directly, so the metadata is set either way.
        if (steps)
            vortan::scoped(steps->start("greet"), body);
        else
            body();
        // Returns the device name and the greeting that was used.
        return Value{{"device", device.name}, {"greeting", greeting}};
    }
};

}  // namespace sample

LUSTRIX_REGISTER_CLEANER(sample::GreetingCleaner, "sample.cleaners.GreetingCleaner",
                         "vortan.lustrix.bases.BaseCleaner", true);
