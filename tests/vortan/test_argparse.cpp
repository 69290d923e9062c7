/*
 * Tests for the option parser: accepted option forms, prefix matching, value counts, error
 * messages, help and usage layout, custom actions, binding parsed options to struct fields, the
 * literal reader, and the helpers for nargs lists. RecordingParser overrides error() to throw a
 * ParseFailure, so a failing parse can be checked by its message. The plain ArgumentParser reports
 * an exit by throwing ExitRequest with a status, which the tests catch instead of letting the
 * process end. One test changes the ExtendableFormatter lists that every parser shares, and it
 * puts them back at its end.
 */
#include "vortan/argparse.hpp"

#include "vortan/errors.hpp"
#include "vortan/process.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <string>
#include <vector>

using namespace vortan;
using namespace vortan::argparse;

namespace {

// Parser whose error() throws the message, so tests can read it.
struct ParseFailure {
    // The text passed to error(), unchanged, so tests can compare it with the exact expected
    // message.
    std::string message;
};
// Every parse failure reaches error(), and this override throws, so the test keeps running and the
// [[noreturn]] promise is kept.
class RecordingParser : public ArgumentParser {
public:
    using ArgumentParser::ArgumentParser;
    [[noreturn]] void error(const std::string& message) override { throw ParseFailure{message}; }
};

// add_help is off, so these parsers have no automatic -h option; "prog" is the name that appears
// in messages such as "prog: error: ...".
ParserSettings quiet(std::string prog = "prog") {
    return ParserSettings{.prog = std::move(prog), .add_help = false};
}

// A parse that succeeds returns "<no failure>", so it shows up as a mismatch in EXPECT_EQ. Any
// exception other than ParseFailure, such as ExitRequest, passes through.
std::string fail_message(RecordingParser& p, const std::vector<std::string>& args) {
    try {
        p.parse_known_args(args);
    } catch (const ParseFailure& f) {
        return f.message;
    }
    return "<no failure>";
}

}  // namespace

// Words the parser does not know go to extras in their original order, and their values go with
// them ("-foo", "x"). Prefixes resolve: "-test" becomes -testbed_file and "-deb" becomes -debug.
// The last repeat of an option wins. Everything after "--" is kept, "--" included. A word like
// "-5" is still taken as a value.
TEST(ArgParse, OptionFormsAndUnknownWordsKeepTheirOrder) {
    RecordingParser p(quiet());
    p.add_argument("-testbed_file");
    p.add_argument("-debug", {.action = Action::StoreTrue});
    p.add_argument("-mode", {.action = Action::StoreConst, .const_value = "fast"});

    // A nullptr expectation means the option was not given, so its namespace entry is null.
    struct Case {
        std::vector<std::string> args;
        Value testbed_file, debug, mode;
        std::vector<std::string> extras;
    };
    const std::vector<Case> cases = {
        {{}, nullptr, false, nullptr, {}},
        {{"-testbed_file", "a.yaml", "-foo", "x"}, "a.yaml", false, nullptr, {"-foo", "x"}},
        {{"x", "-testbed_file=b.yaml", "y"}, "b.yaml", false, nullptr, {"x", "y"}},
        {{"-test", "c.yaml", "-deb"}, "c.yaml", true, nullptr, {}},
        {{"-mode", "-testbed_file", "-5"}, "-5", false, "fast", {}},
        {{"-testbed_file", "a", "-testbed_file", "b"}, "b", false, nullptr, {}},
        {{"-debug", "--", "-testbed_file", "z"}, nullptr, true, nullptr, {"--", "-testbed_file", "z"}},
        {{"-testbed_file", "two words", "-x y"}, "two words", false, nullptr, {"-x y"}},
    };
    // The one parser is reused for every case. Case five sets mode to "fast", yet case six expects
    // null again, which shows that each parse starts from a fresh namespace.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ParseResult r = p.parse_known_args(c.args);
        EXPECT_EQ(r.ns["testbed_file"], c.testbed_file);
        EXPECT_EQ(r.ns["debug"], c.debug);
        EXPECT_EQ(r.ns["mode"], c.mode);
        EXPECT_EQ(r.extras, c.extras);
    }
}

