#pragma once
// The texts an IMAP FETCH response carries for one stored message: the
// ENVELOPE list, the BODY and BODYSTRUCTURE lists, the header block of
// HEADER.FIELDS and HEADER.FIELDS.NOT, and the literal that carries fetched
// data (partial fetches included); plus the one rule by which every string of
// these views is written.
//
// The caller has read the message (UTL_email_read_message) and parsed its
// header block (UTL_email_parse_email_headers) with the session's UTF-8 mode
// as the decode flag; every routine takes that mode as `utf8` (1 after a
// granted ENABLE UTF8=ACCEPT, else 0). In UTF-8 mode the quoted header values
// are therefore already decoded from encoded words.
//
// Stateless text builders: no globals, no locks, re-entrant. Results are
// UTF-8 byte strings (the "wide" and "narrow" forms are the same string).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "message/Headers.h"

// ---- IMAP strings ----------------------------------------------------------

// One value as an IMAP string:
//  - empty text: "" (two double quotes);
//  - text holding CR, LF or NUL (possible after decoding an encoded word or
//    an RFC 2231 value): a literal "{n}" CR LF and the bytes, since a quoted
//    string cannot carry them and a raw line break would end the response
//    line;
//  - otherwise the text in double quotes, each '"' and '\' inside preceded by
//    '\'; with utf8 1 and a byte of 0x80 or above in the text, "*" goes in
//    front of the opening quote (the RFC 5738 form).
// A text that reads NIL is a string like any other ("NIL" in quotes): the
// atom NIL means that a value is absent, which UTL_imap_nstring writes.
// The LIST and STATUS handlers quote mailbox names with it too.
std::string UTL_imap_quote_string_a(std::string_view text, int utf8);
inline std::string UTL_imap_quote_string_w(std::string_view text, int utf8)
{
    return UTL_imap_quote_string_a(text, utf8);
}

// An nstring of RFC 3501: the atom NIL for an absent value (a null text),
// otherwise the text as UTL_imap_quote_string_a writes it.
std::string UTL_imap_nstring(const std::string* text, int utf8);

// ---- ENVELOPE ----------------------------------------------------------------

// One entry of an address list as ENVELOPE shows it: a mailbox (display
// name, source route such as "@relay.example", local part, domain; empty
// when missing), or the start (name = the group's name) or end of a group.
struct ImapAddress {
    enum Kind { Mailbox, GroupStart, GroupEnd } kind = Mailbox;
    std::string name, adl, mailbox, host;
};

// Takes an address field's value apart: commas split addresses except
// inside quoted strings, comments and angle brackets ("\"Doe, Jane\" <j@x>"
// is one address); "name: a, b;" is a group; a piece holding only comments
// and blanks is no address. Display names lose their quotes and comments;
// an address without one takes its last comment as the name
// ("user@host (Real Name)"); with decode_names their encoded words are decoded after the split.
std::vector<ImapAddress> UTL_imap_parse_addresses(std::string_view value, bool decode_names);

// Replaces the value of `field` (upper-case name such as "FROM") in the map by
// its IMAP address list "((name adl mailbox host) ...)", taken apart as
// UTL_imap_parse_addresses does; a group is written as its start marker
// (NIL NIL "group" NIL), its members and the end marker (NIL NIL NIL NIL).
// No display name or source route is NIL; a mailbox without "@" has the host
// "". A present field without addresses becomes NIL; a missing field stays
// missing. Does nothing for a null map.
void UTL_imap_make_address_list(std::string_view field, EmailHeaders* headers, int utf8);

// The stored values behind an address field of ENVELOPE (upper-case name
// such as "FROM"), each occurrence in the order it stands, as
// UTL_email_read_header_fields lists them; ENVELOPE shows the last. In UTF-8
// mode (utf8 = 1) the field's "DOWNGRADED-" field stands in for it when the
// last of those has a value, as UTL_email_apply_downgrade_pairs does. ENVELOPE
// and the address searches (SEARCH FROM, TO, CC, BCC) both read the fields
// through this, so a search finds the addresses ENVELOPE shows in either mode.
std::vector<std::string> UTL_imap_envelope_address_values(const std::vector<EmailHeaderField>& fields,
                                                         std::string_view name, int utf8);

