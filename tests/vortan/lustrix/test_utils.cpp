/*
 * Tests the lustrix command-line and clean-device helpers with GoogleTest. The areas covered are
 * parsing against the process argument list, hiding the postback token in error text, reading
 * device sets from text or lists, mapping names to testbed devices, spotting logical routers, and
 * tearing down registered orchestrators. Tests install argument lists through proc::ArgvGuard and
 * read log output through LogCapture, which attaches a handler for one logger name only while it
 * is in scope. Registry tests save and empty the global orchestrator list through RegistryGuard,
 * so each one starts from an empty registry.
 */
#include "vortan/lustrix/utils.hpp"

#include "vortan/log.hpp"
#include "vortan/lustrix/exceptions.hpp"
#include "vortan/lustrix/internal.hpp"
#include "vortan/process.hpp"
#include "vortan/yaml.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace vortan;
using namespace vortan::lustrix;

namespace {

// Settings without the automatic help option, so each parser here knows only the options its test
// declares.
argparse::ParserSettings no_help() { return argparse::ParserSettings{.add_help = false}; }

// Returns the ArgsParseError message, or the marker "<no error>" when parsing succeeds; other
// exception types reach the test. Because tests compare the whole text, an unexpected success
// shows up as a plain mismatch against the marker.
std::string parse_error_text(argparse::ArgumentParser& parser) {
    try {
        parse_cli_args(parser);
    } catch (const ArgsParseError& e) {
        return e.what();
    }
    return "<no error>";
}

// Collects the records of one logger while it lives.
class LogCapture {
public:
    // The sink is added on construction and removed in the destructor, so records are collected
    // only while the capture is in scope.
    explicit LogCapture(std::string logger) : handler_(std::make_shared<Sink>(std::move(logger))) {
        log::add_handler(handler_);
    }
    ~LogCapture() { log::remove_handler(handler_); }
    // Records are in emit order; the reference stays valid while the capture lives but keeps
    // growing as more records arrive.
    const std::vector<log::Record>& records() const { return handler_->records; }

private:
    struct Sink : log::Handler {
        explicit Sink(std::string n) : name(std::move(n)) {}
        // Keeps only records whose logger name equals the given name exactly; records of any other
        // logger name are dropped.
        void emit(const log::Record& r) override {
            if (r.logger == name) records.push_back(r);
        }
        std::string name;
        std::vector<log::Record> records;
    };
    // Shared pointer because the same sink object is passed to log::add_handler and later to
    // log::remove_handler.
    std::shared_ptr<Sink> handler_;
};

}  // namespace

// ---- parse_cli_args / ArgvQuotingParser -----------------------------------------

TEST(ParseCliArgs, ConsumesKnownOptionsAndKeepsTheRestInOrder) {
    // parse_cli_args reads this list and writes back whatever the parser did not consume.
    proc::ArgvGuard guard({"prog", "-testbed_file", "a.yaml", "-foo", "x"});
    ArgvQuotingParser parser(no_help());
    parser.add_argument("-testbed_file");
    parser.add_argument("-no_mail", {.action = argparse::Action::StoreTrue});
    parser.add_argument("-logdir", {.default_value = "/tmp/logs"});
    // Consumed options come back keyed by name without the dash, and unknown words stay behind in
    // their original order. An option that is absent appears only if it has a default or a
    // store_true action, which gives false.
    EXPECT_EQ(parse_cli_args(parser),
              Value({{"testbed_file", "a.yaml"}, {"no_mail", false}, {"logdir", "/tmp/logs"}}));
    EXPECT_EQ(proc::argv(), (std::vector<std::string>{"prog", "-foo", "x"}));

    // Nothing left to parse: only the declared defaults, the list unchanged.
    EXPECT_EQ(parse_cli_args(parser), Value({{"no_mail", false}, {"logdir", "/tmp/logs"}}));
    // With only the program name left, parsing yields just the defaults and the list is unchanged.
    proc::set_argv({"prog"});
    EXPECT_EQ(parse_cli_args(parser), Value({{"no_mail", false}, {"logdir", "/tmp/logs"}}));
    EXPECT_EQ(proc::argv(), std::vector<std::string>{"prog"});
}

