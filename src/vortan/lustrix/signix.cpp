/*
 * Turns signals into SignalError, lists call stacks and attaches gdb for the bring-up processes. A
 * stack listing finds the loaded object that holds each captured address through dl_iterate_phdr,
 * and sends the addresses of each object to one addr2line run; format_stack then drops the
 * innermost machinery frames and prints the outermost frame first, with source lines read from
 * disk. The debugger path flushes output, prints its text to stderr and forks a child that waits
 * on a pipe until this process allows it to trace, then becomes gdb. The exit handler is
 * registered with atexit and runs only in the process that registered it, once per registration.
 */
#include "vortan/lustrix/signix.hpp"

#include "vortan/log.hpp"
#include "vortan/lustrix/internal.hpp"
#include "vortan/lustrix/utils.hpp"
#include "vortan/process.hpp"
#include "vortan/signals.hpp"

#include <boost/stacktrace.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawn is handed this process's environment through environ.
extern char** environ;

namespace vortan::lustrix::signix {

namespace {

// A function-local static, so the logger is looked up once, on first use.
const log::Logger& logger() {
    static log::Logger& l = log::getLogger("vortan.lustrix.signix");
    return l;
}

// SIGRTMIN and SIGRTMAX are tested with if-statements because glibc makes them runtime values
// rather than constants. Ordinary signals get "SIG" plus their abbreviation, so SIGTERM gives
// "SIGTERM". A signal with no abbreviation, such as SIGRTMIN+3, gives its decimal number.
std::string signame_of(int signum) {
    if (signum == SIGRTMIN) return "SIGRTMIN";
    if (signum == SIGRTMAX) return "SIGRTMAX";
    if (signum > 0 && signum < SIGRTMIN) {
        if (const char* abbrev = sigabbrev_np(signum)) return std::string("SIG") + abbrev;
    }
    return std::to_string(signum);
}

// ---- stack listing -------------------------------------------------------------

struct Module {
    std::string path;
    // dlpi_addr of the object; subtracting it from a runtime address gives the object-relative
    // address that addr2line expects for position-independent objects.
    uintptr_t bias = 0;
};

// The loaded object that holds `addr` (path and load bias), found from the program
// headers; an empty path when none does.
Module module_of(uintptr_t addr) {
    // The callback is a captureless lambda passed as a function pointer, so the address goes in
    // and the result comes out through this struct and the void* argument.
    struct Search {
        uintptr_t addr;
        Module found;
    } search{addr, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* s = static_cast<Search*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                // Only PT_LOAD segments are mapped; an address matches a segment when it lies in
                // [start, start + p_memsz).
                if (ph.p_type != PT_LOAD) continue;
                uintptr_t start = info->dlpi_addr + ph.p_vaddr;
                if (s->addr >= start && s->addr < start + ph.p_memsz) {
                    const char* name = info->dlpi_name;
                    // The main program reports an empty dlpi_name, so it is recorded as
                    // /proc/self/exe and resolved to its real path below.
                    s->found.path = (name && *name) ? name : "/proc/self/exe";
                    s->found.bias = info->dlpi_addr;
                    // Returning nonzero stops dl_iterate_phdr at the first object that holds the
                    // address.
                    return 1;
                }
            }
            return 0;
        },
        &search);
    if (search.found.path == "/proc/self/exe") {
        char buf[4096];
        // readlink does not NUL-terminate, so only the n bytes it returns are used; a failure
        // leaves the /proc/self/exe alias in place.
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0) search.found.path.assign(buf, static_cast<size_t>(n));
    }
    return search.found;
}

