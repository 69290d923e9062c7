/*
 * Named loggers, a shared handler list and two managed handlers (screen and task log file), all
 * held in one process-wide State that is never freed. Logger::log checks the effective level,
 * builds a Record and passes it to each handler whose own level allows it; while no handler is
 * registered, warnings and above go bare to stderr. A handler that has something to say while
 * emitting leaves it in State::notice, which log writes as a new warning once the record is out.
 * The task log handler can switch to a file of its own in a forked child, named from a pattern or
 * from a name set beforehand. snapshot and restore save and put back levels, handlers, formatter
 * and warning capture.
 */
#include "vortan/log.hpp"

#include "vortan/errors.hpp"
#include "vortan/files.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdio_ext.h>
#include <utility>
#include <ctime>
#include <filesystem>
#include <map>
#include <sys/time.h>
#include <unistd.h>

namespace vortan::log {

namespace {

// std::less<> lets lookups by string_view skip building a temporary string; the root logger is
// kept apart and never enters the map.
struct State {
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
    Logger root{"root"};
    std::vector<std::shared_ptr<Handler>> handlers;
    ExceptionFormatter formatter;
    bool capture_warnings = false;
    // Said by a handler while emitting; logged once the record is out.
    std::string notice;
    // Root starts at WARNING, so a logger with no level of its own and none on any ancestor passes
    // only warnings and above.
    State() { root.setLevel(WARNING); }
};

State& state() {
    static State* s = new State();   // never destroyed: loggers outlive static teardown
    return *s;
}

double now_seconds() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Wall-clock seconds with microseconds; format_record splits the value back into seconds and
    // milliseconds.
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// Flushes after every line, so each record reaches the stream at once.
void write_line(std::FILE* f, const Record& r) {
    std::string line = format_record(r);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
}

// Walks the std::nested_exception chain, outermost first. For each link it prints the stack of a
// vortan::Error in reverse of its stored order, then the type and message; each following link is
// introduced by 'The above exception was caused by:'.
std::string default_format_exception(const std::exception_ptr& e) {
    std::string out;
    std::exception_ptr cur = e;
    bool first = true;
    while (cur) {
        if (!first) out += "\nThe above exception was caused by:\n";
        first = false;
        std::exception_ptr next;
        try {
            std::rethrow_exception(cur);
        } catch (const vortan::Error& err) {
            const auto& stack = err.stack();
            if (!stack.empty()) {
                out += "Traceback (most recent call last):\n";
                for (auto it = stack.rbegin(); it != stack.rend(); ++it) out += "  " + *it + "\n";
            }
        } catch (...) {
        }
        out += exception_type_name(cur);
        std::string msg = exception_message(cur);
        if (!msg.empty()) out += ": " + msg;
        // A second rethrow is needed because the first one was matched by Error type, while the
        // nested link is reached through a separate base class.
        try {
            std::rethrow_exception(cur);
        } catch (const std::nested_exception& nested) {
            next = nested.nested_ptr();
        } catch (...) {
        }
        cur = next;
    }
    return out;
}

}  // namespace

// Case-insensitive: 'warn' and 'Warning' both give WARNING and 'fatal' gives CRITICAL; an unknown
// name gives nullopt, not a level.
std::optional<Level> level_from_name(std::string_view name) {
    std::string upper(name);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    static const std::pair<const char*, Level> table[] = {
        {"NOTSET", NOTSET}, {"DEBUG", DEBUG}, {"INFO", INFO},       {"WARNING", WARNING},
        {"WARN", WARNING},  {"ERROR", ERROR}, {"CRITICAL", CRITICAL}, {"FATAL", CRITICAL}};
    for (const auto& [n, l] : table)
        if (upper == n) return l;
    return std::nullopt;
}

std::string level_name(int level) {
    switch (level) {
    case NOTSET: return "NOTSET";
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
    case CRITICAL: return "CRITICAL";
    // Any other number, for example 25, is named 'Level 25', so custom levels still print.
    default: return fmt::format("Level {}", level);
    }
}

std::string format_record(const Record& r) {
    auto secs = static_cast<std::time_t>(r.created);
    // Milliseconds are truncated, not rounded: created 1.9996 gives secs 1 and millis 999.
    int millis = static_cast<int>((r.created - static_cast<double>(secs)) * 1000.0);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    // The line is local time with milliseconds, the pid in brackets, then '%logger-LEVEL:
    // message'.
    return fmt::format("{}.{:03d} [{}]: %{}-{}: {}", stamp, millis, r.pid, r.logger,
                       level_name(r.level), r.message);
}

// ---- handlers ------------------------------------------------------------------

namespace {

// Flushes only a stream with pending data: the fork helper flushes before every fork, and
// touching an idle stream would copy its page in parent and child.
void flush_pending(std::FILE* f) {
    if (::__fpending(f) > 0) std::fflush(f);
}

}  // namespace

void ScreenHandler::emit(const Record& r) {
    if (closed_) return;
    std::clearerr(stdout);   // a failure of another writer is not this one's
    write_line(stdout, r);
    // Only a stream error left by this write goes further; errno is read before clearerr, while it
    // still holds the code of the failing write.
    if (!std::ferror(stdout)) return;
    const int err = errno;
    std::clearerr(stdout);
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;   // this line is lost, not the screen
    // Once closed_ is set, emit and flush do nothing for the rest of the process; Logger::log
    // picks up the notice after every handler has had the record.
    closed_ = true;
    ::__fpurge(stdout);   // what could not be written is dropped, not retried at every flush
    state().notice = fmt::format("The screen output failed ({}); the run goes on, logging to the log file only.",
                                 std::strerror(err));
}

void ScreenHandler::flush() {
    if (!closed_) flush_pending(stdout);
}

TaskLogHandler::~TaskLogHandler() { close(); }

void TaskLogHandler::emit(const Record& r) {
    // With no file open, before changeFile or after close, this handler drops records silently.
    if (file_) write_line(file_, r);
}

void TaskLogHandler::flush() {
    if (file_) flush_pending(file_);
}

// The current file is closed first, so a failed open leaves the handler with no file and an empty
// path_, not the old file.
void TaskLogHandler::changeFile(const std::string& path) {
    close();
    std::string why;
    int fd = files::open_append_regular(path, 0666, why);
    // On success fdopen takes over fd, so only a failed fdopen needs its own close; errno is read
    // before that close can change it.
    std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "a");
    if (fd >= 0 && !f) {
        why = std::strerror(errno);
        ::close(fd);
    }
    if (!f) throw OSError(fmt::format("cannot open log file '{}': {}", path, why));
    file_ = f;
    path_ = path;
}