// A second parser sees only the words the first one left. The expected error text is: the
// remaining arguments joined by spaces (a word with a space, 'my file.yaml', is shown unquoted),
// CRLF, the parser message, CRLF, then format_help output.
TEST(ParseCliArgs, FailureAfterAnEarlierParserShowsTheRemainingWords) {
    proc::ArgvGuard guard({"/usr/bin/lustrix", "-clean_file", "c.yaml", "-bringup_log_level", "verbose",
                           "-logical_testbed_file", "my file.yaml"});
    ArgvQuotingParser first(no_help());
    first.add_argument("-clean_file");
    // Consumes -clean_file c.yaml, which is why those words are absent from the error text below.
    parse_cli_args(first);

    ArgvQuotingParser second(argparse::ParserSettings{.prog = "lustrix", .add_help = false});
    // 'verbose' is not among the choices, so the parse fails with the invalid-choice message.
    second.add_argument("-bringup_log_level", {.choices = {"debug", "info"}, .help = "Level."});
    const std::vector<std::string> before = proc::argv();
    const std::string text = parse_error_text(second);

    EXPECT_EQ(text,
              "The following arguments were used : /usr/bin/lustrix -bringup_log_level verbose "
              "-logical_testbed_file my file.yaml\r\n"
              "argument -bringup_log_level: invalid choice: 'verbose' (choose from 'debug', 'info')\r\n" +
                  second.format_help());
    // A failed parse leaves the process argument list exactly as it was before the call.
    EXPECT_EQ(proc::argv(), before);
}

TEST(ParseCliArgs, SecretTokenNeverAppearsInTheErrorText) {
    // The lists spell the token option in full, abbreviated, in -opt=value form and with a double
    // dash, and one value starts with a dash. Each list also has a word after the token value that
    // must be hidden.
    const std::vector<std::vector<std::string>> argvs = {
        {"lustrix", "-result_postback_token", "s3cr3t", "tail", "-bad"},
        {"lustrix", "-result_postback_token", "-s3cr3t", "tail", "-bad"},
        {"lustrix", "-result_postback_token=s3cr3t", "-bad"},
        {"lustrix", "-result_postback_t", "s3cr3t", "-bad"},
        {"lustrix", "-bad", "-result_post", "s3cr3t", "tail"},
        {"lustrix", "-bad", "--result_postback_token", "s3cr3t", "tail"},
        {"lustrix", "-result_postback_token", "s3cr3t", "-x tail", "-bad"},
    };
    for (const auto& args : argvs) {
        SCOPED_TRACE(::testing::PrintToString(args));
        proc::ArgvGuard guard(args);
        ArgvQuotingParser parser(no_help());
        // -bad expects a value and no list supplies one, so every parse fails and produces error
        // text.
        parser.add_argument("-bad");
        const std::string text = parse_error_text(parser);
        // Neither the token value nor the following word may appear, yet the mask marker must,
        // showing that something was hidden.
        EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
        EXPECT_EQ(text.find("tail"), std::string::npos) << text;
        EXPECT_NE(text.find(SECRET_MASK), std::string::npos) << text;
    }
    // The parser's own message is scrubbed as well (here an action that echoes its value).
    proc::ArgvGuard guard({"lustrix", "-result_postback_token", "s3cr3t"});
    ArgvQuotingParser parser(no_help());
    parser.add_argument("-result_postback_token",
                        {.action = argparse::Action::Custom,
                         .custom = [](argparse::ArgumentParser& p, argparse::Namespace&, const argparse::Argument&,
                                      const Value& v, const std::string&) { p.error("bad token " + str(v)); },
                         .nargs = "+"});
    EXPECT_EQ(parse_error_text(parser).find("s3cr3t"), std::string::npos);
    // The WordRule lists known option names, but only values after the token option are masked,
    // and each value word gets its own mask. In this example 'a' and 'b' become two masks, masking
    // stops at '-x', and r1 after -result_id is kept.
    EXPECT_EQ(mask_secret_args({"p", "-result_id", "r1", "-result_postback_token", "a", "b", "-x"},
                               argparse::WordRule({"-result_id", "-result_postback_token"})),
              (std::vector<std::string>{"p", "-result_id", "r1", "-result_postback_token", SECRET_MASK, SECRET_MASK,
                                        "-x"}));
}