// Covers the four value counts: "?" takes const_value when no value follows, "*" may take none,
// "+" needs at least one, and "2" takes exactly two.
TEST(ArgParse, NumberOfValues) {
    RecordingParser p(quiet());
    p.add_argument("-opt", {.nargs = "?", .const_value = "CONST"});
    p.add_argument("-many", {.nargs = "*"});
    p.add_argument("-some", {.nargs = "+"});
    p.add_argument("-pair", {.nargs = "2"});

    // Trace: -opt is followed by an option word, so it gets CONST. -many is followed by -some, so
    // it gets an empty array. -some takes a and b and stops at -pair. -pair takes x and y, and z
    // is left over in extras.
    auto r = p.parse_known_args({"-opt", "-many", "-some", "a", "b", "-pair", "x", "y", "z"});
    EXPECT_EQ(r.ns["opt"], "CONST");
    EXPECT_EQ(r.ns["many"], Value::array());
    EXPECT_EQ(r.ns["some"], Value::array({"a", "b"}));
    EXPECT_EQ(r.ns["pair"], Value::array({"x", "y"}));
    EXPECT_EQ(r.extras, std::vector<std::string>{"z"});

    // An option that is not given stays null; it does not become an empty array.
    r = p.parse_known_args({"-opt", "v", "-many", "m1", "m2"});
    EXPECT_EQ(r.ns["opt"], "v");
    EXPECT_EQ(r.ns["many"], Value::array({"m1", "m2"}));
    EXPECT_TRUE(r.ns["some"].is_null());
    EXPECT_EQ(r.ns["opt"], "v");

    EXPECT_EQ(fail_message(p, {"-some"}), "argument -some: expected at least one argument");
    // Only one value comes before the next option word, so the message reports that -pair expected
    // 2.
    EXPECT_EQ(fail_message(p, {"-pair", "x", "-opt"}), "argument -pair: expected 2 arguments");
}

// An option word never counts as a value, so "-level -flag" is still missing its value. An
// ambiguous prefix names only the prefix and its candidates, never the text after "=". A StoreTrue
// option rejects any "=value".
TEST(ArgParse, FailuresCallErrorWithAMessage) {
    RecordingParser p(quiet());
    p.add_argument("-level", {.type = force_lower_str(), .choices = {"debug", "info"}});
    p.add_argument("-interactive", {.type = literal_eval()});
    p.add_argument("-result_id");
    p.add_argument("-result_url");
    p.add_argument("-flag", {.action = Action::StoreTrue});

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"-level"}, "argument -level: expected one argument"},
        {{"-level", "-flag"}, "argument -level: expected one argument"},
        {{"-level", "verbose"}, "argument -level: invalid choice: 'verbose' (choose from 'debug', 'info')"},
        {{"-interactive", "yes"}, "argument -interactive: invalid literal_eval value: 'yes'"},
        {{"-result=secret"}, "ambiguous option: -result could match -result_id, -result_url"},
        {{"-flag=1"}, "argument -flag: ignored explicit argument '1'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(fail_message(p, c.args), c.message);
    }
    // The choice test sees the converted value.
    EXPECT_EQ(p.parse_known_args({"-level", "DEBUG"}).ns["level"], "debug");
    // literal_eval turns the word False into a boolean false, not into a string.
    EXPECT_EQ(p.parse_known_args({"-interactive", "False"}).ns["interactive"], false);
}

// Unlike parse_known_args, parse_args treats leftover words as an error. The default error()
// writes "prog: error: ..." to stderr and throws ExitRequest with status 2.
TEST(ArgParse, DefaultErrorAndParseArgsEndTheProcessWithStatus2) {
    ArgumentParser p(quiet());
    p.add_argument("-x");
    testing::internal::CaptureStderr();
    try {
        p.parse_args({"-x", "1", "stray"});
        ADD_FAILURE() << "no exit requested";
    } catch (const ExitRequest& e) {
        EXPECT_EQ(e.status, 2);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("prog: error: unrecognized arguments: stray"), std::string::npos) << err;
}

