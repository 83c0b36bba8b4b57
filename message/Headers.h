#pragma once
// Header blocks and MIME parts of messages.
//
// Every reading of a message header goes through UTL_email_parse_email_headers,
// which turns a header block (of a stored or received message, or of one MIME
// part) into an EmailHeaders map. Beside it: the multipart boundary of a
// parsed header, the reader of a stored message, and the cutter that takes
// the n-th MIME part out of a message text (IMAP BODY[section]).
//
// Texts are byte strings handled by length: a NUL byte inside a message is
// data like any other. Nothing here writes a file. All routines are
// re-entrant; the text-header set is filled once at start-up and only read
// afterwards.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// One header block: field name -> unfolded value.
//  - name: the text before the first colon, trimmed, ASCII letters upper-cased
//    unless the name holds a byte of 0x80 or more (then it keeps its case);
//  - value: the text after that colon and every folded line, with the line
//    breaks taken out and the white space that begins a folded line kept
//    ("Hello" + "\tWorld" gives "Hello\tWorld"), trimmed at both ends. Names
//    and values are valid UTF-8 (ill-formed bytes became U+FFFD).
// A later field of the same name replaces the earlier one.
using EmailHeaders = std::map<std::string, std::string>;

// Deepest MIME nesting that the part walkers (rewriter, FETCH views, SEARCH)
// descend into; deeper parts are left alone.
inline constexpr int UTL_EMAIL_MAX_MIME_DEPTH = 32;

// Fills the process-wide text-header set (cmap_text_headers) with SUBJECT,
// DATE, COMMENTS, KEYWORDS, CONTENT-DESCRIPTION, TO, FROM, CC and BCC: the
// fields whose encoded words are decoded when a caller asks for decoding.
// Application start-up calls it once, before any session starts.
void UTL_email_init_text_headers();

// Parses a header block into `headers` (emptied first). Lines end at every CR
// and every LF; empty lines are dropped, so blank lines never stop the scan
// (pass the header block alone). Rules:
//  - unfolding takes out the line breaks only (RFC 5322 section 2.2.3):
//    "Meeting about" CR LF " the budget" reads "Meeting about the budget";
//    the unfolded value is trimmed at both ends; lines longer than 998 bytes
//    are kept like any other (a field keeps at most its first 1 MiB);
//  - a line that starts in column 1 and has text after its colon starts a
//    field; a line of one of the ten bare-line names (SUBJECT, RECEIVED, FROM,
//    DATE, TO, MIME-VERSION, CONTENT-TYPE, CONTENT-ID,
//    CONTENT-TRANSFER-ENCODING, MESSAGE-ID) with nothing after the colon
//    starts that field with the empty value; a line beginning with blank or
//    tab continues the current field; any other line is ignored (except the
//    one line after a "-TransparantSMTP:" ... "boundary=" continuation, which
//    is carried onto the field);
//  - a raw 8-bit value after an "X-QOR-NON-RFC822-HEADER-CHARSET" field of a
//    known code page other than UTF-8 is converted from that code page (its
//    folded lines too); otherwise its bytes are kept;
//  - with decode 1, the encoded words of the text-header fields are decoded
//    (on the unfolded value, so words on either side of a fold join) and
//    afterwards the fourteen "DOWNGRADED-" fields that are not empty are
//    copied onto their base names.
// Never reports failure; a null `headers` does nothing.
void UTL_email_parse_email_headers(std::string_view text, EmailHeaders* headers, int decode);

// One field of a header block: its name and value as the map above holds them.
struct EmailHeaderField {
    std::string name;
    std::string value;
};

// Every field of a header block in the order it stands, read line by line
// exactly as UTL_email_parse_email_headers reads it without decoding (same
// line ends, unfolding, ignored lines, names and values); a name that occurs
// more than once is listed each time, where the map keeps only the last.
// The address searches (SEARCH FROM, TO, CC, BCC) use it, so they see the
// addresses ENVELOPE shows.
std::vector<EmailHeaderField> UTL_email_read_header_fields(std::string_view text);