// The cases show that the help text is suppressed when the last path component ends in lustrix or
// when the program runs as python -m vortan.lustrix. A suffix after the name (lustrix2), a shorter
// name (strix), or lustrix only as a directory keeps the text.
TEST(HelpSuppressLustrix, DependsOnTheProgramPath) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/usr/bin/lustrix", true},     {"lustrix", true},        {"/opt/x/mylustrix", true},
        {"/usr/bin/python3 -m vortan.lustrix", true},               {"/usr/bin/lustrix2", false},
        {"/usr/bin/xbringup", false},   {"strix", false},         {"/lustrix/bin/tool", false},
    };
    for (const auto& [prog, hidden] : cases) {
        SCOPED_TRACE(prog);
        proc::ArgvGuard guard({prog});
        EXPECT_EQ(help_suppress_lustrix("text"), hidden ? argparse::SUPPRESS : "text");
    }
}

// ---- validate_clean_devices ----------------------------------------------------

TEST(ValidateCleanDevices, DeviceSets) {
    // Empty, null-like and comment-only text, an empty mapping, 0 and false all give null. The
    // string "[]" gives an empty list instead. Whitespace splits plain text, and commas and quotes
    // stay inside the words. A list of plain names is one sorted set, but once any element is a
    // list, each element becomes its own set. A name already in an earlier set is dropped from
    // later ones, so [[a, b], [b, c]] gives [[a, b], [c]].
    const std::vector<std::pair<Value, Value>> cases = {
        {nullptr, nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {"~", nullptr},
        {"null", nullptr},
        {"# only a comment", nullptr},
        {" \n# a comment\n", nullptr},
        {Value::object(), nullptr},
        {0, nullptr},
        {false, nullptr},
        {"dev1", Value::parse(R"([["dev1"]])")},
        {"dev2 dev1", Value::parse(R"([["dev1", "dev2"]])")},
        {"dev2\tdev1\n", Value::parse(R"([["dev1", "dev2"]])")},
        {"[dev2, dev1]", Value::parse(R"([["dev1", "dev2"]])")},
        {"[dev1, [dev3, dev2], dev4]", Value::parse(R"([["dev1"], ["dev2", "dev3"], ["dev4"]])")},
        {"[[dev1, dev2]]", Value::parse(R"([["dev1", "dev2"]])")},
        {"['dev1', ['dev2', 'dev3']]", Value::parse(R"([["dev1"], ["dev2", "dev3"]])")},
        {"- [b, a]\n- c\n", Value::parse(R"([["a", "b"], ["c"]])")},
        {"dev1, dev2", Value::parse(R"([["dev1,", "dev2"]])")},
        {"'dev1 dev2'", Value::parse(R"([["'dev1", "dev2'"]])")},
        {"[]", Value::array()},
        {Value::parse(R"(["dev2", "dev1"])"), Value::parse(R"([["dev1", "dev2"]])")},
        {"[[a, b], [b, c]]", Value::parse(R"([["a", "b"], ["c"]])")},
        // several words are names as written, never the values YAML would make of them
        {"on 1001 null 2020-01-01 1:30 ~ 5", Value::parse(R"([["1001", "1:30", "2020-01-01", "5", "null", "on", "~"]])")},
        {"1001 on", Value::parse(R"([["1001", "on"]])")},
        {"['5']", Value::parse(R"([["5"]])")},
        {Value::parse(R"(["on", "1001"])"), Value::parse(R"([["1001", "on"]])")},
        {"['on', '1001', ['2020-01-01', '1:30']]", Value::parse(R"([["on"], ["1001"], ["1:30", "2020-01-01"]])")},
        {"'on'", Value::parse(R"([["'on'"]])")},
        // an explicit `!!str` (or `!`) tag makes what follows names, dates and numbers too
        {"!!str 2020-01-01", Value::parse(R"([["2020-01-01"]])")},
        {"!!str 5", Value::parse(R"([["5"]])")},
        {"!!str on # the bench switch", Value::parse(R"([["on"]])")},
        {"!!str 1:30 2020-01-01", Value::parse(R"([["1:30", "2020-01-01"]])")},
        {"! 2020-01-01", Value::parse(R"([["2020-01-01"]])")},
        {"[!!str 2020-01-01, dev1]", Value::parse(R"([["2020-01-01", "dev1"]])")},
        {"[[dev1, !!str 1:30], !!str 2020-01-01]", Value::parse(R"([["1:30", "dev1"], ["2020-01-01"]])")},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input.dump());
        // Sets sort in plain string order, so '1001' < '1:30' < '2020-01-01' < '5' < 'null' < 'on'
        // < '~' because '0' comes before ':' and '~' comes last.
        EXPECT_EQ(validate_clean_devices(input), expected);
    }
}

