#pragma once
// IMAP SEARCH: the criteria tokenizer and the evaluator that decides whether
// one stored message meets them.
//
// The SEARCH handler splits the criteria once (UTL_imap_split_search_tokens),
// then, for each message of the selected folder, fills an ImapSearchMessage
// from its folder listing and evaluates the tokens
// (UTL_imap_match_search_tokens). Results are three-valued: 1 match, 0 no
// match, -1 "does not apply" (an unrecognised key, an empty or over-long
// group, a stop request); a -1 takes no part when results are combined, and
// criteria where nothing applies give -1.
//
// Flag, size and UID keys never touch the file. The header block is read and
// parsed at most once per message, on the first key that needs it; BODY and
// TEXT read the whole message once, and decode its text parts once when the
// stored bytes do not hold the text.
//
// Stateless apart from the caller's per-message caches; runs on the session's
// thread. Loops over client input poll the session's stop flag.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message/Headers.h"

// Fills the process-wide search-key table cmap_search_keys (core/AppState.h)
// with the 36 SEARCH keys: ALL, ANSWERED, BCC, BEFORE, BODY, CC, CHARSET,
// DELETED, DRAFT, FLAGGED, FROM, HEADER, KEYWORD, LARGER, NEW, NOT, OLD, ON,
// OR, RECENT, SEEN, SENTBEFORE, SENTON, SENTSINCE, SINCE, SMALLER, SUBJECT,
// TEXT, TO, UID, UNANSWERED, UNDELETED, UNDRAFT, UNFLAGGED, UNKEYWORD,
// UNSEEN. The handler looks up the first criteria word in it to tell a key
// from a leading sequence set. Start-up calls it once, before any session.
void UTL_imap_init_search_keys();

// Splits SEARCH criteria (UTF-8) into `out` (appended to). A token is
//  - an atom: a run up to the next blank (a '"' or '(' inside an atom starts a
//    string or group; the atom's text before it is dropped);
//  - a quoted string: its contents, RFC 3501 escapes \" and \\ undone, even
//    when empty; an unclosed string yields nothing and ends the scan;
//  - a literal as the command reader places it (UTL_imap_literal_at: "{n}"
//    or "{n+}" that ends its line, CR LF and n bytes): the bytes, converted
//    from `codepage` (UTF-8 when it is -1 or the conversion fails); a count
//    running past the end yields the bytes there are;
//  - a parenthesised group: "(" and the inner text without the closing ")"
//    (nesting counted; quoted strings and literals inside are skipped whole,
//    so a ")" in them does not close the group); an unbalanced "(" swallows
//    the rest of the text.
// Tokens other than code-page literals are trimmed; all are valid UTF-8.
// Returns 1; -1 when a quoted string is not closed or a "(" not balanced
// (the tokens before it are kept); -2 for empty criteria.
int UTL_imap_split_search_tokens(std::string_view criteria, std::vector<std::string>& out, int codepage);

// The token at `index` as a key; arg1 and arg2 are emptied and *count set:
//  - BCC, BEFORE, BODY, CC, CHARSET, FROM, KEYWORD, LARGER, NOT, ON,
//    SENTBEFORE, SENTON, SENTSINCE, SINCE, SMALLER, SUBJECT, TEXT, TO, UID,
//    UNKEYWORD: arg1 = the next token, count 1;
//  - HEADER, OR: arg1 and arg2 = the next two tokens, count 2;
//  - any other token, or a key whose arguments are missing: count 0.
// Keys compare without regard to ASCII case. An index past the end gives an
// empty key and count 0. arg1, arg2 and count may be null.
std::string UTL_imap_get_search_key(std::size_t index, const std::vector<std::string>& tokens, std::string* arg1,
                                    std::string* arg2, int* count);

// true when the tokens form a valid search program (RFC 3501 search-key
// grammar): every key known (any case) or a sequence set, each with its
// arguments (a number for LARGER and SMALLER, a set for UID, a date
// "7-Mar-2024" for the date keys, two for HEADER), OR and NOT with their
// operands, groups not empty and valid inside. Nesting past the evaluator's
// bound is left to the evaluator. The handler answers BAD otherwise.
bool UTL_imap_check_search_tokens(const std::vector<std::string>& tokens);

