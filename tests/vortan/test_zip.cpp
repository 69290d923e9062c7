/*
 * Tests the in-memory ZIP writer and the directory walk that feeds it, by packing trees built in a
 * temp directory and reading the archives back with libzip. The Tree fixture makes a per-process
 * directory with a top subdirectory, write() puts files under top, and pack() walks top and adds
 * each listed file under its name relative to top. read_archive opens the resulting bytes with
 * consistency checks and returns each entry's data, sizes and method keyed by name. Other tests
 * call walk, add_file, add_bytes and entry_name_ok directly.
 */
#include "vortan/zip.hpp"

#include "vortan/errors.hpp"
#include "vortan/value.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// One archive entry as read back: its bytes, uncompressed and compressed sizes and compression
// method.
struct Entry {
    std::string data;
    zip_uint64_t size = 0, comp_size = 0;
    zip_uint16_t method = 0;
};

// Reads an archive back from its bytes.
std::map<std::string, Entry> read_archive(const std::string& bytes) {
    zip_error_t err;
    zip_error_init(&err);
    // A freep of 0 tells libzip not to free the buffer, so bytes must outlive the open archive.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
    EXPECT_NE(za, nullptr) << zip_error_strerror(&err);
    std::map<std::string, Entry> out;
    if (!za) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, i, 0, &st);
        // The data string is allocated at the entry's full uncompressed size before the read fills
        // it.
        Entry e{std::string(st.size, '\0'), st.size, st.comp_size, st.comp_method};
        zip_file_t* f = zip_fopen_index(za, i, 0);
        zip_fread(f, e.data.data(), st.size);
        zip_fclose(f);
        // Entries are keyed by name, so a later entry with a repeated name replaces the earlier
        // one.
        out[st.name] = e;
    }
    zip_close(za);
    return out;
}

struct Tree : ::testing::Test {
    // The process id in the name keeps test processes running at once from sharing a directory.
    fs::path dir = fs::temp_directory_path() / ("zip_" + std::to_string(::getpid()));
    void SetUp() override {
        // Removes anything left by an earlier run that stopped before TearDown.
        fs::remove_all(dir);
        fs::create_directories(dir / "top");
    }
    void TearDown() override { fs::remove_all(dir); }
    void write(const fs::path& rel, const std::string& data) {
        fs::create_directories((dir / "top" / rel).parent_path());
        std::ofstream(dir / "top" / rel, std::ios::binary) << data;
    }
    // What the results upload does: every file under top, named relative to it.
    std::string pack() {
        vortan::zip::MemoryZipWriter w;
        for (const auto& e : vortan::zip::walk((dir / "top").string()))
            for (const auto& f : e.filenames) {
                fs::path full = fs::path(e.dirpath) / f;
                // generic_string gives forward-slash names such as a/b/deep.txt whatever the
                // platform's separator.
                w.add_file(full.string(), full.lexically_relative(dir / "top").generic_string());
            }
        return w.finish();
    }
};

TEST_F(Tree, NestedFilesAreStoredUncompressedUnderRelativeNames) {
    const std::string text(5000, 'a');   // compresses well, so stored is visible
    write("Lustrix.log", text);
    write("a/b/deep.txt", "deep");
    fs::create_directories(dir / "top" / "empty");
    auto entries = read_archive(pack());
    // Two entries only: the empty directory adds nothing to the archive.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries["Lustrix.log"].data, text);
    EXPECT_EQ(entries["a/b/deep.txt"].data, "deep");
    for (const auto& [name, e] : entries) {
        EXPECT_EQ(e.method, ZIP_CM_STORE) << name;
        // Equal compressed and uncompressed sizes on a highly compressible text show no
        // compression was applied.
        EXPECT_EQ(e.comp_size, e.size) << name;
    }
}