// validate_clean_device_list takes an already-loaded list, so '1001' or 'on' stay names without
// any YAML reading, and the same set rules apply. A plain string is refused even though
// validate_clean_devices accepts one.
TEST(ValidateCleanDevices, CleanFileListIsTakenAsData) {
    const std::vector<std::pair<Value, Value>> cases = {
        {nullptr, nullptr},
        {Value::array(), Value::array()},
        {Value::parse(R"(["b", "a"])"), Value::parse(R"([["a", "b"]])")},
        {Value::parse(R"([["r3"], "r1"])"), Value::parse(R"([["r3"], ["r1"]])")},
        {Value::parse(R"(["1001", ["on", "null"], "2020-01-01", "1:30"])"),
         Value::parse(R"([["1001"], ["null", "on"], ["2020-01-01"], ["1:30"]])")},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input.dump());
        EXPECT_EQ(validate_clean_device_list(input), expected);
    }
    // Refusal messages print values in Python style: True, None and single-quoted lists and
    // mappings. A non-string at the top level must be a "list or string"; inside a set it must be
    // a "string".
    const std::vector<std::pair<Value, std::string>> refused = {
        {Value::parse(R"(["r1", 1001])"), "Clean device 1001 has an invalid type.  It must be specified as a list or string."},
        {Value::parse(R"([["r1", true]])"), "Clean device True has an invalid type.  It must be specified as a string."},
        {"r1", "Devices to clean (r1) were specified using an unsupported format."},
    };
    for (const auto& [input, message] : refused) {
        SCOPED_TRACE(input.dump());
        try {
            validate_clean_device_list(input);
            ADD_FAILURE() << "accepted";
        } catch (const CleanDeviceValidationError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// A repeated name stays only where it first appears, and a set left empty is removed. For [r2,
// [r1, r2], r1], r2 is dropped from the second set and the lone r1 set disappears.
TEST(ValidateCleanDevices, NameGivenTwiceIsKeptOnceWithAWarning) {
    LogCapture logs("vortan.lustrix.utils");
    EXPECT_EQ(validate_clean_devices("[r2, [r1, r2], r1]"), Value::parse(R"([["r2"], ["r1"]])"));
    EXPECT_EQ(validate_clean_devices("r1 r1"), Value::parse(R"([["r1"]])"));
    // One record per call: the repeated names of a call are gathered into a single warning, listed
    // in first-seen order.
    ASSERT_EQ(logs.records().size(), 2u);
    EXPECT_EQ(logs.records()[0].message, "Devices to clean ['r2', 'r1'] are given more than once; each is cleaned once.");
    EXPECT_EQ(logs.records()[1].level, log::WARNING);
}

// Names are matched to testbed devices by name or alias, as plain text. A device already chosen is
// not selected again, unknown names are dropped with a warning, and sets left empty vanish from
// the result.
TEST(DevicesOfSets, NamesAndAliasesSelectEachDeviceOnce) {
    auto tb = testbed_from_config(Value::parse(R"({"testbed": {"name": "tb"}, "devices": {
        "r1": {"alias": "first"}, "r2": {}, "1001": {}, "on": {}}})"));
    auto names = [](const std::vector<std::vector<Devices::Ptr>>& sets) {
        Value out = Value::array();
        for (const auto& set : sets) {
            Value names = Value::array();
            for (const auto& d : set) names.push_back(d->name);
            out.push_back(names);
        }
        return out;
    };
    LogCapture logs("vortan.lustrix.utils");
    EXPECT_EQ(names(devices_of_sets(*tb, Value::parse(R"([["first", "r1"], ["ghost", "r2"], ["r1"], ["1001", "on"]])"))),
              Value::parse(R"([["r1"], ["r2"], ["1001", "on"]])"));
    std::vector<std::string> lines;
    for (const auto& r : logs.records()) lines.push_back(log::level_name(r.level) + " " + r.message);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "WARNING Devices to clean ['first', 'r1'] name the same device 'r1'; it is cleaned once.",
                         "WARNING Devices to clean ['first', 'r1'] name the same device 'r1'; it is cleaned once.",
                         "WARNING Devices to clean ['ghost'] are no devices of testbed 'tb'; they are not cleaned.",
                     }));

    // A single empty set gives an empty result without error; the error below needs names that all
    // fail to match.
    EXPECT_TRUE(devices_of_sets(*tb, Value::parse(R"([[]])")).empty());   // no names given
    try {
        devices_of_sets(*tb, Value::parse(R"([["ghost"], ["spook"]])"));
        ADD_FAILURE() << "accepted";
    } catch (const CleanDeviceValidationError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "None of the devices to clean ['ghost', 'spook'] is a device of testbed 'tb': nothing to clean.");
    }
}