// A program from the absolute PATH entries only: never the current directory.
std::string find_program(const char* name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        // Empty and relative entries are skipped because either would make the lookup depend on
        // the current directory.
        if (dir.empty() || dir[0] != '/') continue;
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Runs `argv` with stdin and stderr on /dev/null and returns what it wrote to stdout;
// empty when it cannot be run.
std::string capture_output(const std::vector<std::string>& argv) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the spawned program; the dup2 action gives the child a
    // stdout copy without that flag.
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must already be a path, such as one returned by
    // find_program.
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end now, so read sees end-of-file once the child exits and
    // closes stdout.
    close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[4096];
        // Reads until end-of-file or a real error, retrying reads interrupted by a signal.
        for (;;) {
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        // Reaps the child so that it does not remain a zombie.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    close(fds[0]);
    return out;
}

struct Entry {
    std::string module;
    std::string file;   // "" when unknown
    int line = 0;
    std::string function;
};

// Resolves every frame (innermost first, as captured) to file, line and function with
// addr2line, one run per loaded object; falls back to the dynamic symbol names.
std::vector<Entry> resolve(const boost::stacktrace::stacktrace& st) {
    // entries[i] belongs to frame i; a frame that addr2line cannot resolve keeps the name boost
    // gave it.
    std::vector<Entry> entries(st.size());
    // Frames are grouped by object path so that each object costs one addr2line run; each pair
    // holds the frame index and its object-relative address.
    std::map<std::string, std::vector<std::pair<size_t, uintptr_t>>> by_module;
    for (size_t i = 0; i < st.size(); ++i) {
        auto addr = reinterpret_cast<uintptr_t>(st[i].address());
        Module m = module_of(addr);
        entries[i].module = m.path;
        entries[i].function = st[i].name();
        // Return addresses point after the call; look up the call itself.
        if (!m.path.empty() && addr > 0) by_module[m.path].emplace_back(i, addr - 1 - m.bias);
    }
    for (const auto& [path, frames] : by_module) {
        // Static, so PATH is searched once per process; without addr2line no object can be
        // resolved, so the loop ends.
        static const std::string addr2line = find_program("addr2line");
        if (addr2line.empty()) break;
        // With -f, addr2line prints a function line and then a location line for each address; -C
        // demangles the names.
        std::vector<std::string> argv{addr2line, "-C", "-f", "-e", path};
        for (const auto& f : frames) argv.push_back(fmt::format("{:#x}", f.second));
        std::string out = capture_output(argv);
        std::vector<std::string> lines;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t nl = out.find('\n', pos);
            if (nl == std::string::npos) nl = out.size();
            lines.push_back(out.substr(pos, nl - pos));
            pos = nl + 1;
        }
        if (lines.size() != 2 * frames.size()) continue;   // no addr2line, or odd output
        for (size_t k = 0; k < frames.size(); ++k) {
            Entry& e = entries[frames[k].first];
            const std::string& fn = lines[2 * k];
            std::string loc = lines[2 * k + 1];
            if (fn != "??" && !fn.empty()) e.function = fn;
            if (auto sp = loc.find(" ("); sp != std::string::npos) loc.erase(sp);   // discriminator
            auto colon = loc.rfind(':');
            if (colon == std::string::npos) continue;
            std::string file = loc.substr(0, colon);
            int line = std::atoi(loc.c_str() + colon + 1);
            if (file != "??" && line > 0) {
                e.file = file;
                e.line = line;
            }
        }
    }
    return entries;
}

// The signal machinery's own frames (this module, vortan::signals, the std::function
// plumbing between them) that sit inside the interrupted code.
bool is_machinery(const std::string& fn) {
    // A prefix test against the demangled name.
    auto starts = [&](std::string_view p) { return fn.compare(0, p.size(), p) == 0; };
    return fn.empty() || fn == "??" || starts("vortan::lustrix::signix::") ||
           starts("vortan::signals::") || starts("std::") || starts("void std::") ||
           starts("boost::");
}

// Reads each file once into `cache` and returns the 1-based line trimmed of spaces, tabs and a
// trailing carriage return; it returns empty when the file cannot be read or the line is out of
// range.
std::string source_line(const std::string& file, int line,
                        std::map<std::string, std::vector<std::string>>& cache) {
    auto it = cache.find(file);
    if (it == cache.end()) {
        std::vector<std::string> text;
        std::ifstream in(file);
        for (std::string l; std::getline(in, l);) text.push_back(std::move(l));
        it = cache.emplace(file, std::move(text)).first;
    }
    if (line < 1 || static_cast<size_t>(line) > it->second.size()) return {};
    const std::string& l = it->second[static_cast<size_t>(line) - 1];
    auto b = l.find_first_not_of(" \t");
    auto e = l.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string{} : l.substr(b, e - b + 1);
}

// ---- the debugger --------------------------------------------------------------

