#pragma once
// Taking apart the argument text of IMAP commands: two-argument commands,
// parenthesised item lists, the parameters of SELECT; and the challenge token
// a session offers for APOP and CRAM-MD5.
//
// The argument text is the rest of a command line after the command word. A
// literal stands in it as "{n}" CR LF and the n bytes of data, which the
// command reader has already placed there. Quoted strings follow RFC 3501:
// inside the quotes `\"` stands for a double quote and `\\` for a backslash.
//
// Stateless and re-entrant. Routines that may loop long on client input take
// the session's stop flag (may be null) and end early when it reads 1.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/AppState.h"

// Reads the RFC 3501 quoted string that begins at text[pos] (a double quote).
// On success `out` is the string with `\"` and `\\` unescaped (any other
// backslash is kept as written), pos is just past the closing quote, and the
// result is true. false (pos and out unchanged) when text[pos] is no quote or
// the string has no closing quote.
bool UTL_imap_read_quoted(std::string_view text, std::size_t& pos, std::string& out);

// Reads the literal that begins at text[pos], as the command reader placed
// it (UTL_imap_literal_at, message/ImapLiteral.h: "{n}" or "{n+}" ends its
// line, n any number of digits, then CR LF and the n bytes). 1: out = the
// bytes, exactly, pos just past them. 0: text[pos] does not begin a literal
// ("{" without digits and "}" or "+}"); nothing changed. -1: the header is a
// literal's but its line goes on after it or CR LF is missing, or fewer
// bytes follow than it announces; nothing changed.
int UTL_imap_read_literal(std::string_view text, std::size_t& pos, std::string& out);

// Splits the argument text of a command that takes two arguments (LOGIN,
// LIST, RENAME, STATUS, APPEND) into `first` and `second` (both emptied
// first). `separator` is the blank between the two.
//  - first: a literal (its data), a quoted string (unescaped) or an atom (up
//    to the first separator).
//  - second, after the separators that follow the first: a literal (its
//    data), a quoted string that is all the rest (unescaped), or else the
//    rest of the text trimmed, never into a literal's bytes (for APPEND and
//    STATUS the flag list, date and item list that follow the mailbox).
// Throws std::invalid_argument when a literal in either place announces more
// data than the text holds or lacks its CR LF, and when a quoted first
// argument has no closing quote; the command's handler turns that into its
// failure reply. An empty argument text leaves both outputs empty.
void UTL_imap_split_arguments(char separator, std::string_view args, std::string& first,
                              std::string& second);

// Splits an item list into its items and appends them, trimmed and non-empty,
// to `out`. A list written "( ... )" is read inside the parentheses. Items
// are separated by blanks; a section in square brackets may hold blanks and
// stays one item, together with a partial "<o.l>" written right after its
// "]" ("BODY.PEEK[HEADER.FIELDS (FROM TO)]<0.100>" is one item).
// Parentheses outside square brackets do not group. *uid_flag (may be null)
// is set to 1 when an item is "UID" (any case). Returns 1, or -2 when the
// list holds no item or *stop read 1 before an item (what was read stays).
int UTL_imap_split_list(std::string_view list, std::vector<std::string>& out, const int* stop,
                        int* uid_flag);

// Reads "mailbox (PARAM ...)" of SELECT and EXAMINE. The caller passes the
// whole argument text as `args` and, as the starting value, in `mailbox`.
//  - With a non-empty parameter list at the end: `params` gets each
//    parameter upper-cased as a key with an empty value, `mailbox` becomes
//    the name alone (quotes removed, also from the RFC 6855 form *"name"),
//    and the result is 1.
//  - Otherwise the result is 0; a quoted name loses its quotes, an atom or an
//    empty list "()" leaves `mailbox` unchanged. Arguments of 2 characters or
//    fewer give 0 at once.
int UTL_imap_parse_select_args(std::string_view args, std::string& mailbox, qor::TextMap& params);

// out = a fresh challenge token "<digits.HHMMSS@host>": a random decimal
// number from the OpenSSL generator, the UTC time, and the server's host
// name (s_host_name), or the word "host" when the name is longer than 24
// characters. Made once per session at accept; the session keeps it for the
// APOP greeting and the CRAM-MD5 challenge.
void UTL_str_make_challenge_timestamp(std::string& out);
