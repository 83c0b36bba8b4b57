// Regular expressions of filter rules: the dialect's translator into PCRE2
// and the bounded matcher (see smtp/FilterRegex.h).

#include "smtp/FilterRegex.h"

// Turns the rule dialect into PCRE2 patterns and matches case-folded values against them under
// fixed bounds. RuleRegex::compile calls APP_translate_rule_regex, where a Translator walks the
// folded expression as code points by recursive descent; each level hands its caller a Piece with
// the pattern text and whether it can match nothing. Parse errors travel as a thrown ParseFailure,
// which run() turns into an error code. The RuleRegex owns the compiled code, and match() creates
// its own PCRE2 objects for each search, so concurrent calls share only that code. The width macro
// must precede pcre2.h, which picks its 8-bit functions by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "platform/CaseFold.h"
#include "platform/Utf16.h"

const char* APP_rule_regex_error_text(RuleRegexError error)
{
    switch (error) {
    case RuleRegexError::none: return "";
    case RuleRegexError::out_of_memory: return "Out of memory";
    case RuleRegexError::brace_expected: return "A closing brace was expected";
    case RuleRegexError::paren_expected: return "A closing parenthesis was expected";
    case RuleRegexError::bracket_expected: return "A closing bracket was expected";
    case RuleRegexError::unexpected: return "An unspecified fatal error occurred";
    case RuleRegexError::empty_range: return "A range expression was empty";
    case RuleRegexError::invalid_group: return "A back reference was made to a group that did not exist";
    case RuleRegexError::invalid_range: return "An invalid range was specified";
    case RuleRegexError::empty_repeat:
        return "A repeat operator (* or +) was applied to an expression that could be empty";
    case RuleRegexError::invalid_input: return "The input string was invalid";
    }
    return "An unspecified fatal error occurred";
}

namespace {

// Thrown from any depth of the descent and caught in run(), so the parsing methods need no error
// returns.
struct ParseFailure {
    RuleRegexError error;
};

// One translated element.
struct Piece {
    std::string text;       // PCRE2 form
    // Feeds the check in repeat(): "*" or "+" on such an element is refused with empty_repeat.
    bool empty = false;     // may match the empty string
    // False for "[a-z]+", where an added "?" would make the run lazy instead of optional; repeat()
    // wraps such text in "(?:...)" first.
    bool single = false;    // one PCRE2 item: may take a quantifier as it stands
    std::string run_class;  // for \w and \z: the class that "text" repeats with "+"
    bool nothing = false;   // no element at all (end, "|", ")", "}")
};

void append_literal(std::string& out, char32_t c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        out.push_back(static_cast<char>(c));
        return;
    }
    // Everything but ASCII letters and digits is written as a hex escape, so "." becomes "\x{2E}"
    // and no literal can act as PCRE2 syntax.
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
    out += buf;
}

class Translator {
public:
    // Decoding to code points first lets the parser step by whole characters, and ranges in sets
    // compare code points instead of bytes.
    explicit Translator(std::string_view folded)
    {
        for (std::size_t i = 0; i < folded.size();) {
            std::size_t len = 1;
            s_.push_back(qor::utf8_decode(folded, i, len));
            i += len;
        }
    }

    RuleRegexTranslation run()
    {
        RuleRegexTranslation out;
        try {
            if (s_.empty()) throw ParseFailure{RuleRegexError::invalid_input};
            // The "^" is left out of the pattern; match() passes PCRE2_ANCHORED instead. A "^"
            // further on, outside a set, ends up in append_literal as a plain character.
            if (s_[0] == '^') {
                out.anchored = true;
                pos_ = 1;
            }
            // A stray ")" or "}" ends the sequence; what follows is ignored.
            out.pattern = sequence().text;
        } catch (const ParseFailure& f) {
            out.error = f.error;
            out.pattern.clear();
        } catch (const std::bad_alloc&) {
            out.error = RuleRegexError::out_of_memory;
            out.pattern.clear();
        }
        return out;
    }

private:
    bool at_end() const { return pos_ >= s_.size(); }
    char32_t peek() const { return at_end() ? 0 : s_[pos_]; }
    bool ends_sequence() const { return at_end() || peek() == ')' || peek() == '}'; }

