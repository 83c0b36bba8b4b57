#include "platform/CodePage.h"

#include <iconv.h>

#include <cerrno>
#include <vector>

#include "platform/Utf16.h"

namespace qor {

namespace {

struct CodePageName {
    int codepage;
    const char* iconv_name;
};

// Every code page that a charset name can resolve to and glibc's iconv can
// convert. Code pages without an iconv counterpart (720, 20833, 20838, 20924,
// 29001, 52936, most Macintosh and the ISCII pages) are left out and so count
// as unsupported.
constexpr CodePageName kCodePages[] = {
    {kCodePageAnsi, "UTF-8"}, {kCodePageUtf8, "UTF-8"}, {kCodePageUtf7, "UTF-7"},
    // Chinese
    {950, "CP950"}, {936, "CP936"}, {54936, "GB18030"}, {51936, "EUC-CN"}, {50227, "ISO-2022-CN"},
    {20000, "EUC-TW"}, {20936, "GB2312"},
    // Japanese
    {932, "CP932"}, {20932, "EUC-JP"}, {50220, "ISO-2022-JP"}, {50221, "ISO-2022-JP-3"},
    // Korean
    {949, "CP949"}, {1361, "JOHAB"}, {51949, "EUC-KR"}, {50225, "ISO-2022-KR"}, {20949, "EUC-KR"},
    // Windows
    {874, "CP874"}, {1250, "CP1250"}, {1251, "CP1251"}, {1252, "CP1252"}, {1253, "CP1253"},
    {1254, "CP1254"}, {1255, "CP1255"}, {1256, "CP1256"}, {1257, "CP1257"}, {1258, "CP1258"},
    // ISO 8859
    {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"}, {28593, "ISO-8859-3"}, {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"}, {28596, "ISO-8859-6"}, {28597, "ISO-8859-7"}, {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"}, {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"}, {38598, "ISO-8859-8"},
    // Cyrillic
    {20866, "KOI8-R"}, {21866, "KOI8-U"}, {866, "CP866"},
    // DOS
    {437, "CP437"}, {708, "ISO-8859-6"}, {737, "CP737"}, {775, "CP775"}, {850, "CP850"},
    {852, "CP852"}, {855, "CP855"}, {857, "CP857"}, {858, "CP858"}, {860, "CP860"},
    {861, "CP861"}, {862, "CP862"}, {863, "CP863"}, {864, "CP864"}, {865, "CP865"}, {869, "CP869"},
    // EBCDIC
    {37, "IBM037"}, {500, "IBM500"}, {870, "IBM870"}, {875, "IBM875"}, {1026, "IBM1026"},
    {1047, "IBM1047"}, {1140, "IBM1140"}, {1141, "IBM1141"}, {1142, "IBM1142"}, {1143, "IBM1143"},
    {1144, "IBM1144"}, {1145, "IBM1145"}, {1146, "IBM1146"}, {1147, "IBM1147"}, {1148, "IBM1148"},
    {1149, "IBM1149"}, {20273, "IBM273"}, {20277, "IBM277"}, {20278, "IBM278"}, {20280, "IBM280"},
    {20284, "IBM284"}, {20285, "IBM285"}, {20290, "IBM290"}, {20297, "IBM297"}, {20420, "IBM420"},
    {20423, "IBM423"}, {20424, "IBM424"}, {20871, "IBM871"}, {20880, "IBM880"}, {20905, "IBM905"},
    {21025, "IBM1025"},
    // Macintosh
    {10000, "MACINTOSH"}, {10007, "MAC-CYRILLIC"}, {10017, "MAC-UK"}, {10029, "MAC-CENTRALEUROPE"},
    {10079, "MAC-IS"},
    // Other
    {20105, "ISO_646.IRV:1991"}, {20106, "ISO646-DE"}, {20107, "ISO646-SE"}, {20108, "ISO646-NO"},
    {20127, "US-ASCII"}, {20261, "T.61-8BIT"}, {20269, "ISO6937"},
};

bool is_utf8_codepage(int codepage) { return codepage == kCodePageUtf8 || codepage == kCodePageAnsi; }

// Owns one iconv descriptor for the length of a call.
class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Iconv() { if (ok()) iconv_close(cd_); }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

// Runs iconv over [*in, *in + *inleft) appending to `out`; returns the errno
// that stopped it (0 when all input was taken). E2BIG is handled here.
int convert_some(iconv_t cd, const char** in, std::size_t* inleft, std::string& out) {
    char buf[4096];
    for (;;) {
        char* op = buf;
        std::size_t oleft = sizeof buf;
        char* ip = const_cast<char*>(*in);  // iconv's interface is not const-correct
        const std::size_t r = iconv(cd, &ip, inleft, &op, &oleft);
        const int err = (r == static_cast<std::size_t>(-1)) ? errno : 0;
        *in = ip;
        out.append(buf, static_cast<std::size_t>(op - buf));
        if (err != E2BIG) return err;
    }
}

// Flushes a stateful encoder's shift state (for example back to ASCII in
// ISO-2022-JP).
void flush(iconv_t cd, std::string& out) {
    char buf[64];
    char* op = buf;
    std::size_t oleft = sizeof buf;
    iconv(cd, nullptr, nullptr, &op, &oleft);
    out.append(buf, static_cast<std::size_t>(op - buf));
}

}  // namespace

const char* codepage_iconv_name(int codepage) {
    for (const auto& e : kCodePages)
        if (e.codepage == codepage) return e.iconv_name;
    return nullptr;
}

bool codepage_is_supported(int codepage) {
    if (is_utf8_codepage(codepage)) return true;
    const char* name = codepage_iconv_name(codepage);
    return name && Iconv("UTF-8", name).ok();
}

bool codepage_to_utf8(int codepage, std::string_view in, std::string& out) {
    if (is_utf8_codepage(codepage)) {
        out = utf8_sanitize(in);
        return true;
    }
    const char* name = codepage_iconv_name(codepage);
    if (!name) return false;
    Iconv cd("UTF-8", name);
    if (!cd.ok()) return false;

    std::string result;
    result.reserve(in.size() + in.size() / 2);
    const char* ip = in.data();
    std::size_t left = in.size();
    while (left > 0) {
        const int err = convert_some(cd.get(), &ip, &left, result);
        if (err == 0) break;
        // EILSEQ: a byte that cannot start a character here; EINVAL: the input
        // ends inside a character. Either way one byte becomes U+FFFD.
        utf8_append(result, kReplacementChar);
        ++ip;
        --left;
    }
    flush(cd.get(), result);
    out = std::move(result);
    return true;
}

bool utf8_to_codepage(int codepage, std::string_view in, std::string& out) {
    if (is_utf8_codepage(codepage)) {
        out = utf8_sanitize(in);
        return true;
    }
    const char* name = codepage_iconv_name(codepage);
    if (!name) return false;
    Iconv cd(name, "UTF-8");
    if (!cd.ok()) return false;

    // iconv needs well-formed input; ill-formed bytes become U+FFFD first and
    // then, like any other missing character, "?".
    const std::string src = utf8_sanitize(in);
    std::string result;
    result.reserve(src.size());
    const char* ip = src.data();
    std::size_t left = src.size();
    while (left > 0) {
        const int err = convert_some(cd.get(), &ip, &left, result);
        if (err == 0) break;
        // The character at ip has no form in the target: write "?" as the
        // target spells it (0x6F in EBCDIC), then skip the whole character.
        const char* q = "?";
        std::size_t qleft = 1;
        if (convert_some(cd.get(), &q, &qleft, result) != 0 || qleft != 0) result += '?';
        std::size_t len = 1;
        utf8_decode(std::string_view(ip, left), 0, len);
        ip += len;
        left -= len;
    }
    flush(cd.get(), result);
    out = std::move(result);
    return true;
}

}  // namespace qor
