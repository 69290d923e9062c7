/*
 * Exercises the YAML reader and writer through their public calls: plain-scalar resolution under
 * YAML 1.1 rules, quoting and tags, anchors and merge keys, error messages that name source and
 * line, limits on input files and alias expansion, round trips of hard texts and types, and file
 * writing with or without following links. Tests that touch the disk make a private directory
 * through TempDir, which deletes it with its contents at scope end. Most tests drive a table of
 * cases through one loop and stream the case text into each failure, so the failing case is named.
 */
#include "vortan/yaml.hpp"

#include "yaml_golden.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace vortan {
namespace {

namespace fs = std::filesystem;

// A uniquely named directory under the system temp directory that lives as long as the object.
class TempDir {
public:
    TempDir() {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must sit in a writable
        // buffer; tmpl.data() gives that.
        std::string tmpl = (fs::temp_directory_path() / "vortan_yaml_XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(Yaml, PlainScalarsResolveAsYaml11) {
    struct Case {
        const char* text;
        Value expected;
    };
    const Case cases[] = {
        {"~", Value()},       {"null", Value()},     {"NULL", Value()},   {"", Value()},
        {"true", true},       {"False", false},      {"yes", true},       {"No", false},
        {"ON", true},         {"off", false},        {"7", 7},            {"-12", -12},
        {"+3", 3},            {"1_000", 1000},       {"0x1F", 31},
        {"017", 15},          {"0b101", 5},          {"0", 0},            {"1.5", 1.5},
        {"-0.25", -0.25},     {"1.0e+3", 1000.0},    {"1.5e-2", 0.015},   {".5", 0.5},
        {"1_0.5", 10.5},      {"1.", 1.0},           {"+.5", 0.5},
        {"18446744073709551615", Value(18446744073709551615ull)},
        {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
        // Base 60.
        {"1:30", 90},         {"-1:30", -90},        {"190:20:30", 685230}, {"1:30.5", 90.5},
        {"0:30.5", 30.5},     {"1:60", "1:60"},      {"1:300", "1:300"},  {"01:02", "01:02"},
        // Not numbers in YAML 1.1: exponent without point or sign, 0o prefix.
        {"1e3", "1e3"},       {"6.02e23", "6.02e23"}, {"1.0e3", "1.0e3"}, {"0o17", "0o17"},
        {"y", "y"},           {"08", "08"},          {"1.2.3", "1.2.3"},  {"0x", "0x"},
        {"nulls", "nulls"},   {"tRue", "tRue"},      {".5e+1", 5.0},      {"._", "._"},
        {"99999999999999999999", "99999999999999999999"},
    };
    for (const auto& c : cases) {
        // Each text is placed as the value of key k, so an empty text gives "k: ", whose value
        // loads as null.
        Value v = yaml_load(std::string("k: ") + c.text);
        EXPECT_EQ(v["k"], c.expected) << c.text;
        // Pinning the type as well means, for example, "1.0e+3" must load as the float 1000.0 and
        // "7" as an integer, not just compare equal to the expected value.
        EXPECT_EQ(v["k"].type(), c.expected.type()) << c.text;
    }
    // Top-level scalar documents, checked apart from the table because NaN never compares equal to
    // itself.
    EXPECT_TRUE(std::isinf(yaml_load("-.inf").get<double>()));
    EXPECT_LT(yaml_load("-.Inf").get<double>(), 0);
    EXPECT_TRUE(std::isnan(yaml_load(".NaN").get<double>()));
}

TEST(Yaml, QuotedScalarsAndKeysStayText) {
    // Keys resolve to text even when they look like an integer or boolean; !!str turns 5 into "5",
    // and !!float turns 2 into 2.0.
    const Value v = yaml_load("a: 'yes'\nb: \"123\"\n1: x\ntrue: y\nc: !!str 5\nd: !!float 2\n");
    EXPECT_EQ(v, (Value{{"a", "yes"}, {"b", "123"}, {"1", "x"}, {"true", "y"}, {"c", "5"},
                        {"d", 2.0}}));
    EXPECT_TRUE(v["d"].is_number_float());
}

TEST(Yaml, DocumentsAnchorsAndMergeKeys) {
    EXPECT_TRUE(yaml_load("").is_null());
    EXPECT_TRUE(yaml_load("# only a comment\n").is_null());
    EXPECT_TRUE(yaml_load("---\n").is_null());
    // The merge key copies os and port from the anchored mapping into r1, then r1's own port 23
    // overrides the merged 22; the alias in list stands for the whole base mapping.
    const Value v = yaml_load(
        "base: &b {os: ios, port: 22}\n"
        "r1:\n  <<: *b\n  port: 23\n"
        "list: [*b]\n");
    EXPECT_EQ(v["r1"], (Value{{"os", "ios"}, {"port", 23}}));
    EXPECT_EQ(v["list"][0], v["base"]);

    // Small and large mappings alike: a repeated key keeps its first place and last value;
    // merged entries come first, the mapping's own win.
    for (int n : {3, 40}) {
        // Worked case for n = 3: the text gives m the merged k0 and extra, then k1: first, k2:
        // first, then k0: own and k1: last, so the expected order is k0, extra, k1, k2 with values
        // own, merged, last, first.
        std::string text = "base: &b {k0: merged, extra: merged}\nm:\n  <<: *b\n";
        Value expected = {{"k0", "own"}, {"extra", "merged"}};
        for (int i = 1; i < n; ++i) {
            text += "  k" + std::to_string(i) + ": first\n";
            // Only k1 is repeated later in the text, so only it expects the later value.
            expected["k" + std::to_string(i)] = i == 1 ? "last" : "first";
        }
        text += "  k0: own\n  k1: last\n";
        EXPECT_EQ(yaml_load(text)["m"], expected) << n;
        // k0 arrived first through the merge, so it must stay first in iteration even though its
        // value comes from the own entry.
        EXPECT_EQ(yaml_load(text)["m"].begin().key(), "k0") << n;
    }
}

// The message of the YamlError that loading `content` from `file` raises ("" if it loads).
std::string error_loading(const fs::path& file, const std::string& content) {
    // The temporary stream is flushed and closed at the end of this statement, before the load
    // reads the file.
    std::ofstream(file) << content;
    try {
        yaml_load_file(file);
    } catch (const YamlError& e) {
        return e.what();
    }
    return "";
}

TEST(Yaml, ErrorsNameSourceAndLine) {
    TempDir dir;
    struct Case {
        const char* file;
        const char* content;
        const char* line;
    };
    const Case cases[] = {
        {"multi.yaml", "a: 1\n---\nb: 2\n", "line 3,"},
        {"unclosed.yaml", "a: 1\nb: [1, 2\nc: 3\n", "line 3,"},
        {"indent.yaml", "a:\n  b: 1\n c: 2\n", "line 3,"},
        // A flow entry in block context at document level: must fail, not hang.
        {"entry.yaml", "# c\n, {b: yes, c: ~}]\nWW\n", "line 2,"},
        {"after-seq.yaml", "- a\n,b\n", "line 2,"},
        {"after-marker.yaml", "---\n!!str ,b\n", "line 2,"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir.path() / c.file;
        const std::string text = error_loading(file, c.content);
        // rfind with position 0 matches only at the start, so this checks that the message begins
        // with the file path and a comma.
        EXPECT_EQ(text.rfind(file.string() + ", ", 0), 0u) << c.file << ": " << text;
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }

    try {
        // The second argument names the source in messages when the text did not come from a file.
        yaml_load("ok: 1\nkey: [a\n", "inline.yaml");
        FAIL();
    } catch (const YamlError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("inline.yaml, line ", 0), 0u) << e.what();
    }
    EXPECT_THROW(yaml_load_file(dir.path() / "absent.yaml"), YamlError);
    EXPECT_THROW(yaml_load("a: !!int abc"), YamlError);
    // A flow sequence used as a mapping key is rejected.
    EXPECT_THROW(yaml_load("? [a, b]\n: c\n"), YamlError);
    // A self-referencing alias or deep nesting must end in an error, never a stack overflow.
    EXPECT_THROW(yaml_load("&a [*a]"), YamlError);
    // 100000 unclosed openers nest far deeper than any real document.
    EXPECT_THROW(yaml_load(std::string(100000, '[')), YamlError);
    EXPECT_THROW(yaml_load(std::string(100000, '{')), YamlError);
    // Errors name what was wrong, not the text read.
    try {
        yaml_load("a: !!int secret-value\n");
        FAIL();
    } catch (const YamlError& e) {
        // The text after the tag must not be copied into the message.
        EXPECT_EQ(std::string(e.what()).find("secret-value"), std::string::npos) << e.what();
    }
}

TEST(Yaml, InputFilesAreBoundedRegularFiles) {
    TempDir dir;
    const fs::path fifo = dir.path() / "fifo", big = dir.path() / "big.yaml";
    // A named pipe, on which a plain open for reading would block with no writer.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        std::ofstream(big) << "a: 1\n";
        // Growing the file with resize_file allocates no data blocks, so the over-limit file costs
        // no disk space.
        fs::resize_file(big, kMaxInputFileSize + 1);   // sparse
    }
    struct Case {
        fs::path path;
        const char* message;
    };
    // Each kind of non-regular file has its own wording, and the size check applies to regular
    // files only.
    const Case cases[] = {
        {dir.path(), "cannot read: a directory, not a regular file"},
        {fifo, "cannot read: a FIFO, not a regular file"},
        {"/dev/zero", "cannot read: a character device, not a regular file"},
        {big, "cannot read: larger than the 64 MiB limit for input files"},
        {dir.path() / "absent.yaml", "cannot open: No such file or directory"},
    };
    for (const auto& c : cases) {
        try {
            yaml_load_file(c.path);
            ADD_FAILURE() << c.path << " loaded";
        } catch (const YamlError& e) {
            EXPECT_EQ(std::string(e.what()), c.path.string() + ": " + c.message);
        }
    }
    // A file of exactly the limit is read whole.
    fs::resize_file(big, kMaxInputFileSize);
    // read_input_file returns the whole contents, so its size equals the file size here.
    EXPECT_EQ(read_input_file(big).size(), kMaxInputFileSize);
}

// Aliases add at most 64 MiB of text (keys included) and the document at most 5,000,000
// nodes; beyond either the load fails with an error naming the file.
TEST(Yaml, AliasesExpandToABoundedSize) {
    TempDir dir;
    // One MiB of a single letter; a list of n aliases to it stands for n MiB of text.
    const std::string mib(std::size_t{1} << 20, 'x');
    auto list_of = [](const std::string& item, int n) {
        std::string out = "[";
        for (int i = 0; i < n; ++i) out += (i ? ", " : "") + item;
        return out + "]";
    };
    const std::string text_anchor = "a: &a " + mib + "\n";
    // The anchor here is a mapping whose single key is the 1 MiB text with an empty value, so the
    // aliases count key text.
    const std::string key_anchor = "a: &a\n  ? " + mib + "\n  :\n";

    // Exactly 64 aliases of 1 MiB reach the 64 MiB total and must still load.
    Value at_limit = yaml_load(text_anchor + "b: " + list_of("*a", 64) + "\n");
    ASSERT_EQ(at_limit["b"].size(), 64u);
    EXPECT_EQ(at_limit["b"][63], Value(mib));
    EXPECT_EQ(yaml_load(key_anchor + "b: " + list_of("*a", 64) + "\n")["b"][0].begin().key(), mib);

    // l0 holds 10 leaf scalars and each next level lists 10 aliases of the one before, so l_i
    // stands for 10 to the power i+1 leaves; l6 alone is 10,000,000, past the 5,000,000-node
    // limit.
    std::string laughs = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 8; ++i)
        laughs += fmt::format("l{}: &l{} {}\n", i, i, list_of(fmt::format("*l{}", i - 1), 10));
    struct Case {
        const char* file;
        std::string content;
        const char* message;
    };
    const Case cases[] = {
        {"texts.yaml", text_anchor + "b: " + list_of("*a", 65) + "\n", "aliases expand to more than 64 MiB of text"},
        {"keys.yaml", key_anchor + "b: " + list_of("*a", 65) + "\n", "aliases expand to more than 64 MiB of text"},
        // Nested: each alias of `c` counts the 32 MiB it stands for.
        {"nested.yaml", text_anchor + "c: &c " + list_of("*a", 32) + "\nd: [*c, *a]\n",
         "aliases expand to more than 64 MiB of text"},
        {"laughs.yaml", laughs, "document expands to too many nodes"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir.path() / c.file;
        const std::string text = error_loading(file, c.content);
        EXPECT_EQ(text.rfind(file.string() + ", line ", 0), 0u) << c.file << ": " << text.substr(0, 200);
        EXPECT_NE(text.find(c.message), std::string::npos) << text.substr(0, 200);
        // A message that stays under 200 characters cannot carry any of the megabyte texts.
        EXPECT_LT(text.size(), 200u) << "no content in the message";
    }
}

TEST(Yaml, RoundTripKeepsTypes) {
    // Texts that a plain scalar would read as another type, or as YAML syntax, so the writer must
    // quote or escape each to get a string back.
    const char* const texts[] = {
        "yes", "No", "ON", "off", "y", "123", "-7", "0x1F", "0o7", "017", "1_000", "null", "~",
        "", "1.0", ".5", "1e5", ".inf", ".NaN", "01:02", "1:20:30", "2024-01-02", "true",
        "a: b", "key:", "# hash", "x #y", "- item", "-dash", "? q", "[x]", "{y}", "a, b", "&anchor",
        "*alias", "!tag", "|", ">", "'single'", "\"double\"", "%dir", "@at", "`tick`", " lead",
        "trail ", "multi\nline\n", "tab\there", "ctl\x01", "back\\slash", "it's", "=", "<<",
        "---", "...", "héllo wörld", "http://host:8080/path", "plain text",
    };
    Value original = Value::object();
    Value list = Value::array();
    for (const char* t : texts) {
        // The same text is used as key and value, so both key and value quoting are covered.
        original[t] = t;   // as key and value
        list.push_back(t);
    }
    original["__list"] = list;
    // Index 6 (1.0) and index 7 (1e100) have no fractional part, so they are checked below to stay
    // floats rather than turning into integers.
    original["__scalars"] = Value::array(
        {Value(), true, false, 7, -7, 1.5, 1.0, 1e100, -2.5e-300, 0.1,
         Value(std::numeric_limits<std::uint64_t>::max()), Value::array(), Value::object(),
         std::numeric_limits<double>::infinity()});
    original["__nested"] = {{"z", {{"b", 1}, {"a", Value::array({{{"k", "v"}, {"k2", "v2"}},
                                                                   Value::array({1, 2})})}}},
                            {"y", Value::array({Value::array({Value::array({"deep"})})})}};
    // Keys too long for the implicit form.
    original[std::string(1500, 'k')] = Value::array({"a", {{"b", 1}}});
    original[std::string(1500, 'm')] = {{"c", Value::array({1})}};
    original[std::string(1500, 'n')] = "long";

    const std::string text = yaml_dump(original);
    const Value back = yaml_load(text);
    EXPECT_EQ(back, original) << text;
    // Insertion order, not sorted order.
    EXPECT_EQ(back["__nested"].begin().key(), "z");
    EXPECT_EQ(back["__nested"]["z"].begin().key(), "b");
    // Equality alone is not relied on here: each entry must load as a string and not as the
    // number, boolean or null it resembles.
    for (std::size_t i = 0; i < list.size(); ++i)
        EXPECT_TRUE(back["__list"][i].is_string()) << list[i];
    EXPECT_TRUE(back["__scalars"][6].is_number_float());
    EXPECT_TRUE(back["__scalars"][7].is_number_float());

    // NaN is checked apart because it never compares equal to itself.
    const Value nan_back = yaml_load(yaml_dump(Value(std::nan(""))));
    EXPECT_TRUE(nan_back.is_number_float() && std::isnan(nan_back.get<double>()));
    // Documents whose top level is a scalar, an empty string or an empty sequence.
    for (const Value& top : {Value(), Value("yes"), Value(5), Value::array(), Value("")})
        EXPECT_EQ(yaml_load(yaml_dump(top)), top) << yaml_dump(top);
}

TEST(Yaml, HardTextsReadBackAsWritten) {
    // Invalid UTF-8 reads back with each bad byte as U+FFFD; everything else exactly.
    const std::string texts[] = {
        std::string("nul\0mid", 7), "\x01\x02\x1b[0m\x7f", "tab\tcr\rlf\n", "\n", "\r\n",
        "c1\u0080\u0081\u009f", "nel\u0085x", "\u0085", "ls\u2028ps\u2029", "\u2028",
        "\ufeffbom", "mid\ufeffbom", "\ufffe\uffff", "nbsp\u00a0", "\u00a0", "emoji \U0001F600",
        "\xff", "bad\xc3", "\xc3\x28", "\xed\xa0\x80surrogate", "\xc0\xafoverlong",
        "\xf4\x90\x80\x80" "big", "\xe2\x82", "ok\xe2\x82\xac\xe2\x82", " \xa0lead", "trail\x85",
        "\"\\'", "- \u2028", "#\xff", "key: \u0085value",
    };
    Value original = Value::object();
    Value expected = Value::object();
    Value list = Value::array();
    Value expected_list = Value::array();
    for (const auto& t : texts) {
        original[t] = t;
        list.push_back(t);
        // Expected contents are built with the same repair the loader applies, so only the bad
        // bytes differ from the original.
        expected[utf8_repaired(t)] = utf8_repaired(t);
        expected_list.push_back(utf8_repaired(t));
    }
    original["__list"] = list;
    expected["__list"] = expected_list;
    const std::string dumped = yaml_dump(original);
    // The dump must already be valid UTF-8, as repairing it changes nothing.
    EXPECT_EQ(utf8_repaired(dumped), dumped) << "written file is valid UTF-8";
    EXPECT_EQ(yaml_load(dumped), expected) << dumped;
    // The literal is split so "b" is not read as part of the hex escape; the two bytes of the
    // cut-off sequence each become one U+FFFD, giving two.
    EXPECT_EQ(utf8_repaired("a\xff" "b\xe2\x82"), "a\uFFFDb\uFFFD\uFFFD");
    // With an empty replacement the bad bytes vanish: the lone byte, the cut-off pair and the
    // overlong pair go, and the complete three-byte sequence stays as U+20AC.
    EXPECT_EQ(utf8_repaired("a\xff" "b\xe2\x82\xc0\xaf\xe2\x82\xac", ""), "ab\u20AC");
    // Each text as a whole top-level document takes the same path through the writer and reader.
    for (const auto& t : texts) {
        const Value top(t);
        EXPECT_EQ(yaml_load(yaml_dump(top)), Value(utf8_repaired(t))) << yaml_dump(top);
    }
}

TEST(Yaml, ResultsShapedDumpMatchesTheGoldenFile) {
    const Value v = testing::yaml_golden_value();
    // LUSTRIX_SOURCE_DIR is a build-time macro pointing at the source tree; binary mode keeps line
    // endings byte for byte.
    std::ifstream in(std::string(LUSTRIX_SOURCE_DIR) + "/tests/vortan/data/results.golden.yaml",
                     std::ios::binary);
    ASSERT_TRUE(in);
    const std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(yaml_dump(v), golden);
    // Both directions are checked: the dump equals the file, and the file loads back to the same
    // value.
    EXPECT_EQ(yaml_load(golden), v);
}

TEST(Yaml, DumpIsBlockStyleAndReadable) {
    const Value v = {{"name", "r1"}, {"ports", Value::array({"p0", {{"id", 1}, {"up", true}}})},
                     {"opts", {{"retry", 3}}}};
    // Sequence items start at the indentation of their parent key, and a mapping inside an item
    // continues two spaces in under its dash.
    EXPECT_EQ(yaml_dump(v),
              "name: r1\n"
              "ports:\n"
              "- p0\n"
              "- id: 1\n"
              "  up: true\n"
              "opts:\n"
              "  retry: 3\n");
}

TEST(Yaml, DumpFileReplacesAtomicallyAndStreamsLoad) {
    TempDir dir;
    const fs::path target = dir.path() / "out.yaml";
    std::ofstream(target) << "old: content\n";
    const Value v = {{"a", "yes"}, {"b", 1}};
    yaml_dump_file(v, target);
    EXPECT_EQ(yaml_load_file(target), v);
    // Only the target is left behind, readable by others like a plainly created file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The file must at least be readable and writable by its owner.
    EXPECT_NE(st.st_mode & S_IRUSR, 0u);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);

    const fs::path missing = dir.path() / "missing" / "x.yaml";
    try {
        yaml_dump_file(v, missing);
        ADD_FAILURE() << "no error for a missing directory";
    } catch (const OSError& e) {
        // The error names the operation, the path and the system message.
        EXPECT_EQ(std::string(e.what()), "cannot write " + missing.string() + ": No such file or directory");
    }

    // The quotes keep yes as a string, so this stream gives the same value as v.
    std::istringstream in("a: 'yes'\nb: 1\n");
    EXPECT_EQ(yaml_load(in), v);
}

TEST(Yaml, DumpFileFollowsLinksOnlyWhenAsked) {
    TempDir dir;
    const fs::path real = dir.path() / "sub" / "real.yaml", link = dir.path() / "link.yaml";
    fs::create_directory(dir.path() / "sub");
    std::ofstream(real) << "old: 1\n";
    fs::create_symlink("sub/real.yaml", link);
    const Value v = {{"a", 1}};

    // Follow writes through the link into sub/real.yaml and leaves the link itself in place.
    yaml_dump_file(v, link, DumpTarget::Follow);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(yaml_load_file(real), v);
    // Only real.yaml remains in sub, so any temporary file was made and removed there.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "sub"), fs::directory_iterator()), 1);

    // A chain ending in a missing file creates that file.
    const fs::path chain = dir.path() / "chain.yaml", dangling = dir.path() / "dangling.yaml";
    // chain points to dangling by a relative name, and dangling points by absolute path to a file
    // that does not exist yet.
    fs::create_symlink(dir.path() / "new.yaml", dangling);
    fs::create_symlink("dangling.yaml", chain);
    yaml_dump_file(v, chain, DumpTarget::Follow);
    EXPECT_TRUE(fs::is_symlink(chain) && fs::is_symlink(dangling));
    EXPECT_EQ(yaml_load_file(dir.path() / "new.yaml"), v);

    // Special files are written directly, never replaced.
    yaml_dump_file(v, "/dev/null", DumpTarget::Follow);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader is opened first and without blocking, because opening a FIFO for writing waits
    // until a reader exists.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    yaml_dump_file(v, fifo, DumpTarget::Follow);
    char buf[64] = {};
    const ssize_t n = ::read(reader, buf, sizeof buf);
    ::close(reader);
    // n is -1 when read fails, so it is clamped before building the string.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "a: 1\n");
    EXPECT_TRUE(fs::is_fifo(fifo));

    // By default the link itself is replaced and its target left alone.
    std::ofstream(real) << "old: 1\n";
    yaml_dump_file(v, link);
    EXPECT_FALSE(fs::is_symlink(link));
    // The default mode replaced the link with a regular file and left the old target as it was.
    EXPECT_EQ(yaml_load_file(real), (Value{{"old", 1}}));
}

}  // namespace
}  // namespace vortan
