#include "platform/CodePage.h"

#include <iconv.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/CodePageTables.h"
#include "platform/Utf16.h"

namespace qor {

namespace {

struct CodePageName {
    int codepage;
    const char* iconv_name;
};

// Every code page that a charset name can resolve to and glibc's iconv can
// convert. HZ (52936) and a few single-byte pages (720 and the Macintosh
// Arabic, Greek, Romanian, Turkish and Croatian pages) are decoded by our own
// code (CodePageTables.cpp); the rest without an iconv counterpart (20001 to
// 20005, 20833, 20924, 29001, Macintosh Hebrew and Thai, the ISCII pages) are
// left out and so count as unsupported.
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
    // Close stand-ins: the Macintosh CJK code pages are the common double-byte
    // encodings plus a few vendor characters, and IBM-Thai is IBM1160 less the
    // euro sign.
    {10001, "SHIFT_JIS"}, {10002, "BIG5"}, {10003, "EUC-KR"}, {10008, "GB2312"}, {20838, "IBM1160"},
    // Other
    {20105, "ISO_646.IRV:1991"}, {20106, "ISO646-DE"}, {20107, "ISO646-SE"}, {20108, "ISO646-NO"},
    {20127, "US-ASCII"}, {20261, "T.61-8BIT"}, {20269, "ISO6937"},
};

// Spellings that iconv knows for code pages of the table and that do not
// follow from the table's own iconv names; compared in folded form (see
// fold_name).
struct Synonym {
    const char* folded;
    int codepage;
};
constexpr Synonym kSynonyms[] = {
    {"latin1", 28591}, {"l1", 28591}, {"latin2", 28592}, {"l2", 28592}, {"latin3", 28593},
    {"l3", 28593}, {"latin4", 28594}, {"l4", 28594}, {"cyrillic", 28595}, {"arabic", 28596},
    {"greek", 28597}, {"hebrew", 28598}, {"latin5", 28599}, {"l5", 28599}, {"latin7", 28603},
    {"l7", 28603}, {"latin9", 28605}, {"l9", 28605}, {"ascii", 20127}, {"us", 20127},
    {"ansix341968", 20127}, {"iso646us", 20127}, {"cp367", 20127}, {"ibm367", 20127},
    {"cp819", 28591}, {"ibm819", 28591}, {"sjis", 932}, {"shiftjis", 932}, {"mskanji", 932},
    {"windows31j", 932}, {"ms932", 932}, {"cp1361", 1361}, {"uhc", 949}, {"ksc5601", 949},
    {"eucjp", 20932}, {"euckr", 51949}, {"euccn", 51936}, {"utf8", kCodePageUtf8},
    {"utf7", kCodePageUtf7}, {"big5", 950}, {"gbk", 936}, {"ms936", 936}, {"windows936", 936},
    {"koi8r", 20866}, {"koi8u", 21866},
};

// A charset name reduced for comparison: ASCII letters lower-cased, and the
// separators that spellings differ in ("-", "_", ".", ":") left out.
std::string fold_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '-' || c == '_' || c == '.' || c == ':') continue;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

bool plain_charset_token(std::string_view name) {
    if (name.empty() || name.size() > 40) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || c == '.' || c == ':' || c == '+';
        if (!ok) return false;
    }
    return true;
}

// Charset names outside the table that iconv converts, each under a code page
// number of this process. Names are never removed, so a returned pointer
// stays valid for the life of the process.
constexpr int kFirstAliasCodePage = 1 << 20;
constexpr std::size_t kMaxAliases = 256;
std::mutex g_alias_mutex;
std::deque<std::string> g_alias_names;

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
    if (codepage >= kFirstAliasCodePage) {
        std::lock_guard<std::mutex> lock(g_alias_mutex);
        const std::size_t index = static_cast<std::size_t>(codepage - kFirstAliasCodePage);
        if (index < g_alias_names.size()) return g_alias_names[index].c_str();
    }
    return nullptr;
}

