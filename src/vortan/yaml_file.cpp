/*
 * Reads YAML input files and writes dumped YAML back to disk. read_input_file checks a path's type
 * and size before opening and again on the opened descriptor, then reads under a size bound that
 * holds even if the file grows; yaml_load_file passes that text to yaml_load with the path as
 * source name. yaml_dump_file builds the whole text before touching the file system, then,
 * depending on DumpTarget, writes a FIFO or character device in place or resolves links and hands
 * the text to files::replace_file.
 */
#include "vortan/yaml.hpp"

#include "vortan/files.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>

namespace vortan {

namespace {

[[noreturn]] void too_large(const std::string& name) {
    throw YamlError(fmt::format("{}: cannot read: larger than the {} MiB limit for input files", name,
                                kMaxInputFileSize >> 20));
}

// Input files are regular files of bounded size; anything else is refused before reading.
void check_input_file(const std::string& name, const struct stat& st) {
    const char* kind = nullptr;
    if (S_ISDIR(st.st_mode)) kind = "a directory";
    else if (S_ISFIFO(st.st_mode)) kind = "a FIFO";
    else if (S_ISCHR(st.st_mode)) kind = "a character device";
    else if (S_ISBLK(st.st_mode)) kind = "a block device";
    else if (S_ISSOCK(st.st_mode)) kind = "a socket";
    else if (!S_ISREG(st.st_mode)) kind = "a special file";
    if (kind) throw YamlError(name + ": cannot read: " + kind + ", not a regular file");
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxInputFileSize) too_large(name);
}

}  // namespace

std::string read_input_file(const std::filesystem::path& path) {
    const std::string name = path.string();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw YamlError(name + ": cannot open: " + std::strerror(errno));
    check_input_file(name, st);
    // Non-blocking, so a FIFO put in the file's place after the check cannot hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw YamlError(name + ": cannot open: " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The descriptor is checked again because the opened file may not be the one stat saw, for
    // example a directory or FIFO put there in between.
    if (::fstat(fd, &st) != 0) throw YamlError(name + ": cannot read: " + std::strerror(errno));
    check_input_file(name, st);
    std::string text;
    // One byte more than the reported size, so an unchanged file leaves the buffer short and the
    // next read returns 0: a 10-byte file gets 11 bytes, reads 10, then ends.
    text.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t done = 0;
    for (;;) {
        if (done == text.size()) {
            // Growth doubles the buffer but never past limit + 1, so a growing file that fills
            // limit + 1 bytes is refused here, while content up to the limit is accepted.
            if (text.size() > kMaxInputFileSize) too_large(name);   // grew while being read
            text.resize(std::min(text.size() * 2, kMaxInputFileSize + 1));
        }
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw YamlError(name + ": cannot read: " + std::strerror(errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    return text;
}

Value yaml_load_file(const std::filesystem::path& path) {
    return yaml_load(read_input_file(path), path.string());
}

namespace {

[[noreturn]] void write_failed(const std::filesystem::path& path, int err) {
    throw OSError("cannot write " + path.string() + ": " + std::strerror(err));
}

// The file a chain of symbolic links ends at (which need not exist yet).
std::filesystem::path link_target(std::filesystem::path path) {
    // Up to 40 links are followed, and a 41st fails with ELOOP. A name lstat cannot see, such as a
    // missing target, ends the chain, so a dangling link yields the name it points to.
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        if (hops == 40) write_failed(path, ELOOP);
        std::error_code ec;
        std::filesystem::path next = std::filesystem::read_symlink(path, ec);
        if (ec) write_failed(path, ec.value());
        // A relative target is resolved against the directory holding the link.
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
}

void write_directly(const std::string& text, const std::filesystem::path& path) {
    // Opened without O_CREAT, so the path must already exist.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) write_failed(path, errno);
    if (int err = files::write_all(fd, text)) {
        ::close(fd);
        write_failed(path, err);
    }
    if (::close(fd) != 0) write_failed(path, errno);
}

}  // namespace

void yaml_dump_file(const Value& v, const std::filesystem::path& given, DumpTarget target) {
    const std::string text = yaml_dump(v);
    std::filesystem::path path = given;
    if (target == DumpTarget::Follow) {
        struct stat st {};
        // stat follows links, so a link to a FIFO or character device is written through rather
        // than replaced.
        if (::stat(given.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)))
            return write_directly(text, given);
        path = link_target(given);
    }
    files::replace_file(path.string(), text, 0666, true, given.string());
}

}  // namespace vortan
