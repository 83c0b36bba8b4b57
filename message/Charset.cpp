// Character sets and encoded words: charset names to code pages, RFC 2047
// and RFC 2231 decoding, quoted-printable, and the subject encoder.

#include "message/Charset.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/Text.h"
#include "platform/CodePage.h"

namespace {

struct CharsetEntry {
    const char* name;
    int code_page;
};

// The charsets the server knows. Anything else, however common, is -1.
constexpr CharsetEntry kCharsets[] = {
    // Unicode
    {"utf8", 65001}, {"utf-8", 65001}, {"utf-7", 65000},
    // Chinese
    {"big5", 950}, {"big-5", 950}, {"CP950", 950},
    {"gb2312", 936}, {"gbk", 936}, {"CP936", 936},
    {"GB18030", 54936}, {"hz-gb-2312", 52936}, {"EUC-CN", 51936},
    {"x-cp50227", 50227}, {"x-Chinese_CNS", 20000}, {"x-cp20001", 20001},
    {"x_Chinese-Eten", 20002}, {"x-cp20003", 20003}, {"x-cp20004", 20004},
    {"x-cp20005", 20005}, {"x-cp20936", 20936},
    // Japanese
    {"shift_jis", 932}, {"CP932", 932}, {"EUC-JP", 20932},
    {"iso-2022-jp", 50220}, {"csISO2022JP", 50221},
    // Korean
    {"ks_c_5601-1987", 949}, {"Johab", 1361}, {"euc-kr", 51949},
    {"iso-2022-kr", 50225}, {"x-cp20949", 20949}, {"x-EBCDIC-KoreanExtended", 20833},
    // Windows
    {"windows-874", 874},
    {"windows-1250", 1250}, {"windows-1251", 1251}, {"windows-1252", 1252},
    {"windows-1253", 1253}, {"windows-1254", 1254}, {"windows-1255", 1255},
    {"windows-1256", 1256}, {"windows-1257", 1257}, {"windows-1258", 1258},
    // ISO 8859
    {"iso-8859-1", 28591}, {"iso-8859-2", 28592}, {"iso-8859-3", 28593},
    {"iso-8859-4", 28594}, {"iso-8859-5", 28595}, {"iso-8859-6", 28596},
    {"iso-8859-7", 28597}, {"iso-8859-8", 28598}, {"iso-8859-9", 28599},
    {"iso-8859-13", 28603}, {"iso-8859-15", 28605}, {"iso-8859-8-i", 38598},
    // Cyrillic
    {"koi8-r", 20866}, {"koi8-u", 21866}, {"cp866", 866},
    // DOS
    {"IBM437", 437}, {"ASMO-708", 708}, {"DOS-720", 720}, {"ibm737", 737},
    {"ibm775", 775}, {"ibm850", 850}, {"ibm852", 852}, {"IBM855", 855},
    {"ibm857", 857}, {"IBM00858", 858}, {"IBM860", 860}, {"ibm861", 861},
    {"DOS-862", 862}, {"IBM863", 863}, {"IBM864", 864}, {"IBM865", 865},
    {"ibm869", 869},
    // EBCDIC
    {"IBM037", 37}, {"IBM500", 500}, {"IBM870", 870}, {"cp875", 875},
    {"IBM1026", 1026}, {"IBM01047", 1047},
    {"IBM01140", 1140}, {"IBM01141", 1141}, {"IBM01142", 1142}, {"IBM01143", 1143},
    {"IBM01144", 1144}, {"IBM01145", 1145}, {"IBM01146", 1146}, {"IBM01147", 1147},
    {"IBM01148", 1148}, {"IBM01149", 1149},
    {"IBM273", 20273}, {"IBM277", 20277}, {"IBM278", 20278}, {"IBM280", 20280},
    {"IBM284", 20284}, {"IBM285", 20285}, {"IBM290", 20290}, {"IBM297", 20297},
    {"IBM420", 20420}, {"IBM423", 20423}, {"IBM424", 20424}, {"IBM-Thai", 20838},
    {"IBM871", 20871}, {"IBM880", 20880}, {"IBM905", 20905}, {"IBM00924", 20924},
    {"cp1025", 21025},
    // Macintosh
    {"macintosh", 10000}, {"x-mac-japanese", 10001}, {"x-mac-chinesetrad", 10002},
    {"x-mac-korean", 10003}, {"x-mac-arabic", 10004}, {"x-mac-hebrew", 10005},
    {"x-mac-greek", 10006}, {"x-mac-cyrillic", 10007}, {"x-mac-chinesesimp", 10008},
    {"x-mac-romanian", 10010}, {"x-mac-ukrainian", 10017}, {"x-mac-thai", 10021},
    {"x-mac-ce", 10029}, {"x-mac-icelandic", 10079}, {"x-mac-turkish", 10081},
    {"x-mac-croatian", 10082},
    // Other
    {"x-IA5", 20105}, {"x-IA5-German", 20106}, {"x-IA5-Swedish", 20107},
    {"x-IA5-Norwegian", 20108}, {"us-ascii", 20127}, {"x-cp20261", 20261},
    {"x-cp20269", 20269}, {"x-Europa", 29001},
    // Indic
    {"x-iscii-de", 57002}, {"x-iscii-be", 57003}, {"x-iscii-ta", 57004},
    {"x-iscii-te", 57005}, {"x-iscii-as", 57006}, {"x-iscii-or", 57007},
    {"x-iscii-ka", 57008}, {"x-iscii-ma", 57009}, {"x-iscii-gu", 57010},
    {"x-iscii-pa", 57011},
};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// A charset name without the separators that spellings differ in, lower-cased.
std::string fold_charset_name(std::string_view name) {
    std::string out;
    for (char c : name)
        if (c != '-' && c != '_' && c != '.' && c != ':') out += ascii_lower(c);
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_alnum_ascii(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Bytes of a known code page to UTF-8 through the shared conversion (invalid
// bytes become U+FFFD, never a refusal; the text ends at a NUL byte); false
// when the platform cannot convert from that code page at all.
bool code_page_to_utf8(int code_page, std::string_view bytes, std::string* out) {
    return UTL_str_codepage_to_utf8(code_page, bytes, *out) == 1;
}

constexpr const char* kSubjectTooLong = "email subject length is too long.";

}  // namespace

int UTL_email_get_codepage_from_charset(std::string charset) {
    for (std::size_t p = charset.find("=3D"); p != std::string::npos; p = charset.find("=3D", p))
        charset.erase(p, 3);
    for (const CharsetEntry& e : kCharsets)
        if (equals_ascii_nocase(charset, e.name)) return e.code_page;
    // Other spellings of the same names ("iso_8859-1", "Windows_1252"), then
    // whatever iconv knows under that name.
    if (charset.find_first_of(" \t\r\n") != std::string::npos) return -1;
    const std::string folded = fold_charset_name(charset);
    for (const CharsetEntry& e : kCharsets)
        if (fold_charset_name(e.name) == folded) return e.code_page;
    return qor::codepage_from_alias(charset);
}

std::string UTL_email_base64_encode(std::string_view bytes) {
    if (bytes.empty()) return {};
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::string UTL_email_base64_decode(std::string_view text) {
    static constexpr auto kTable = [] {
        std::array<signed char, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        return t;
    }();
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned int acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = kTable[static_cast<unsigned char>(c)];
        if (v < 0) continue;  // padding, white space and stray characters
        acc = (acc << 6) | static_cast<unsigned int>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

int UTL_email_decode_quoted_printable(const char* in, std::size_t in_len, char* out,
                                      std::size_t* out_len) {
    if (out == nullptr || out_len == nullptr) return 0;
    if (in == nullptr && in_len != 0) return 0;
    const std::size_t capacity = *out_len;
    std::size_t n = 0;
    for (std::size_t i = 0; i < in_len; ++i) {
        char c = in[i];
        if (c == '\r' || c == '\n') continue;
        if (c == '=') {
            if (i + 1 < in_len && in[i + 1] == '\r' && i + 2 < in_len && in[i + 2] == '\n') {
                i += 2;  // soft line break
                continue;
            }
            if (i + 2 < in_len && is_alnum_ascii(in[i + 1])) {
                int hi = hex_value(in[i + 1]);
                int lo = hex_value(in[i + 2]);
                if (hi >= 0 && lo >= 0) {
                    if (n >= capacity) return 0;
                    out[n++] = static_cast<char>(hi * 16 + lo);
                    i += 2;
                    continue;
                }
                // Not an escape after all: the "=" is copied as it stands and
                // the two bytes after it are read as ordinary text.
            } else {
                return 0;
            }
        }
        if (n >= capacity) return 0;
        out[n++] = c;
    }
    *out_len = n;
    return 1;
}

int UTL_email_decode_quoted_printable_body(std::string_view in, std::string* out) {
    if (out == nullptr) return 0;
    std::string result;
    result.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '=') {
            if (i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') {
                i += 2;
                continue;
            }
            if (i + 1 < in.size() && in[i + 1] == '\n') {
                i += 1;
                continue;
            }
            if (i + 2 < in.size()) {
                int hi = hex_value(in[i + 1]);
                int lo = hex_value(in[i + 2]);
                if (hi >= 0 && lo >= 0) {
                    result.push_back(static_cast<char>(hi * 16 + lo));
                    i += 2;
                    continue;
                }
            }
        }
        result.push_back(c);
    }
    *out = std::move(result);
    return 1;
}

namespace {

// One RFC 2047 encoded word found in a text.
struct EncodedWord {
    std::size_t begin = 0;  // its "=?"
    std::size_t end = 0;    // just after its "?="
    std::string charset;    // lower-cased, any "*language" suffix removed
    char encoding = 0;      // 'b' or 'q'
    std::string_view encoded;
};

// Reads the encoded word that starts at `at` ("=?"): charset, "?", B or Q,
// "?", the encoded text and "?=". The encoded text is searched from after the
// encoding marker, so a word whose text ends in "b" or "q" closes where it
// should. False when the text there is no encoded word.
bool read_encoded_word(const std::string& text, std::size_t at, EncodedWord* w) {
    std::size_t cs = at + 2;
    std::size_t q1 = cs;
    while (q1 < text.size() && text[q1] != '?') {
        const char c = text[q1];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '=' || q1 - cs > 64) return false;
        ++q1;
    }
    if (q1 == cs || q1 + 2 >= text.size() || text[q1 + 2] != '?') return false;
    const char enc = ascii_lower(text[q1 + 1]);
    if (enc != 'b' && enc != 'q') return false;
    const std::size_t data = q1 + 3;
    const std::size_t close = text.find("?=", data);
    if (close == std::string::npos) return false;
    std::string charset = lower_ascii(std::string_view(text).substr(cs, q1 - cs));
    if (std::size_t star = charset.find('*'); star != std::string::npos) charset.resize(star);
    if (charset.empty()) return false;
    w->begin = at;
    w->end = close + 2;
    w->charset = std::move(charset);
    w->encoding = enc;
    w->encoded = std::string_view(text).substr(data, close - data);
    return true;
}

// The bytes of an encoded word's text. Q: "_" is a blank and "=XX" a byte;
// an "=" that starts no escape is kept as it stands rather than losing the
// word.
std::string decode_word_bytes(const EncodedWord& w) {
    if (w.encoding == 'b') return UTL_email_base64_decode(w.encoded);
    std::string out;
    out.reserve(w.encoded.size());
    for (std::size_t i = 0; i < w.encoded.size(); ++i) {
        const char c = w.encoded[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=' && i + 2 < w.encoded.size() && hex_value(w.encoded[i + 1]) >= 0 &&
                   hex_value(w.encoded[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(w.encoded[i + 1]) * 16 + hex_value(w.encoded[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

bool only_white_space(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    return true;
}

}  // namespace

void UTL_email_decode_encoded_words(std::string* text_ptr, std::string* charset_out) {
    if (text_ptr == nullptr) return;
    const std::string& text = *text_ptr;
    if (text.find("=?") == std::string::npos) return;

    std::string result;
    // A run of adjacent words in one charset is converted as one byte string,
    // so a character split across two words (as some senders do) survives.
    struct Run {
        bool active = false;
        int code_page = -1;
        std::string bytes;
        std::string raw;  // the words as written, for a conversion the platform refuses
    } run;
    auto flush = [&] {
        if (!run.active) return;
        std::string utf8;
        if (code_page_to_utf8(run.code_page, run.bytes, &utf8))
            result += utf8;
        else
            result += run.raw;
        run = Run{};
    };

    bool after_word = false;  // the last thing appended was a decoded word
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = text.find("=?", pos);
        if (at == std::string::npos) break;
        EncodedWord w;
        if (!read_encoded_word(text, at, &w)) {
            flush();
            result.append(text, pos, at + 2 - pos);
            pos = at + 2;
            after_word = false;
            continue;
        }
        const std::string_view between = std::string_view(text).substr(pos, at - pos);
        const int code_page = UTL_email_get_codepage_from_charset(w.charset);
        if (code_page == -1) {
            // A charset nobody here knows: the word stays as written, and the
            // other words of the value are still decoded.
            flush();
            result.append(between);
            result.append(text, w.begin, w.end - w.begin);
            pos = w.end;
            after_word = false;
            continue;
        }
        if (charset_out != nullptr) *charset_out = w.charset;
        const bool joined = after_word && only_white_space(between);  // RFC 2047 section 6.2
        if (!joined || run.code_page != code_page) {
            flush();
            if (!joined) result.append(between);
        }
        if (!run.active) {
            run.active = true;
            run.code_page = code_page;
        } else {
            run.raw.append(between);
        }
        run.bytes += decode_word_bytes(w);
        run.raw.append(text, w.begin, w.end - w.begin);
        pos = w.end;
        after_word = true;
    }
    flush();
    result.append(text, pos, std::string::npos);

    if (!result.empty()) *text_ptr = std::move(result);
}

void UTL_email_decode_rfc2231_value(std::string* value, int decode) {
    if (value == nullptr || decode == 0) return;
    std::string_view v(*value);
    std::string_view charset = v, rest;
    if (std::size_t q = v.find('\''); q != std::string_view::npos) {
        charset = v.substr(0, q);
        rest = v.substr(q + 1);
    }
    std::string_view language = rest, encoded;
    if (std::size_t q = rest.find('\''); q != std::string_view::npos) {
        language = rest.substr(0, q);
        encoded = rest.substr(q + 1);
    }
    std::string charset_name = UTL_str_trim_a(charset);
    std::string language_name = UTL_str_trim_a(language);
    std::string encoded_text = UTL_str_trim_a(encoded);
    encoded = encoded_text;

    int code_page = charset_name.empty() ? -1 : UTL_email_get_codepage_from_charset(charset_name);
    if (code_page == -1) code_page = UTL_email_get_codepage_from_charset(language_name);
    if (code_page == -1 || encoded.empty()) return;

    std::string bytes;
    bytes.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if (c == '%' && i + 2 < encoded.size()) {
            int hi = hex_value(encoded[i + 1]);
            int lo = hex_value(encoded[i + 2]);
            if (hi >= 0 && lo >= 0) {
                c = static_cast<char>(hi * 16 + lo);
                i += 2;
            }
        }
        if (c == '\0') break;  // the decoded text ends at a NUL byte
        bytes.push_back(c);
    }

    std::string utf8;
    if (!code_page_to_utf8(code_page, bytes, &utf8)) return;
    *value = std::move(utf8);
}

int UTL_email_encode_subject(std::string subject, std::string* out) {
    if (out == nullptr) return 0;
    if (subject.size() > 256) {
        *out = kSubjectTooLong;
        return 1;
    }
    // One encoded word is at most 75 characters: "=?UTF-8?B?" + 60 base64
    // characters + "?=", i.e. 45 bytes of text per word.
    constexpr std::size_t kBytesPerWord = 45;
    std::string result;
    std::size_t pos = 0;
    do {
        std::size_t len = std::min(kBytesPerWord, subject.size() - pos);
        if (pos + len < subject.size()) {
            // Never cut in front of a UTF-8 continuation byte; give up after
            // three steps back (the text is not UTF-8 there anyway).
            std::size_t back = 0;
            while (back < 3 && len - back > 1 &&
                   (static_cast<unsigned char>(subject[pos + len - back]) & 0xC0) == 0x80)
                ++back;
            if ((static_cast<unsigned char>(subject[pos + len - back]) & 0xC0) != 0x80) len -= back;
        }
        std::string b64 = UTL_email_base64_encode(std::string_view(subject).substr(pos, len));
        if (b64.empty() && len != 0) return 0;
        if (!result.empty()) result += "\r\n ";
        result += "=?UTF-8?B?";
        result += b64;
        result += "?=";
        pos += len;
    } while (pos < subject.size());
    *out = std::move(result);
    return 1;
}
