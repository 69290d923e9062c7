/*
 * Builds an uncompressed (stored) ZIP archive in memory and lists directory trees. For each entry,
 * MemoryZipWriter appends a local header through begin_entry, then the data from a file or a
 * buffer, and end_entry computes the CRC-32 and patches the header's CRC and size fields in place.
 * The central directory records wait in a vector until finish(), which writes them and switches to
 * ZIP64 records when counts, sizes or offsets overflow the classic 16- and 32-bit fields. After
 * finish, adding an entry or finishing again throws. walk lists a tree parent-first using lstat,
 * and entry_name_ok accepts only well-formed UTF-8 names without control characters.
 */
#include "vortan/zip.hpp"

#include "vortan/errors.hpp"
#include "vortan/files.hpp"

#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vortan::zip {

namespace {

constexpr std::uint32_t NO_32 = 0xffffffffu;   // "see the ZIP64 extra field"
constexpr std::uint16_t NO_16 = 0xffffu;
// General-purpose flag bit 11, which tells readers that entry names are UTF-8.
constexpr std::uint16_t UTF8_NAMES = 0x0800;

// ZIP fields are little-endian, so the low byte goes first; put32 and put64 build on this by
// halves. For example, put16(0x0800) appends 0x00 and then 0x08.
void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xffff));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v & 0xffffffffu));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}
// Overwrites four bytes that were already appended at `at`. Indexing never grows the string, so
// the field must exist first.
void patch32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void patch64(std::string& out, std::size_t at, std::uint64_t v) {
    patch32(out, at, static_cast<std::uint32_t>(v & 0xffffffffu));
    patch32(out, at + 4, static_cast<std::uint32_t>(v >> 32));
}

// MS-DOS time and date of `t` in local time (the ZIP convention); 1980 at the earliest.
std::pair<std::uint16_t, std::uint16_t> dos_time(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    // tm_year counts from 1900, so a year below 80 is before 1980. Such a time becomes day 1 of
    // month 1 of 1980 (month in bits 5-8, day in bits 0-4), with the time set to zero.
    if (tm.tm_year < 80) return {0, static_cast<std::uint16_t>((1 << 5) | 1)};
    // Five bits hold only 0-31, so seconds are stored halved: 13:45:31 becomes
    // (13<<11)|(45<<5)|15.
    auto time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    // Years since 1980 go in bits 9-15; tm_mon is 0-based, hence the +1.
    auto date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    return {time, date};
}

}  // namespace

// The archive is written straight into one buffer: each entry's local header, then its
// bytes as read, then the header is completed in place. The central directory is kept
// aside (a few dozen bytes per entry) and appended by finish().
struct MemoryZipWriter::Impl {
    // One central directory record per entry. begin_entry fills its name, time, mode and offset,
    // and end_entry fills its CRC and size.
    struct Central {
        std::string name;
        std::uint32_t crc = 0;
        std::uint64_t size = 0, offset = 0;
        std::uint16_t time = 0, date = 0;
        std::uint32_t mode = 0;
        bool wide = false;   // the local header carries ZIP64 sizes
    };
    std::string out;
    std::vector<Central> central;
    bool finished = false;

