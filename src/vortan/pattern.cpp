// Compiles a PCRE2 expression once and matches texts against it at their start, under fixed match
// and depth limits; the width define must precede pcre2.h to select the 8-bit API. The constructor
// compiles with PCRE2_ANCHORED and PCRE2_UTF, and a shared_ptr<void> owns the code, so copies of a
// Pattern share it. Each match() call makes its own match data and context.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "vortan/pattern.hpp"

#include "vortan/errors.hpp"

#include <pcre2.h>

namespace vortan {

namespace {

// A match that would go past either limit stops with a PCRE2 error, so match() throws instead of
// running on.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;

std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(code, buf, sizeof buf);
    // A negative result falls back to the bare code number.
    if (n < 0) return "error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

Pattern::Pattern(std::string_view expression) : expression_(expression) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    // The length is passed explicitly, so the expression need not be NUL-terminated. Invalid UTF-8
    // in it is a compile error.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression_.data()),
                                     expression_.size(),
                                     PCRE2_ANCHORED | PCRE2_UTF,
                                     &err, &offset, nullptr);
    if (!code)
        throw ValueError("Invalid regular expression '" + expression_ + "': " +
                         pcre2_message(err) + " at offset " + std::to_string(offset));
    // The void pointer with a custom deleter keeps PCRE2 types out of the header.
    code_ = std::shared_ptr<void>(code, [](void* p) { pcre2_code_free(static_cast<pcre2_code*>(p)); });
}

bool Pattern::match(std::string_view text) const {
    auto* code = static_cast<pcre2_code*>(code_.get());
    // These are made per call, so calls share only the compiled code.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
    std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> ctx(
        pcre2_match_context_create(nullptr), &pcre2_match_context_free);
    if (!data || !ctx) throw RuntimeError("Out of memory matching regular expression '" + expression_ + "'");
    pcre2_set_match_limit(ctx.get(), kMatchLimit);
    pcre2_set_depth_limit(ctx.get(), kDepthLimit);
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                         PCRE2_ANCHORED, data.get(), ctx.get());
    // A result of 0 still means a match (only the offset vector was too small), so any rc >= 0
    // counts.
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    throw RuntimeError("Regular expression '" + expression_ + "' could not be matched: " +
                       pcre2_message(rc));
}

bool match_start(std::string_view expression, std::string_view text) {
    // The expression is compiled anew on every call.
    return Pattern(expression).match(text);
}

}  // namespace vortan