// One message as SEARCH sees it. The handler fills the inputs from its folder
// listing; the caches start empty and belong to this one message.
struct ImapSearchMessage {
    // Inputs.
    std::string path;           // the message file
    std::string flags;          // MessageFlags: "AFDSTRXV", upper case = set
    std::string internal_date;  // RFC 2822 text of the file's creation time (local time)
    std::int64_t size = 0;      // bytes
    std::uint64_t uid = 0;
    std::uint64_t highest_uid = 0;        // of the folder; "*" in a UID set
    std::uint64_t sequence_number = 0;    // 1-based; 0 = unknown (then sequence-set keys do not apply)
    std::uint64_t highest_sequence = 0;   // message count; "*" in a sequence set
    int codepage = -1;                    // of the search's CHARSET, -1 for none; for literals in groups
    int utf8 = 0;                         // 1 in UTF-8 mode (ENABLE UTF8=ACCEPT)
    const int* stop = nullptr;            // the session's stop flag (may be null)

    // Caches, filled on demand.
    bool header_loaded = false;
    std::string header_block;  // the header block as read from the file
    EmailHeaders headers;      // parsed with encoded words decoded
    bool text_loaded = false;
    std::string text;          // the whole file (BODY, TEXT)
    bool parts_loaded = false;
    std::vector<std::string> part_texts;  // decoded texts of the text parts (BODY, TEXT)
};

// Evaluates one key with its arguments (`count` of them, as
// UTL_imap_get_search_key gave) against the message; negation 1 when the key
// is the operand of NOT. A key beginning with "(" is a group, evaluated like
// UTL_imap_match_search_tokens on its inner text. Keys, case-insensitive:
//  - ALL 1; CHARSET 1 (also negated); LARGER n / SMALLER n: size > n / < n;
//  - flags: ANSWERED DELETED DRAFT FLAGGED SEEN (upper-case letter) and their
//    UN forms (lower case), RECENT, NEW (recent and unseen), OLD (not recent);
//  - UID set: the UID is in the set ("*" = highest UID; "4:2" = 2:4);
//    a sequence set as key: the sequence number is in the set;
//  - BEFORE, ON, SINCE date: the internal date's day against the IMAP date
//    ("7-Mar-2024"); SENTBEFORE, SENTON, SENTSINCE: the Date field's day;
//  - FROM, TO, CC, BCC text: an address of any occurrence of the field, as
//    ENVELOPE shows it in the session's mode (`utf8`: a Downgraded- field
//    standing in; display name, source route, mailbox@host, group name),
//    holds the text; SUBJECT text: the field holds it; HEADER name
//    text: any occurrence of the field (any name), unfolded, holds it as
//    stored or decoded. Case-insensitive; an empty text matches any message
//    with the field;
//  - BODY text: the body (after the header block) holds the text, as stored
//    (ASCII case-insensitively) or in the decoded text of a text part (case
//    folded); TEXT text: the same, or the header block holds it;
//  - KEYWORD never matches and UNKEYWORD always does: no keywords are stored.
// Negation turns 1 into 0 and 0 into 1 for every key but CHARSET. A missing
// argument, an unreadable date or a flags text too short gives 0, which
// negation does not turn. Any other key gives -1, as does a raised stop flag.
int UTL_imap_match_search(ImapSearchMessage& msg, std::string_view key, std::string_view arg1,
                          std::string_view arg2, int count, int negation);

// Evaluates a token list left to right, as one search program: NOT negates
// the key (or NOT, OR or group) after it; OR evaluates its first operand and
// only when that does not give 1 its second, whose result is the OR's;
// groups recurse. Nesting is bounded at 128 levels of NOT, OR and groups
// (one per OR of a client's "OR OR OR a b c d" chain): the key that passes it
// and the rest of its list give -1. Results other than -1 combine: any 0
// gives 0 (evaluation stops there), else 1; none gives -1. A raised stop flag
// gives -1.
int UTL_imap_match_search_tokens(const std::vector<std::string>& tokens, ImapSearchMessage& msg);

// A token list taken apart once (keys classified, arguments picked, groups
// split with `codepage`), to be matched against many messages exactly as
// UTL_imap_match_search_tokens matches the tokens.
struct ImapSearchProgram {
    struct Step {
        std::string key, arg1, arg2;  // as UTL_imap_get_search_key gives them
        int count = 0;
        int kind = 0;                                     // the key, classified
        std::shared_ptr<const ImapSearchProgram> group;   // a group's program (null: it does not split)
    };
    std::vector<Step> steps;  // one per token
};
ImapSearchProgram UTL_imap_compile_search(const std::vector<std::string>& tokens, int codepage);
int UTL_imap_match_search_program(const ImapSearchProgram& program, ImapSearchMessage& msg);