    // Appends the local header of `name`, sized for `expected` bytes; returns the
    // positions of its CRC and size fields.
    std::pair<std::size_t, std::size_t> begin_entry(const std::string& name, std::uint64_t expected,
                                                     std::time_t mtime, std::uint32_t mode) {
        if (finished) throw RuntimeError("the ZIP archive is already finished");
        if (name.size() >= NO_16) throw ValueError("ZIP entry name too long");
        // The width is chosen from the expected size before any data is read, because the header
        // cannot be resized once data follows it. The test is >= because 0xffffffff itself is the
        // marker value.
        const bool wide = expected >= NO_32;
        auto [time, date] = dos_time(mtime);
        // offset is where this local header starts; finish() writes it into the central record.
        central.push_back(Central{name, 0, 0, out.size(), time, date, mode, wide});
        put32(out, 0x04034b50);
        // Version needed to extract: 4.5 for ZIP64 headers, 2.0 otherwise.
        put16(out, wide ? 45 : 20);
        put16(out, UTF8_NAMES);
        put16(out, 0);   // stored
        put16(out, time);
        put16(out, date);
        const std::size_t crc_at = out.size();
        // These are placeholders. In a wide header the sizes read NO_32 and the real sizes go into
        // the extra field.
        put32(out, 0);
        put32(out, wide ? NO_32 : 0);
        put32(out, wide ? NO_32 : 0);
        put16(out, static_cast<std::uint16_t>(name.size()));
        // 20 bytes of extra field: a 2-byte id, a 2-byte length and two 8-byte sizes.
        put16(out, wide ? 20 : 0);
        out += name;
        // In a narrow header the compressed size follows the CRC and the uncompressed size follows
        // it; in a wide one, size_at points at the first 8-byte size in the extra field.
        std::size_t size_at = crc_at + 4;
        if (wide) {
            put16(out, 0x0001);
            put16(out, 16);
            size_at = out.size();
            put64(out, 0);
            put64(out, 0);
        }
        return {crc_at, size_at};
    }

    // Completes the header begun at `fields` once the entry's data ends the buffer.
    void end_entry(std::pair<std::size_t, std::size_t> fields, std::size_t data_start) {
        // Expects the entry's data to run from data_start to the end of the buffer and the entry
        // to be the last in central, so it must be called right after the data is appended.
        Central& c = central.back();
        c.size = out.size() - data_start;
        // Stored entries are not compressed, so the compressed and uncompressed sizes written
        // below are the same number.
        c.crc = static_cast<std::uint32_t>(
            ::crc32_z(0, reinterpret_cast<const Bytef*>(out.data() + data_start), out.size() - data_start));
        // A narrow header has no room for ZIP64 sizes, so an entry that reached 4 GiB cannot be
        // described.
        if (!c.wide && c.size >= NO_32) throw RuntimeError("a ZIP entry grew past 4 GiB while it was read");
        patch32(out, fields.first, c.crc);
        if (c.wide) {
            patch64(out, fields.second, c.size);
            patch64(out, fields.second + 8, c.size);
        } else {
            patch32(out, fields.second, static_cast<std::uint32_t>(c.size));
            patch32(out, fields.second + 4, static_cast<std::uint32_t>(c.size));
        }
    }
};

MemoryZipWriter::MemoryZipWriter() : impl_(std::make_unique<Impl>()) {}

MemoryZipWriter::~MemoryZipWriter() = default;

// The reservation is only a hint. For 64 MiB in 10 entries it is 64 MiB + 1 MiB + 5120 bytes + 1
// MiB. It is skipped when the string could never hold that much.
void MemoryZipWriter::reserve(std::uint64_t content_bytes, std::size_t entries) {
    // room for every header too, and for files that grow a little meanwhile
    const std::uint64_t want = content_bytes + content_bytes / 64 + entries * 512u + (1u << 20);
    if (want < impl_->out.max_size()) impl_->out.reserve(static_cast<std::size_t>(want));
}

