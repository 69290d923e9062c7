// Regular expressions (PCRE2) matched at the start of a text, with match and depth limits.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vortan {

class Pattern {
public:
    // Throws ValueError naming the expression, the compiler's message and the offset.
    explicit Pattern(std::string_view expression);

    // True when the expression matches at the start of `text` (the match need not reach
    // its end). Throws RuntimeError when a limit is hit or the match fails otherwise.
    bool match(std::string_view text) const;

    const std::string& expression() const { return expression_; }

private:
    std::string expression_;
    std::shared_ptr<void> code_;
};

// Pattern(expression).match(text).
bool match_start(std::string_view expression, std::string_view text);

}  // namespace vortan
