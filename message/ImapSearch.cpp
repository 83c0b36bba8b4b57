// IMAP SEARCH: criteria tokens and the three-valued evaluator.
#include "message/ImapSearch.h"

#include <algorithm>
#include <memory>

#include "core/AppState.h"
#include "core/Text.h"
#include "core/TextFile.h"
#include "message/Charset.h"
#include "message/ImapArgs.h"
#include "message/ImapFetchViews.h"
#include "message/ImapLiteral.h"
#include "message/ImapSequence.h"
#include "message/MailDate.h"
#include "message/MimeRewriter.h"
#include "platform/CaseFold.h"

namespace {

// Levels of NOT, OR and parentheses evaluated; a client's long OR chain
// ("OR OR OR a b c d") nests one level per OR.
constexpr int kMaxNesting = 128;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Gives an empty string when the conversion reports failure. The splitter pushes that empty string
// as a token all the same, so the keys and arguments after it keep their positions.
std::string to_valid_utf8(std::string_view s)
{
    std::string out;
    if (!UTL_str_utf8_to_wide(s, out)) return std::string();
    return out;
}

// At s[pos] == '(': finds the matching ")" and returns its position, or npos
// for an unbalanced group. Quoted strings and literals are skipped whole.
std::size_t group_end(std::string_view s, std::size_t pos)
{
    // Counts open parentheses from the one at pos, so the return value is the ")" that brings the
    // count back to 0. For "(a (b) c)" with pos 0 the depth runs 1, 2, 1, 0 and the result is 8.
    int depth = 0;
    std::size_t i = pos;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth == 0) return i;
        } else if (c == '"') {
            std::string ignored;
            // The call moves i past the closing quote, hence the continue: another ++i would skip
            // the character after the string, which may be the ")" being looked for.
            if (!UTL_imap_read_quoted(s, i, ignored)) return std::string_view::npos;
            continue;
        } else if (c == '{') {
            std::size_t count = 0, data = 0;
            if (UTL_imap_literal_at(s, i, count, data)) {
                // The literal's count comes from the client and may exceed what is left, so it is
                // cut to the bytes present. A "{" that starts no literal falls through to ++i as
                // an ordinary character.
                i = data + std::min(count, s.size() - data);
                continue;
            }
        }
        ++i;
    }
    return std::string_view::npos;
}

// Turns 1 and 0 around only when negation is 1. Negative results pass through unchanged, so "does
// not apply" stays that under NOT.
int invert(int negation, int r) { return negation == 1 && r >= 0 ? 1 - r : r; }

// The keys a search program knows; kOther is a sequence set or nothing known.
enum class SearchKey {
    kOther, kNot, kOr, kGroup, kAll, kCharset, kLarger, kSmaller, kDeleted, kUndeleted, kAnswered, kUnanswered,
    kFlagged, kUnflagged, kDraft, kUndraft, kRecent, kNew, kOld, kSeen, kUnseen, kUid, kKeyword, kUnkeyword,
    kBefore, kOn, kSince, kSentBefore, kSentOn, kSentSince, kTo, kFrom, kCc, kBcc, kSubject, kHeader, kBody, kText
};

// The "(" test comes first because a group token carries its whole inner text and could not equal
// a table name. Compiling runs this scan once per token, so matching many messages does not repeat
// the string comparisons.
SearchKey classify_key(std::string_view key)
{
    if (!key.empty() && key[0] == '(') return SearchKey::kGroup;
    static constexpr struct {
        const char* name;
        SearchKey kind;
    } kKeys[] = {{"NOT", SearchKey::kNot},
                 {"OR", SearchKey::kOr},
                 {"ALL", SearchKey::kAll},
                 {"CHARSET", SearchKey::kCharset},
                 {"LARGER", SearchKey::kLarger},
                 {"SMALLER", SearchKey::kSmaller},
                 {"DELETED", SearchKey::kDeleted},
                 {"UNDELETED", SearchKey::kUndeleted},
                 {"ANSWERED", SearchKey::kAnswered},
                 {"UNANSWERED", SearchKey::kUnanswered},
                 {"FLAGGED", SearchKey::kFlagged},
                 {"UNFLAGGED", SearchKey::kUnflagged},
                 {"DRAFT", SearchKey::kDraft},
                 {"UNDRAFT", SearchKey::kUndraft},
                 {"RECENT", SearchKey::kRecent},
                 {"NEW", SearchKey::kNew},
                 {"OLD", SearchKey::kOld},
                 {"SEEN", SearchKey::kSeen},
                 {"UNSEEN", SearchKey::kUnseen},
                 {"UID", SearchKey::kUid},
                 {"KEYWORD", SearchKey::kKeyword},
                 {"UNKEYWORD", SearchKey::kUnkeyword},
                 {"BEFORE", SearchKey::kBefore},
                 {"ON", SearchKey::kOn},
                 {"SINCE", SearchKey::kSince},
                 {"SENTBEFORE", SearchKey::kSentBefore},
                 {"SENTON", SearchKey::kSentOn},
                 {"SENTSINCE", SearchKey::kSentSince},
                 {"TO", SearchKey::kTo},
                 {"FROM", SearchKey::kFrom},
                 {"CC", SearchKey::kCc},
                 {"BCC", SearchKey::kBcc},
                 {"SUBJECT", SearchKey::kSubject},
                 {"HEADER", SearchKey::kHeader},
                 {"BODY", SearchKey::kBody},
                 {"TEXT", SearchKey::kText}};
    for (const auto& k : kKeys)
        if (qor::ascii_iequal(key, k.name)) return k.kind;
    return SearchKey::kOther;
}