TEST(ValidateCleanDevices, RefusedFormsAndTheirMessages) {
    // Suffix used when the text cannot be loaded as YAML at all.
    const std::string tail1 = " were specified using an unsupported format.  They must be loadable as a YAML string.";
    // Plain words followed by a bracket get the bracket advice. A mapping, a bare number, or lists
    // nested three deep are refused. Inside brackets, numbers, null, booleans, dates and mappings
    // are refused unless tagged as text. A single bare word that YAML reads as a number, truth
    // value or date is refused with advice to write it quoted in a list, and a date with a time
    // counts as one value.
    const std::vector<std::pair<Value, std::string>> cases = {
        {"[dev1, dev2", "Devices to clean ([dev1, dev2)" + tail1},
        {"dev1 [dev2]",
         "Devices to clean (dev1 [dev2]) were specified using an unsupported format.  Try enclosing with square "
         "brackets."},
        {R"("dev\x5b1")",
         R"(Devices to clean ("dev\x5b1") were specified using an unsupported format.  Try enclosing with square )"
         "brackets."},
        {Value({{"a", "b"}}), "Devices to clean ({'a': 'b'}) were specified using an unsupported format."},
        {7, "Devices to clean (7) were specified using an unsupported format."},
        {"[a, [b, [c, d]]]", "Clean device ['c', 'd'] has an invalid type.  It must be specified as a string."},
        {Value::parse(R"(["dev1", ["dev2"]])"),
         "Clean device ['dev2'] has an invalid type.  It must be specified as a string."},
        {"[dev1, 5]", "Clean device 5 has an invalid type.  It must be specified as a list or string."},
        {"[dev1, null]", "Clean device None has an invalid type.  It must be specified as a list or string."},
        {"[dev1, true]", "Clean device True has an invalid type.  It must be specified as a list or string."},
        {"[dev1, {a: b}]", "Clean device {'a': 'b'} has an invalid type.  It must be specified as a list or string."},
        {"[dev1, 2020-01-01]", "Clean device 2020-01-01 has an invalid type.  It must be specified as a list or string."},
        {"[[dev1, 2020-01-01]]", "Clean device 2020-01-01 has an invalid type.  It must be specified as a string."},
        {"{a: b}", "Devices to clean ({a: b}) were specified using an unsupported format."},
        {"edge1: core1", "Devices to clean (edge1: core1) were specified using an unsupported format."},
        // one word that reads as a value: refused, saying how to name such a device
        {"5", "Devices to clean (5) were specified using an unsupported format.  5 reads as a number, not as a "
              "device name; to clean a device named 5, write ['5']."},
        {" 1001 # a comment", "Devices to clean ( 1001 # a comment) were specified using an unsupported format.  "
                              "1001 reads as a number, not as a device name; to clean a device named 1001, write "
                              "['1001']."},
        {"1:30", "Devices to clean (1:30) were specified using an unsupported format.  1:30 reads as a number, not "
                 "as a device name; to clean a device named 1:30, write ['1:30']."},
        {"true", "Devices to clean (true) were specified using an unsupported format.  true reads as a truth value, "
                 "not as a device name; to clean a device named true, write ['true']."},
        {"on", "Devices to clean (on) were specified using an unsupported format.  on reads as a truth value, not "
               "as a device name; to clean a device named on, write ['on']."},
        {"2020-01-01", "Devices to clean (2020-01-01) were specified using an unsupported format.  2020-01-01 reads "
                       "as a date, not as a device name; to clean a device named 2020-01-01, write ['2020-01-01']."},
        // a date and time is one timestamp, not two words
        {"2020-01-01 10:00:00", "Devices to clean (2020-01-01 10:00:00) were specified using an unsupported format.  "
                                "2020-01-01 10:00:00 reads as a date, not as a device name; to clean a device named "
                                "2020-01-01 10:00:00, write ['2020-01-01 10:00:00']."},
        // a tag other than text keeps the value: the advice names what was written
        {"!!int 5", "Devices to clean (!!int 5) were specified using an unsupported format.  5 reads as a number, "
                    "not as a device name; to clean a device named 5, write ['5']."},
        {"[dev1, !!bool on]", "Clean device True has an invalid type.  It must be specified as a list or string."},
    };
    for (const auto& [input, message] : cases) {
        SCOPED_TRACE(input.dump());
        try {
            validate_clean_devices(input);
            ADD_FAILURE() << "accepted";
        } catch (const CleanDeviceValidationError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    // The YAML error is attached as the cause.
    try {
        validate_clean_devices("[dev1, dev2");
        ADD_FAILURE() << "accepted";
    } catch (const CleanDeviceValidationError& e) {
        EXPECT_THROW(std::rethrow_if_nested(e), YamlError);
    }
    // A base-60 number in a list is refused whatever number the reader makes of it.
    try {
        validate_clean_devices("[dev1, 1:30]");
        ADD_FAILURE() << "accepted";
    } catch (const CleanDeviceValidationError& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("Clean device ", 0), 0u) << text;
        EXPECT_TRUE(text.ends_with(" has an invalid type.  It must be specified as a list or string.")) << text;
    }
}

// ---- actual device names -------------------------------------------------------

TEST(UpdateCleandefs, RewritesNamesToActualDevices) {
    // Aliases resolve to device names: r1 and act-1 both mean act-1, so ["r1", "r2", "act-1"]
    // shrinks to two names. The other keys such as class and timeout are kept.
    auto tb = testbed_from_config(Value::parse(R"({"devices": {
        "act-1": {"alias": "r1"}, "act-2": {"alias": "r2"}, "sw": {}}})"));
    Value by_logical = Value::parse(R"({"class": "m.C", "devices": ["r1", "r2", "act-1"], "timeout": 5})");
    Value with_dups = Value::parse(R"({"devices": ["sw", "sw"]})");
    Value unknown = Value::parse(R"({"devices": ["sw", "ghost"]})");
    Value no_devices = Value::parse(R"({"class": "m.C"})");
    Value null_devices = Value::parse(R"({"devices": null})");
    Value nested = Value::parse(R"({"devices": ["sw", ["x"]]})");
    Value not_a_mapping = "sw";
    // Copied before the call because the expected warning shows the definition as given, and the
    // call may reorder its list.
    const Value original_unknown = unknown;

    LogCapture logs("vortan.lustrix.utils");
    // Definitions are edited in place through the pointers. Log lines follow the order of this
    // list: missing, null or non-string 'devices' and non-mappings log an ERROR and are left
    // unchanged.
    update_cleandefs_with_actual_device_names(
        tb.get(), {&by_logical, &no_devices, &with_dups, &null_devices, &unknown, &nested, &not_a_mapping});

    // The rewritten lists have no fixed order, so they are compared after sorting.
    auto sorted = [](Value v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(by_logical["devices"]), Value::parse(R"(["act-1", "act-2"])"));
    EXPECT_EQ(by_logical["timeout"], 5);
    // Duplicate names collapse to one.
    EXPECT_EQ(with_dups["devices"], Value::parse(R"(["sw"])"));
    // An unknown name is kept in the list and only warned about.
    EXPECT_EQ(sorted(unknown["devices"]), Value::parse(R"(["ghost", "sw"])"));
    EXPECT_EQ(no_devices, Value::parse(R"({"class": "m.C"})"));
    EXPECT_EQ(null_devices, Value::parse(R"({"devices": null})"));
    EXPECT_EQ(nested, Value::parse(R"({"devices": ["sw", ["x"]]})"));
    EXPECT_EQ(not_a_mapping, "sw");

    std::vector<std::string> lines;
    for (const auto& r : logs.records()) lines.push_back(log::level_name(r.level) + " " + r.message);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ERROR Cleaner definition does not have 'devices' key : {'class': 'm.C'}",
                         "ERROR Cleaner definition does not have 'devices' key : {'devices': None}",
                         "WARNING Device ghost was detected in cleaner configuration " + repr(original_unknown) +
                             " but no corresponding device could be found in the testbed configuration.",
                         "ERROR Cleaner definition does not have 'devices' key : {'devices': ['sw', ['x']]}",
                         "ERROR Cleaner definition does not have 'devices' key : sw",
                     }));
}

