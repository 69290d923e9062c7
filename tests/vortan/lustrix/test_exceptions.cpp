#include "vortan/lustrix/exceptions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace vortan::lustrix {
namespace {

std::string joined(const std::vector<std::string>& pieces) {
    return std::accumulate(pieces.begin(), pieces.end(), std::string());
}

// A failure three links deep: OSError <- ValueError <- ArgsParseError.
std::exception_ptr chained_failure() {
    try {
        try {
            try {
                throw vortan::OSError("disk gone");
            } catch (...) {
                std::throw_with_nested(vortan::ValueError("bad value"));
            }
        } catch (...) {
            std::throw_with_nested(ArgsParseError("cannot parse -testbed_file"));
        }
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST(Exceptions, TextForms) {
    EXPECT_STREQ(YamlConfigError("bad key").what(), "bad key");
    const NoConnectionError no_conn(40123, 777);
    const std::string text = no_conn.what();
    EXPECT_NE(text.find("40123"), std::string::npos);
    EXPECT_NE(text.find("777"), std::string::npos);
    EXPECT_EQ(no_conn.port(), 40123);
    EXPECT_EQ(no_conn.pid(), 777);
    for (const Error& e : std::initializer_list<Error>{TopologyTerminatedDueToSignal(),
                                                       FailedToCreateBringupWorker(),
                                                       NoOrchestratorSpecified(), ServerNotStarted()})
        EXPECT_STRNE(e.what(), "");
    EXPECT_EQ(exception_type_name(std::make_exception_ptr(FailedToCreateBringupWorker())),
              "FailedToCreateBringupWorker");
}

TEST(Exceptions, RecordFollowsNestedCauses) {
    const ErrorRecord rec = ErrorRecord::from_exception(chained_failure());
    EXPECT_EQ(rec.type_name, "ArgsParseError");
    EXPECT_EQ(rec.message, "cannot parse -testbed_file");
    EXPECT_FALSE(rec.stack.empty());
    ASSERT_EQ(rec.causes.size(), 2u);
    EXPECT_EQ(rec.causes[0].type_name, "ValueError");
    EXPECT_EQ(rec.causes[1].type_name, "OSError");
    EXPECT_EQ(rec.causes[1].message, "disk gone");

    // Standard and foreign kinds are named too; a nested wrapper shows its own kind.
    std::exception_ptr std_err;
    try {
        try {
            throw 42;
        } catch (...) {
            std::throw_with_nested(std::runtime_error("outer"));
        }
    } catch (...) {
        std_err = std::current_exception();
    }
    const ErrorRecord srec = ErrorRecord::from_exception(std_err);
    EXPECT_EQ(srec.type_name, "std::runtime_error");
    ASSERT_EQ(srec.causes.size(), 1u);
    EXPECT_EQ(srec.causes[0].type_name, "int");

    EXPECT_EQ(ErrorRecord::from_exception(std::make_exception_ptr(vortan::KeyboardInterrupt{})).type_name,
              "KeyboardInterrupt");
    EXPECT_THROW(ErrorRecord::from_value(Value::array()), vortan::ValueError);
    EXPECT_THROW(ErrorRecord::from_value(Value{{"type", 3}}), vortan::ValueError);
}

TEST(Exceptions, CleanExceptionCrossesProcessesIntact) {
    const CleanExceptionWithTraceback sent(chained_failure(), "router1");
    const std::string text = sent.what();
    EXPECT_NE(text.find("router1"), std::string::npos) << text;
    EXPECT_NE(text.find("ArgsParseError: cannot parse -testbed_file"), std::string::npos) << text;

    // As a queue frame carries it: CBOR bytes of the value.
    const std::vector<std::uint8_t> frame = Value::to_cbor(sent.to_value());
    const CleanExceptionWithTraceback received =
        CleanExceptionWithTraceback::from_value(Value::from_cbor(frame));
    EXPECT_EQ(received.device_name(), "router1");
    EXPECT_STREQ(received.what(), sent.what());
    EXPECT_EQ(received.record().type_name, sent.record().type_name);
    EXPECT_EQ(received.record().message, sent.record().message);
    EXPECT_EQ(received.record().stack, sent.record().stack);
    ASSERT_EQ(received.record().causes.size(), 2u);
    EXPECT_EQ(received.record().causes[1].type_name, "OSError");
    EXPECT_EQ(received.record().causes[1].stack, sent.record().causes[1].stack);
    EXPECT_EQ(received.to_value(), sent.to_value());

    // Raised on the engine side, the report shows the child's whole chain.
    const std::string report = joined(format_exception(std::make_exception_ptr(received)));
    for (const char* part : {"OSError: disk gone", "ValueError: bad value",
                             "ArgsParseError: cannot parse -testbed_file",
                             "CleanExceptionWithTraceback: "})
        EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
    EXPECT_LT(report.find("OSError"), report.find("CleanExceptionWithTraceback"));

    EXPECT_THROW(CleanExceptionWithTraceback::from_value(Value{{"device", "r1"}}), vortan::ValueError);
}

TEST(Exceptions, FormatExceptionPrintsChainRootCauseFirst) {
    const std::vector<std::string> pieces = format_exception(chained_failure());
    const std::string report = joined(pieces);
    const std::string link = "\nThe above exception was the direct cause of the following exception:\n\n";
    EXPECT_EQ(std::count(pieces.begin(), pieces.end(), link), 2);
    EXPECT_EQ(std::count(pieces.begin(), pieces.end(), "Traceback (most recent call last):\n"), 3);
    EXPECT_EQ(pieces.front(), "Traceback (most recent call last):\n");
    EXPECT_EQ(pieces.back(), "ArgsParseError: cannot parse -testbed_file\n");
    const auto os = report.find("OSError: disk gone\n");
    const auto value = report.find("ValueError: bad value\n");
    ASSERT_NE(os, std::string::npos) << report;
    ASSERT_NE(value, std::string::npos) << report;
    EXPECT_LT(os, value);
    // Frames are indented "file:line in function" lines between a header and the error
    // line, outermost first: the root cause's innermost frame is where it was raised.
    for (const auto& piece : pieces) {
        if (piece.rfind("  ", 0) != 0) continue;
        EXPECT_THAT(piece, ::testing::MatchesRegex("  [^ ]+:[0-9]+ in [^<>?]+\n")) << piece;
    }
    const auto root_error = std::find(pieces.begin(), pieces.end(), "OSError: disk gone\n");
    ASSERT_NE(root_error, pieces.begin());
    EXPECT_THAT(*(root_error - 1),
                ::testing::MatchesRegex("  tests/vortan/lustrix/test_exceptions\\.cpp:[0-9]+ in .*chained_failure\n"));

    EXPECT_EQ(joined(format_exception(std::make_exception_ptr(vortan::KeyboardInterrupt{}))),
              "Traceback (most recent call last):\nKeyboardInterrupt\n");
}

TEST(Exceptions, UserExceptionOfALocalFailureIsCaughtByItsKind) {
    std::exception_ptr original = std::make_exception_ptr(CleanDeviceValidationError("no such device r9"));
    const BringupExceptionWithTraceback wrapper(original);
    EXPECT_STREQ(wrapper.what(), "CleanDeviceValidationError: no such device r9");
    // Wrapping a wrapper changes nothing for the user.
    const BringupExceptionWithTraceback twice(std::make_exception_ptr(wrapper));
    for (const auto* w : {&wrapper, &twice}) {
        try {
            std::rethrow_exception(w->get_user_exception());
        } catch (const CleanDeviceValidationError& e) {
            EXPECT_STREQ(e.what(), "no such device r9");
        } catch (...) {
            ADD_FAILURE() << "user exception not caught by its kind";
        }
    }
    EXPECT_EQ(wrapper.record().type_name, "CleanDeviceValidationError");
    std::string chained_text;
    try {
        std::rethrow_exception(BringupExceptionWithTraceback(chained_failure()).get_user_exception());
    } catch (const ArgsParseError&) {
        chained_text = joined(format_exception(std::current_exception()));
    }
    EXPECT_NE(chained_text.find("OSError: disk gone"), std::string::npos) << chained_text;
}

TEST(Exceptions, UserExceptionOfARemoteFailureCarriesTheRecord) {
    const ErrorRecord remote{"KeyError", "'r1'", {"inner frame", "outer frame"},
                             {{"OSError", "socket closed", {"io frame"}, {}}}};
    const BringupExceptionWithTraceback wrapper(remote);
    EXPECT_STREQ(wrapper.what(), "KeyError: 'r1'");
    const std::exception_ptr user = wrapper.get_user_exception();
    try {
        std::rethrow_exception(user);
    } catch (const RemoteError& e) {
        EXPECT_EQ(e.type_name(), "KeyError");
        EXPECT_STREQ(e.what(), "'r1'");
    }
    EXPECT_EQ(vortan::exception_type_name(user), "KeyError");
    EXPECT_EQ(joined(format_exception(user)),
              "Traceback (most recent call last):\n"
              "  io frame\n"
              "OSError: socket closed\n"
              "\nThe above exception was the direct cause of the following exception:\n\n"
              "Traceback (most recent call last):\n"
              "  outer frame\n"
              "  inner frame\n"
              "KeyError: 'r1'\n");
}

}  // namespace
}  // namespace vortan::lustrix