void MemoryZipWriter::add_file(const std::string& path, const std::string& entry_name) {
    std::string why;
    const int fd = files::open_read_regular(path, why);
    if (fd < 0) throw OSError("cannot read '" + path + "': " + why);
    // Closes the descriptor on every way out of this method, including throws.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    ::fstat(fd, &st);
    std::string& out = impl_->out;
    // The buffer length and the entry count are kept so that a read error can remove the partial
    // header and data, leaving the archive as it was.
    const std::size_t rollback = out.size();
    const std::size_t entries = impl_->central.size();
    auto fields = impl_->begin_entry(entry_name, static_cast<std::uint64_t>(st.st_size), st.st_mtime,
                                     static_cast<std::uint32_t>(st.st_mode & 07777) | S_IFREG);
    const std::size_t data_start = out.size();
    // Read straight into the archive: the size known now, then whatever the file gained.
    const auto expected = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0);
    for (;;) {
        const std::size_t at = out.size();
        const std::size_t have = at - data_start;
        // Asks for one byte more than the remaining expected size. With 100 expected, the first
        // read asks for 101 and gets 100; then have equals expected, so it reads 64 KiB at a time
        // until read returns 0, which also picks up any bytes the file gained.
        const std::size_t chunk = have < expected ? expected - have + 1 : 65536;
        out.resize(at + chunk);
        const ssize_t n = ::read(fd, out.data() + at, chunk);
        // errno is saved before the resize, which may allocate and so change it.
        const int err = errno;
        out.resize(at + static_cast<std::size_t>(n > 0 ? n : 0));
        if (n > 0) continue;
        if (n == 0) break;
        // An interrupted read is retried.
        if (err == EINTR) continue;
        out.resize(rollback);
        impl_->central.resize(entries);
        throw OSError("cannot read '" + path + "': " + std::strerror(err));
    }
    impl_->end_entry(fields, data_start);
}

void MemoryZipWriter::add_bytes(const std::string& entry_name, std::string_view data) {
    // The entry takes the current time and a regular-file mode of 0644.
    auto fields = impl_->begin_entry(entry_name, data.size(), std::time(nullptr), S_IFREG | 0644);
    const std::size_t data_start = impl_->out.size();
    impl_->out += data;
    impl_->end_entry(fields, data_start);
}

// Moves the buffer out, so the writer can produce the archive only once.
std::string MemoryZipWriter::finish() {
    if (impl_->finished) throw RuntimeError("the ZIP archive is already finished");
    impl_->finished = true;
    std::string& out = impl_->out;
    const std::uint64_t cd_start = out.size();
    for (const auto& c : impl_->central) {
        std::string extra;   // ZIP64: only the fields that do not fit, in this order
        // A wide local header forces ZIP64 sizes here too, so the central record agrees with the
        // local one.
        const bool wide_size = c.wide || c.size >= NO_32;
        if (wide_size) {
            put64(extra, c.size);
            put64(extra, c.size);
        }
        if (c.offset >= NO_32) put64(extra, c.offset);
        const bool wide = !extra.empty();
        put32(out, 0x02014b50);
        // The high byte 3 marks the entry as made on Unix, so readers take the mode from the
        // external attributes.
        put16(out, (3 << 8) | 45);   // made on Unix
        put16(out, wide ? 45 : 20);
        put16(out, UTF8_NAMES);
        put16(out, 0);
        put16(out, c.time);
        put16(out, c.date);
        put32(out, c.crc);
        put32(out, wide_size ? NO_32 : static_cast<std::uint32_t>(c.size));
        put32(out, wide_size ? NO_32 : static_cast<std::uint32_t>(c.size));
        put16(out, static_cast<std::uint16_t>(c.name.size()));
        put16(out, static_cast<std::uint16_t>(wide ? extra.size() + 4 : 0));
        put16(out, 0);   // comment
        put16(out, 0);   // disk
        put16(out, 0);   // internal attributes
        // The Unix mode goes in the high 16 bits of the external attributes.
        put32(out, c.mode << 16);
        put32(out, c.offset >= NO_32 ? NO_32 : static_cast<std::uint32_t>(c.offset));
        out += c.name;
        if (wide) {
            put16(out, 0x0001);
            put16(out, static_cast<std::uint16_t>(extra.size()));
            out += extra;
        }
    }
    const std::uint64_t cd_size = out.size() - cd_start;
    const std::uint64_t count = impl_->central.size();
    // A ZIP64 end record and its locator are added only when a classic end-record field would
    // overflow.
    if (count >= NO_16 || cd_size >= NO_32 || cd_start >= NO_32) {
        const std::uint64_t record_at = out.size();
        put32(out, 0x06064b50);
        // The record's length after this 12-byte prefix: 2+2+4+4+8+8+8+8 = 44.
        put64(out, 44);
        put16(out, (3 << 8) | 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, count);
        put64(out, count);
        put64(out, cd_size);
        put64(out, cd_start);
        // The locator holds disk 0, the offset of the ZIP64 record and a total of 1 disk.
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, record_at);
        put32(out, 1);
    }
    // The classic end record is always written. Overflowing fields are saturated to the marker
    // values, which send readers to the ZIP64 record.
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, count >= NO_16 ? NO_16 : static_cast<std::uint16_t>(count));
    put16(out, count >= NO_16 ? NO_16 : static_cast<std::uint16_t>(count));
    put32(out, cd_size >= NO_32 ? NO_32 : static_cast<std::uint32_t>(cd_size));
    put32(out, cd_start >= NO_32 ? NO_32 : static_cast<std::uint32_t>(cd_start));
    put16(out, 0);
    impl_->central.clear();
    impl_->central.shrink_to_fit();
    return std::move(out);
}