// Without a testbed every name is kept and warned once, so two names give two records; an empty
// list of definitions logs nothing.
TEST(UpdateCleandefs, WithoutTestbedEveryNameIsWarnedAndKept) {
    Value a = Value::parse(R"({"devices": ["d1", "d2"]})");
    LogCapture logs("vortan.lustrix.utils");
    update_cleandefs_with_actual_device_names(nullptr, {&a});
    EXPECT_EQ(a["devices"], Value::parse(R"(["d1", "d2"])"));
    EXPECT_EQ(logs.records().size(), 2u);

    LogCapture quiet("vortan.lustrix.utils");
    update_cleandefs_with_actual_device_names(nullptr, {});
    EXPECT_TRUE(quiet.records().empty());
}

// Only a device with both a type and logical true counts. A missing devices key, an empty mapping,
// logical without a type, or a type without logical all give false.
TEST(LogicalRouters, DetectedOnlyOnTypedDevices) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"testbed": {"name": "t"}})", false},
        {R"({"devices": {}})", false},
        {R"({"devices": {"a": {"logical": true}}})", false},
        {R"({"devices": {"a": {"type": "router", "logical": false}, "b": {"type": "router", "logical": true}}})",
         true},
        {R"({"devices": {"a": {"type": "router"}}})", false},
    };
    for (const auto& [json, expected] : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(testbed_config_contains_logical_routers(Value::parse(json)), expected);
    }
    // A string value is read as a YAML file path, and an input stream is read directly. YAML 'yes'
    // counts as true, and a missing file throws.
    proc::TempDir dir("lrtest");
    std::ofstream(dir.name() + "/l.yaml") << "devices:\n  r1:\n    type: router\n    logical: yes\n";
    EXPECT_TRUE(testbed_config_contains_logical_routers(Value(dir.name() + "/l.yaml")));
    std::istringstream stream("devices:\n  r1: {type: router, logical: true}\n");
    EXPECT_TRUE(testbed_config_contains_logical_routers(stream));
    EXPECT_THROW(testbed_config_contains_logical_routers(Value(dir.name() + "/none.yaml")), std::exception);
}