// Attaches gdb, on the process's terminal, to this process and waits until the user
// leaves it. The process stays stopped while gdb holds it. False when it cannot.
bool attach_debugger() {
    // gdb runs interactively on the inherited terminal, so without one there is nobody to drive
    // it.
    if (!isatty(STDIN_FILENO)) return false;
    std::string gdb = find_program("gdb");
    if (gdb.empty()) return false;
    std::string pid_text = std::to_string(getpid());
    const char* argv[] = {gdb.c_str(), "-q", "-p", pid_text.c_str(), nullptr};
    // The child blocks on this pipe until the parent has named it as its tracer; attaching any
    // earlier could be refused where Yama restricts ptrace.
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) return false;
    // Buffers are flushed before fork so that pending output is not written twice, once by each
    // process.
    log::flush_all();
    std::fflush(nullptr);
    // Not the worker fork helper: this child only waits to be allowed to trace its
    // parent and then becomes gdb.
    pid_t child = fork();
    if (child < 0) {
        close(go[0]);
        close(go[1]);
        return false;
    }
    if (child == 0) {
        char c;
        while (read(go[0], &c, 1) < 0 && errno == EINTR) {
        }
        execv(argv[0], const_cast<char* const*>(argv));
        // 127 marks a failed execv; the parent's return value tests for it.
        _exit(127);
    }
    close(go[0]);
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);   // Yama, if present
    ssize_t w;
    do {
        w = write(go[1], "g", 1);
    } while (w < 0 && errno == EINTR);
    close(go[1]);
    int status = 0;
    // While gdb is attached it holds this process stopped, so this wait ends only after the user
    // leaves gdb.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Withdraws the tracing permission once gdb has exited.
    prctl(PR_SET_PTRACER, 0UL, 0, 0, 0);
    // True only when gdb ran and exited normally with a status other than 127.
    return WIFEXITED(status) && WEXITSTATUS(status) != 127;
}

// Shows `text` on stderr, then opens the debugger where there is a terminal and gdb.
void interact(const std::string& text) {
    // Pending log and stdout output is flushed first so the text appears after it, not interleaved
    // with it.
    log::flush_all();
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    attach_debugger();
}

const std::vector<int>& handled_signals() {
    static const std::vector<int> signals{SIGUSR2, SIGHUP,  SIGINT, SIGQUIT, SIGABRT,
                                          SIGPIPE, SIGTERM, SIGBUS, SIGSYS,  SIGTRAP};
    return signals;
}

// ---- exit handler --------------------------------------------------------------

// Registrations made by this very process (a forked copy inherits the atexit list but
// not the right to run it).
pid_t exit_owner = 0;
// The number of atexit runs still owed to exit_owner; each run uses up one.
int exit_registrations = 0;

void run_exit_handler() {
    // A pid other than the owner's, a forked child or no owed run means this process did not
    // register the handler itself, so nothing runs.
    if (getpid() != exit_owner || proc::in_forked_child() || exit_registrations == 0) return;
    --exit_registrations;
    // Exceptions are caught here because one escaping an atexit handler would call std::terminate.
    try {
        _exit_handler();
    } catch (const std::exception&) {
        logger().exception("Error in _exit_handler", std::current_exception());
    } catch (...) {
        logger().error("Error in _exit_handler: {}", exception_type_name(std::current_exception()));
    }
}

[[maybe_unused]] const bool console_installed = [] {
    // Runs during static initialisation, so SIGUSR1 opens the console as soon as the library is
    // loaded; the frame is captured when the handler runs, not when it is installed.
    vortan::signals::install(SIGUSR1, [](int signum) { _break_into_debug(signum, current_frame()); });
    return true;
}();

}  // namespace

// Captures the stack at the call, including the signal machinery's frames, which format_stack
// later trims.
Frame current_frame() { return std::make_shared<const boost::stacktrace::stacktrace>(); }

// signame is declared after signum, so signum is already set when _get_signame runs in this
// initialiser list.
SignalError::SignalError(int signum_, Frame frame_)
    : vortan::Error("SIGNAL RECEIVED: " + signame_of(signum_)),
      signum(signum_),
      frame(std::move(frame_)),
      signame(_get_signame()) {}

