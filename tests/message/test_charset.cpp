#include "core/Text.h"
#include "message/Charset.h"

#include <gtest/gtest.h>

#include <string>

TEST(Charset, CodePageTable) {
    struct Case { const char* name; int cp; } cases[] = {
        {"UTF-8", 65001},       {"Utf8", 65001},        {"BIG5", 950},
        {"ISO-8859-1", 28591},  {"iso-8859-9", 28599},  {"iso-8859-15", 28605},
        {"iso-8859-8-i", 38598},{"windows-1250", 1250}, {"windows-1258", 1258},
        {"IBM037", 37},         {"IBM-Thai", 20838},    {"euc-jp", 20932},
        {"IBM01140", 1140},     {"IBM01149", 1149},     {"x-mac-croatian", 10082},
        {"us-ascii", 20127},    {"x-iscii-pa", 57011},  {"ks_c_5601-1987", 949},
        {"utf=3D-8", 65001},    {"=3Dbig5=3D", 950},
        {" utf-8", -1},         {"utf-8 ", -1},         {"\"utf-8\"", -1},
        {"windows-1259", -1},   {"x-no-such-charset", -1}, {"utf-8;", -1},
        // other spellings, resolved through iconv's names
        {"latin1", 28591},      {"L1", 28591},          {"iso_8859-1", 28591},
        {"ISO8859-15", 28605},  {"cp1252", 1252},       {"Windows_1251", 1251},
        {"ascii", 20127},       {"UTF_8", 65001},       {"sjis", 932},
        {"koi8r", 20866},       {"latin2", 28592},      {"euc_kr", 51949},
        {"", -1},               {"utf=3d-8", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(UTL_email_get_codepage_from_charset(c.name), c.cp) << c.name;
}

TEST(Charset, EncodedWords) {
    struct Case { const char* in; const char* out; const char* charset; } cases[] = {
        // B and Q, either case of the marker
        {"=?utf-8?B?SGVsbG8=?=", "Hello", "utf-8"},
        {"=?UTF-8?b?SGVsbG8?=", "Hello", "utf-8"},  // missing padding
        {"=?utf-8?Q?one_two?=", "one two", "utf-8"},
        {"=?ISO-8859-1?q?caf=E9?=", "caf\xC3\xA9", "iso-8859-1"},
        {"=?iso-8859-1?Q?=E9t=E9?=", "\xC3\xA9t\xC3\xA9", "iso-8859-1"},
        // plain text around a word keeps its blanks
        {"Hello =?utf-8?Q?W=C3=B6rld?= and more", "Hello W\xC3\xB6rld and more", "utf-8"},
        // adjacent words: white space between them is dropped
        {"=?utf-8?Q?ab?= \t =?utf-8?Q?cd?=", "abcd", "utf-8"},
        {"=?utf-8?Q?ab?= x =?utf-8?Q?cd?=", "ab x cd", "utf-8"},
        // the charset of the last word is reported
        {"=?utf-8?Q?a?= =?windows-1252?Q?=80?=", "a\xE2\x82\xAC", "windows-1252"},
        // nothing inside a word is trimmed
        {"=?utf-8?Q?a_?=b", "a b", "utf-8"},
        {"=?utf-8?Q?Hello_?= =?utf-8?Q?World?=", "Hello World", "utf-8"},
        // unknown charset: that word stays, the others are decoded
        {"=?utf-8?Q?a?= =?x-unknown?Q?c?= =?utf-8?Q?d?=", "a =?x-unknown?Q?c?= d", "utf-8"},
        {"=?x-unknown?Q?c?=", "=?x-unknown?Q?c?=", ""},
        // a word whose text ends in b or q closes where it should
        {"=?utf-8?Q?a?= =?utf-8?Q?b?=", "ab", "utf-8"},
        // words in two charsets next to each other
        {"=?iso-8859-1?Q?=E9?= =?koi8-r?B?wQ==?=", "\xC3\xA9\xD0\xB0", "koi8-r"},
        // a charset name through iconv's spellings, and a language suffix
        {"=?latin1?Q?=E9?= =?UTF-8*en?Q?x?=", "\xC3\xA9x", "utf-8"},
        // no B/Q marker: not an encoded word
        {"=?utf-8?X?abc?=", "=?utf-8?X?abc?=", ""},
        {"=?utf-8?X?abc?= =?utf-8?Q?d?=", "=?utf-8?X?abc?= d", "utf-8"},
        // empty encoded text: the word adds nothing; an empty result leaves the text
        {"=?utf-8?B?" "?=", "=?utf-8?B?" "?=", "utf-8"},
        {"x =?utf-8?B?" "?= y", "x  y", "utf-8"},
        // no closing, or closing before opening
        {"=?utf-8?B?SGVsbG8=", "=?utf-8?B?SGVsbG8=", ""},
        {"what?= =?utf-8?Q?x?=", "what?= x", "utf-8"},
        // an "=" that starts no escape is kept
        {"a =?utf-8?Q?bad=?= c", "a bad= c", "utf-8"},
        // ISO-2022-JP, and HZ through our own decoder
        {"=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "iso-2022-jp"},
        {"=?hz-gb-2312?Q?~{VP~}a~~?=", "\xE4\xB8\xAD" "a~", "hz-gb-2312"},
        // ill-formed UTF-8 becomes U+FFFD
        {"=?utf-8?B?/w==?=", "\xEF\xBF\xBD", "utf-8"},
        {"plain text", "plain text", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.in, charset;
        UTL_email_decode_encoded_words(&text, &charset);
        EXPECT_EQ(text, c.out) << c.in;
        EXPECT_EQ(charset, c.charset) << c.in;
    }
}

TEST(Charset, LongEncodedWordIsDecoded) {
    std::string text = "a =?utf-8?Q?" + std::string(4096, 'x') + "?= b";
    UTL_email_decode_encoded_words(&text);
    EXPECT_EQ(text, "a " + std::string(4096, 'x') + " b");
    text = "=?utf-8?Q?" + std::string(4095, 'x') + "?=";
    UTL_email_decode_encoded_words(&text);
    EXPECT_EQ(text, std::string(4095, 'x'));
}

TEST(Charset, CodePagesOfOurOwnAndOfIconv) {
    struct Case { const char* charset; std::string bytes; std::string utf8; } cases[] = {
        {"x-mac-greek", "\x80\xA1", "\xC3\x84\xCE\x93"},
        {"x-mac-turkish", "a\xDA", "a\xC4\x9E"},
        {"DOS-720", "\xA8", "\xD8\xB0"},
        {"hz-gb-2312", "x~{VP~}y~\r\nz", "x\xE4\xB8\xADyz"},
        {"iso-8859-10", "\xA1", "\xC4\x84"},  // not in the table: iconv under its own name
        {"windows-1251", "\xCF\xF0\xE8", "\xD0\x9F\xD1\x80\xD0\xB8"},
        {"GB18030", "\x81\x30\x81\x30", "\xC2\x80"},
    };
    for (const auto& c : cases) {
        const int cp = UTL_email_get_codepage_from_charset(c.charset);
        ASSERT_NE(cp, -1) << c.charset;
        std::string out;
        ASSERT_EQ(UTL_str_codepage_to_utf8(cp, c.bytes, out), 1) << c.charset;
        EXPECT_EQ(out, c.utf8) << c.charset;
    }
    EXPECT_GE(UTL_email_get_codepage_from_charset("iso-8859-10"), 1 << 20);
    EXPECT_EQ(UTL_email_get_codepage_from_charset("ISO_8859-10"), UTL_email_get_codepage_from_charset("iso-8859-10"));
}

TEST(Charset, QuotedPrintableHeaderForm) {
    struct Case { std::string in; int result; std::string out; } cases[] = {
        {"=41=42", 1, "AB"},
        {"=4", 0, ""},
        {"ab=", 0, ""},
        {"ab=\r\ncd", 1, "abcd"},
        {"ab\r\ncd", 1, "abcd"},
        {"a=G1b", 1, "a=G1b"},  // invalid escape copied
        {"a=?b", 0, ""},
        {"a_b", 1, "a_b"},
    };
    for (const auto& c : cases) {
        char buf[64];
        std::size_t len = sizeof buf;
        EXPECT_EQ(UTL_email_decode_quoted_printable(c.in.data(), c.in.size(), buf, &len), c.result) << c.in;
        if (c.result == 1) EXPECT_EQ(std::string(buf, len), c.out) << c.in;
        else EXPECT_EQ(len, sizeof buf) << c.in;
    }
    char small[2];
    std::size_t len = sizeof small;
    EXPECT_EQ(UTL_email_decode_quoted_printable("abc", 3, small, &len), 0);
    EXPECT_EQ(UTL_email_decode_quoted_printable("abc", 3, nullptr, &len), 0);
    EXPECT_EQ(UTL_email_decode_quoted_printable("abc", 3, small, nullptr), 0);
}

TEST(Charset, QuotedPrintableBodyKeepsHardBreaks) {
    std::string out;
    EXPECT_EQ(UTL_email_decode_quoted_printable_body("line one=\r\n continues\r\nline =3D two\r\n", &out), 1);
    EXPECT_EQ(out, "line one continues\r\nline = two\r\n");
    UTL_email_decode_quoted_printable_body("soft=\nbreak, 100%=ZZ, end=", &out);
    EXPECT_EQ(out, "softbreak, 100%=ZZ, end=");
}

TEST(Charset, Rfc2231Values) {
    struct Case { const char* in; int decode; const char* out; } cases[] = {
        {"utf-8''%E2%82%AC", 1, "\xE2\x82\xAC"},
        {"iso-8859-1'en'%E9t%E9.txt", 1, "\xC3\xA9t\xC3\xA9.txt"},
        {"utf-8''%E2%82%AC", 0, "utf-8''%E2%82%AC"},
        {"'utf-8'%41", 1, "A"},                  // language tried as charset
        {"it's.txt", 1, "it's.txt"},             // no known charset
        {"utf-8''100%ZZ", 1, "100%ZZ"},          // invalid escape copied
        {"utf-8''", 1, "utf-8''"},               // nothing to decode
        {"utf-8''a%00b", 1, "a"},
    };
    for (const auto& c : cases) {
        std::string v = c.in;
        UTL_email_decode_rfc2231_value(&v, c.decode);
        EXPECT_EQ(v, c.out) << c.in;
    }
}

TEST(Charset, EncodeSubject) {
    std::string out;
    ASSERT_EQ(UTL_email_encode_subject("Hello", &out), 1);
    EXPECT_EQ(out, "=?UTF-8?B?SGVsbG8=?=");

    ASSERT_EQ(UTL_email_encode_subject(std::string(257, 'a'), &out), 1);
    EXPECT_EQ(out, "email subject length is too long.");

    // 256 bytes of two-byte sequences: several words, each at most 75
    // characters, folded, each decoding to whole characters.
    std::string subject;
    for (int i = 0; i < 128; ++i) subject += "\xC3\xA9";
    ASSERT_EQ(UTL_email_encode_subject(subject, &out), 1);
    std::string joined;
    std::size_t pos = 0;
    int words = 0;
    for (;;) {
        std::size_t fold = out.find("\r\n ", pos);
        std::string word = out.substr(pos, fold == std::string::npos ? std::string::npos : fold - pos);
        EXPECT_LE(word.size(), 75u);
        ASSERT_EQ(word.rfind("=?UTF-8?B?", 0), 0u);
        std::string bytes = UTL_email_base64_decode(word.substr(10, word.size() - 12));
        EXPECT_EQ(bytes.size() % 2, 0u) << "UTF-8 sequence split";
        joined += bytes;
        ++words;
        if (fold == std::string::npos) break;
        pos = fold + 3;
    }
    EXPECT_EQ(joined, subject);
    EXPECT_EQ(words, 6);

    // The folded form decodes back through the header decoder.
    std::string round = out;
    UTL_email_decode_encoded_words(&round);
    EXPECT_EQ(round, subject);
}
