/*
 * Tests the command-line option parsers: the worker parser filled by populate_base_bringup_parser
 * and the manager parser filled by populate_raisel_parser. Each case sets the process argv with
 * proc::ArgvGuard and builds an ArgvQuotingParser without an automatic help option. It then calls
 * parse_cli_args, which returns the recognized options as a Value mapping and leaves in proc::argv
 * only the arguments it did not take. Help checks go through shown_options, which lists the
 * visible flags of each group. The last test shows that the manager parser, run first, removes the
 * shared option, so a worker parser built afterwards no longer sees it.
 */
#include "vortan/lustrix/exceptions.hpp"
#include "vortan/lustrix/liftopts.hpp"
#include "vortan/lustrix/raiselopts.hpp"
#include "vortan/lustrix/utils.hpp"
#include "vortan/process.hpp"

#include <gtest/gtest.h>

using namespace vortan;
using namespace vortan::lustrix;

namespace {
// The automatic help flag is left out so that "-help" is an ordinary worker option; the third case
// of ValuesAsDelivered expects it back as {"help", true}.
argparse::ParserSettings no_help() { return argparse::ParserSettings{.add_help = false}; }

// Group title -> option flags shown in the help, in order.
std::string shown_options(const argparse::ArgumentParser& p) {
    // Groups are walked in their declared order, and arguments in theirs. A group with no visible
    // argument adds nothing, so a parser whose options are all hidden yields the empty string.
    std::string out;
    for (const auto& g : p.groups()) {
        std::string flags;
        // An argument belongs to this group when its group index addresses the same entry of
        // groups() as g; hidden arguments are left out of the help.
        for (const auto& a : p.arguments())
            if (&p.groups()[static_cast<std::size_t>(a.group)] == &g && !a.hidden()) flags += " " + a.flag;
        if (!flags.empty()) out += g.title() + ":" + flags + "\n";
    }
    return out;
}
}  // namespace

// The expected mappings show the normalizing done while parsing: the level "WARNING" becomes
// "warning", "True" and "=False" become booleans, and a bare -skip_teardown becomes true. "help"
// is present as false even when it is not given, and options left unset are absent.
TEST(WorkerOptions, ValuesAsDelivered) {
    struct Case {
        std::vector<std::string> argv;
        Value expected;
    };
    const std::vector<Case> cases = {
        {{"xbringup"}, {{"help", false}}},
        {{"xbringup", "-bringup_log_level", "WARNING", "-skip_teardown", "-interactive", "True"},
         {{"help", false}, {"bringup_log_level", "warning"}, {"skip_teardown", true}, {"interactive", true}}},
        {{"xbringup", "-help", "-interactive=False", "-topology_name", "t1", "-testbed_file", "tb.yaml",
          "-logical_testbed_file", "l.yaml", "-tb_yaml_output_file_name", "o.yaml"},
         {{"help", true}, {"testbed_file", "tb.yaml"}, {"logical_testbed_file", "l.yaml"},
          {"tb_yaml_output_file_name", "o.yaml"}, {"topology_name", "t1"}, {"interactive", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.argv));
        proc::ArgvGuard guard(c.argv);
        ArgvQuotingParser parser(no_help());
        populate_base_bringup_parser(parser);
        Value got = parse_cli_args(parser);
        // The mapping holds exactly the expected keys.
        EXPECT_EQ(got.size(), c.expected.size()) << got.dump();
        for (const auto& [k, v] : c.expected.items()) EXPECT_EQ(got[k], v) << k;
        // Every recognized argument is taken out of the process argv, so only the program name is
        // left.
        EXPECT_EQ(proc::argv(), std::vector<std::string>{c.argv.front()});
    }
}

// The three failures are a level outside the allowed choices, a boolean that is neither true nor
// false, and an option given without its value. Each ends in ArgsParseError, and argv is left
// exactly as given.
TEST(WorkerOptions, BadValuesFailThroughTheParserError) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"xbringup", "-bringup_log_level", "verbose"},
             {"xbringup", "-interactive", "yes"},
             {"xbringup", "-testbed_file"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        proc::ArgvGuard guard(args);
        ArgvQuotingParser parser(no_help());
        populate_base_bringup_parser(parser);
        EXPECT_THROW(parse_cli_args(parser), ArgsParseError);
        EXPECT_EQ(proc::argv(), args);
    }
}

