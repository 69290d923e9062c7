// Writing into a directory that others may have put things in: a symbolic link or a
// FIFO in the place of a file is never followed or waited on.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

namespace vortan::files {

// Opens `path` for appending, creating it with `mode` (less the umask). Anything but a
// regular file in its place (a symbolic link, a FIFO, a device) is refused. Returns the
// descriptor (close-on-exec), or -1 with the reason in `why`.
int open_append_regular(const std::string& path, mode_t mode, std::string& why);

// Opens the regular file `path` for reading, never through a symbolic link; otherwise
// as open_append_regular.
int open_read_regular(const std::string& path, std::string& why);

// Writes all of `bytes` to `fd`, again after an interruption. Returns 0, or the errno of
// the write that failed.
int write_all(int fd, std::string_view bytes);

// Replaces `path` with a new file holding `bytes`: written to a temporary file in the
// same directory and renamed into place, so whatever stood there (a link included) is
// replaced, never written through. The new file has `mode` (less the umask) from its
// creation on. Raises OSError "cannot write '<path>': <reason>".
void replace_file(const std::string& path, std::string_view bytes, mode_t mode);
// The same, with the data synced to disk before the rename when `sync`; errors read
// "cannot write <shown>: <reason>".
void replace_file(const std::string& path, std::string_view bytes, mode_t mode, bool sync,
                  const std::string& shown);

// The content of the regular file `path`, reached through symbolic links only when
// `follow_links`; anything else is refused before reading (a FIFO is never waited on).
// Raises OSError "cannot read '<path>': <reason>".
std::string read_regular_file(const std::string& path, bool follow_links);

// Opens each of descriptors 0, 1 and 2 that is not open on /dev/null (read-only for 0,
// write-only for 1 and 2), so no later file, pipe or socket lands on them. Returns false
// when one could not be opened.
bool open_missing_standard_descriptors() noexcept;

}  // namespace vortan::files
