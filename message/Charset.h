#pragma once
// Character sets and encoded words.
//
// Headers and MIME parameters name their charsets in words ("iso-8859-1",
// "big5") and carry non-ASCII text as RFC 2047 encoded words or RFC 2231
// parameter values; bodies may be quoted-printable. Everything here turns
// such text into UTF-8 (conversions go through the code-page loop of
// platform/CodePage.h, which never refuses ill-formed input), plus the one
// encoder the server needs: a UTF-8 subject as base64 encoded words.
//
// All routines are stateless and re-entrant.

#include <cstddef>
#include <string>
#include <string_view>

// The Windows code page of a charset name, or -1 when nobody here knows it.
// Every "=3D" is removed from the name first (a quoted-printable "=" that
// came along with a parameter); the rest is compared as a whole with the
// server's table, ignoring ASCII letter case and with no trimming ("utf-8 "
// gives -1). A name outside the table is then resolved through the spellings
// iconv knows ("latin1", "l1", "cp1252", "ascii", "iso_8859-1", ...): to the
// table's code page where it names the same charset, else to a code page
// number of this process that converts through iconv under that name.
int UTL_email_get_codepage_from_charset(std::string charset);

// Decodes the RFC 2047 encoded words (B and Q, either case) of a header value
// into UTF-8, in place. Pass the unfolded value: plain text around the words
// stays exactly as it stands, white space that only separates two encoded
// words is dropped (RFC 2047 section 6.2), and nothing inside a decoded word
// is trimmed ("Hello_" then "World" gives "Hello World"). Adjacent words of
// one charset are converted together, so a character split across them is
// kept. A word in a charset nobody knows, or one that is not a well-formed
// encoded word, stays as written while the other words are decoded; a Q word
// keeps an "=" that starts no escape. An empty result leaves the text as it
// was. When charset_out is given it receives the lower-cased charset of the
// last word decoded.
void UTL_email_decode_encoded_words(std::string* text, std::string* charset_out = nullptr);

// Quoted-printable decoding as used inside Q-encoded words: CR and LF bytes
// are dropped, "=" CR LF is a soft break, "=XX" gives the byte 0xXX.
// *out_len holds the capacity of out on entry and the number of bytes
// written on success (no terminator is added). "=" and a letter or digit with
// a second byte after it is an escape; when the two are not both hexadecimal
// the "=" is copied as it stands. Returns 0, with *out_len unchanged, for a
// missing buffer or count, for any other "=" (at the end of the input, before
// a single last byte, or before any other byte), and when the output would
// exceed the capacity; else 1.
int UTL_email_decode_quoted_printable(const char* in, std::size_t in_len, char* out,
                                      std::size_t* out_len);

// Quoted-printable decoding of a body (Content-Transfer-Encoding): hard line
// breaks are kept; only the soft break "=" CR LF (or "=" LF) is removed;
// "=XX" gives the byte 0xXX and any other "=" is copied as it stands.
// out is replaced. Never fails; returns 1.
int UTL_email_decode_quoted_printable_body(std::string_view in, std::string* out);

// Decodes an RFC 2231 value (charset'language'%XX-escaped text, e.g. of a
// "filename*" parameter) into UTF-8 in place when decode is not 0. When the
// charset is empty or unknown the language part is tried as a charset name;
// when neither is known, or the encoded text is empty, the value stays as it
// is. Invalid "%" escapes are copied as they stand; the text ends at a "%00".
void UTL_email_decode_rfc2231_value(std::string* value, int decode);

// Encodes a UTF-8 subject as base64 encoded words "=?UTF-8?B?...?=".
// A text longer than 256 bytes is not encoded: out becomes
// "email subject length is too long." and the result is still 1. A subject
// that does not fit into one encoded word of 75 characters is split into
// several, folded with CR LF SP, each holding whole UTF-8 sequences only.
// Returns 1, or 0 when the base64 encoder fails (out unchanged).
int UTL_email_encode_subject(std::string subject, std::string* out);

// Standard base64 helpers shared by the message code.
// Encode: no line breaks. Decode: every character outside the base64
// alphabet (padding and white space included) is skipped; a partial last
// group gives its whole bytes.
std::string UTL_email_base64_encode(std::string_view bytes);
std::string UTL_email_base64_decode(std::string_view text);