// ---- registry ------------------------------------------------------------------

namespace {
// Records the flag of every call and marks itself down on the first. When built with fail set, it
// throws once on that first call; later calls only record the flag and return.
struct FakeOrchestrator : RegisteredOrchestrator {
    explicit FakeOrchestrator(std::string n, bool fail = false) : name(std::move(n)), fail_once(fail) {}
    bool shutting_down() const override { return down; }
    void tear_down_topology(bool raise_stored_exception) override {
        calls.push_back(raise_stored_exception);
        if (down) return;   // a teardown runs once
        down = true;
        if (fail_once) throw RuntimeError(name + " failed");
    }
    std::string name;
    bool fail_once;
    bool down = false;
    std::vector<bool> calls;
};

// Copies and empties the global orchestrator list, then restores the copy on destruction, so
// registry tests neither see nor disturb other registered instances.
struct RegistryGuard {
    RegistryGuard() : saved(bringup_globals().bringup_instances) { bringup_globals().bringup_instances.clear(); }
    ~RegistryGuard() { bringup_globals().bringup_instances = saved; }
    std::vector<std::shared_ptr<RegisteredOrchestrator>> saved;
};
}  // namespace

// The utils logger is expected at WARNING level without any test having set it.
TEST(Registry, UtilsLoggerIsQuietFromLoad) {
    EXPECT_EQ(log::getLogger("vortan.lustrix.utils").level(), log::WARNING);
}