void TaskLogHandler::close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    path_.clear();
}

std::string TaskLogHandler::logdir() const {
    if (path_.empty()) return "";
    return std::filesystem::path(path_).parent_path().string();
}

// Flushes first so the position counts buffered lines; an ftell error reads as 0.
long TaskLogHandler::tell() {
    if (!file_) return 0;
    std::fflush(file_);
    long pos = std::ftell(file_);
    return pos < 0 ? 0 : pos;
}

// path_ 'logs/run.log' with pattern '{parent}-{pid}' and pid 42 gives 'logs/run-42.log': '.log' is
// dropped from the parent and added back once at the end. The result is empty unless
// fork_registered_ is set, a pattern is set and a file is open.
std::string TaskLogHandler::forked_file_name(int pid) const {
    if (!fork_registered_ || forked_pattern_.empty() || path_.empty()) return "";
    std::string parent = path_;
    if (parent.size() >= 4 && parent.compare(parent.size() - 4, 4, ".log") == 0)
        parent.resize(parent.size() - 4);
    std::string out;
    std::string_view p = forked_pattern_;
    // Placeholders are matched literally at each position; any other brace is copied as it stands.
    for (size_t i = 0; i < p.size();) {
        if (p.substr(i, 8) == "{parent}") {
            out += parent;
            i += 8;
        } else if (p.substr(i, 5) == "{pid}") {
            out += std::to_string(pid);
            i += 5;
        } else {
            out += p[i++];
        }
    }
    return out + ".log";
}