// Declared early because eval_step ends in it. The definition stands in a later unnamed namespace
// block of this file, which is the same namespace.
int match_key(ImapSearchMessage& msg, SearchKey kind, std::string_view key, std::string_view arg1,
              std::string_view arg2, int count, int negation);

// eval_step and eval_steps call each other through groups, so one of them has to be declared
// ahead.
int eval_steps(const ImapSearchProgram& program, ImapSearchMessage& msg, int depth);

// Evaluates the step at i (NOT and OR with their operands) and moves i past
// it and its arguments. With dry set it only steps over the key.
int eval_step(const ImapSearchProgram& program, std::size_t& i, ImapSearchMessage& msg, int negation, int depth,
              bool dry)
{
    // Reached when NOT or OR stands last without its operand: for the single token NOT, i becomes
    // 1, the list has one step, and the result is -1.
    if (i >= program.steps.size()) return -1;
    const ImapSearchProgram::Step& step = program.steps[i];
    if (depth > kMaxNesting) {
        // Moving i to the end also makes the loop in eval_steps finish, instead of reading the
        // leftover operands as keys of their own.
        i = program.steps.size();  // too deep: the rest of this list does not apply
        return -1;
    }
    const auto kind = static_cast<SearchKey>(step.kind);
    // Moves by one step only, although step.count is 1 here, because the operand is itself a step
    // and has to be run. The negation is handed down, not applied to the result, so the key can
    // keep answers that NOT must not turn; NOT NOT cancels out as 1 becomes 0.
    if (kind == SearchKey::kNot) {
        ++i;
        return eval_step(program, i, msg, negation == 1 ? 0 : 1, depth + 1, dry);
    }
    if (kind == SearchKey::kOr) {
        ++i;
        // Operands start with negation 0; a NOT in front of the OR is applied once, to the
        // combined result below. Passing it down as well would turn the answer twice.
        const int first = eval_step(program, i, msg, 0, depth + 1, dry);
        int r;
        if (first == 1) {
            // The dry call is still needed to move i. Without it the skipped operand would be
            // taken as the next key of the list and have to match too: in OR SEEN DRAFT, a seen
            // message that is no draft would be lost.
            eval_step(program, i, msg, 0, depth + 1, true);  // the second operand is not evaluated
            r = 1;
        } else {
            // A first operand of 0 or -1 leaves the decision to this one. In a dry pass the first
            // result is -1, so this branch runs and both operands are stepped over.
            r = eval_step(program, i, msg, 0, depth + 1, dry);
        }
        return invert(negation, r);
    }
    // Arguments have steps of their own, and this jump keeps them from being run as keys. In OR
    // SUBJECT x SEEN the first operand moves i from 1 to 3, where SEEN is. It must precede the dry
    // return, whose only effect is this move.
    i += 1 + static_cast<std::size_t>(step.count);
    if (dry) return -1;
    if (kind == SearchKey::kGroup) {
        // A group deeper than the bound, or one that does not split, does not apply.
        const int r = depth + 1 > kMaxNesting || !step.group ? -1 : eval_steps(*step.group, msg, depth + 1);
        return invert(negation, r);
    }
    return match_key(msg, kind, step.key, step.arg1, step.arg2, step.count, negation);
}

// Joins the keys of one list as AND. Every path through eval_step moves i forward by at least one,
// which is what ends the loop. Key results 1, -1, 1 give 1, while 1, 0 gives 0.
int eval_steps(const ImapSearchProgram& program, ImapSearchMessage& msg, int depth)
{
    bool any = false;
    std::size_t i = 0;
    while (i < program.steps.size()) {
        // Polled before each key because a key may read the message file, so a long program does
        // not hold up the end of a session.
        if (msg.stop && *msg.stop == 1) return -1;
        const int r = eval_step(program, i, msg, 0, depth, false);
        if (r == -1) continue;
        if (r == 0) return 0;  // final whatever follows; spares further file reads
        any = true;
    }
    return any ? 1 : -1;
}