std::string SignalError::_get_signame() const { return signame_of(signum); }

void install_signal_handlers() {
    for (int signum : handled_signals()) {
        // Each run of the handler captures its own frame, at the safe point where it runs.
        vortan::signals::install(signum, [](int s) { _signal_handler(s, current_frame()); });
    }
}

// Loops over the registry by index. The first non-null entry that is not shutting down ends the
// loop by throwing, and SIGUSR2 throws at the first non-null entry whatever its state. With an
// empty registry the signal has no effect. With two live entries, SIGQUIT enters the debugger
// twice, once per entry.
void _signal_handler(int signum, const Frame& frame) {
    auto& list = bringup_globals().bringup_instances;
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto entry = list[i];
        if (!entry) continue;
        // SIGQUIT and SIGUSR2 are tested before shutting_down, so neither is ignored during
        // shutdown.
        if (signum == SIGQUIT) {
            logger().debug("Received SIGQUIT : entering debugger");
            interact("Traceback (most recent call last):\n" + format_stack(frame));
            continue;
        }
        if (signum == SIGUSR2) {
            logger().debug("Received exit signal due to async exception (SIGUSR2)");
            throw SignalError(signum, frame);
        }
        if (entry->shutting_down()) {
            log::warn(fmt::format("Ignoring received {} signal -- shutting down already", signum));
            continue;
        }
        logger().debug("Received {} signal", signum);
        throw SignalError(signum, frame);
    }
}

std::string format_stack(const Frame& frame) {
    if (!frame) return {};
    std::vector<Entry> entries = resolve(*frame);
    // entries[0] is the innermost frame; `inner` counts the leading machinery frames to leave out.
    size_t inner = 0;
    while (inner < entries.size() && is_machinery(entries[inner].function)) ++inner;
    if (inner == entries.size()) inner = 0;   // nothing but machinery: show it all
    std::map<std::string, std::vector<std::string>> sources;
    std::string out;
    // Counts down from the outermost frame to `inner`, so with 5 entries and inner 2 it prints
    // entries 4, 3 and 2 in that order.
    for (size_t i = entries.size(); i-- > inner;) {
        const Entry& e = entries[i];
        std::string fn = e.function.empty() ? "??" : e.function;
        if (e.file.empty()) {
            // Without a source file the loaded object's path is shown in its place, with "line ?".
            out += fmt::format("  File \"{}\", line ?, in {}\n", e.module.empty() ? "??" : e.module, fn);
            continue;
        }
        out += fmt::format("  File \"{}\", line {}, in {}\n", e.file, e.line, fn);
        std::string src = source_line(e.file, e.line, sources);
        if (!src.empty()) out += "    " + src + "\n";
    }
    return out;
}

std::string console_banner(const Frame& frame) {
    return "Signal recieved : entering gdb shell.\\nTraceback:\\n" + format_stack(frame);
}

// The signal number plays no part in the console.
void _break_into_debug(int, const Frame& frame) { interact(console_banner(frame)); }

void _install_exit_handler() {
    // Make the statics the handler uses before registering it, so they outlive it.
    (void)logger();
    (void)bringup_globals();
    (void)log::handlers();
    // A new pid, as after fork, starts a fresh count so that registrations inherited from the
    // parent owe nothing here.
    if (exit_owner != getpid()) {
        exit_owner = getpid();
        exit_registrations = 0;
    }
    // Each call adds one atexit entry and one owed run, so two calls run _exit_handler twice at
    // exit.
    ++exit_registrations;
    std::atexit(run_exit_handler);
}

void _exit_handler() {
    logger().debug("In _exit_handler.");
    auto& list = bringup_globals().bringup_instances;
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto entry = list[i];
        // Null entries and entries already shutting down are skipped; a teardown error propagates
        // to run_exit_handler, which logs it.
        if (!entry || entry->shutting_down()) continue;
        entry->tear_down_topology();
    }
}

void post_mortem(const std::exception_ptr& error) {
    std::string text = log::format_exception(error);
    // Ensures a line break ends the text before the debugger takes the terminal.
    if (!text.empty() && text.back() != '\n') text += '\n';
    interact(text);
}

}  // namespace vortan::lustrix::signix
