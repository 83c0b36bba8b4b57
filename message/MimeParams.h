#pragma once
// Content-Type and Content-Disposition parameters: the small readers and the
// one rewriter the MIME code needs. A value is the unfolded header value;
// after its first ";" come parameters "name=value" separated by ";"; names
// compare ignoring ASCII case; a value may stand in double quotes.
// Stateless and re-entrant.

#include <string>

// out = the lower-cased, unquoted charset parameter of a "text/..." value and
// 1; otherwise out = "utf-8" and 0 (also for non-text types). out == nullptr
// gives 0.
int UTL_email_get_charset_from_content_type(std::string content_type, std::string* out);

// Appends the file name of a Content-Disposition value to out (callers pass
// it empty): the "filename" parameter, or, when the value carries RFC 2231
// forms ("filename*", "filename*0*", ...), those pieces joined in the order
// they stand; then decoded from an encoded word or an RFC 2231 value.
// A value without a file name leaves out as it was. Returns 1; 0 when out is
// missing or an error occurs.
int UTL_email_get_filename_from_content_disposition(std::string disposition, std::string* out);

// The same for the "name" parameter of a Content-Type value (exactly "name";
// "name*" is not taken).
int UTL_email_get_filename_from_content_type(std::string content_type, std::string* out);

// Appends to out the Content-Type value with the value of its charset
// parameter replaced by new_charset (the parameter name kept as written,
// other parameters unchanged, joined by "; "). A value that begins with a
// blank or tab (a folded line of parameters only) gives " " and the
// parameters. Returns 1; 0 with out unchanged when out is missing,
// new_charset is empty, or the value holds no "charset" in any letter case.
int UTL_email_patch_charset_from_content_type(std::string content_type, std::string* out,
                                              const std::string& new_charset);