// Takes the tokens apart; groups are split and taken apart in turn, to the
// nesting bound (a deeper one is left unsplit: it does not apply).
ImapSearchProgram compile(const std::vector<std::string>& tokens, int codepage, int level)
{
    // Builds one step for each token, arguments included, so step and token indexes agree. The
    // tokens SUBJECT and seen give two steps; the second is classified as SEEN but not run, since
    // the first has count 1 and is stepped over together with it.
    ImapSearchProgram program;
    program.steps.reserve(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        ImapSearchProgram::Step step;
        step.key = UTL_imap_get_search_key(i, tokens, &step.arg1, &step.arg2, &step.count);
        const SearchKey kind = classify_key(step.key);
        step.kind = static_cast<int>(kind);
        // The level bound limits this function's own recursion on nested parentheses. A null group
        // is how a group past the bound, or one whose text is empty or unbalanced, reaches
        // eval_step, which answers -1 for it.
        if (kind == SearchKey::kGroup && level < kMaxNesting) {
            std::vector<std::string> inner;
            // substr(1) drops the "(" marker; the closing ")" was not stored by the splitter. The
            // code page is passed on because literals inside a group are still raw bytes at this
            // point.
            if (UTL_imap_split_search_tokens(std::string_view(step.key).substr(1), inner, codepage) == 1)
                step.group = std::make_shared<const ImapSearchProgram>(compile(inner, codepage, level + 1));
        }
        program.steps.push_back(std::move(step));
    }
    return program;
}

// Serves callers of UTL_imap_match_search, who hand over a group as text. It splits and compiles
// on every call, whereas eval_step runs the group already compiled into its step and does not come
// here.
int eval_group(std::string_view key, ImapSearchMessage& msg, int depth)
{
    if (depth > kMaxNesting) return -1;
    std::vector<std::string> tokens;
    if (UTL_imap_split_search_tokens(key.substr(1), tokens, msg.codepage) != 1) return -1;
    return eval_steps(compile(tokens, msg.codepage, depth), msg, depth);
}

void load_header(ImapSearchMessage& msg)
{
    if (msg.header_loaded) return;
    // Set before the read, so a file that cannot be read is tried once and not again for each
    // further header key. The same holds for the two loaders below.
    msg.header_loaded = true;
    // A header block already present is kept and only parsed, without opening the file.
    if (msg.header_block.empty() && !msg.path.empty()) UTL_email_read_header(msg.path, &msg.header_block, nullptr);
    if (!msg.header_block.empty()) UTL_email_parse_email_headers(msg.header_block, &msg.headers, 1);
}

void load_text(ImapSearchMessage& msg)
{
    if (msg.text_loaded) return;
    msg.text_loaded = true;
    if (msg.path.empty()) return;
    const std::int64_t max_mail = i_conf_smtp_maxmailsize.load();
    // The read limit is twice the configured maximum mail size, so a setting of 10000000 allows
    // 20000000. A setting of zero or less gives the fixed limit instead.
    const std::size_t limit = max_mail > 0 ? static_cast<std::size_t>(max_mail) * 2 : 41943040;
    UTL_fs_read_text_file(msg.path, msg.text, limit);
}

void load_part_texts(ImapSearchMessage& msg)
{
    if (msg.parts_loaded) return;
    msg.parts_loaded = true;
    if (msg.path.empty()) return;
    StringArray names;
    UTL_email_list_attachments(msg.path, &msg.part_texts, &names, 0);
}

// Every occurrence of a field in a stored header block, in order: the value
// after the colon, unfolded (line breaks taken out) and trimmed.
std::vector<std::string> field_occurrences(std::string_view block, std::string_view name)
{
    // Works on the raw block, so repeated fields stay separate. For the lines "Subject: a" and "
    // b" the value grows from " a" to " a b" and is trimmed to "a b" at the end.
    std::vector<std::string> values;
    bool in_field = false;
    std::size_t pos = 0;
    while (pos < block.size()) {
        const std::size_t eol = block.find('\n', pos);
        std::string_view line = block.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        pos = eol == std::string_view::npos ? block.size() : eol + 1;
        // Lines may end in LF or CR LF. Without this the blank line closing the header would still
        // hold a CR and not be seen as empty.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // the end of the header block
        if (line[0] == ' ' || line[0] == '\t') {
            // A continuation line keeps its leading blank, which separates the words once the line
            // break is gone. in_field is true only after a value has been added, so back() has an
            // element; continuations of other fields are ignored.
            if (in_field) values.back().append(line);
            continue;
        }
        const std::size_t colon = line.find(':');
        // The name is trimmed, so blanks before the colon do not hide the field. A line without a
        // colon ends the current field, and continuations after it are not joined to the value.
        in_field = colon != std::string_view::npos && qor::ascii_iequal(UTL_str_trim_a(line.substr(0, colon)), name);
        if (in_field) values.emplace_back(line.substr(colon + 1));
    }
    for (std::string& v : values) v = UTL_str_trim_a(v);
    return values;
}