    Piece sequence()
    {
        // The top level counts as one, so 199 nested groups pass and the 200th fails.
        if (++depth_ > kMaxDepth) throw ParseFailure{RuleRegexError::invalid_input};
        Piece seq;
        seq.empty = true;
        while (!ends_sequence()) {
            // Each turn moves forward even at a leading "|": element() returns nothing there, but
            // alternative() then steps over the bar.
            Piece a = alternative();
            seq.text += a.text;
            seq.empty = seq.empty && a.empty;
        }
        --depth_;
        return seq;
    }

    // "a|b|c": the chain is flat in PCRE2, which means the same.
    Piece alternative()
    {
        // The bar joins just the neighbouring repeats: "xy+|z" becomes "x(?:y+|z)".
        Piece left = repeat();
        if (peek() != '|') return left;
        Piece alt;
        alt.text = "(?:" + left.text;
        alt.empty = left.empty;
        while (peek() == '|') {
            ++pos_;
            Piece right = repeat();
            alt.text += "|" + right.text;
            alt.empty = alt.empty || right.empty;
        }
        alt.text += ")";
        alt.single = true;
        return alt;
    }

    Piece repeat()
    {
        Piece e = element();
        if (e.nothing || at_end()) return e;
        const char32_t q = peek();
        if (q != '?' && q != '*' && q != '+') return e;
        ++pos_;
        bool lazy = false;
        if (peek() == '?') {
            lazy = true;
            ++pos_;
        }
        if ((q == '*' || q == '+') && e.empty) throw ParseFailure{RuleRegexError::empty_repeat};
        Piece r;
        const char qc = static_cast<char>(q);
        // "\w*" becomes "[a-z]*" and "\z+?" becomes "[0-9]+?". A plain "?" is left to the wrapping
        // branch, since "[a-z]?" would allow one letter at most.
        if (!e.run_class.empty() && q != '?') {
            // A run repeated is the same run: "[a-z]+" rather than the
            // nested "(?:[a-z]+)+", which would backtrack exponentially.
            r.text = e.run_class + qc;
        } else if (e.single) {
            r.text = e.text + qc;
        } else {
            r.text = "(?:" + e.text + ")" + qc;
        }
        if (lazy) r.text += '?';
        r.empty = q != '+' || e.empty;
        r.single = false;
        return r;
    }

    Piece element()
    {
        Piece p;
        if (at_end() || peek() == '|' || peek() == ')' || peek() == '}') {
            p.nothing = true;
            p.empty = true;
            return p;
        }
        const char32_t c = s_[pos_++];
        switch (c) {
        case '(': {
            Piece inner = sequence();
            if (peek() != ')') throw ParseFailure{RuleRegexError::paren_expected};
            ++pos_;
            p.text = "(?:" + inner.text + ")";
            p.empty = inner.empty;
            p.single = true;
            return p;
        }
        case '{': {
            const std::size_t index = groups_.size();
            // The slot is reserved before the inner text is parsed, so numbers follow the order of
            // the opening braces: in "{a{b}}" the outer group is 0 and the inner 1. It stays unset
            // until the brace closes.
            groups_.push_back(std::nullopt);
            Piece inner = sequence();
            if (peek() != '}') throw ParseFailure{RuleRegexError::brace_expected};
            ++pos_;
            groups_[index] = inner.empty;
            p.text = "(" + inner.text + ")";
            p.empty = inner.empty;
            p.single = true;
            return p;
        }
        case '[': return char_set();
        case '!': {
            // Chains such as "!!!a" recurse through element() without passing sequence(), so the
            // depth is counted here too.
            if (++depth_ > kMaxDepth) throw ParseFailure{RuleRegexError::invalid_input};
            // Taking an element and not a repeat leaves a following quantifier to the whole
            // negation: "!a?" becomes "(?:(?!a))?", and "!a*" is refused because a lookahead can
            // be empty.
            Piece target = element();
            --depth_;
            if (target.nothing) throw ParseFailure{RuleRegexError::invalid_input};
            p.text = "(?!" + target.text + ")";
            p.empty = true;
            p.single = false;
            return p;
        }
        case '.':
            p.text = ".";
            p.single = true;
            return p;
        case '\\': return escape();
        case '$':
            // "\z" is the absolute end, where PCRE2's "$" would also match before a final line
            // feed. Elsewhere the break leads to the literal branch below.
            if (at_end()) {
                p.text = "\\z";
                p.empty = true;
                return p;
            }
            break;
        default:
            break;
        }
        append_literal(p.text, c);
        p.single = true;
        return p;
    }

