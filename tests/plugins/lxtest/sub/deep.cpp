// Test plug-in module "lxtest.sub.deep": an orchestrator class in a nested module.
#include "vortan/plugins.hpp"

namespace {
struct Orchestrator {
    virtual ~Orchestrator() = default;
};
struct DeepOrchestrator : Orchestrator {};
}  // namespace

VORTAN_REGISTER_PLUGIN(DeepOrchestrator, Orchestrator, "lxtest.sub.deep.DeepOrchestrator",
                       vortan::plugins::Kind::Orchestrator, "");