TEST_F(Tree, OnlyRegularFilesAndRealDirectoriesAreTakenEverythingElseIsListedAsSkipped) {
    write("real/f.txt", "content");
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "outside" / "secret.txt") << "x";
    fs::create_directory_symlink(dir / "outside", dir / "top" / "linkdir");
    fs::create_symlink(dir / "outside" / "secret.txt", dir / "top" / "alias.txt");
    ASSERT_EQ(::mkfifo((dir / "top" / "real" / "pipe").c_str(), 0600), 0);   // reading it would block
    auto entries = read_archive(pack());
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries["real/f.txt"].data, "content");

    std::map<std::string, std::string> skipped;
    for (const auto& e : vortan::zip::walk((dir / "top").string()))
        for (const auto& [name, kind] : e.skipped) skipped[fs::path(e.dirpath).filename().string() + "/" + name] = kind;
    EXPECT_EQ(skipped, (std::map<std::string, std::string>{
                           {"top/linkdir", "symbolic link"}, {"top/alias.txt", "symbolic link"}, {"real/pipe", "FIFO"}}));
    vortan::zip::MemoryZipWriter w;
    // add_file itself refuses a link or a FIFO, not only the walk.
    EXPECT_THROW(w.add_file((dir / "top" / "alias.txt").string(), "alias.txt"), vortan::OSError);
    EXPECT_THROW(w.add_file((dir / "top" / "real" / "pipe").string(), "pipe"), vortan::OSError);
}

// More entries than the classic end record can count: the archive carries the ZIP64
// records, and entries read back whole.
TEST(MemoryZip, ManyEntriesUseTheWideEndRecord) {
    vortan::zip::MemoryZipWriter w;
    // 70000 is above 65535, the largest count the classic end record's 16-bit field can hold.
    const int count = 70000;
    for (int i = 0; i < count; ++i) w.add_bytes("e" + std::to_string(i), std::to_string(i * 7));
    const std::string bytes = w.finish();
    EXPECT_NE(bytes.find(std::string("PK\x06\x06", 4)), std::string::npos);
    auto entries = read_archive(bytes);
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(entries["e0"].data, "0");
    EXPECT_EQ(entries["e69999"].data, std::to_string(69999 * 7));
    // A second finish on the same writer throws.
    EXPECT_THROW(w.finish(), vortan::RuntimeError);
}

TEST(EntryNames, ControlCharactersAndBrokenUtf8AreRefused) {
    struct Case {
        std::string name;
        bool ok;
    };
    // Accepted names are valid UTF-8 without control characters; refused ones have a C0 control,
    // DEL, the C1 control U+0085, or a lone, overlong, surrogate or truncated byte sequence.
    for (const Case& c : {Case{"Lustrix.log", true}, Case{"r\u00e9sultats/\u65e5\u672c.log", true},
                          Case{"emoji\U0001F600", true}, Case{"new\nline", false}, Case{"tab\tname", false},
                          Case{"esc\x1b[31m", false}, Case{"del\x7f", false}, Case{"c1\u0085", false},
                          Case{"latin1\xe9", false}, Case{"overlong\xc0\xaf", false},
                          Case{"surrogate\xed\xa0\x80", false}, Case{"cut\xe6\x97", false}})
        EXPECT_EQ(vortan::zip::entry_name_ok(c.name), c.ok) << vortan::repr(std::string_view(c.name));
}

TEST_F(Tree, WalkIsTopDownAndPassesOverWhatItCannotList) {
    write("f0", "");
    write("s1/f1", "");
    write("s1/t/f2", "");
    auto entries = vortan::zip::walk((dir / "top").string());
    ASSERT_EQ(entries.size(), 3u);
    // Top-down means each directory appears before the directories beneath it.
    EXPECT_EQ(entries[0].dirpath, (dir / "top").string());
    EXPECT_EQ(entries[1].dirpath, (dir / "top" / "s1").string());
    EXPECT_EQ(entries[2].dirpath, (dir / "top" / "s1" / "t").string());
    // A missing root yields an empty list rather than an error.
    EXPECT_TRUE(vortan::zip::walk((dir / "missing").string()).empty());
}

TEST_F(Tree, EmptyOrMissingDirectoryGivesAValidEmptyArchive) {
    EXPECT_TRUE(read_archive(pack()).empty());
    fs::remove_all(dir / "top");
    EXPECT_TRUE(read_archive(pack()).empty());
}

TEST_F(Tree, UnreadableFileIsAnError) {
    fs::create_symlink(dir / "nowhere", dir / "top" / "dangling");
    vortan::zip::MemoryZipWriter w;
    EXPECT_THROW(w.add_file((dir / "top" / "dangling").string(), "dangling"), vortan::OSError);
    // The walk does not list the dangling link as a file, so the archive is empty.
    EXPECT_TRUE(read_archive(pack()).empty());   // the walk passes the link over
}

}  // namespace