    Piece escape()
    {
        if (at_end()) throw ParseFailure{RuleRegexError::invalid_input};
        const char32_t c = s_[pos_++];
        Piece p;
        p.single = true;
        if (c >= '0' && c <= '9') {
            const std::size_t n = c - '0';
            // Only groups opened so far count, closed or not; "\0" before the first "{" is an
            // error.
            if (n >= groups_.size()) throw ParseFailure{RuleRegexError::invalid_group};
            // PCRE2 numbers groups from 1, so "\0" becomes "\g{1}"; the braces keep a following
            // digit apart, as in "\01", which becomes "\g{1}1".
            p.text = "\\g{" + std::to_string(n + 1) + "}";
            // Inside its own group the answer is not known yet, so the reference counts as
            // possibly empty, and "{a\0+}" is refused.
            p.empty = groups_[n].value_or(true);
            return p;
        }
        switch (c) {
        case 'a': p.text = "[a-z0-9]"; return p;
        case 'b': p.text = "[ \\t]"; return p;
        case 'c': p.text = "[a-z]"; return p;
        case 'd': p.text = "[0-9]"; return p;
        case 'h': p.text = "[0-9a-f]"; return p;
        case 'n': p.text = "(?:\\r|\\r?\\n)"; return p;
        case 'q': p.text = "(?:\"[^\"]*\"|'[^']*')"; return p;
        case 'w':
            p.text = "[a-z]+";
            p.run_class = "[a-z]";
            p.single = false;
            return p;
        case 'z':
            p.text = "[0-9]+";
            p.run_class = "[0-9]";
            p.single = false;
            return p;
        default:
            append_literal(p.text, c);
            return p;
        }
    }

    // After "[": an optional "^", then characters and ranges up to "]".
    Piece char_set()
    {
        Piece p;
        p.single = true;
        p.text = "[";
        if (peek() == '^') {
            p.text += '^';
            ++pos_;
        }
        if (at_end()) throw ParseFailure{RuleRegexError::bracket_expected};
        if (peek() == ']') throw ParseFailure{RuleRegexError::empty_range};
        // Reads one member, taking the character after a backslash as itself: "\w" in a set is the
        // letter w, not the abbreviation.
        auto take = [&]() -> char32_t {
            if (at_end()) throw ParseFailure{RuleRegexError::bracket_expected};
            char32_t c = s_[pos_++];
            if (c == '\\') {
                if (at_end()) throw ParseFailure{RuleRegexError::bracket_expected};
                c = s_[pos_++];
            }
            return c;
        };
        while (!at_end() && peek() != ']') {
            const char32_t lo = take();
            // A "-" makes a range only with a member on both sides; in "[-a]" and "[a-]" it is a
            // literal.
            if (peek() == '-' && pos_ + 1 < s_.size() && s_[pos_ + 1] != ']') {
                ++pos_;
                const char32_t hi = take();
                if (hi < lo) throw ParseFailure{RuleRegexError::invalid_range};
                append_literal(p.text, lo);
                p.text += '-';
                append_literal(p.text, hi);
            } else {
                append_literal(p.text, lo);
            }
        }
        if (at_end()) throw ParseFailure{RuleRegexError::bracket_expected};
        ++pos_;
        p.text += ']';
        return p;
    }

    // Nesting bound: the recursion must never exhaust the thread's stack
    // (the compiler is given a higher bound than this).
    static constexpr int kMaxDepth = 200;

    std::vector<char32_t> s_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::vector<std::optional<bool>> groups_;  // may each match group be empty (unset while open)
};

// The deadline check: called by PCRE2 at the start of every attempt.
struct CalloutState {
    std::chrono::steady_clock::time_point deadline;
};