namespace {
// The reason reported for an entry that is neither a directory nor a regular file.
const char* kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "symbolic link";
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
    return "not a regular file";
}

// A directory that cannot be opened is skipped without error. lstat never follows symbolic links,
// so linked directories are reported as skipped and cannot create cycles. Each directory's entry
// is added before its subdirectories, so parents come before children.
void walk_into(const std::string& dir, std::vector<WalkEntry>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    WalkEntry entry;
    entry.dirpath = dir;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat own{};
        if (::lstat((dir + "/" + name).c_str(), &own) != 0) continue;   // gone meanwhile
        if (S_ISDIR(own.st_mode)) entry.dirnames.push_back(name);
        else if (S_ISREG(own.st_mode)) entry.filenames.push_back(name);
        else entry.skipped.emplace_back(name, kind_of(own.st_mode));
    }
    ::closedir(d);
    // The subdirectory names are copied because entry is moved into out next.
    std::vector<std::string> enter = entry.dirnames;
    out.push_back(std::move(entry));
    for (const auto& sub : enter) walk_into(dir + "/" + sub, out);
}

// Length of the UTF-8 sequence led by `lead` (0: not a lead byte).
int sequence_length(unsigned char lead) {
    // 0xc0, 0xc1 and bytes above 0xf4 are rejected, because they could only start overlong forms
    // or values beyond U+10FFFF. Continuation bytes 0x80-0xbf also give 0.
    if (lead < 0x80) return 1;
    if (lead >= 0xc2 && lead <= 0xdf) return 2;
    if (lead >= 0xe0 && lead <= 0xef) return 3;
    if (lead >= 0xf0 && lead <= 0xf4) return 4;
    return 0;
}
}  // namespace

// An empty name is accepted.
bool entry_name_ok(std::string_view name) {
    for (std::size_t i = 0; i < name.size();) {
        auto c = static_cast<unsigned char>(name[i]);
        int n = sequence_length(c);
        if (n == 0 || i + static_cast<std::size_t>(n) > name.size()) return false;
        if (c < 0x20 || c == 0x7f) return false;
        // Keeps the payload bits of the lead byte: 0x1f for 2 bytes, 0x0f for 3, 0x07 for 4. For
        // example, C3 A9 decodes to (0x03<<6)|0x29 = 0xE9.
        char32_t cp = n == 1 ? c : c & (0x7f >> n);
        for (int k = 1; k < n; ++k) {
            auto cont = static_cast<unsigned char>(name[i + static_cast<std::size_t>(k)]);
            if ((cont & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cont & 0x3f);
        }
        // overlong forms, surrogates, beyond U+10FFFF, and the C1 controls
        static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        // least[n] is the smallest code point that needs n bytes, so E0 80 80, which decodes to 0,
        // is rejected as overlong.
        if (cp < least[n] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff || (cp >= 0x80 && cp <= 0x9f))
            return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::vector<WalkEntry> walk(const std::string& top) {
    std::vector<WalkEntry> out;
    std::string start = top;
    while (start.size() > 1 && start.back() == '/') start.pop_back();
    walk_into(start, out);
    return out;
}

}  // namespace vortan::zip
