#include "vortan/zip.hpp"

#include "vortan/errors.hpp"
#include "vortan/files.hpp"

#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <dirent.h>
#include <sys/stat.h>

namespace vortan::zip {

namespace {
std::string zip_error_text(zip_error_t* err) {
    std::string text = zip_error_strerror(err);
    zip_error_fini(err);
    return text;
}
}  // namespace

struct MemoryZipWriter::Impl {
    zip_source_t* buffer = nullptr;
    zip_t* archive = nullptr;
    bool finished = false;
};

MemoryZipWriter::MemoryZipWriter() : impl_(std::make_unique<Impl>()) {
    zip_error_t err;
    zip_error_init(&err);
    impl_->buffer = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!impl_->buffer) throw RuntimeError("cannot make a ZIP buffer: " + zip_error_text(&err));
    zip_source_keep(impl_->buffer);   // the archive's close must leave the buffer to us
    impl_->archive = zip_open_from_source(impl_->buffer, ZIP_TRUNCATE, &err);
    if (!impl_->archive) {
        zip_source_free(impl_->buffer);
        impl_->buffer = nullptr;
        throw RuntimeError("cannot open a ZIP archive in memory: " + zip_error_text(&err));
    }
}

MemoryZipWriter::~MemoryZipWriter() {
    if (impl_->archive) zip_discard(impl_->archive);
    if (impl_->buffer) zip_source_free(impl_->buffer);
}

void MemoryZipWriter::add_file(const std::string& path, const std::string& entry_name) {
    add_bytes(entry_name, files::read_regular_file(path, false));
}

void MemoryZipWriter::add_bytes(const std::string& entry_name, std::string data) {
    if (impl_->finished) throw RuntimeError("the ZIP archive is already finished");
    void* copy = std::malloc(data.size() ? data.size() : 1);
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, data.data(), data.size());
    zip_source_t* src = zip_source_buffer(impl_->archive, copy, data.size(), 1);
    if (!src) {
        std::free(copy);
        throw RuntimeError(std::string("cannot add a ZIP entry: ") + zip_strerror(impl_->archive));
    }
    zip_int64_t index = zip_file_add(impl_->archive, entry_name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        zip_source_free(src);
        throw RuntimeError("cannot add ZIP entry '" + entry_name + "': " + zip_strerror(impl_->archive));
    }
    zip_set_file_compression(impl_->archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
}

std::string MemoryZipWriter::finish() {
    if (impl_->finished) throw RuntimeError("the ZIP archive is already finished");
    impl_->finished = true;
    // An archive without entries is not written by libzip: give the empty archive.
    if (zip_get_num_entries(impl_->archive, 0) == 0) {
        zip_discard(impl_->archive);
        impl_->archive = nullptr;
        return std::string("PK\x05\x06", 4) + std::string(18, '\0');
    }
    if (zip_close(impl_->archive) != 0) {
        std::string why = zip_strerror(impl_->archive);
        zip_discard(impl_->archive);
        impl_->archive = nullptr;
        throw RuntimeError("cannot finish the ZIP archive: " + why);
    }
    impl_->archive = nullptr;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(impl_->buffer, &st) != 0 || zip_source_open(impl_->buffer) != 0)
        throw RuntimeError("cannot read the ZIP buffer");
    std::string out(static_cast<std::size_t>(st.size), '\0');
    zip_int64_t got = zip_source_read(impl_->buffer, out.data(), st.size);
    zip_source_close(impl_->buffer);
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) throw RuntimeError("cannot read the ZIP buffer");
    return out;
}

namespace {
const char* kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "symbolic link";
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
    return "not a regular file";
}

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
    std::vector<std::string> enter = entry.dirnames;
    out.push_back(std::move(entry));
    for (const auto& sub : enter) walk_into(dir + "/" + sub, out);
}

// Length of the UTF-8 sequence led by `lead` (0: not a lead byte).
int sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xc2 && lead <= 0xdf) return 2;
    if (lead >= 0xe0 && lead <= 0xef) return 3;
    if (lead >= 0xf0 && lead <= 0xf4) return 4;
    return 0;
}
}  // namespace

bool entry_name_ok(std::string_view name) {
    for (std::size_t i = 0; i < name.size();) {
        auto c = static_cast<unsigned char>(name[i]);
        int n = sequence_length(c);
        if (n == 0 || i + static_cast<std::size_t>(n) > name.size()) return false;
        if (c < 0x20 || c == 0x7f) return false;
        char32_t cp = n == 1 ? c : c & (0x7f >> n);
        for (int k = 1; k < n; ++k) {
            auto cont = static_cast<unsigned char>(name[i + static_cast<std::size_t>(k)]);
            if ((cont & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cont & 0x3f);
        }
        // overlong forms, surrogates, beyond U+10FFFF, and the C1 controls
        static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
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
