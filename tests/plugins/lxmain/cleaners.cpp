// Test plug-in module "lxmain.cleaners": cleaners for the end-to-end runs of the command.
#include "vortan/errors.hpp"
#include "vortan/log.hpp"
#include "vortan/lustrix/bases.hpp"
#include "vortan/lustrix/reporter/clean.hpp"
#include "vortan/scoped.hpp"
#include "vortan/signals.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using vortan::Device;
using vortan::Value;

// Logs, records itself in the device's clean metadata and passes.
struct Good : vortan::lustrix::BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(Device& d, vortan::lustrix::reporter::LustrixDeviceSteps*) override {
        vortan::log::getLogger("lxmain").info("cleaning {}", d.name);
        d.clean["cleaned_by"] = "Good";
        return nullptr;
    }
};

struct Bad : vortan::lustrix::BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(Device& d, vortan::lustrix::reporter::LustrixDeviceSteps*) override {
        throw vortan::RuntimeError("flash failed on " + d.name);
    }
};

// A step fails; the cleaner goes on and returns normally.
struct StepFailing : vortan::lustrix::BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(Device& d, vortan::lustrix::reporter::LustrixDeviceSteps* steps) override {
        try {
            vortan::scoped(steps->start("flash"), [&] { throw vortan::RuntimeError("flash failed on " + d.name); });
        } catch (const vortan::RuntimeError&) {
        }
        return nullptr;
    }
};

// Control-C as the terminal would send it to the run's main process.
struct Interrupting : vortan::lustrix::BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(Device&, vortan::lustrix::reporter::LustrixDeviceSteps*) override {
        ::kill(::getppid(), SIGINT);
        for (;;) ::pause();
    }
};

// Busy for a minute, waiting through the framework.
struct Slow : vortan::lustrix::BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(Device&, vortan::lustrix::reporter::LustrixDeviceSteps*) override {
        vortan::signals::sleep(60);
        return nullptr;
    }
};

// Kills the bring-up worker whose process id is in "worker.pid", then passes.
struct KillWorker : vortan::lustrix::BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(Device&, vortan::lustrix::reporter::LustrixDeviceSteps*) override {
        pid_t pid = 0;
        std::ifstream("worker.pid") >> pid;
        if (pid <= 0 || ::kill(pid, SIGKILL) != 0) throw vortan::RuntimeError("no bring-up worker to kill");
        return nullptr;
    }
};

// Shows its pid in $LXMAIN_GATE/<device>.pid, then waits (at most a minute) for
// $LXMAIN_GATE/release and passes.
struct Waiting : vortan::lustrix::BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(Device& d, vortan::lustrix::reporter::LustrixDeviceSteps*) override {
        const std::string gate = std::getenv("LXMAIN_GATE") ? std::getenv("LXMAIN_GATE") : ".";
        const std::string shown = gate + "/" + d.name + ".pid";
        std::ofstream(shown + ".tmp") << ::getpid();
        std::rename((shown + ".tmp").c_str(), shown.c_str());
        for (int i = 0; i < 6000 && ::access((gate + "/release").c_str(), F_OK) != 0; ++i) ::usleep(10000);
        return nullptr;
    }
};

// Runs a helper program (`sleep 120`, as a real cleaner runs ssh or a console client),
// logs "<device>: helper started" and waits for it to end: with a plain blocking wait, or
// through the framework when the device's setting `wait` is "framework". Fails unless the
// helper exits with 0.
struct Helper : vortan::lustrix::BaseCleaner {
    using BaseCleaner::BaseCleaner;
    Value clean(Device& d, vortan::lustrix::reporter::LustrixDeviceSteps*) override {
        const pid_t helper = ::fork();
        if (helper == 0) {
            ::execlp("sleep", "sleep", "120", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (helper < 0) throw vortan::OSError("cannot start the helper");
        vortan::log::getLogger("lxmain").info("{}: helper started", d.name);
        const bool framework = d.clean.is_object() && d.clean.value("wait", "") == "framework";
        int status = 0;
        pid_t ended;
        while ((ended = ::waitpid(helper, &status, framework ? WNOHANG : 0)) == 0) vortan::signals::sleep(0.05);
        if (ended != helper || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw vortan::RuntimeError("helper of " + d.name + " ended with status " + std::to_string(status));
        return nullptr;
    }
};

}  // namespace

LUSTRIX_REGISTER_CLEANER(Helper, "lxmain.cleaners.Helper", "vortan.lustrix.bases.BaseCleaner", false);
LUSTRIX_REGISTER_CLEANER(Slow, "lxmain.cleaners.Slow", "vortan.lustrix.bases.BaseCleaner", false);
LUSTRIX_REGISTER_CLEANER(KillWorker, "lxmain.cleaners.KillWorker", "vortan.lustrix.bases.BaseCleaner", false);
LUSTRIX_REGISTER_CLEANER(Good, "lxmain.cleaners.Good", "vortan.lustrix.bases.BaseCleaner", false);
LUSTRIX_REGISTER_CLEANER(Bad, "lxmain.cleaners.Bad", "vortan.lustrix.bases.BaseCleaner", false);
LUSTRIX_REGISTER_CLEANER(StepFailing, "lxmain.cleaners.StepFailing", "vortan.lustrix.bases.BaseCleaner", true);
LUSTRIX_REGISTER_CLEANER(Waiting, "lxmain.cleaners.Waiting", "vortan.lustrix.bases.BaseCleaner", false);
LUSTRIX_REGISTER_CLEANER(Interrupting, "lxmain.cleaners.Interrupting", "vortan.lustrix.bases.BaseCleaner", false);
