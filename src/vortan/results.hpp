// Test results: the result values, their combination, result contexts and counters.
#pragma once

#include "vortan/value.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vortan::results {

// A result value. Results combine by keeping the more severe of the two
// (null < skipped < passed < passx < blocked < aborted < failed < errored).
class TestResult {
public:
    enum class Code : int { Null, Skipped, Passed, Passx, Blocked, Aborted, Failed, Errored };

    constexpr explicit TestResult(Code code) : code_(code) {}
    Code code() const { return code_; }
    // Text name: "null", "skipped", "passed", "passx", "blocked", "aborted", "failed",
    // "errored". The text form of a result is its name.
    std::string_view name() const;
    std::string str() const { return std::string(name()); }

    // The result of a name; nullopt for an unknown name.
    static std::optional<TestResult> from_name(std::string_view name);

    TestResult operator+(const TestResult& other) const;
    TestResult& operator+=(const TestResult& other);
    bool operator==(const TestResult& other) const = default;

private:
    Code code_;
};

inline constexpr TestResult Null{TestResult::Code::Null};
inline constexpr TestResult Skipped{TestResult::Code::Skipped};
inline constexpr TestResult Passed{TestResult::Code::Passed};
inline constexpr TestResult Passx{TestResult::Code::Passx};
inline constexpr TestResult Blocked{TestResult::Code::Blocked};
inline constexpr TestResult Aborted{TestResult::Code::Aborted};
inline constexpr TestResult Failed{TestResult::Code::Failed};
inline constexpr TestResult Errored{TestResult::Code::Errored};

// Text form of a list of results: "[passed, failed]".
std::string str(const std::vector<TestResult>& results);

// Something that stores one optional result and reads Passed while it holds none.
class ResultHolder {
public:
    virtual ~ResultHolder() = default;
    // The stored result; nullopt when unset.
    virtual std::optional<TestResult> stored_result() const = 0;
    // Stores (and, where the holder has a parent, rolls up) a result; nullopt clears.
    virtual void set_result(std::optional<TestResult> value) = 0;
    // Passed while unset.
    TestResult result() const { return stored_result().value_or(Passed); }
    // In-place combination: result = result + value.
    void add_result(const TestResult& value) { set_result(result() + value); }
};

// Stores `value` into `parent` the way result contexts roll up: an unset parent takes
// the value as it is, a set one takes its result combined with the value.
void roll_up_into(ResultHolder& parent, const TestResult& value);

// A result with a parent: every result set is rolled up into the parent.
class TestResultContext : public ResultHolder {
public:
    explicit TestResultContext(ResultHolder* parent = nullptr) : parent_(parent) {}
    std::optional<TestResult> stored_result() const override { return result_; }
    void set_result(std::optional<TestResult> value) override;
    ResultHolder* parent() const { return parent_; }

private:
    ResultHolder* parent_;
    std::optional<TestResult> result_;
};

// Counts of results by name.
class ResultCounter {
public:
    virtual ~ResultCounter() = default;
    // Result name -> count.
    std::map<std::string, long, std::less<>> data;

    // Count under a name, 0 when absent.
    long operator[](std::string_view name) const;
    // Sum of every count.
    long total() const;
    // Percentage of passed results among all counted, rounded to two decimals; 0 when
    // nothing was counted.
    double success_rate() const;

    // Counts as data (name -> count) and back; a malformed value is a ValueError.
    Value to_value() const;
    static ResultCounter from_value(const Value& v);
};

}  // namespace vortan::results