// out = the ENVELOPE of a header block: " ENVELOPE (" with keyword 1 (the
// FETCH item), "(" with keyword 0 (nested in a message/rfc822 structure),
// then date, subject, from, sender, reply-to, to, cc, bcc, in-reply-to and
// message-id, and ")". The header text is parsed into a map of its own (decode
// = utf8). An absent or empty Sender or Reply-To is the from list (NIL
// without From); an absent To, Cc or Bcc is NIL, an empty one NIL too. Returns 1; 0 with out
// unchanged for a null out or an internal failure.
int UTL_imap_build_envelope(std::string_view header_text, std::string* out, int keyword, int utf8);

// ---- BODY and BODYSTRUCTURE ----------------------------------------------------

// Appends the body structure of one message or part to out (no leading
// blank for a single part; a multipart list starts with a blank, so callers
// trim the result). `headers` is the map of the part's header block, `part`
// the part's whole text (header, CR LF CR LF, body). extended 1 writes the
// extension data of single parts (BODYSTRUCTURE), 0 leaves it out (BODY);
// multipart lists always carry theirs.
//  - A part without a usable Content-Type is described with the default
//    "text/plain; charset=us-ascii".
//  - Parts of a multipart are cut at the "--boundary" CR LF lines; a part
//    without a header block of its own ("--b" CR LF CR LF ...) gets the
//    default type, so the parts keep the numbers BODY[n] fetches by.
//  - message/rfc822 parts carry the ENVELOPE and the structure of the
//    embedded message.
//  - Nesting deeper than UTL_EMAIL_MAX_MIME_DEPTH is not descended into: such
//    parts are described as plain single parts of their own type.
// Returns 1; 0 (nothing appended) for a null map or out, or an empty part.
int UTL_imap_build_bodystructure(const EmailHeaders* headers, std::string_view part, std::string* out,
                                 int extended, int utf8);

// ---- HEADER.FIELDS -------------------------------------------------------------

// out = the header lines a HEADER.FIELDS (not_flag 0) or HEADER.FIELDS.NOT
// (not_flag 1) item asks for. `field_list` is the parenthesised list of
// names, e.g. "(FROM TO SUBJECT)".
//  - HEADER.FIELDS: for each requested name in request order that the map
//    holds: the name as the client spelled it, ": ", the value, CR LF. A Date
//    value is tidied: double blanks become single (one pass, so three become
//    two), and a trailing three-letter zone comment such as " (UTC)" is
//    removed.
//  - HEADER.FIELDS.NOT: every field of the map (in the map's order) whose
//    name is not requested, as "NAME: value" CR LF with the upper-case name.
//  - One more CR LF ends the block, also when no line was written (the
//    empty line alone); a cancelled walk leaves out empty.
// *cancel (may be null) reading 1 stops the walk. Returns 1 (0 only for a
// null out).
int UTL_imap_build_header_fields(std::string_view field_list, std::string* out, const EmailHeaders* headers,
                                 int not_flag, const int* cancel);

// ---- Sections and literals -------------------------------------------------------

// For a text longer than two characters that begins with "[" and whose first
// "]" is its third character or later: out = the text between the "[" and
// that "]", result 1 ("[HEADER]" gives HEADER). Otherwise 0, out unchanged
// ("[]" gives 0).
int UTL_imap_get_section_spec(std::string_view text, std::string* out);

// Appends one FETCH item carrying `data` as a literal; sizes count bytes.
//  - partial 0: " name {size}" CR LF data;
//  - partial 1: " name<origin> {n}" CR LF and the n bytes from origin on,
//    n being length or what the data holds from origin on, whichever is
//    less (0 when origin lies at or beyond the end).
// A negative origin or length counts as 0. Returns 1 (0 for a null out).
int UTL_imap_append_fetch_literal(std::string_view data, std::string* out, std::string_view name, int partial,
                                  std::int64_t origin, std::int64_t length);