// The help action writes exactly format_help() to stdout and requests exit status 0. It does so
// even after other options have been parsed, and the prefixes "-h" and "-he" reach it as well.
TEST(ArgParse, HelpActionPrintsFullHelpAndExitsWithZero) {
    ArgumentParser p(quiet("tool"));
    auto& g = p.add_argument_group("Help");
    g.add_argument("-help", {.action = Action::Help, .help = "show this help message and exit"});
    p.add_argument("-other");
    for (const std::string word : {"-h", "-he", "-help"}) {
        testing::internal::CaptureStdout();
        try {
            p.parse_known_args({"-other", "1", word});
            ADD_FAILURE() << "no exit requested for " << word;
        } catch (const ExitRequest& e) {
            EXPECT_EQ(e.status, 0);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), p.format_help());
    }
    // The automatic help option answers to -h as well.
    ArgumentParser auto_help(ParserSettings{.prog = "tool"});
    testing::internal::CaptureStdout();
    EXPECT_THROW(auto_help.parse_known_args({"-h"}), ExitRequest);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("show this help message and exit"), std::string::npos);
}

// The callback receives the array of values (here nargs "+") and the option word exactly as typed,
// so an abbreviation shows as "-tok". Each later occurrence overwrites the earlier one.
TEST(ArgParse, CustomActionGetsDestValuesAndOptionWord) {
    RecordingParser p(quiet());
    p.add_argument("-token", {.action = Action::Custom,
                              .custom = [](ArgumentParser&, Namespace& ns, const Argument& arg, const Value& values,
                                           const std::string& option) {
                                  std::string joined;
                                  for (const auto& v : values) joined += (joined.empty() ? "" : " ") + str(v);
                                  ns[arg.spec.dest] = joined + " via " + option;
                              },
                              .nargs = "+"});
    EXPECT_EQ(p.parse_known_args({"-tok", "a", "b"}).ns["token"], "a b via -tok");
    EXPECT_EQ(p.parse_known_args({"-token", "a", "-token", "c"}).ns["token"], "c via -token");
}

// Mistakes made while declaring options throw ValueError right away: a duplicate flag, a name
// without a dash, a nargs text that cannot be read, and a Custom action with no callback.
TEST(ArgParse, DeclarationErrors) {
    ArgumentParser p(quiet());
    p.add_argument("-a");
    EXPECT_THROW(p.add_argument("-a"), ValueError);
    EXPECT_THROW(p.add_argument("b"), ValueError);
    EXPECT_THROW(p.add_argument("-c", {.nargs = "x"}), ValueError);
    EXPECT_THROW(p.add_argument("-d", {.action = Action::Custom}), ValueError);
}

// ArgvGuard replaces the program arguments for this scope. The default prog is the last path part
// of the first argument, and set_prog changes what usage shows.
TEST(ArgParse, ProgDefaultsToTheFinalPathComponentOfTheProgramPath) {
    proc::ArgvGuard guard({"/usr/local/bin/xbringup", "-a"});
    ArgumentParser p(ParserSettings{.add_help = false});
    EXPECT_EQ(p.prog(), "xbringup");
    p.set_prog("other");
    EXPECT_EQ(p.format_usage(), "usage: other\n");
}

