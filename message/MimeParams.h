#pragma once
// Content-Type and Content-Disposition parameters: the small readers and the
// one rewriter the MIME code needs. A value is the unfolded header value;
// after its first ";" come parameters "name=value" separated by ";"; names
// compare ignoring ASCII case; a value may stand in double quotes.
// Stateless and re-entrant.

#include <string>
#include <string_view>
#include <vector>

// One parameter of a Content-Type or Content-Disposition value, after the
// RFC 2231 pieces of one name ("name*0*", "name*1", ...) were joined in
// numeric order. extended: the value is in the RFC 2231 form
// charset'language'%XX-text (from "name*" or encoded pieces; unencoded pieces
// joined to encoded ones are %-escaped); name is then the base name without
// "*". joined: the parameter came from numbered pieces.
struct MimeParameter {
    std::string name;
    std::string value;
    bool extended = false;
    bool joined = false;
};

struct MimeParameters {
    std::string type;                   // the text before the first ";", trimmed
    std::vector<MimeParameter> params;  // in the order their names first stand

    // The parameter of that name (ASCII case ignored); an RFC 2231 form
    // (extended or joined) wins over a plain one of the same name. nullptr
    // when absent.
    const MimeParameter* find(std::string_view name) const;
};

// Reads a header value: a ";" or a parenthesised comment inside a quoted
// value is text (`name="a;b.txt"` is one parameter), backslash escapes in
// quoted values are undone, comments outside quotes are dropped, parameters
// without "=" or with an empty name are left out, and RFC 2231 pieces are
// joined as described above.
MimeParameters UTL_email_parse_mime_parameters(std::string_view value);

// The readable text of a parameter: an extended value decoded from its
// charset (left as it stands when the charset is unknown), a plain value
// holding encoded words decoded from them.
std::string UTL_email_mime_parameter_text(const MimeParameter& param);

// out = the lower-cased, unquoted charset parameter of a "text/..." value and
// 1; otherwise out = "utf-8" and 0 (also for non-text types). out == nullptr
// gives 0.
int UTL_email_get_charset_from_content_type(std::string content_type, std::string* out);

// Appends the file name of a Content-Disposition value to out (callers pass
// it empty): the "filename" parameter, or, when the value carries RFC 2231
// forms ("filename*", "filename*0*", ...), those (pieces joined in numeric
// order, whatever order they stand in) in its place; decoded from its
// charset, or from encoded words in a plain value.
// A value without a file name leaves out as it was. Returns 1; 0 when out is
// missing or an error occurs.
int UTL_email_get_filename_from_content_disposition(std::string disposition, std::string* out);

// The same for the "name" parameter of a Content-Type value ("name*" and its
// pieces win over "name").
int UTL_email_get_filename_from_content_type(std::string content_type, std::string* out);

// Appends to out the Content-Type value with the value of its charset
// parameter replaced by new_charset (the parameter name kept as written,
// other parameters unchanged, joined by "; "). A value that begins with a
// blank or tab (a folded line of parameters only) gives " " and the
// parameters. Returns 1; 0 with out unchanged when out is missing,
// new_charset is empty, or the value holds no "charset" in any letter case.
int UTL_email_patch_charset_from_content_type(std::string content_type, std::string* out,
                                              const std::string& new_charset);
