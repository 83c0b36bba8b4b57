#pragma once
// Windows code-page numbers and conversion between them and UTF-8.
//
// One table maps the code-page numbers that charset names resolve to onto the
// iconv names that glibc knows. The conversion loop never refuses ill-formed
// input: a byte that is not valid in the source code page becomes U+FFFD, a
// character that the target code page lacks becomes "?". It fails only when the
// code page is not in the table or iconv cannot open it.
//
// UTF-8 (65001) is handled by our own checker, not by iconv, and so is the
// "ANSI code page" (0), which is UTF-8 on this system. iconv handles are opened
// per call, so any thread may convert at any time.

#include <string>
#include <string_view>

namespace qor {

inline constexpr int kCodePageAnsi = 0;     // the system's ANSI code page: UTF-8 here
inline constexpr int kCodePageUtf7 = 65000;
inline constexpr int kCodePageUtf8 = 65001;

// The iconv name of a code page ("UTF-8" for 0 and 65001), or nullptr when the
// code page is not in the table.
const char* codepage_iconv_name(int codepage);

// The code page of a charset name that a caller's own table does not list,
// resolved through the names iconv knows: a spelling of a listed code page
// ("cp1252", "latin1", "l2", "ascii", "iso_8859-1", "koi8r") gives that code
// page; any other name iconv can convert from gets a code page number of this
// process (1,048,576 and up, at most 256 names) that converts through iconv
// under that name. -1 when iconv does not know the name or the name is not a
// plain charset token (letters, digits and "-_.:+" only, at most 40 bytes).
int codepage_from_alias(std::string_view name);

// True when text in this code page can be converted (listed and iconv opens it).
bool codepage_is_supported(int codepage);

// `in` (bytes in `codepage`) converted to UTF-8 into `out`. Returns false and
// leaves `out` unchanged only when the code page is unsupported.
bool codepage_to_utf8(int codepage, std::string_view in, std::string& out);

// `in` (UTF-8; ill-formed bytes count as U+FFFD) converted to `codepage` into
// `out`; characters the code page lacks become "?" in that code page. Returns
// false and leaves `out` unchanged only when the code page is unsupported.
bool utf8_to_codepage(int codepage, std::string_view in, std::string& out);

}  // namespace qor