// Every occurrence of an address field, in order, read as ENVELOPE reads
// the header block in the session's mode (the same line ends, unfolding,
// ignored lines and, in UTF-8 mode, downgraded fields), so FROM, TO, CC and
// BCC look at the addresses ENVELOPE shows.
std::vector<std::string> address_field_values(std::string_view block, std::string_view name, int utf8)
{
    return UTL_imap_envelope_address_values(UTL_email_read_header_fields(block), qor::ascii_upper(name), utf8);
}

// Folds only the text. The caller must pass a needle that is already folded, which lets it fold
// once outside its loop.
bool folded_contains(std::string_view text, const std::string& folded_needle)
{
    return qor::casefold(text).find(folded_needle) != std::string::npos;
}

// HEADER name text: any occurrence of the field holds the text, as stored or
// with its encoded words decoded; an empty text matches any message that
// has the field.
bool header_contains(const ImapSearchMessage& msg, std::string_view field, std::string_view needle)
{
    // Reads the caches without filling them, so load_header must have run; match_key sees to that.
    std::vector<std::string> values = field_occurrences(msg.header_block, field);
    auto parsed = msg.headers.find(qor::ascii_upper(field));
    // The parsed value joins the raw occurrences, so text that shows up only in the parsed form is
    // found too. Having no value at all means the field is absent, and that is decided before the
    // empty-text rule.
    if (parsed != msg.headers.end()) values.push_back(parsed->second);
    if (values.empty()) return false;
    if (needle.empty()) return true;
    const std::string folded = qor::casefold(needle);
    for (std::string& v : values) {
        if (folded_contains(v, folded)) return true;
        // Tried as stored first and decoded only when "=?", the start of an encoded word, is
        // there. Decoding changes the local copy, not the cached header.
        if (v.find("=?") != std::string::npos) {
            UTL_email_decode_encoded_words(&v);
            if (folded_contains(v, folded)) return true;
        }
    }
    return false;
}

// FROM, TO, CC and BCC: the text is looked for in the addresses as ENVELOPE
// shows them (display name, source route, mailbox@host, group name), so
// comments and the way an address is written do not hide it.
bool address_contains(const ImapSearchMessage& msg, std::string_view field, std::string_view needle)
{
    // Needs the header block loaded beforehand, like header_contains. It reads the raw block and
    // not the parsed map.
    const std::vector<std::string> values = address_field_values(msg.header_block, field, msg.utf8);
    if (values.empty()) return false;
    if (needle.empty()) return true;
    const std::string folded = qor::casefold(needle);
    for (const std::string& v : values) {
        for (const ImapAddress& a : UTL_imap_parse_addresses(v, true)) {
            // Mailbox and host are joined before the comparison so that a text spanning the "@" is
            // found. An entry without a host is compared by its mailbox alone, with no trailing
            // "@".
            const std::string address = a.host.empty() ? a.mailbox : a.mailbox + "@" + a.host;
            if (folded_contains(a.name, folded) || folded_contains(a.adl, folded) ||
                folded_contains(address, folded))
                return true;
        }
    }
    return false;
}

// Looks in the parsed map, whose keys are upper case, so encoded words are already decoded.
// load_header must have run first.
bool field_contains(const ImapSearchMessage& msg, const std::string& field, std::string_view needle)
{
    auto it = msg.headers.find(qor::ascii_upper(field));
    if (it == msg.headers.end()) return false;
    if (needle.empty()) return true;
    return qor::casefold(it->second).find(qor::casefold(needle)) != std::string::npos;
}

// 1/0 for BEFORE (cmp -1), ON (0), SINCE (+1) on two days; -2 when either
// date does not parse.
int compare_days(bool have_message_day, const FileTime& message_day, std::string_view imap_date, int which)
{
    FileTime wanted;
    // -2 and not 0, so that match_key can tell an unreadable date from a failed comparison: NOT
    // BEFORE with a bad date must not match every message.
    if (!have_message_day || !UTL_imap_parse_date(&wanted, imap_date)) return -2;
    // When both values are equal BEFORE gives 0 while ON and SINCE give 1, so SINCE includes the
    // named day and BEFORE does not.
    if (which < 0) return message_day < wanted ? 1 : 0;
    if (which == 0) return message_day == wanted ? 1 : 0;
    return message_day >= wanted ? 1 : 0;
}

