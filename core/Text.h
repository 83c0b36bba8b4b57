#pragma once
// Text conversion, splitting, tokenising and number helpers.
//
// All text is UTF-8 in std::string. What the rest of the program calls "wide"
// text is the same UTF-8 string; the wide/narrow pairs (`_w`/`_a`) differ only
// where a routine works on characters rather than bytes:
//   - wide trimming also removes the Unicode space characters (U+00A0, U+2000..
//     U+200A, U+3000, ...), narrow trimming only space, TAB, CR, LF, VT and FF;
//   - wide tokenising takes its delimiter set as characters, the byte forms
//     (`_utf8`) take it as bytes.
//
// Conversions never refuse ill-formed input: an ill-formed byte sequence
// becomes U+FFFD, a character the target code page lacks becomes "?". Text
// handed to a conversion ends at its first NUL, as zero-terminated text does.
//
// String arrays are only ever appended to: entries the caller put there before
// stay in front and count in the sizes the routines report.
//
// Every routine is stateless and re-entrant.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using StringArray = std::vector<std::string>;

// ---- Trimming (shared by every reader) -------------------------------------

// True for the narrow white space: space, TAB, CR, LF, VT, FF.
bool UTL_str_is_space_a(char c);
// True for wide white space: the narrow set plus U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool UTL_str_is_space_w(char32_t c);

std::string UTL_str_trim_a(std::string_view text);
std::string UTL_str_trim_w(std::string_view text);

// ---- Conversions (1 on success, 0 on failure; output untouched on failure) --

// Wide text (UTF-8 here) to UTF-8: ill-formed sequences become U+FFFD.
int UTL_str_wide_to_utf8(std::string_view wide, std::string& out);
// UTF-8 to wide text: ill-formed sequences become U+FFFD.
int UTL_str_utf8_to_wide(std::string_view utf8, std::string& out);
// Bytes in a Windows code page to wide text. 0 when the code page is unknown
// (-1 included); invalid bytes become U+FFFD.
int UTL_str_codepage_to_wide(int codepage, std::string_view text, std::string& out);
// The same, giving UTF-8.
int UTL_str_codepage_to_utf8(int codepage, std::string_view text, std::string& out);
// UTF-8 to the system's ANSI code page, which is UTF-8 on this system.
int UTL_str_utf8_to_ansi(std::string_view utf8, std::string& out);
// By-value forms; empty text when the conversion fails.
std::string UTL_str_to_utf8(std::string wide);
std::string UTL_str_from_utf8(std::string utf8);

// IDN host names through libidn2 (UTS #46 mapping, no STD3 rules, unassigned
// code points refused). On success `out` is set to the ASCII (punycode) or
// Unicode form and the result is 1; a refused name, or a result longer than
// 511 UTF-16 units, gives 0 and leaves `out` unchanged.
int UTL_str_idn_to_ascii(std::string_view host, std::string& out);
int UTL_str_idn_to_unicode(std::string_view host, std::string& out);

// ---- Splitting and tokenising ---------------------------------------------

// Splits at the first occurrence of the whole separator (case-sensitive):
// left = text before it, right = text after it; not found: left = text,
// right = empty; an empty separator gives left = empty, right = text. Both
// parts are trimmed, except by the _raw_ form. The outputs may be the same
// objects as the inputs.
void UTL_str_split_first_a(std::string separator, std::string text, std::string& left,
                           std::string& right);
void UTL_str_split_first_w(std::string separator, std::string text, std::string& left,
                           std::string& right);
void UTL_str_split_first_raw_a(std::string separator, std::string text, std::string& left,
                               std::string& right);

// Trims the text, then appends each trimmed, non-empty run of characters not
// in the delimiter set (each character of the set delimits on its own). 0 with
// nothing appended when the delimiter set is empty, else 1.
int UTL_str_tokenize_w(std::string delimiters, std::string text, StringArray& array);
// As UTL_str_tokenize_w, returning the array's size after the call (0 when
// refused).
int UTL_str_tokenize_count_w(std::string delimiters, std::string text, StringArray& array);
// Byte forms: delimiters and text compared byte by byte; tokens are converted
// from UTF-8 as UTL_str_utf8_to_wide does.
int UTL_str_tokenize_utf8(std::string delimiters, std::string text, StringArray& array);
// Trims the caller's text in place, then tokenises it. 0 for a null text.
int UTL_str_tokenize_utf8_ref(const std::string& delimiters, std::string* text, StringArray& array);
// Neither the text nor the tokens are trimmed; a token of white space only is
// appended too. The caller's text is unchanged. 0 for a null text.
int UTL_str_tokenize_utf8_ref_raw(const std::string& delimiters, std::string* text,
                                  StringArray& array);
// Tokenises like UTL_str_tokenize_w; a token without "@" gets "@" and the
// default domain appended; a token equal (case-insensitively, as a whole) to
// an element already in the array is not appended again.
int UTL_str_split_address_list(std::string delimiters, std::string text,
                               std::string default_domain, StringArray& array);
// Comma-separated fields without quoting rules: trims the text (empty text
// appends nothing), splits at every comma, trims each field, removes one pair
// of surrounding double quotes, appends every field (empty ones too). Returns
// the array's size after the call.
int UTL_str_split_csv_w(std::string text, StringArray& array);

// ---- Numbers ---------------------------------------------------------------

// Decimal: trimmed (wide or narrow white space); optional sign then digits up
// to the first non-digit; no digits give 0; out-of-range values give
// INT32_MIN / INT32_MAX.
int32_t UTL_str_to_int_w(std::string text);
int32_t UTL_str_to_int_a(std::string text);
// Decimal floating point with "." whatever the locale; empty gives 0.0;
// conversion stops at the first character that does not fit.
double UTL_str_to_double_w(std::string text);
// "%d".
std::string UTL_str_from_int_w(int32_t value);
// "%s bytes" below 1,048,576 (negative counts included), "%.2f MB" below
// 1,073,741,824, else "%.2f GB". Returns 1.
int UTL_str_format_byte_size(int64_t bytes, std::string& out);

// ---- Tests -----------------------------------------------------------------

// 1 as soon as one byte is 0x80 or above, else 0 (empty text gives 0).
int UTL_str_has_8bit_chars(std::string_view text);

// ---- Strippers (in place) --------------------------------------------------

// A leading "<" and a trailing ">", each when present (a lone "<" becomes "").
void UTL_str_strip_angle_brackets_w(std::string& text);
// A leading "[" and a trailing "]", each when present.
void UTL_str_strip_square_brackets_a(std::string& text);
inline void UTL_str_strip_square_brackets_w(std::string& text) { UTL_str_strip_square_brackets_a(text); }
// One double quote at each end, only when the text is at least two characters
// long and both ends hold one.
void UTL_str_strip_quotes_a(std::string& text);
inline void UTL_str_strip_quotes_w(std::string& text) { UTL_str_strip_quotes_a(text); }