// An option whose help is SUPPRESS is left out of both usage and help, and a group holding only
// hidden options gets no section. Wrapped usage lines line up under the first option, 15 columns
// in. An invocation too long for the help column gets a line of its own, and its help text starts
// on the next line at column 24.
TEST(ArgParseHelp, HiddenOptionsAndEmptyGroupsAreLeftOut) {
    ArgumentParser p(quiet("lustrix"));
    p.add_argument("-secret", {.help = SUPPRESS});
    auto& t = p.add_argument_group("Testbed");
    t.add_argument("-testbed_file", {.metavar = "FILE", .help = "Testbed YAML file."});
    auto& hidden = p.add_argument_group("Zelkor Integration");
    hidden.add_argument("-result_id", {.help = SUPPRESS});
    auto& c = p.add_argument_group("Clean");
    c.add_argument("-clean_devices", {.nargs = "*", .metavar = "DEVICE", .help = "Devices."});
    c.add_argument("-level", {.choices = {"a", "b"}, .help = "Level."});
    c.add_argument("-no_mail", {.action = Action::StoreTrue, .help = "No mail."});

    EXPECT_EQ(p.format_usage(),
              "usage: lustrix [-testbed_file FILE] [-clean_devices [DEVICE ...]]\n"
              "               [-level {a,b}] [-no_mail]\n");
    EXPECT_EQ(p.format_help(),
              "usage: lustrix [-testbed_file FILE] [-clean_devices [DEVICE ...]]\n"
              "               [-level {a,b}] [-no_mail]\n"
              "\n"
              "Testbed:\n"
              "  -testbed_file FILE    Testbed YAML file.\n"
              "\n"
              "Clean:\n"
              "  -clean_devices [DEVICE ...]\n"
              "                        Devices.\n"
              "  -level {a,b}          Level.\n"
              "  -no_mail              No mail.\n");

    // A hidden usage leaves only the sections; a parser that shows nothing has no help.
    p.set_usage(SUPPRESS);
    EXPECT_EQ(p.format_usage(), "");
    // rfind with position 0 checks that the help text begins with the Testbed section, with no
    // usage line before it.
    EXPECT_EQ(p.format_help().rfind("Testbed:\n", 0), 0u);
    ArgumentParser nothing_shown(quiet());
    nothing_shown.add_argument("-x", {.help = SUPPRESS});
    // Even with only hidden options, usage still prints the bare program name. The help becomes
    // empty only once usage is suppressed too.
    EXPECT_EQ(nothing_shown.format_usage(), "usage: prog\n");
    nothing_shown.set_usage(SUPPRESS);
    EXPECT_EQ(nothing_shown.format_help(), "");
}

// Groups are kept in a deque: every one of many groups must still show its options.
TEST(ArgParseHelp, EveryGroupOfManyShowsItsOptions) {
    ArgumentParser p(quiet("lustrix"));
    // Twelve groups are added, and each reference from add_argument_group must stay valid while
    // more groups are added. The check confirms that each heading is directly followed by its own
    // option.
    for (int i = 0; i < 12; ++i) {
        auto& g = p.add_argument_group("Group " + std::to_string(i));
        g.add_argument("-opt" + std::to_string(i), {.action = Action::StoreTrue, .help = "Option."});
    }
    const std::string help = p.format_help();
    for (int i = 0; i < 12; ++i) {
        EXPECT_NE(help.find("Group " + std::to_string(i) + ":\n  -opt" + std::to_string(i) + " "),
                  std::string::npos)
            << i << "\n" << help;
    }
}

// In the description, runs of spaces and newlines collapse into single spaces and the text is
// refilled. The help column here is 15 because "-logdir DIR" is short. Options outside any group
// appear under "options:", and the epilog comes last after a blank line.
TEST(ArgParseHelp, LongHelpIsReflowedAndDescriptionFilled) {
    ArgumentParser p(quiet("p"));
    p.set_description("First   line\nsecond line.");
    p.set_epilog("The end.");
    p.add_argument("-logdir",
                   {.metavar = "DIR",
                    .help = "Directory to save lustrix logs,\ndefaults to current working directory. "
                            "This sentence makes the text long enough to wrap onto a second line."});
    EXPECT_EQ(p.format_help(),
              "usage: p [-logdir DIR]\n"
              "\n"
              "First line second line.\n"
              "\n"
              "options:\n"
              "  -logdir DIR  Directory to save lustrix logs, defaults to current working\n"
              "               directory. This sentence makes the text long enough to wrap\n"
              "               onto a second line.\n"
              "\n"
              "The end.\n");
}

