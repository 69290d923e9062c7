// The lustrix program: runs the driver and ends with its status.
#include "vortan/errors.hpp"
#include "vortan/files.hpp"
#include "vortan/log.hpp"
#include "vortan/lustrix/exceptions.hpp"
#include "vortan/lustrix/lustrix_main.hpp"
#include "vortan/lustrix/utils.hpp"
#include "vortan/process.hpp"
#include "vortan/secrets.hpp"
#include "vortan/signals.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <sys/resource.h>

namespace {

// Started as the package's entry module ("runmod"): the program name reads as the start
// command, "<executable> -m vortan.lustrix".
void rewrite_program_name() {
    auto& args = vortan::proc::argv();
    const std::string suffix = "runmod";
    if (args.empty() || args.front().size() < suffix.size() ||
        args.front().compare(args.front().size() - suffix.size(), suffix.size(), suffix) != 0)
        return;
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
    args.front() = exe + " -m vortan.lustrix";
}

// Lets a large device set hold its workers' files: the soft open-file limit goes up to
// the hard one.
void raise_open_file_limit() {
    struct rlimit nofile {};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur == nofile.rlim_max) return;
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
}

void describe(const std::string& text) {
    vortan::log::flush_all();
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv, char** envp) {
    // Started with some of them closed (as some schedulers do): nothing the run opens may
    // take their place and receive what is meant for the screen.
    vortan::files::open_missing_standard_descriptors();
    raise_open_file_limit();
    vortan::proc::set_argv(std::vector<std::string>(argv, argv + argc));
    vortan::proc::init_proctitle(argc, argv, envp);
    // the upload token must not show in the process table of this process or its children
    vortan::secrets::hide_in_process_table(vortan::proc::argv(), {vortan::lustrix::SECRET_OPTION},
                                           vortan::lustrix::LustrixMain::local_word_rule(true));
    vortan::signals::install_keyboard_interrupt();
    vortan::signals::install_termination_interrupt();
    int status = 1;
    try {
        vortan::lustrix::init_lustrix_main_module();
        rewrite_program_name();
        status = vortan::lustrix::main();
    } catch (const vortan::ExitRequest& request) {
        status = request.status;
    } catch (const vortan::KeyboardInterrupt&) {
        describe("KeyboardInterrupt");
        status = 1;
    } catch (...) {
        std::string text;
        for (const auto& line : vortan::lustrix::format_exception(std::current_exception())) text += line;
        describe(text);
        status = 1;
    }
    vortan::log::flush_all();
    std::fflush(nullptr);
    return status;
}