int deadline_callout(pcre2_callout_block* /*block*/, void* data)
{
    auto* st = static_cast<CalloutState*>(data);
    // A negative return makes pcre2_match stop with this code, which match() reports as undecided;
    // 0 lets the attempt go on. A single long attempt does not come back here and is held by the
    // match limit.
    if (std::chrono::steady_clock::now() > st->deadline)
        return PCRE2_ERROR_CALLOUT;
    return 0;
}

}  // namespace

RuleRegexTranslation APP_translate_rule_regex(std::string_view expression)
{
    try {
        // Folding here and in match() is what makes the comparison ignore case; PCRE2_CASELESS is
        // not set.
        return Translator(qor::casefold(expression)).run();
    } catch (const std::bad_alloc&) {
        RuleRegexTranslation t;
        t.error = RuleRegexError::out_of_memory;
        return t;
    }
}

RuleRegex::~RuleRegex()
{
    if (code_) pcre2_code_free(static_cast<pcre2_code*>(code_));
}

std::unique_ptr<RuleRegex> RuleRegex::compile(std::string_view expression, RuleRegexError* error)
{
    RuleRegexTranslation t = APP_translate_rule_regex(expression);
    if (error) *error = t.error;
    if (t.error != RuleRegexError::none) return nullptr;
    // The callout at the head of the pattern runs once per start position,
    // which is where the deadline is checked.
    const std::string full = "(?C1)" + t.pattern;
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    // Higher than kMaxDepth since one level of the dialect can open several parentheses: "(a|b)"
    // becomes "(?:(?:a|b))".
    if (cc) pcre2_set_parens_nest_limit(cc, 1000);
    // PCRE2_MATCH_INVALID_UTF lets a value with malformed UTF-8 be searched instead of failing the
    // whole match.
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(full.data()), full.size(),
                                   PCRE2_UTF | PCRE2_DOTALL | PCRE2_MATCH_INVALID_UTF, &code, &offset, cc);
    if (cc) pcre2_compile_context_free(cc);
    if (!re) {
        if (error) *error = code == PCRE2_ERROR_HEAPLIMIT || code == PCRE2_ERROR_NOMEMORY
                                ? RuleRegexError::out_of_memory
                                : RuleRegexError::unexpected;
        return nullptr;
    }
    pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);  // the interpreter runs when JIT is not available
    std::unique_ptr<RuleRegex> rx(new RuleRegex());
    rx->code_ = re;
    rx->pattern_ = std::move(t.pattern);
    rx->anchored_ = t.anchored;
    return rx;
}

int RuleRegex::match(std::string_view value, const RuleRegexLimits& limits) const
{
    if (!code_) return -1;
    const std::string subject = qor::casefold(value);
    // No match starts at the end of the value, so an empty value matches nothing.
    if (subject.empty()) return 0;
    auto* re = static_cast<pcre2_code*>(code_);
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
    pcre2_match_context* mc = pcre2_match_context_create(nullptr);
    pcre2_jit_stack* js = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
    // Stays -1 for each way out that decides nothing: a failed allocation, a limit hit, the
    // deadline or another PCRE2 error.
    int result = -1;
    if (md && mc) {
        CalloutState st;
        st.deadline = std::chrono::steady_clock::now() + limits.deadline;
        pcre2_set_match_limit(mc, limits.match_limit);
        pcre2_set_depth_limit(mc, limits.depth_limit);
        pcre2_set_heap_limit(mc, limits.heap_limit_kib);
        pcre2_set_callout(mc, deadline_callout, &st);
        if (js) pcre2_jit_stack_assign(mc, nullptr, js);
        const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                   anchored_ ? PCRE2_ANCHORED : 0, md, mc);
        if (rc >= 0) {
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
            // PCRE2 reports the leftmost match, so one that starts at the end means no earlier
            // start worked: "$" on "abc" is found at offset 3 and counts as no match.
            result = ov[0] < subject.size() ? 1 : 0;
        } else if (rc == PCRE2_ERROR_NOMATCH) {
            result = 0;
        }
    }
    if (js) pcre2_jit_stack_free(js);
    if (mc) pcre2_match_context_free(mc);
    if (md) pcre2_match_data_free(md);
    return result;
}
