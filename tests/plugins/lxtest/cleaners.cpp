// Test plug-in module "lxtest.cleaners", loaded from a plug-in directory.
#include "vortan/plugins.hpp"

namespace {

// Abstract base that both plug-in registrations below name as their base type; its only behaviour
// is label().
struct Thing {
    virtual ~Thing() = default;
    virtual std::string label() const = 0;
};

struct DiskCleaner : Thing {
    // Takes the label from the settings' "label" key, or "disk" when the key is absent.
    explicit DiskCleaner(const vortan::Value& args) : label_(args.value("label", "disk")) {}
    std::string label() const override { return label_; }
    std::string label_;
};

// Reads the whole argument as an int and returns it doubled, so 21 gives 42.
vortan::Value twice(const vortan::Value& args) { return args.get<int>() * 2; }

}  // namespace

VORTAN_REGISTER_PLUGIN(Thing, Thing, "lxtest.cleaners.Thing", vortan::plugins::Kind::Class, "");
// Registered as a cleaner whose parent is the Thing registration above, with the extra flag
// "steps" set.
VORTAN_REGISTER_PLUGIN(DiskCleaner, Thing, "lxtest.cleaners.DiskCleaner",
                       vortan::plugins::Kind::Cleaner, "lxtest.cleaners.Thing", {{"steps", true}});
VORTAN_REGISTER_FUNCTION("lxtest.cleaners.twice", twice);
VORTAN_REGISTER_CONSTANT("lxtest.cleaners.VERSION", "1.0");
