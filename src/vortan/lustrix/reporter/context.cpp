/*
 * Enforces the lustrix rule for a context's result: only a supported result may be set, it is
 * stored, and a set (not cleared) result is then rolled up into the parent, which must itself hold
 * a result.
 */
#include "vortan/lustrix/reporter/context.hpp"

#include "vortan/errors.hpp"
#include "vortan/lustrix/reporter/base.hpp"

#include <algorithm>

namespace vortan::lustrix::reporter {

using vortan::results::ResultHolder;
using vortan::results::TestResult;

void LustrixResultContext::set_result(std::optional<TestResult> value) {
    if (value && std::find(LUSTRIX_SUPPORTED_RESULTS.begin(), LUSTRIX_SUPPORTED_RESULTS.end(),
                           *value) == LUSTRIX_SUPPORTED_RESULTS.end())
        throw ValueError("Cannot set lustrix context result to " + value->str() +
                         " : only the following results are supported : " +
                         vortan::results::str(LUSTRIX_SUPPORTED_RESULTS) + ".");
    result_ = value;
    if (!value || parent == nullptr) return;
    // The parent's kind is checked only when a result is set, so a clear works under any parent.
    auto* holder = dynamic_cast<ResultHolder*>(parent);
    if (holder == nullptr)
        throw TypeError("the parent of a lustrix result context must hold a result");
    vortan::results::roll_up_into(*holder, *value);
}

}  // namespace vortan::lustrix::reporter