// Teardown runs over the entries in list order with the flag true and lets the first exception
// out, so entries after a failing one are not reached.
TEST(Registry, TearDownAllWalksInOrderAndStopsAtTheFirstFailure) {
    RegistryGuard guard;
    auto& list = bringup_globals().bringup_instances;

    tear_down_all_topologies();   // empty registry: nothing to do

    auto first = std::make_shared<FakeOrchestrator>("first", true);
    auto second = std::make_shared<FakeOrchestrator>("second");
    list.push_back(first);
    // A null entry between the two orchestrators checks that teardown passes over it.
    list.push_back(nullptr);
    list.push_back(second);

    EXPECT_THROW(
        {
            try {
                tear_down_all_topologies();
            } catch (const RuntimeError& e) {
                EXPECT_STREQ(e.what(), "first failed");
                throw;
            }
        },
        RuntimeError);
    EXPECT_EQ(first->calls, std::vector<bool>{true});
    EXPECT_TRUE(second->calls.empty());

    // Again: the first only repeats its call, the second is torn down now; the null entry
    // is passed over.
    tear_down_all_topologies();
    EXPECT_EQ(first->calls, (std::vector<bool>{true, true}));
    EXPECT_EQ(second->calls, std::vector<bool>{true});
    EXPECT_TRUE(second->shutting_down());
    // Teardown leaves every entry, the null one included, in the registry.
    EXPECT_EQ(list.size(), 3u);
}
