#pragma once
// Regular expressions of filter rules ("REMATCH" conditions).
//
// The rule dialect, matched ignoring case: the expression and the value are
// both case-folded before use, so "[A-Z]" matches letters of either case and
// "[Z-a]" is an invalid range. The grammar, by binding strength:
//
//   expression := ["^"] sequence                 ("^" only as the first character)
//   sequence   := alternative*                   (ends at ")" or "}" or the end)
//   alternative:= repeat ["|" alternative]       ("abc|def" is ab(c|d)ef)
//   repeat     := element [("?"|"*"|"+") ["?"]]  (a trailing "?" makes it lazy)
//   element    := "(" sequence ")"   group, not captured
//               | "{" sequence "}"   match group, numbered from 0
//               | "[" ["^"] set "]"  character set; "\" escapes inside it
//               | "!" element        the element must not match here
//               | "." | "\" char | char
//
// "$" as the very last character anchors at the end of the value; anywhere
// else "$" and "^" are literal. A repeat with nothing before it is literal.
// "\0".."\9" refer back to a match group already opened; the abbreviations
// are \a letter or digit, \b blank (space or tab), \c letter, \d digit, \h hex
// digit, \n line break (CR, LF or CR LF), \q a double- or single-quoted
// string, \w a run of letters, \z a run of digits (ASCII ranges); any other
// escaped character is itself. A stray ")" or "}" at the top level ends the
// expression; the rest is ignored.
//
// Each expression is translated into a PCRE2 pattern by a small recursive-
// descent translator and compiled (UTF, DOTALL). A match may start at any
// position before the end of the value, never at its end. Matching is
// bounded: a per-start-position match limit, depth and heap limits, and a
// deadline for the whole value; a bound that is hit makes the match
// undecided (the condition is not applicable), never a long stall.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

enum class RuleRegexError : int {
    none = 0,
    out_of_memory,
    brace_expected,
    paren_expected,
    bracket_expected,
    unexpected,
    empty_range,
    invalid_group,
    invalid_range,
    empty_repeat,
    invalid_input,
};

// The system's text for a parse error ("" for none).
const char* APP_rule_regex_error_text(RuleRegexError error);

// The PCRE2 form of one expression (already case-folded inside).
struct RuleRegexTranslation {
    RuleRegexError error = RuleRegexError::none;
    std::string pattern;    // PCRE2 syntax, ASCII only
    bool anchored = false;  // the expression began with "^"
};
RuleRegexTranslation APP_translate_rule_regex(std::string_view expression);

// Bounds of one match.
struct RuleRegexLimits {
    unsigned match_limit = 10'000'000;           // per start position
    unsigned depth_limit = 10'000'000;
    unsigned heap_limit_kib = 64 * 1024;
    std::chrono::milliseconds deadline{3000};    // for the whole value
};

// A compiled expression. Holds no per-match state: one object may be used by
// several threads at once.
class RuleRegex {
public:
    ~RuleRegex();
    RuleRegex(const RuleRegex&) = delete;
    RuleRegex& operator=(const RuleRegex&) = delete;

    // Translates and compiles. Null with *error set when the expression does
    // not parse (or cannot be compiled: RuleRegexError::unexpected).
    static std::unique_ptr<RuleRegex> compile(std::string_view expression, RuleRegexError* error);

    // 1 the expression matches the value, 0 it does not, -1 undecided (a
    // bound was hit or the matcher failed).
    int match(std::string_view value, const RuleRegexLimits& limits = RuleRegexLimits()) const;

    const std::string& pattern() const { return pattern_; }

private:
    RuleRegex() = default;
    void* code_ = nullptr;  // pcre2_code_8
    std::string pattern_;
    bool anchored_ = false;
};