TEST(ArgParseHelp, ExtendableFormatterAddsCollectedUsageAndHelp) {
    // usages() and helps() are static lists shared by every parser with this formatter. They are
    // copied here and restored at the end, and the checks are non-fatal, so the restore still runs
    // after a failed check.
    auto& usages = ExtendableFormatter::usages();
    auto& helps = ExtendableFormatter::helps();
    const auto saved_usages = usages;
    const auto saved_helps = helps;

    ArgumentParser p(quiet("lustrix"));
    p.set_formatter(std::make_shared<ExtendableFormatter>());
    // With this formatter the description keeps its own line breaks, indentation and trailing
    // spaces.
    p.set_description("Raw\n      lustrix -a=1\n    ");
    p.add_argument_group("Help").add_argument("-help", {.action = Action::Help, .help = "show this help message and exit"});
    // These pieces are appended verbatim after the parser's own usage: a newline, 15 spaces that
    // align under "usage: lustrix ", and then the text.
    usages.insert(usages.end(), {"\n", std::string(15, ' '), "[-loglevel LOGLEVEL]", "\n"});
    // Each entry in helps becomes its own section, after a blank line, following the parser's
    // groups.
    helps.push_back("Logging:\n  -loglevel LOGLEVEL\n");

    EXPECT_EQ(p.format_usage(), "usage: lustrix [-help]\n               [-loglevel LOGLEVEL]\n");
    EXPECT_EQ(p.format_help(),
              "usage: lustrix [-help]\n"
              "               [-loglevel LOGLEVEL]\n"
              "\n"
              "Raw\n"
              "      lustrix -a=1\n"
              "    \n"
              "\n"
              "Help:\n"
              "  -help  show this help message and exit\n"
              "\n"
              "Logging:\n"
              "  -loglevel LOGLEVEL\n");
    usages = saved_usages;
    helps = saved_helps;
}

namespace {
// The fields cover the kinds of setter: optional text, bool, Value, and an int filled by a
// hand-written lambda. name starts as "kept" so a test can tell a field that was left alone from
// one that was cleared.
struct Owner {
    std::optional<std::string> name{"kept"};
    std::optional<std::string> dir;
    bool verbose = false;
    Value level;
    int stored_by_hand = 0;
};

// Each row gives a group title ("" for the default group), the flag, its spec and an optional
// setter. -name stores under the dest "the_name". -unbound has no setter, so it is declared but
// never stored.
OptionBinding<Owner> owner_options() {
    return OptionBinding<Owner>({
        {"Files", "-dir", {.metavar = "DIR"}, into<Owner>(&Owner::dir)},
        {"", "-verbose", {.action = Action::StoreTrue}, into<Owner>(&Owner::verbose)},
        {"Levels", "-level", {.type = literal_eval()}, into<Owner>(&Owner::level)},
        {"Files", "-name", {.dest = "the_name"}, into<Owner>(&Owner::name)},
        {"Levels", "-count", {}, [](Owner& o, const Value& v) { o.stored_by_hand = std::stoi(str(v)); }},
        {"", "-unbound"},
    });
}
}  // namespace

// Group 0 is the default group. Named groups are created in the order they first appear, so Files
// is 1 and Levels is 2. Arguments keep the row order and record their group index, and dest is the
// flag without its dash unless a row sets it.
TEST(OptionBinding, DeclaresRowsInOrderUnderTheirGroups) {
    RecordingParser p(quiet());
    owner_options().declare(p);
    ASSERT_EQ(p.groups().size(), 3u);
    EXPECT_EQ(p.groups()[1].title(), "Files");
    EXPECT_EQ(p.groups()[2].title(), "Levels");
    std::vector<std::pair<std::string, int>> declared;
    for (const auto& a : p.arguments()) declared.emplace_back(a.flag + ":" + a.spec.dest, a.group);
    EXPECT_EQ(declared, (std::vector<std::pair<std::string, int>>{{"-dir:dir", 1},
                                                                 {"-verbose:verbose", 0},
                                                                 {"-level:level", 2},
                                                                 {"-name:the_name", 1},
                                                                 {"-count:count", 2},
                                                                 {"-unbound:unbound", 0}}));
}

TEST(OptionBinding, StoresWhatWasParsedAndLeavesTheRest) {
    const auto binding = owner_options();
    RecordingParser p(quiet());
    binding.declare(p);

    Owner given;
    // The "=" form sets dir. The -level text is read as a literal list, -count "7" goes through
    // stoi, and -unbound consumes x but fills no field.
    binding.apply(p.parse_known_args({"-dir=/d", "-verbose", "-level", "[1, 'a']", "-count", "7", "-unbound", "x"}).ns,
                  given);
    EXPECT_EQ(given.dir, "/d");
    EXPECT_TRUE(given.verbose);
    EXPECT_EQ(given.level, Value::parse(R"([1, "a"])"));
    EXPECT_EQ(given.stored_by_hand, 7);
    // Not given: a null in the namespace clears a text, a missing key leaves the field.
    EXPECT_EQ(given.name, std::nullopt);

    // This namespace is built by hand with only "dir", so every other field keeps its starting
    // value.
    Owner untouched;
    Value only_dir = {{"dir", "/e"}};
    binding.apply(only_dir, untouched);
    EXPECT_EQ(untouched.dir, "/e");
    EXPECT_EQ(untouched.name, "kept");
    EXPECT_FALSE(untouched.verbose);
    EXPECT_TRUE(untouched.level.is_null());
}

