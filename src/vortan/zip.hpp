// In-memory ZIP archives with stored (uncompressed) entries, and the top-down
// directory walk used to pack a directory tree.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vortan::zip {

// Builds an archive in a memory buffer (libzip). Entries are stored, not compressed.
class MemoryZipWriter {
public:
    MemoryZipWriter();
    ~MemoryZipWriter();
    MemoryZipWriter(const MemoryZipWriter&) = delete;
    MemoryZipWriter& operator=(const MemoryZipWriter&) = delete;

    // Reads the file now (following a symbolic link) and adds it under `entry_name`.
    // A file that cannot be read raises OSError.
    void add_file(const std::string& path, const std::string& entry_name);
    void add_bytes(const std::string& entry_name, std::string data);
    // Writes the central directory and returns the whole archive. Once only.
    std::string finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct WalkEntry {
    std::string dirpath;                  // the directory, as the walk reached it
    std::vector<std::string> dirnames;    // subdirectories (links to directories included)
    std::vector<std::string> filenames;   // everything else, in listing order
};

// Top-down walk: each directory comes before the directories below it, which follow one
// after another in listing order, each with everything below it. Symbolic links to
// directories are listed in `dirnames` but not entered; a directory that cannot be
// listed (the top one included) is passed over.
std::vector<WalkEntry> walk(const std::string& top);

}  // namespace vortan::zip
