// Job-runner reporting: the context reporter, log positions and stretches, the file
// name length limit and the report store shared between the processes of a job.
#pragma once

#include "vortan/log.hpp"
#include "vortan/value.hpp"

#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vortan::report {

// A reporter node with a parent, used as a scoped block (vortan::scoped): entering calls
// start(), leaving calls stop() with the error in flight (nullptr when none).
class ContextReporter {
public:
    explicit ContextReporter(ContextReporter* parent = nullptr) : parent(parent) {}
    virtual ~ContextReporter() = default;
    ContextReporter(const ContextReporter&) = delete;
    ContextReporter& operator=(const ContextReporter&) = delete;

    virtual void start() {}
    virtual void stop(std::exception_ptr /*error*/ = nullptr) {}

    void enter() { start(); }
    void exit(std::exception_ptr error) { stop(std::move(error)); }

    ContextReporter* parent;
};

// The stretch of one log file between two positions (byte offsets, end excluded).
struct LogStretch {
    std::string file;
    long begin = 0;
    long end = 0;
};

// A position in the task log. Made from the task-log handler (optionally naming the
// file the position is in, which need not exist yet) or from another position (then the
// handler of that one and its current file).
class ReportingLogFile {
public:
    explicit ReportingLogFile(std::shared_ptr<log::TaskLogHandler> file_,
                              std::optional<std::string> filename = std::nullopt);
    explicit ReportingLogFile(const ReportingLogFile& other_position,
                              std::optional<std::string> filename);

    // The handler the position was made for.
    std::shared_ptr<log::TaskLogHandler> file_;
    // The log file and the byte position in it when this object was made.
    std::string filename;
    long position = 0;

    std::string dirname() const;

    // Stretch from `earlier` to this position (same log file, or this file from its
    // start when the file changed).
    LogStretch operator-(const ReportingLogFile& earlier) const;
    // {"file": path, "begin": offset, "end": offset}
    Value get_summary(const LogStretch& stretch) const;
};

// What a log position can be made from: nothing, the task-log handler, or another
// position. Empty (monostate or a null handler) means "no log file".
using LogSource =
    std::variant<std::monostate, std::shared_ptr<log::TaskLogHandler>, ReportingLogFile>;
bool has_log(const LogSource& source);
// The position made from a non-empty source.
ReportingLogFile make_position(const LogSource& source, std::optional<std::string> filename);

// Length limit for names in a directory (NAME_MAX of its file system; 255 when the
// directory cannot be asked).
long get_max_file_length(const std::filesystem::path& directory);

// The job runner's store of serialised task reports, keyed by task id.
class ReportStore {
public:
    virtual ~ReportStore() = default;
    virtual void set(const std::string& key, const std::string& bytes) = 0;
    virtual std::vector<std::string> keys() const = 0;
    // The bytes under `key`; KeyError when absent.
    virtual std::string get(const std::string& key) const = 0;
};

// In one process (tests, or a job that runs its tasks in-process).
class MemoryReportStore : public ReportStore {
public:
    void set(const std::string& key, const std::string& bytes) override;
    std::vector<std::string> keys() const override;
    std::string get(const std::string& key) const override;

private:
    std::map<std::string, std::string> entries_;
};

// One file per key in a directory, shared by forked processes. Each entry is written to
// a temporary file and renamed into place, so a reader sees a whole entry. Keys must be
// usable as file names (no '/', NUL, "." or ".."); others are a ValueError.
class FileReportStore : public ReportStore {
public:
    explicit FileReportStore(std::filesystem::path directory);
    void set(const std::string& key, const std::string& bytes) override;
    std::vector<std::string> keys() const override;
    std::string get(const std::string& key) const override;
    const std::filesystem::path& directory() const { return dir_; }

private:
    std::filesystem::path dir_;
};

}  // namespace vortan::report