// Tests one flag letter: 1 when flags[index] == want, 0 when it differs, -2
// when the text is too short.
int flag_is(const std::string& flags, std::size_t index, char want)
{
    // The UN keys ask for the lower-case letter and do not negate the upper-case one, so a text
    // that is too short gives -2 for both. With "afdStr", index 3 gives SEEN 1 and UNSEEN 0.
    if (flags.size() <= index) return -2;
    return flags[index] == want ? 1 : 0;
}

int in_set(std::string_view set, std::uint64_t n, std::uint64_t highest, const int* stop)
{
    SequenceSet s;
    // The expansion takes a signed bound, so a larger unsigned value is cut to INT64_MAX and does
    // not turn negative. A set that does not expand, or a stop during the expansion, gives -2.
    if (UTL_imap_expand_sequence_set(set, &s, static_cast<std::int64_t>(std::min<std::uint64_t>(highest, INT64_MAX)),
                                     stop) != 1)
        return -2;
    return s.contains(n) ? 1 : 0;
}

}  // namespace

void UTL_imap_init_search_keys()
{
    qor::ConfigMap keys;
    // These names also appear in the table of classify_key, in the lists of check_key and, for
    // keys with arguments, in UTL_imap_get_search_key. A new key has to be added in each of them,
    // or the handler, the check and the evaluator disagree about it.
    for (const char* k : {"ALL",        "ANSWERED",  "BCC",       "BEFORE",    "BODY",    "CC",
                          "CHARSET",    "DELETED",   "DRAFT",     "FLAGGED",   "FROM",    "HEADER",
                          "KEYWORD",    "LARGER",    "NEW",       "NOT",       "OLD",     "ON",
                          "OR",         "RECENT",    "SEEN",      "SENTBEFORE", "SENTON", "SENTSINCE",
                          "SINCE",      "SMALLER",   "SUBJECT",   "TEXT",      "TO",      "UID",
                          "UNANSWERED", "UNDELETED", "UNDRAFT",   "UNFLAGGED", "UNKEYWORD", "UNSEEN"})
        keys[k] = "1";
    // The map is filled locally and handed over whole, so the shared table is not built up entry
    // by entry.
    cmap_search_keys.replace(std::move(keys));
}

int UTL_imap_split_search_tokens(std::string_view s, std::vector<std::string>& out, int codepage)
{
    // Tested before anything is appended, so a result of -2 leaves out as it was.
    if (UTL_str_trim_a(s).empty()) return -2;
    bool balanced = true;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const char c = s[pos];
        if (is_blank(c) || c == '\r' || c == '\n') {
            ++pos;
            continue;
        }
        if (c == '"') {
            std::string q;
            if (!UTL_imap_read_quoted(s, pos, q)) {  // unclosed: yields nothing
                balanced = false;
                break;
            }
            // An empty quoted string still becomes a token. Otherwise SUBJECT "" followed by SEEN
            // would take SEEN as its text.
            out.push_back(UTL_str_trim_w(to_valid_utf8(q)));
            continue;
        }
        if (c == '(') {
            const std::size_t end = group_end(s, pos);
            if (end == std::string_view::npos) {  // unbalanced: swallows the rest
                balanced = false;
                break;
            }
            // Kept as bytes: its inner tokens (literals in a code page too) are
            // converted when the group is evaluated.
            out.push_back("(" + UTL_str_trim_a(s.substr(pos + 1, end - pos - 1)));
            // The leading "(" stays in the token as the mark by which classify_key and check_key
            // know a group: (SEEN DRAFT) is stored as "(SEEN DRAFT".
            pos = end + 1;
            continue;
        }
        std::size_t count = 0, data = 0;
        if (c == '{' && UTL_imap_literal_at(s, pos, count, data)) {
            const std::size_t n = std::min(count, s.size() - data);
            const std::string_view bytes = s.substr(data, n);
            std::string converted;
            // 65001 is the code page number of UTF-8, so those bytes need no conversion. Text
            // converted from another code page is pushed untrimmed; a failed conversion falls back
            // to reading the bytes as UTF-8.
            if (codepage != -1 && codepage != 65001 && UTL_str_codepage_to_utf8(codepage, bytes, converted))
                out.push_back(std::move(converted));
            else
                out.push_back(UTL_str_trim_w(to_valid_utf8(bytes)));
            pos = data + n;
            continue;
        }
        // The character at pos is no blank, quote or parenthesis here, so the loop takes at least
        // one and the scan always advances. A "{" that begins no literal is read as part of an
        // atom.
        std::size_t j = pos;
        while (j < s.size() && !is_blank(s[j]) && s[j] != '\r' && s[j] != '\n' && s[j] != '"' && s[j] != '(') ++j;
        if (j < s.size() && (s[j] == '"' || s[j] == '(')) {  // the atom's text before it is dropped
            // Restarts at the quote or parenthesis without pushing: abc"def" yields the single
            // token def.
            pos = j;
            continue;
        }
        out.push_back(to_valid_utf8(s.substr(pos, j - pos)));
        pos = j;
    }
    return balanced ? 1 : -1;
}

