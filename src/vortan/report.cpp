/*
 * Records byte positions in task-log files and turns two positions into a stretch (file, begin,
 * end) for reports, and keeps report entries by key, either in memory or as one file per key in a
 * directory. A ReportingLogFile is taken from a task-log handler or from another position, and
 * subtracting an earlier position gives the LogStretch that get_summary turns into a Value.
 * FileReportStore writes each entry through a dot-named temporary file that keys() skips.
 */
#include "vortan/report.hpp"

#include "vortan/errors.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace vortan::report {

namespace fs = std::filesystem;

namespace {

long current_size(const std::shared_ptr<log::TaskLogHandler>& handler, const std::string& path) {
    // The handler is flushed first so that buffered lines count in the size.
    if (handler) handler->flush();
    if (path.empty()) return 0;
    // stat, not filesystem::file_size: no path object to build in a device worker.
    struct stat st {};
    // A missing path, or one that is not a regular file, reads as position 0.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<long>(st.st_size);
}

}  // namespace

ReportingLogFile::ReportingLogFile(std::shared_ptr<log::TaskLogHandler> handler,
                                   std::optional<std::string> name)
    : file_(std::move(handler)) {
    // Both constructors pass through here, so every position holds a non-null handler.
    if (!file_) throw ValueError("a log position needs a task-log handler");
    filename = name ? *name : file_->logfile();
    position = current_size(file_, filename);
}

ReportingLogFile::ReportingLogFile(const ReportingLogFile& other_position,
                                   std::optional<std::string> name)
    : ReportingLogFile(other_position.file_, std::move(name)) {}

std::string ReportingLogFile::dirname() const {
    // Without a file name, the handler's log directory stands in.
    if (filename.empty()) return file_ ? file_->logdir() : std::string();
    return fs::path(filename).parent_path().string();
}

LogStretch ReportingLogFile::operator-(const ReportingLogFile& earlier) const {
    LogStretch s;
    s.file = filename;
    // Different files: the stretch covers the new file from its start. With the same file, min
    // guards a shrunk file: earlier 100 and now 40 gives begin 40, end 40.
    s.begin = earlier.filename == filename ? std::min(earlier.position, position) : 0;
    s.end = position;
    return s;
}

Value ReportingLogFile::get_summary(const LogStretch& stretch) const {
    Value v = Value::object();
    v["file"] = stretch.file;
    v["begin"] = stretch.begin;
    v["end"] = stretch.end;
    return v;
}

bool has_log(const LogSource& source) {
    // An empty source and a null handler both count as no log; any other alternative counts as
    // one.
    if (std::holds_alternative<std::monostate>(source)) return false;
    if (auto* h = std::get_if<std::shared_ptr<log::TaskLogHandler>>(&source)) return *h != nullptr;
    return true;
}

ReportingLogFile make_position(const LogSource& source, std::optional<std::string> filename) {
    if (auto* h = std::get_if<std::shared_ptr<log::TaskLogHandler>>(&source))
        return ReportingLogFile(*h, std::move(filename));
    if (auto* p = std::get_if<ReportingLogFile>(&source))
        return ReportingLogFile(*p, std::move(filename));
    // Reached for an empty source; a null handler throws in the constructor instead.
    throw ValueError("no log file to make a log position from");
}

long get_max_file_length(const fs::path& directory) {
    errno = 0;
    long limit = ::pathconf(directory.c_str(), _PC_NAME_MAX);
    // pathconf gives -1 on error or when there is no limit; both fall back to 255.
    return limit > 0 ? limit : 255;
}

// ---- stores --------------------------------------------------------------------

void MemoryReportStore::set(const std::string& key, const std::string& bytes) {
    // A repeated key overwrites the earlier bytes.
    entries_[key] = bytes;
}

std::vector<std::string> MemoryReportStore::keys() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : entries_) out.push_back(k);
    return out;
}

std::string MemoryReportStore::get(const std::string& key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) throw KeyError("'" + key + "'");
    return it->second;
}

namespace {

void check_store_key(const std::string& key) {
    // Keys become single file names in the store directory. A leading dot is refused because dot
    // names are kept for temporary files, which keys() hides.
    if (key.empty() || key.front() == '.' || key.find('/') != std::string::npos ||
        key.find('\0') != std::string::npos)
        throw ValueError("report store key cannot be used as a file name: '" + key + "'");
}

}  // namespace

FileReportStore::FileReportStore(fs::path directory) : dir_(std::move(directory)) {
    fs::create_directories(dir_);
}

void FileReportStore::set(const std::string& key, const std::string& bytes) {
    check_store_key(key);
    fs::path target = dir_ / key;
    // The pid in the name keeps processes writing the same key from sharing one temporary file.
    fs::path temp = dir_ / (".tmp-" + std::to_string(::getpid()) + "-" + key);
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::error_code ec;
            fs::remove(temp, ec);
            throw OSError("could not write report store entry '" + key + "' in " + dir_.string());
        }
    }
    // Renaming within one directory replaces the target whole, so get never reads a half-written
    // entry.
    fs::rename(temp, target);
}

std::vector<std::string> FileReportStore::keys() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        std::string name = entry.path().filename().string();
        if (!name.empty() && name.front() != '.') out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string FileReportStore::get(const std::string& key) const {
    check_store_key(key);
    std::ifstream in(dir_ / key, std::ios::binary);
    // A key whose file cannot be opened reads as absent.
    if (!in) throw KeyError("'" + key + "'");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vortan::report
