#include "vortan/zip.hpp"

#include "vortan/errors.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string data;
    zip_uint64_t size = 0, comp_size = 0;
    zip_uint16_t method = 0;
};

// Reads an archive back from its bytes.
std::map<std::string, Entry> read_archive(const std::string& bytes) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
    EXPECT_NE(za, nullptr) << zip_error_strerror(&err);
    std::map<std::string, Entry> out;
    if (!za) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, i, 0, &st);
        Entry e{std::string(st.size, '\0'), st.size, st.comp_size, st.comp_method};
        zip_file_t* f = zip_fopen_index(za, i, 0);
        zip_fread(f, e.data.data(), st.size);
        zip_fclose(f);
        out[st.name] = e;
    }
    zip_close(za);
    return out;
}

struct Tree : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("zip_" + std::to_string(::getpid()));
    void SetUp() override {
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
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries["Lustrix.log"].data, text);
    EXPECT_EQ(entries["a/b/deep.txt"].data, "deep");
    for (const auto& [name, e] : entries) {
        EXPECT_EQ(e.method, ZIP_CM_STORE) << name;
        EXPECT_EQ(e.comp_size, e.size) << name;
    }
}

TEST_F(Tree, LinkedDirectoriesAreNotEnteredAndLinkedFilesGiveTheirContent) {
    write("real/f.txt", "content");
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "outside" / "secret.txt") << "x";
    fs::create_directory_symlink(dir / "outside", dir / "top" / "linkdir");
    fs::create_symlink(dir / "top" / "real" / "f.txt", dir / "top" / "alias.txt");
    auto entries = read_archive(pack());
    EXPECT_EQ(entries.count("linkdir/secret.txt"), 0u);
    EXPECT_EQ(entries["alias.txt"].data, "content");
    EXPECT_EQ(entries.size(), 2u);
}

TEST_F(Tree, WalkIsTopDownAndPassesOverWhatItCannotList) {
    write("f0", "");
    write("s1/f1", "");
    write("s1/t/f2", "");
    auto entries = vortan::zip::walk((dir / "top").string());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].dirpath, (dir / "top").string());
    EXPECT_EQ(entries[1].dirpath, (dir / "top" / "s1").string());
    EXPECT_EQ(entries[2].dirpath, (dir / "top" / "s1" / "t").string());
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
    EXPECT_THROW(pack(), vortan::OSError);
}

}  // namespace
