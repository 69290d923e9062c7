/*
 * Opens, reads and replaces files by path without following a symbolic link in the final component
 * and without blocking on a FIFO, and reopens missing standard descriptors. open_regular is the
 * shared gate for both open functions and read_regular_file: it hands back a descriptor only once
 * fstat shows a regular file, and otherwise puts the refusal in the caller's string. replace_file
 * never opens the target at all; it writes a mkostemp file beside it and renames that over the
 * path, unlinking the temporary on every failure after it exists.
 */
#include "vortan/files.hpp"

#include "vortan/errors.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vortan::files {

namespace {

// Turns the errno values that O_NOFOLLOW and O_NONBLOCK produce into the refusal they mean (ELOOP
// comes from a link at the final component); any other code keeps strerror's text.
std::string reason(int err) {
    if (err == ELOOP) return "it is a symbolic link";
    if (err == ENXIO) return "not a regular file";   // a FIFO or socket with nobody at the other end
    return std::strerror(err);
}

// Opens with O_NOFOLLOW and O_NONBLOCK (a FIFO without a peer neither blocks nor is
// taken), then insists on a regular file and clears O_NONBLOCK.
int open_regular(const std::string& path, int flags, mode_t mode, std::string& why, bool follow = false) {
    int fd = ::open(path.c_str(), flags | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        why = reason(errno);
        return -1;
    }
    struct stat st{};
    // A FIFO opened read-only with O_NONBLOCK succeeds even without a writer, so this check is
    // what rejects it; a directory, device or socket is refused the same way and its descriptor
    // closed.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

int open_append_regular(const std::string& path, mode_t mode, std::string& why) {
    return open_regular(path, O_WRONLY | O_APPEND | O_CREAT, mode, why);
}

int open_read_regular(const std::string& path, std::string& why) {
    return open_regular(path, O_RDONLY, 0, why);
}

// Loops because write may take only part of the buffer: 100 bytes accepted as 60 then 40 leave
// done at 100. An empty view returns 0 without calling write.
int write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

void replace_file(const std::string& path, std::string_view bytes, mode_t mode) {
    replace_file(path, bytes, mode, false, "'" + path + "'");
}

void replace_file(const std::string& path, std::string_view bytes, mode_t mode, bool sync,
                  const std::string& shown) {
    std::filesystem::path target(path);
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    // The temporary sits in the target's directory so the rename stays on one filesystem; a bare
    // name 'a.json' gives './.a.json.XXXXXX', whose X's mkostemp overwrites in place, hence
    // tmp.data().
    std::string tmp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    auto fail = [&](int err) { throw OSError("cannot write " + shown + ": " + std::strerror(err)); };
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);   // made with mode 0600
    if (fd < 0) fail(errno);
    auto give_up = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        fail(err);
    };
    // The umask can only be read by setting it, so it is set to 0 and put straight back.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // fchmod is skipped when the masked mode already equals 0600; mode 0644 with umask 022 gives
    // 0644, applied before any byte is written.
    if ((mode & ~mask) != 0600 && ::fchmod(fd, mode & ~mask) != 0) give_up(errno);
    if (int err = write_all(fd, bytes)) give_up(err);
    if (sync && ::fsync(fd) != 0) give_up(errno);
    // close can report a deferred write error, so it is checked before the rename; fd is closed by
    // now, hence unlink and fail rather than give_up.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        fail(err);
    }
    // The rename swaps the directory entry in one step, so a link standing at path is itself
    // replaced and readers see either the old file or the complete new one.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        fail(err);
    }
}

std::string read_regular_file(const std::string& path, bool follow_links) {
    std::string why;
    int fd = open_regular(path, O_RDONLY, 0, why, follow_links);
    if (fd < 0) throw OSError("cannot read '" + path + "': " + why);
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            throw OSError("cannot read '" + path + "': " + std::strerror(err));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

// fcntl(F_GETFD) failing with EBADF marks a closed slot. open returns the lowest free number, so
// filling 0, 1 and 2 in order normally lands on fd itself; any other number is moved there with
// dup2 and the extra copy closed.
bool open_missing_standard_descriptors() noexcept {
    bool all = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got < 0) {
            all = false;
        } else if (got != fd) {
            ::dup2(got, fd);
            ::close(got);
        }
    }
    return all;
}

}  // namespace vortan::files