namespace {

bool key_is(std::string_view key, std::initializer_list<const char*> names)
{
    for (const char* n : names)
        if (qor::ascii_iequal(key, n)) return true;
    return false;
}

// An empty text, a sign or a blank is refused, and so is anything longer than 19 digits, the
// length of the largest signed 64-bit value.
bool all_digits(std::string_view t)
{
    if (t.empty() || t.size() > 19) return false;
    for (char c : t)
        if (c < '0' || c > '9') return false;
    return true;
}

bool check_list(const std::vector<std::string>& tokens, int depth);

// Checks the key at tokens[i] with its arguments and moves i past them.
bool check_key(const std::vector<std::string>& tokens, std::size_t& i, int depth)
{
    // A missing operand is an error here, whereas the evaluator gives -1 for it: in OR SEEN the
    // second call finds i at the end and the whole program is refused.
    if (i >= tokens.size()) return false;
    if (depth > kMaxNesting) {  // left to the evaluator, which stops there
        i = tokens.size();
        return true;
    }
    const std::string& key = tokens[i++];
    // Takes the next token whatever it looks like, even one that spells a key. A null out means
    // that its presence is enough and its text is not examined.
    auto argument = [&](std::string* out) {
        if (i >= tokens.size()) return false;
        if (out != nullptr) *out = tokens[i];
        ++i;
        return true;
    };
    std::string a;
    if (!key.empty() && key[0] == '(') {
        std::vector<std::string> inner;
        // The split uses no code page because only the structure is checked; the real text of
        // literals is converted when the program is compiled.
        return UTL_imap_split_search_tokens(std::string_view(key).substr(1), inner, -1) == 1 && !inner.empty() &&
               check_list(inner, depth + 1);
    }
    if (key_is(key, {"NOT"})) return check_key(tokens, i, depth + 1);
    // Each operand may itself be NOT, OR or a group, and the first call leaves i at the start of
    // the second. Depth grows as in eval_step, so both reach the bound on the same nesting.
    if (key_is(key, {"OR"})) return check_key(tokens, i, depth + 1) && check_key(tokens, i, depth + 1);
    if (key_is(key, {"ALL", "ANSWERED", "DELETED", "DRAFT", "FLAGGED", "NEW", "OLD", "RECENT", "SEEN",
                     "UNANSWERED", "UNDELETED", "UNDRAFT", "UNFLAGGED", "UNSEEN"}))
        return true;
    if (key_is(key, {"BCC", "BODY", "CC", "CHARSET", "FROM", "KEYWORD", "SUBJECT", "TEXT", "TO", "UNKEYWORD"}))
        return argument(nullptr);
    if (key_is(key, {"HEADER"})) return argument(nullptr) && argument(nullptr);
    if (key_is(key, {"LARGER", "SMALLER"})) return argument(&a) && all_digits(a);
    if (key_is(key, {"UID"})) return argument(&a) && UTL_imap_is_sequence_set(a) == 1;
    if (key_is(key, {"BEFORE", "ON", "SINCE", "SENTBEFORE", "SENTON", "SENTSINCE"})) {
        FileTime day;
        return argument(&a) && UTL_imap_parse_date(&day, a) == 1;
    }
    // No key name matched, so the token must be a sequence set such as 1:5,9; an unknown word
    // fails here.
    return UTL_imap_is_sequence_set(key) == 1;
}

bool check_list(const std::vector<std::string>& tokens, int depth)
{
    std::size_t i = 0;
    while (i < tokens.size())
        if (!check_key(tokens, i, depth)) return false;
    return true;
}

}  // namespace

bool UTL_imap_check_search_tokens(const std::vector<std::string>& tokens)
{
    return !tokens.empty() && check_list(tokens, 0);
}

