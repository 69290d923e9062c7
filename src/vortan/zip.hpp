// In-memory ZIP archives with stored (uncompressed) entries, and the top-down
// directory walk used to pack a directory tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vortan::zip {

// Builds an archive in one memory buffer: each file is read straight into it, and
// finish() hands that buffer over, so the archive is held once. Entries are stored, not
// compressed (ZIP64 where sizes, offsets or the entry count need it). Entry names are
// expected to be distinct.
class MemoryZipWriter {
public:
    MemoryZipWriter();
    ~MemoryZipWriter();
    MemoryZipWriter(const MemoryZipWriter&) = delete;
    MemoryZipWriter& operator=(const MemoryZipWriter&) = delete;

    // Reads the file now and adds it under `entry_name`. A file that cannot be read, or is
    // not a regular file (a symbolic link included), raises OSError.
    void add_file(const std::string& path, const std::string& entry_name);
    void add_bytes(const std::string& entry_name, std::string_view data);
    // Makes room at once for `entries` files of `content_bytes` in all, so the buffer
    // is not moved (and briefly held twice) while it grows.
    void reserve(std::uint64_t content_bytes, std::size_t entries);
    // Writes the central directory and returns the whole archive (the buffer itself, not
    // a copy). Once only.
    std::string finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct WalkEntry {
    std::string dirpath;                  // the directory, as the walk reached it
    std::vector<std::string> dirnames;    // subdirectories
    std::vector<std::string> filenames;   // regular files, in listing order
    // everything else, with its kind: "symbolic link", "FIFO", "socket", "device"
    std::vector<std::pair<std::string, std::string>> skipped;
};

// Top-down walk: each directory comes before the directories below it, which follow one
// after another in listing order, each with everything below it. Symbolic links are
// never followed; a directory that cannot be listed (the top one included) is passed
// over.
std::vector<WalkEntry> walk(const std::string& top);

// Whether `name` can stand as an entry name: UTF-8 without control characters.
bool entry_name_ok(std::string_view name);

}  // namespace vortan::zip