// Accepted: True, False and None; ints, including hex; floats; quoted strings, where adjacent
// quotes join ('it''s' gives its) and escapes are honored; lists; tuples, which become arrays and
// may end with a comma; and dicts. Rejected: lowercase true, empty or unclosed text, two values in
// a row, a list used as a dict key, and calls.
TEST(LiteralEval, AcceptsLiteralsAndRejectsEverythingElse) {
    const std::vector<std::pair<std::string, Value>> good = {
        {"True", true},
        {"False", false},
        {" None ", nullptr},
        {"42", 42},
        {"-7", -7},
        {"0x1F", 31},
        {"1.5", 1.5},
        {"-2e3", -2000.0},
        {"'it''s'", "its"},
        {"\"a\\nb\"", "a\nb"},
        {"[1, 'x', [True]]", Value::array({1, "x", Value::array({true})})},
        {"(1, 2,)", Value::array({1, 2})},
        {"[]", Value::array()},
        {"{'a': 1, 'b': [None]}", Value({{"a", 1}, {"b", Value::array({nullptr})}})},
    };
    for (const auto& [text, expected] : good) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_literal(text), expected);
    }
    for (const std::string bad : {"yes", "true", "", "[1,", "'open", "1 2", "{[1]: 2}", "abc()", "1.2.3", "{'a' 1}"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_literal(bad), ValueError);
    }
    // force_lower_str converts any text to lower case; it does not check that the word is a known
    // one.
    EXPECT_EQ(force_lower_str().convert("WaRnInG"), "warning");
}

// 200 levels of brackets are accepted, and the result dumps to 400 characters. At 201 levels, or
// when the text is never closed, the reader stops with the depth message once it opens too many
// levels, before it reaches the end of the text.
TEST(LiteralEval, NestingIsBoundedNotAStackOverflow) {
    auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    EXPECT_EQ(parse_literal(nested(200, '[', ']')).dump().size(), 400u);
    for (const std::string& deep : {nested(201, '[', ']'), nested(30000, '[', ']'), std::string(30000, '('),
                                   nested(30000, '{', '}'), std::string(30000, '[') + "1"}) {
        try {
            parse_literal(deep);
            ADD_FAILURE() << "read " << deep.size() << " characters";
        } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("nested deeper than 200 levels"), std::string::npos);
        }
    }
    // Depth is the nesting, not the count of containers.
    std::string wide = "[";
    for (int i = 0; i < 5000; ++i) wide += "[[1]],";
    // Each of the 5000 elements is only three levels deep, so the limit is never reached.
    EXPECT_EQ(parse_literal(wide + "]").size(), 5000u);
}

// expand_nargs_list drops empty words and leaves "dev1," as it is.
// remove_dups_from_multiple_nargs_list removes from each set any name seen in an earlier set, and
// drops a set that ends up empty, like the third set {"a"}.
TEST(NargsLists, ExpandAndRemoveDuplicatesAcrossSets) {
    EXPECT_EQ(expand_nargs_list({"dev1,", "", "dev2"}), (std::vector<std::string>{"dev1,", "dev2"}));
    using Sets = std::vector<std::vector<std::string>>;
    EXPECT_EQ(remove_dups_from_multiple_nargs_list(Sets{{"a", "b"}, {"c"}}), (Sets{{"a", "b"}, {"c"}}));
    EXPECT_EQ(remove_dups_from_multiple_nargs_list(Sets{{"a", "b"}, {"b", "c"}, {"a"}}), (Sets{{"a", "b"}, {"c"}}));
}