std::string UTL_imap_get_search_key(std::size_t index, const std::vector<std::string>& tokens, std::string* arg1,
                                    std::string* arg2, int* count)
{
    // The outputs are reset before any return, so a caller that reuses its variables does not see
    // the arguments of an earlier key.
    if (arg1) arg1->clear();
    if (arg2) arg2->clear();
    if (count) *count = 0;
    if (index >= tokens.size()) return std::string();
    const std::string& key = tokens[index];
    static constexpr const char* kOne[] = {"BCC",        "BEFORE", "BODY",      "CC",      "CHARSET", "FROM",
                                           "KEYWORD",    "LARGER", "NOT",       "ON",      "SENTBEFORE",
                                           "SENTON",     "SENTSINCE", "SINCE",  "SMALLER", "SUBJECT", "TEXT",
                                           "TO",         "UID",    "UNKEYWORD"};
    int arity = 0;
    if (qor::ascii_iequal(key, "HEADER") || qor::ascii_iequal(key, "OR")) {
        arity = 2;
    } else {
        for (const char* k : kOne)
            if (qor::ascii_iequal(key, k)) arity = 1;
    }
    // The bounds test keeps count at 0 when the argument is missing, and match_key then answers 0
    // for keys that need one. HEADER with a single token left also keeps count 0; one argument is
    // not handed out alone.
    if (arity == 1 && index + 1 < tokens.size()) {
        if (arg1) *arg1 = tokens[index + 1];
        if (count) *count = 1;
    } else if (arity == 2 && index + 2 < tokens.size() && arg1 && arg2) {
        *arg1 = tokens[index + 1];
        *arg2 = tokens[index + 2];
        if (count) *count = 2;
    }
    return key;
}

