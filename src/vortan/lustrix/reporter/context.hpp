// A reporter holding one result that accepts only the supported results and rolls every
// result set on it up into its parent.
#pragma once

#include "vortan/report.hpp"
#include "vortan/results.hpp"

#include <optional>

namespace vortan::lustrix::reporter {

class LustrixResultContext : public vortan::report::ContextReporter,
                             public vortan::results::ResultHolder {
public:
    explicit LustrixResultContext(vortan::report::ContextReporter* parent = nullptr)
        : ContextReporter(parent) {}

    std::optional<vortan::results::TestResult> stored_result() const override {
        return result_;
    }
    // Accepts nullopt, Passed or Failed (others: ValueError "Cannot set lustrix context
    // result to ..."). A result (not a clear) is rolled up into the parent, which must be
    // a result holder itself (TypeError otherwise).
    void set_result(std::optional<vortan::results::TestResult> value) override;

private:
    std::optional<vortan::results::TestResult> result_;
};

}  // namespace vortan::lustrix::reporter