int codepage_from_alias(std::string_view name) {
    if (!plain_charset_token(name)) return -1;
    const std::string folded = fold_name(name);
    for (const auto& e : kCodePages)
        if (e.codepage != kCodePageAnsi && fold_name(e.iconv_name) == folded) return e.codepage;
    for (const auto& s : kSynonyms)
        if (folded == s.folded) return s.codepage;

    const std::string wanted(name);
    if (!Iconv("UTF-8", wanted.c_str()).ok()) return -1;
    std::lock_guard<std::mutex> lock(g_alias_mutex);
    for (std::size_t i = 0; i < g_alias_names.size(); ++i)
        if (fold_name(g_alias_names[i]) == folded) return kFirstAliasCodePage + static_cast<int>(i);
    if (g_alias_names.size() >= kMaxAliases) return -1;
    g_alias_names.push_back(wanted);
    return kFirstAliasCodePage + static_cast<int>(g_alias_names.size() - 1);
}

bool codepage_is_supported(int codepage) {
    if (is_utf8_codepage(codepage) || codepage == 52936 || single_byte_upper_half(codepage)) return true;
    const char* name = codepage_iconv_name(codepage);
    return name && Iconv("UTF-8", name).ok();
}

namespace {

constexpr int kCodePageHz = 52936;

// Converts all of `in` with cd, appending to `out`; a byte that cannot start
// a character, or input that ends inside one, becomes one U+FFFD.
void convert_lossy(iconv_t cd, std::string_view in, std::string& out) {
    const char* ip = in.data();
    std::size_t left = in.size();
    while (left > 0) {
        const int err = convert_some(cd, &ip, &left, out);
        if (err == 0) break;
        utf8_append(out, kReplacementChar);
        ++ip;
        --left;
    }
    flush(cd, out);
}

// HZ (RFC 1843): "~{" switches to GB 2312 written in 7 bits, "~}" back to
// ASCII, "~~" is "~" and "~" before a line break joins the lines. A GB run
// also ends at a line break.
bool hz_to_utf8(std::string_view in, std::string& out) {
    Iconv cd("UTF-8", "EUC-CN");
    if (!cd.ok()) return false;
    std::string result, run;
    bool gb = false;
    auto end_run = [&] {
        convert_lossy(cd.get(), run, result);
        run.clear();
    };
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        const char next = i + 1 < in.size() ? in[i + 1] : '\0';
        if (c == '~' && gb && next == '}') {
            end_run();
            gb = false;
            ++i;
        } else if (c == '~' && !gb && next == '{') {
            gb = true;
            ++i;
        } else if (c == '~' && !gb && next == '~') {
            result += '~';
            ++i;
        } else if (c == '~' && !gb && next == '\n') {
            ++i;
        } else if (c == '~' && !gb && next == '\r' && i + 2 < in.size() && in[i + 2] == '\n') {
            i += 2;
        } else if (gb && c != '\r' && c != '\n') {
            run += static_cast<char>(c | 0x80);
        } else {
            if (gb) {
                end_run();
                gb = false;
            }
            result += c;
        }
    }
    end_run();
    out = std::move(result);
    return true;
}

}  // namespace

bool codepage_to_utf8(int codepage, std::string_view in, std::string& out) {
    if (is_utf8_codepage(codepage)) {
        out = utf8_sanitize(in);
        return true;
    }
    if (codepage == kCodePageHz) return hz_to_utf8(in, out);
    if (const char16_t* upper = single_byte_upper_half(codepage)) {
        std::string result;
        result.reserve(in.size() + in.size() / 2);
        for (char c : in) {
            const auto b = static_cast<unsigned char>(c);
            if (b < 0x80)
                result += c;
            else
                utf8_append(result, upper[b - 0x80]);
        }
        out = std::move(result);
        return true;
    }
    const char* name = codepage_iconv_name(codepage);
    if (!name) return false;
    Iconv cd("UTF-8", name);
    if (!cd.ok()) return false;

    std::string result;
    result.reserve(in.size() + in.size() / 2);
    convert_lossy(cd.get(), in, result);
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