namespace {

// Fills the message's caches as the key requires. Early returns give answers that NOT must not
// turn; what reaches the end in r is negated there.
int match_key(ImapSearchMessage& msg, SearchKey kind, std::string_view key, std::string_view arg1,
              std::string_view arg2, int count, int negation)
{
    if (msg.stop && *msg.stop == 1) return -1;
    // An empty token, for instance from an empty quoted string standing where a key belongs, takes
    // no part in the result.
    if (key.empty()) return -1;
    if (kind == SearchKey::kGroup) return invert(negation, eval_group(key, msg, 1));

    auto is = [kind](SearchKey k) { return kind == k; };
    // r: 1 or 0 (turned by negation); -2: a fixed 0 that negation leaves alone.
    int r = -1;
    if (is(SearchKey::kAll)) {
        r = 1;
    } else if (is(SearchKey::kCharset)) {
        // Returned directly so that negation does not reach it: NOT CHARSET must not exclude every
        // message.
        return 1;
    } else if (is(SearchKey::kLarger) || is(SearchKey::kSmaller)) {
        if (count < 1) return 0;
        const std::int64_t n = UTL_str_to_int_w(std::string(arg1));
        // Both comparisons are strict, so a message of exactly n bytes meets neither LARGER n nor
        // SMALLER n.
        r = is(SearchKey::kLarger) ? (msg.size > n) : (msg.size < n);
    } else if (is(SearchKey::kDeleted)) {
        r = flag_is(msg.flags, 2, 'D');
    } else if (is(SearchKey::kUndeleted)) {
        r = flag_is(msg.flags, 2, 'd');
    } else if (is(SearchKey::kAnswered)) {
        r = flag_is(msg.flags, 0, 'A');
    } else if (is(SearchKey::kUnanswered)) {
        r = flag_is(msg.flags, 0, 'a');
    } else if (is(SearchKey::kFlagged)) {
        r = flag_is(msg.flags, 1, 'F');
    } else if (is(SearchKey::kUnflagged)) {
        r = flag_is(msg.flags, 1, 'f');
    } else if (is(SearchKey::kDraft)) {
        r = flag_is(msg.flags, 4, 'T');
    } else if (is(SearchKey::kUndraft)) {
        r = flag_is(msg.flags, 4, 't');
    } else if (is(SearchKey::kRecent)) {
        r = flag_is(msg.flags, 5, 'R');
    } else if (is(SearchKey::kNew)) {
        const int recent = flag_is(msg.flags, 5, 'R');
        const int unseen = flag_is(msg.flags, 3, 's');
        // Both flags must be readable before they are combined; otherwise a text that is too short
        // would count as "not new" and match under NOT.
        r = (recent == -2 || unseen == -2) ? -2 : (recent == 1 && unseen == 1);
    } else if (is(SearchKey::kOld)) {
        r = flag_is(msg.flags, 5, 'r');
    } else if (is(SearchKey::kSeen)) {
        r = flag_is(msg.flags, 3, 'S');
    } else if (is(SearchKey::kUnseen)) {
        r = flag_is(msg.flags, 3, 's');
    } else if (is(SearchKey::kUid)) {
        if (count < 1) return 0;
        r = in_set(UTL_str_trim_a(arg1), msg.uid, msg.highest_uid, msg.stop);
    } else if (is(SearchKey::kKeyword)) {
        r = 0;  // no keywords are stored
    } else if (is(SearchKey::kUnkeyword)) {
        r = 1;
    } else if (is(SearchKey::kBefore) || is(SearchKey::kOn) || is(SearchKey::kSince)) {
        if (count < 1) return 0;
        FileTime day;
        const bool have = UTL_email_parse_date(&day, msg.internal_date) == 1;
        r = compare_days(have, day, arg1, is(SearchKey::kBefore) ? -1 : is(SearchKey::kOn) ? 0 : 1);
    } else if (is(SearchKey::kSentBefore) || is(SearchKey::kSentOn) || is(SearchKey::kSentSince)) {
        if (count < 1) return 0;
        load_header(msg);
        // The parsed headers are keyed in upper case. A message without a Date field leaves have
        // false, and compare_days then gives -2.
        auto it = msg.headers.find("DATE");
        FileTime day;
        const bool have = it != msg.headers.end() && UTL_email_parse_date(&day, it->second) == 1;
        r = compare_days(have, day, arg1, is(SearchKey::kSentBefore) ? -1 : is(SearchKey::kSentOn) ? 0 : 1);
    } else if (is(SearchKey::kTo) || is(SearchKey::kFrom) || is(SearchKey::kCc) || is(SearchKey::kBcc)) {
        if (count < 1) return 0;
        load_header(msg);
        r = address_contains(msg, key, arg1);
    } else if (is(SearchKey::kSubject)) {
        if (count < 1) return 0;
        load_header(msg);
        r = field_contains(msg, std::string(key), arg1);
    } else if (is(SearchKey::kHeader)) {
        if (count < 2) return 0;
        load_header(msg);
        r = header_contains(msg, UTL_str_trim_a(arg1), arg2);
    } else if (is(SearchKey::kBody) || is(SearchKey::kText)) {
        // The whole message: the body as stored, and the decoded text of
        // its text parts (base64 and quoted-printable bodies, other
        // charsets); TEXT looks at the header block too.
        if (count < 1) return 0;
        if (is(SearchKey::kText)) {
            load_header(msg);
            // A hit in the header block settles TEXT, so neither the message file nor its parts
            // are read for the body.
            if (qor::ascii_ifind(msg.header_block, arg1) != std::string::npos) r = 1;
        }
        if (r != 1) {
            load_text(msg);
            // The body begins after the first empty line, four bytes past the start of CR LF CR
            // LF. Without that separator the body counts as empty.
            const std::size_t blank = msg.text.find("\r\n\r\n");
            const std::string_view body =
                blank == std::string::npos ? std::string_view() : std::string_view(msg.text).substr(blank + 4);
            r = qor::ascii_ifind(body, arg1) != std::string_view::npos;
        }
        // Decoding the parts is the costliest step, so it comes last and only when the stored
        // bytes lack the text. It finds text hidden by base64, quoted-printable or another
        // charset.
        if (r != 1 && !arg1.empty()) {
            load_part_texts(msg);
            const std::string needle = qor::casefold(arg1);
            r = 0;
            for (const std::string& t : msg.part_texts)
                if (qor::casefold(t).find(needle) != std::string::npos) r = 1;
        }
    } else if (msg.sequence_number > 0 && UTL_imap_is_sequence_set(key)) {
        r = in_set(key, msg.sequence_number, msg.highest_sequence, msg.stop);
    } else {
        return -1;
    }
    // Comes before invert, so an unreadable date, flag or set gives 0 with or without NOT.
    if (r == -2) return 0;
    return invert(negation, r);
}

}  // namespace

// Classifies the key on each call, as the caller has only its text; compiled programs carry the
// kind in their steps.
int UTL_imap_match_search(ImapSearchMessage& msg, std::string_view key, std::string_view arg1,
                          std::string_view arg2, int count, int negation)
{
    return match_key(msg, classify_key(key), key, arg1, arg2, count, negation);
}

ImapSearchProgram UTL_imap_compile_search(const std::vector<std::string>& tokens, int codepage)
{
    return compile(tokens, codepage, 0);
}

int UTL_imap_match_search_program(const ImapSearchProgram& program, ImapSearchMessage& msg)
{
    // The program is const and the caches live in msg, so one program can be run against many
    // messages, each with its own ImapSearchMessage.
    return eval_steps(program, msg, 0);
}

int UTL_imap_match_search_tokens(const std::vector<std::string>& tokens, ImapSearchMessage& msg)
{
    // Compiles the tokens again on every call. For a whole folder, compile once and use
    // UTL_imap_match_search_program, which gives the same results when the code page is the same.
    return eval_steps(compile(tokens, msg.codepage, 0), msg, 0);
}
