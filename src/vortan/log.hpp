// Logging: named loggers on a dotted hierarchy, handlers on the root, synchronous sinks.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vortan::log {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "debug", "INFO", "Warning" ... -> level; nullopt for an unknown name.
std::optional<Level> level_from_name(std::string_view name);
std::string level_name(int level);   // "DEBUG", ... ("Level N" for others)

struct Record {
    std::string logger;
    int level;
    std::string message;
    double created;   // seconds since the epoch
    int pid;
};

class Handler {
public:
    virtual ~Handler() = default;
    virtual void emit(const Record& r) = 0;
    virtual void flush() {}
    // Called in a forked child right after the fork.
    virtual void after_fork_child() {}
    int level = NOTSET;
};

// Line layout shared by the handlers:
//   "2024-05-01T12:00:00.123 [4242]: %vortan.lustrix.engine-INFO: message"
// (local time, process id, logger name, level name, message).
std::string format_record(const Record& r);

// Writes the formatted lines to stdout. The screen is only a view: once a write to it
// fails (a closed pipe, a terminal that is gone) the handler writes nothing more, and a
// warning saying so goes to the other handlers.
class ScreenHandler : public Handler {
public:
    void emit(const Record& r) override;
    void flush() override;
    bool closed() const { return closed_; }

private:
    bool closed_ = false;
};

// The run's log file. Opening a file makes its directory the task log directory.
class TaskLogHandler : public Handler {
public:
    ~TaskLogHandler() override;
    void emit(const Record& r) override;
    void flush() override;
    void after_fork_child() override;

    // Closes the current file (if any) and appends to `path` from now on.
    void changeFile(const std::string& path);
    void close();
    bool is_open() const { return file_ != nullptr; }
    const std::string& logfile() const { return path_; }
    std::string logdir() const;   // directory of the current file ("" when none)
    // Current end position of the file (bytes); 0 when no file.
    long tell();

    // Pattern for the file of a forked child, placeholders {parent} (current file path
    // without its ".log" suffix) and {pid}; ".log" is appended to the result, so
    // "{parent}_DeviceLaunch_:pid-{pid}" turns "/logs/run.log" into
    // "/logs/run_DeviceLaunch_:pid-4242.log". Applies only while forked logging is
    // enabled and a file is open; "" keeps logging to the parent's file.
    void set_forked_file_pattern(std::string pattern) { forked_pattern_ = std::move(pattern); }
    const std::string& forked_file_pattern() const { return forked_pattern_; }
    void enableForked() { fork_registered_ = true; }
    void disableForked() { fork_registered_ = false; }
    bool forkRegistered() const { return fork_registered_; }
    // Explicit file for the next forked child only; beats the pattern and applies whether
    // or not forked logging is enabled. A bare file name goes into logdir() (resolved
    // here, so the child only opens it).
    void set_next_forked_file(std::string path);
    const std::string& next_forked_file() const { return next_forked_; }
    // File name the pattern gives a child with `pid` ("" when the pattern does not apply).
    std::string forked_file_name(int pid) const;

private:
    std::FILE* file_ = nullptr;
    std::string path_;
    std::string forked_pattern_;
    std::string next_forked_;
    bool fork_registered_ = false;
};

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    void setLevel(int level) { level_ = level; }
    int level() const { return level_; }             // own level (NOTSET if unset)
    int getEffectiveLevel() const;                  // nearest configured ancestor
    bool isEnabledFor(int level) const { return level >= getEffectiveLevel(); }

    void log(int level, std::string_view msg) const;

    template <typename... Args>
    void debug(fmt::format_string<Args...> f, Args&&... a) const { logf(DEBUG, f, std::forward<Args>(a)...); }
    template <typename... Args>
    void info(fmt::format_string<Args...> f, Args&&... a) const { logf(INFO, f, std::forward<Args>(a)...); }
    template <typename... Args>
    void warning(fmt::format_string<Args...> f, Args&&... a) const { logf(WARNING, f, std::forward<Args>(a)...); }
    template <typename... Args>
    void error(fmt::format_string<Args...> f, Args&&... a) const { logf(ERROR, f, std::forward<Args>(a)...); }
    template <typename... Args>
    void critical(fmt::format_string<Args...> f, Args&&... a) const { logf(CRITICAL, f, std::forward<Args>(a)...); }
    // Logs an ordinary error in flight with its formatted chain and traces (level ERROR).
    void exception(std::string_view msg, std::exception_ptr e) const;

private:
    template <typename... Args>
    void logf(int level, fmt::format_string<Args...> f, Args&&... a) const {
        if (isEnabledFor(level)) log(level, fmt::format(f, std::forward<Args>(a)...));
    }
    std::string name_;
    int level_ = NOTSET;
};

// The logger of a dotted name ("" or "root" is the root logger, WARNING by default).
Logger& getLogger(std::string_view name);
Logger& root();

// Handlers hang on the root logger.
void add_handler(std::shared_ptr<Handler> h);
void remove_handler(const std::shared_ptr<Handler>& h);
std::vector<std::shared_ptr<Handler>> handlers();
void flush_all();
void after_fork_child();   // called by the fork helper in the child

// The framework's managed handlers (created on first use, not attached until enabled).
struct ManagedHandlers {
    std::shared_ptr<ScreenHandler> screen;
    std::shared_ptr<TaskLogHandler> tasklog;
};
ManagedHandlers& managed_handlers();

// Text of an error in flight as Logger::exception() prints it. The default prints the
// type name, the message and the recorded stack of a vortan::Error, and its nested
// causes; higher layers install a richer one. An empty function restores the default.
using ExceptionFormatter = std::function<std::string(const std::exception_ptr&)>;
void set_exception_formatter(ExceptionFormatter formatter);
std::string format_exception(const std::exception_ptr& e);

// A heading in the log: the text framed by lines of '+' / '-' with '|' at the sides,
// logged at INFO. Multi-line texts give one framed line each.
void banner(const Logger& logger, std::string_view text);
std::string banner_text(std::string_view text);

// Warnings channel, separate from the loggers. By default a warning goes to stderr;
// after capture_warnings(true) it is logged at WARNING by the logger "py.warnings".
void warn(std::string_view message, std::string_view category = "UserWarning");
void capture_warnings(bool on);

// Sets the root logger level back to WARNING, removes all handlers and logger levels,
// stops capturing warnings and closes the managed task log (tests).
void reset_for_tests();

// The set-up that reset_for_tests() and the loggers' users change: every logger's level,
// the handlers, warning capture and the exception formatter. A test that changes it puts
// it back with restore().
struct Snapshot {
    std::vector<std::pair<std::string, int>> levels;   // "" is the root logger
    std::vector<std::shared_ptr<Handler>> handlers;
    ExceptionFormatter formatter;
    bool capture_warnings = false;
};
Snapshot snapshot();
// Loggers made after the snapshot get no level of their own.
void restore(const Snapshot& saved);

}  // namespace vortan::log