// Copies the value of each "DOWNGRADED-" field (RFC 5504) that is present
// and not empty onto its base name, in the fixed order of the fourteen
// pairs; UTL_email_parse_email_headers does this itself when decoding.
void UTL_email_apply_downgrade_pairs(EmailHeaders* headers);

// The "DOWNGRADED-" name whose value stands in for a base name (upper case,
// such as "FROM") under UTL_email_apply_downgrade_pairs; empty for a name
// that has no such pair.
std::string_view UTL_email_downgrade_source(std::string_view base_name);

// The "boundary" parameter (any case, one pair of quotes removed) of the
// CONTENT-TYPE entry into `boundary` (emptied first). 1 when a non-empty
// boundary was found, else 0 (also for a null argument).
int UTL_email_get_boundary_from_content_type(const EmailHeaders* headers, std::string* boundary);

// Reads a stored message. Both texts are input and output:
//  - header and text empty: one read of the whole file fills both (the header
//    is its beginning up to and including the first CR LF CR LF);
//  - header empty, text given: only the header block is read;
//  - header given, text empty: the whole file, at most 2 x SMTP_MAXMAILSIZE
//    bytes.
// 1 when the header is not empty afterwards. A file that cannot be read
// empties both and gives 0; a null argument gives 0.
int UTL_email_read_message(const std::string& path, std::string* header, std::string* text);

// The split UTL_email_read_message makes when one read of the whole file
// fills both texts, for a message's bytes already in hand: text takes all of
// them, header their beginning up to and including the first CR LF CR LF
// (all of them when there is none). 1 when the header is not empty; else 0
// with both emptied, as for a file that cannot be read.
int UTL_email_split_message(std::string bytes, std::string* header, std::string* text);

// One body part of a multipart entity, as offsets into the text that was
// split: the part's content is [begin, end); within it the part's own header
// is [begin, header_end) and its body [body_begin, end).
struct MimePartRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t header_end = 0;
    std::size_t body_begin = 0;
};

// Splits the body of a multipart entity (text from offset `from` on) at its
// delimiter lines (RFC 2046 section 5.1.1): "--" boundary at the start of a
// line, optionally "--" (the closing delimiter), then optional blanks and the
// line end. The line break before a delimiter belongs to the delimiter, not
// to the part before it; text before the first delimiter and after the
// closing one is ignored; a multipart without its closing delimiter ends at
// the end of the text, its last part included (less the line break that ends
// the text). Each part's header ends at its
// first blank line; a part without one has as header the lines that look
// like header fields and as body the rest (a part that starts with its blank
// line has an empty header). Parts are appended to `parts`; false when no
// delimiter line was found (no part at all).
bool UTL_email_split_multipart(std::string_view text, std::size_t from, std::string_view boundary,
                               std::vector<MimePartRange>* parts);

// Cuts MIME part n (counted from 1) out of `message` (header, blank line,
// body), using the boundary of the message's own header (parsed with
// `decode`). `body` and `header` (may be null) are emptied first.
//  - Not multipart: header = the text before the first CR LF CR LF, body =
//    the text after it, whatever n and body_only are (so part 1 of a
//    single-part message is its body). Result 1 when the body is not empty.
//    No blank line at all gives 0 with both outputs empty.
//  - Multipart: part n of UTL_email_split_multipart over the body (the same
//    parts, in the same order, as the BODYSTRUCTURE views describe): the line
//    break before the next delimiter is not part of it. `header` receives the
//    part's header without its blank line (empty for a part without one);
//    with body_only 1 `body` is the part's body, otherwise the whole part,
//    header included. A part that is not there gives 0.
// A null `body` gives 0.
int UTL_email_get_mime_part(std::string_view message, int n, std::string* body,
                            std::string* header, int body_only, int decode);
