/*
 * Implements result names, severity combination, roll-up into parent holders and counting by name.
 * A result's name is read from a table indexed by its code, and combining keeps the higher code. A
 * context that sets a result pushes it into its parent, which pushes further up when it is a
 * context itself. Counters sum, rate and convert a plain name-to-count map.
 */
#include "vortan/results.hpp"

#include "vortan/errors.hpp"

#include <array>
#include <cmath>

namespace vortan::results {

namespace {
// Indexed by the numeric Code value, so this order must match the enum's order.
constexpr std::array<std::string_view, 8> kNames{"null",    "skipped", "passed", "passx",
                                                 "blocked", "aborted", "failed", "errored"};
}

std::string_view TestResult::name() const { return kNames[static_cast<size_t>(code_)]; }

std::optional<TestResult> TestResult::from_name(std::string_view name) {
    for (size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == name) return TestResult(static_cast<Code>(i));
    return std::nullopt;
}

TestResult TestResult::operator+(const TestResult& other) const {
    // Ties keep *this. For example, Passed + Failed compares codes 2 and 6 and gives Failed.
    return code_ >= other.code_ ? *this : other;
}

TestResult& TestResult::operator+=(const TestResult& other) {
    *this = *this + other;
    return *this;
}

std::string str(const std::vector<TestResult>& results) {
    std::string out = "[";
    for (size_t i = 0; i < results.size(); ++i) {
        if (i) out += ", ";
        out += results[i].name();
    }
    return out + "]";
}

void roll_up_into(ResultHolder& parent, const TestResult& value) {
    // This tests stored_result rather than result(), because an unset parent reads Passed. Rolling
    // Skipped into an unset parent stores Skipped, whereas Passed + Skipped would give Passed.
    if (!parent.stored_result())
        parent.set_result(value);
    else
        parent.set_result(parent.result() + value);
}

void TestResultContext::set_result(std::optional<TestResult> value) {
    // Clearing with nullopt leaves the parent untouched. A set value goes up through the parent's
    // set_result, which continues the chain when the parent is a context.
    result_ = value;
    if (value && parent_) roll_up_into(*parent_, *value);
}

long ResultCounter::operator[](std::string_view name) const {
    auto it = data.find(name);
    return it == data.end() ? 0 : it->second;
}

long ResultCounter::total() const {
    long sum = 0;
    for (const auto& [name, count] : data) sum += count;
    return sum;
}

double ResultCounter::success_rate() const {
    long all = total();
    if (all == 0) return 0.0;
    // Scales to hundredths of a percent, rounds, then divides by 100. For example, 1 passed of 3
    // gives 3333.33, which rounds to 3333 and becomes 33.33.
    return std::round((*this)["passed"] * 10000.0 / static_cast<double>(all)) / 100.0;
}

Value ResultCounter::to_value() const {
    Value v = Value::object();
    for (const auto& [name, count] : data) v[name] = count;
    return v;
}

ResultCounter ResultCounter::from_value(const Value& v) {
    if (!v.is_object()) throw ValueError("result counts must be a mapping, got " + repr(v));
    ResultCounter c;
    for (const auto& [name, count] : v.items()) {
        // Any non-integer count fails the whole conversion; no partial counter is returned.
        if (!count.is_number_integer())
            throw ValueError("result count of '" + name + "' is not a whole number: " + repr(count));
        c.data[name] = count.get<long>();
    }
    return c;
}

}  // namespace vortan::results