void TaskLogHandler::set_next_forked_file(std::string path) {
    // A bare file name goes beside the current log file; a name with a slash, or any name while no
    // file is open, is kept as given.
    if (!path.empty() && path.find('/') == std::string::npos && !logdir().empty())
        path = logdir() + "/" + path;
    next_forked_ = std::move(path);
}

// A name set by set_next_forked_file wins over the pattern and is used only once; when neither
// yields a name, the child keeps writing to the inherited file.
void TaskLogHandler::after_fork_child() {
    std::string target;
    if (!next_forked_.empty())
        target = std::move(next_forked_);
    else
        target = forked_file_name(static_cast<int>(getpid()));
    next_forked_.clear();
    if (!target.empty()) changeFile(target);
}

// ---- loggers -------------------------------------------------------------------

int Logger::getEffectiveLevel() const {
    // Walks up parent names by dropping the last dotted part: for 'a.b.c' with no level it tries
    // 'a.b', then 'a', then falls back to root. Only loggers already created count, and a missing
    // ancestor is skipped.
    if (level_ != NOTSET) return level_;
    auto& s = state();
    // The root has no ancestors to consult.
    if (this == &s.root) return NOTSET;
    std::string_view name = name_;
    while (true) {
        auto dot = name.rfind('.');
        if (dot == std::string_view::npos) break;
        name = name.substr(0, dot);
        auto it = s.loggers.find(name);
        if (it != s.loggers.end() && it->second->level() != NOTSET) return it->second->level();
    }
    return s.root.level();
}

void Logger::log(int level, std::string_view msg) const {
    if (!isEnabledFor(level)) return;
    Record r{name_, level, std::string(msg), now_seconds(), static_cast<int>(getpid())};
    // A copy: a handler may add or remove handlers while emitting.
    auto hs = state().handlers;
    // Records below WARNING go nowhere in this case, since the loop below has no handler to emit
    // to.
    if (hs.empty() && level >= WARNING) {
        // nothing set up yet: warnings and errors still reach the user
        std::string line = r.message + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return;
    }
    for (const auto& h : hs) {
        // A handler's own level filters after the logger's; an INFO record is skipped by a handler
        // set to WARNING.
        if (level < h->level) continue;
        // A failing handler does not stop the rest; its error goes to stderr as a plain line.
        try {
            h->emit(r);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "logging error in handler: %s\n", e.what());
        }
    }
    // The notice is taken out before it is logged, so the nested call cannot loop on the same
    // text; it passes every handler again, and a closed screen handler ignores it.
    if (!state().notice.empty()) getLogger("vortan.log").log(WARNING, std::exchange(state().notice, {}));
}

void Logger::exception(std::string_view msg, std::exception_ptr e) const {
    // Checked before formatting, so a disabled ERROR level costs no traceback formatting.
    if (!isEnabledFor(ERROR)) return;
    std::string text(msg);
    if (e) text += "\n" + format_exception(e);
    log(ERROR, text);
}

Logger& getLogger(std::string_view name) {
    auto& s = state();
    // '' and 'root' both name the root, which is never in the map; other names are created on
    // first use and keep their address, since the map holds them by unique_ptr.
    if (name.empty() || name == "root") return s.root;
    auto it = s.loggers.find(name);
    if (it == s.loggers.end())
        it = s.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
    return *it->second;
}

Logger& root() { return state().root; }

void add_handler(std::shared_ptr<Handler> h) {
    auto& hs = state().handlers;
    // Adding the same handler twice keeps a single entry, so it never emits a record twice.
    if (std::find(hs.begin(), hs.end(), h) == hs.end()) hs.push_back(std::move(h));
}

void remove_handler(const std::shared_ptr<Handler>& h) {
    auto& hs = state().handlers;
    // Removes every entry equal to h; an unknown handler leaves the list unchanged.
    hs.erase(std::remove(hs.begin(), hs.end(), h), hs.end());
}