// The options offered depend on the program name taken from argv[0]. Under "lustrix" only two
// integration options show and there is no logging group. Under "xbringup" the logging group and
// -topology_name appear as well. The usage line names the program by its base name, without the
// directory.
TEST(WorkerOptions, HelpShowsOptionsByProgramName) {
    {
        proc::ArgvGuard guard({"/usr/bin/lustrix"});
        ArgvQuotingParser parser(no_help());
        populate_base_bringup_parser(parser);
        EXPECT_EQ(shown_options(parser),
                  "Bringup Vortan Integration options: -logical_testbed_file -tb_yaml_output_file_name\n");
        EXPECT_EQ(parser.format_usage(),
                  "usage: lustrix [-logical_testbed_file FILE] [-tb_yaml_output_file_name FILE]\n");
    }
    proc::ArgvGuard guard({"/usr/bin/xbringup"});
    ArgvQuotingParser parser(no_help());
    populate_base_bringup_parser(parser);
    EXPECT_EQ(shown_options(parser),
              "Bringup Logging options: -bringup_log_level\n"
              "Bringup Vortan Integration options: -logical_testbed_file -tb_yaml_output_file_name "
              "-topology_name\n");
    const std::string help = parser.format_help();
    // The help text lists the allowed levels in lowercase, puts the logging group before the
    // integration group, and contains no "Unit Test" text.
    EXPECT_NE(help.find("-bringup_log_level {debug,info,warning,error,critical}"), std::string::npos) << help;
    EXPECT_LT(help.find("Bringup Logging options:"), help.find("Bringup Vortan Integration options:"));
    EXPECT_EQ(help.find("Unit Test"), std::string::npos);

    // Help texts as declared (the option's text is kept with its blanks).
    for (const auto& a : parser.arguments()) {
        // Only -logical_testbed_file is checked; its help text keeps the double spaces between
        // sentences and at the end.
        if (a.flag != "-logical_testbed_file") continue;
        EXPECT_EQ(a.spec.help,
                      "User-specified testbed configuration that may contain actual static device configuration "
                      "and logical device constraints.  Logical devices are placeholders for actual devices.  ");
    }
}

// Every manager option is hidden, so the help shows nothing and the usage is just the program
// name. Parsing takes -bringup_log_level, -orch and -clean_file out of argv. It returns them with
// the level in lowercase and -orch under the key "orchestrator", and leaves -topology_name for the
// worker.
TEST(ManagerOptions, NothingShownAndFirstParserTakesTheSharedOption) {
    proc::ArgvGuard guard({"xbringup", "-bringup_log_level", "Debug", "-orch", "pkg.mod.Orch", "-clean_file",
                           "c.yaml", "-topology_name", "t"});
    ArgvQuotingParser manager(no_help());
    populate_raisel_parser(manager);
    EXPECT_EQ(shown_options(manager), "");
    EXPECT_EQ(manager.format_usage(), "usage: xbringup\n");

    Value got = parse_cli_args(manager);
    EXPECT_EQ(got, Value({{"clean_file", "c.yaml"}, {"bringup_log_level", "debug"}, {"orchestrator", "pkg.mod.Orch"}}));
    EXPECT_EQ(proc::argv(), (std::vector<std::string>{"xbringup", "-topology_name", "t"}));

    // The worker's parser later sees no -bringup_log_level.
    ArgvQuotingParser worker(no_help());
    // The worker parser reads the argv the manager left behind, so the log level is absent from
    // its result while -topology_name still arrives.
    populate_base_bringup_parser(worker);
    got = parse_cli_args(worker);
    EXPECT_FALSE(got.contains("bringup_log_level"));
    EXPECT_EQ(got["topology_name"], "t");
}
