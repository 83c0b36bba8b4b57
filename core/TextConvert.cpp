// Conversions between wide text, UTF-8, code pages and IDN host names.
#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "core/Text.h"
#include "platform/CodePage.h"
#include "platform/Utf16.h"

namespace {

// Conversions take zero-terminated text: whatever follows a NUL is not part
// of it.
std::string_view up_to_nul(std::string_view text) {
    const std::size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// Host-name results longer than this many UTF-16 units (511 plus the
// terminator of a 512-unit buffer) are refused.
constexpr std::size_t kIdnMaxUnits = 511;

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

}  // namespace

int UTL_str_wide_to_utf8(std::string_view wide, std::string& out) {
    out = qor::utf8_sanitize(up_to_nul(wide));
    return 1;
}

int UTL_str_utf8_to_wide(std::string_view utf8, std::string& out) {
    out = qor::utf8_sanitize(up_to_nul(utf8));
    return 1;
}

int UTL_str_codepage_to_wide(int codepage, std::string_view text, std::string& out) {
    return qor::codepage_to_utf8(codepage, up_to_nul(text), out) ? 1 : 0;
}

int UTL_str_codepage_to_utf8(int codepage, std::string_view text, std::string& out) {
    return UTL_str_codepage_to_wide(codepage, text, out);
}

int UTL_str_utf8_to_ansi(std::string_view utf8, std::string& out) {
    return qor::utf8_to_codepage(qor::kCodePageAnsi, up_to_nul(utf8), out) ? 1 : 0;
}

std::string UTL_str_to_utf8(std::string wide) {
    std::string out;
    return UTL_str_wide_to_utf8(wide, out) ? out : std::string();
}

std::string UTL_str_from_utf8(std::string utf8) {
    std::string out;
    return UTL_str_utf8_to_wide(utf8, out) ? out : std::string();
}

int UTL_str_idn_to_ascii(std::string_view host, std::string& out) {
    const std::string name = qor::utf8_sanitize(up_to_nul(host));
    char* raw = nullptr;
    // Non-transitional UTS #46 mapping (case folded, NFC); STD3 rules are off
    // and unassigned code points are refused.
    const int rc = idn2_to_ascii_8z(name.c_str(), &raw, IDN2_NONTRANSITIONAL);
    std::unique_ptr<char, FreeDeleter> result(raw);
    if (rc != IDN2_OK || !result) return 0;
    if (qor::utf16_length(result.get()) > kIdnMaxUnits) return 0;
    out = result.get();
    return 1;
}

int UTL_str_idn_to_unicode(std::string_view host, std::string& out) {
    const std::string name = qor::utf8_sanitize(up_to_nul(host));
    char* raw = nullptr;
    const int rc = idn2_to_unicode_8z8z(name.c_str(), &raw, 0);
    std::unique_ptr<char, FreeDeleter> result(raw);
    if (rc != IDN2_OK || !result) return 0;
    if (qor::utf16_length(result.get()) > kIdnMaxUnits) return 0;
    out = result.get();
    return 1;
}
