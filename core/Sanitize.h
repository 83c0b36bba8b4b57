#pragma once
// Text sanitisers: each makes a text safe for one place it is shown or used,
// takes the text by value, returns the changed copy and never fails.

#include <string>

// Each "@", blank, "\" and ":" replaced by "_"; so are "/" (the path
// separator here, as "\" is on Windows), NUL and the other control
// characters, and a name that is just "." or ".." becomes "_" or "__", so the
// result is always one plain file name.
std::string UTL_str_make_file_name_safe(std::string text);

// "&" by "&amp;", "'" by "&#039;", the double quote by "&quot;", each blank by
// "_" (for element ids built from data).
std::string UTL_str_make_html_id_safe(std::string text);

// CR and LF each by a blank, then "&", "'", the double quote, "<" and ">" by
// their entities. No trimming.
std::string UTL_str_html_escape(std::string text);

// White space trimmed at both ends, then each CR, LF, "&", "'", double quote,
// "<" and ">" replaced by a blank (single-line texts for lists and journals).
// The _w form trims wide white space, the _a form narrow white space only.
std::string UTL_str_make_gui_safe_w(std::string text);
std::string UTL_str_make_gui_safe_a(std::string text);

// A subject made GUI-safe and shortened for the journal: empty gives
// "no subject(or unknown)"; up to 24 characters (UTF-16 units) it is returned
// whole; longer ones drop a "Re:"/"Fwd:"-style prefix (up to the second, or
// else the first ":") and are cut to 24 characters marked with "..".
std::string UTL_str_shorten_subject(std::string subject);