std::vector<std::shared_ptr<Handler>> handlers() { return state().handlers; }

void flush_all() {
    for (const auto& h : state().handlers) h->flush();
}

void after_fork_child() {
    // No copy of the list: handlers do not add or remove handlers here.
    for (const auto& h : state().handlers) {
        try {
            h->after_fork_child();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "logging error after fork: %s\n", e.what());
        }
    }
}

ManagedHandlers& managed_handlers() {
    // Allocated once and never freed, as State is.
    static auto* m = new ManagedHandlers{std::make_shared<ScreenHandler>(),
                                         std::make_shared<TaskLogHandler>()};
    return *m;
}

void set_exception_formatter(ExceptionFormatter formatter) { state().formatter = std::move(formatter); }

std::string format_exception(const std::exception_ptr& e) {
    const auto& f = state().formatter;
    // An unset formatter, an empty std::function, falls back to the built-in chain format.
    return f ? f(e) : default_format_exception(e);
}

// ---- banner and warnings -------------------------------------------------------

std::string banner_text(std::string_view text) {
    // Splits on newlines and keeps empty lines: 'ab\nc' gives lines 'ab' and 'c', width 2, and
    // '+----+' framing '| ab |' and '| c  |'.
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (true) {
        auto nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    size_t width = 0;
    for (auto l : lines) width = std::max(width, l.size());
    std::string rule = "+" + std::string(width + 2, '-') + "+";
    std::string out = rule + "\n";
    for (auto l : lines) out += fmt::format("| {:<{}} |\n", l, width);
    return out + rule;
}

void banner(const Logger& logger, std::string_view text) {
    // The leading newline puts the frame on its own lines below the record's prefix.
    logger.log(INFO, "\n" + banner_text(text));
}

void warn(std::string_view message, std::string_view category) {
    // With capture on, the warning becomes a WARNING record of 'py.warnings' and is subject to
    // that logger's level; otherwise it is printed to stderr as 'category: message'.
    if (state().capture_warnings) {
        getLogger("py.warnings").log(WARNING, fmt::format("{}: {}", category, message));
        return;
    }
    std::string line = fmt::format("{}: {}\n", category, message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void capture_warnings(bool on) { state().capture_warnings = on; }

// Loggers stay in the map at NOTSET rather than being removed; the managed task log also loses its
// file and all of its fork settings.
void reset_for_tests() {
    auto& s = state();
    s.handlers.clear();
    for (auto& [name, logger] : s.loggers) logger->setLevel(NOTSET);
    s.root.setLevel(WARNING);
    s.capture_warnings = false;
    s.formatter = nullptr;
    auto& m = managed_handlers();
    m.tasklog->close();
    m.tasklog->set_forked_file_pattern("");
    m.tasklog->set_next_forked_file("");
    m.tasklog->disableForked();
    m.screen->level = NOTSET;
    m.tasklog->level = NOTSET;
}

Snapshot snapshot() {
    auto& s = state();
    Snapshot saved;
    // The root is saved under the empty name, which restore maps back to the root.
    saved.levels.emplace_back("", s.root.level());
    for (const auto& [name, logger] : s.loggers) saved.levels.emplace_back(name, logger->level());
    saved.handlers = s.handlers;
    saved.formatter = s.formatter;
    saved.capture_warnings = s.capture_warnings;
    return saved;
}

void restore(const Snapshot& saved) {
    auto& s = state();
    // Every logger is reset first, so one created after the snapshot ends at NOTSET instead of
    // keeping a later level.
    for (auto& [name, logger] : s.loggers) logger->setLevel(NOTSET);
    for (const auto& [name, level] : saved.levels) (name.empty() ? s.root : getLogger(name)).setLevel(level);
    s.handlers = saved.handlers;
    s.formatter = saved.formatter;
    s.capture_warnings = saved.capture_warnings;
}

}  // namespace vortan::log
