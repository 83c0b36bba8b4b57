/*
 * Checks how parameters are read from MIME header values and how a charset is replaced in one. The
 * functions treat their output string differently: the charset getter writes it even when it finds
 * nothing, the file name getters leave it alone when there is no name, and the patch function
 * appends to it. A null output gives 0 in each of them.
 */
#include "message/MimeParams.h"

#include <gtest/gtest.h>

#include <string>

TEST(MimeParams, CharsetFromContentType) {
    // The charset comes back in lower case without quotes or surrounding blanks, and the first of
    // two wins. A result of 0 still writes "utf-8", also for image/png, where a charset that is
    // present is not used.
    struct Case { const char* value; int result; const char* charset; } cases[] = {
        {"text/plain; charset=\"ISO-8859-1\"; format=flowed", 1, "iso-8859-1"},
        {"TEXT/HTML;CHARSET=Windows-1252", 1, "windows-1252"},
        {"text/plain; format=flowed; charset=utf-8; charset=big5", 1, "utf-8"},
        {"text/plain; charset= \" koi8-r \"", 1, "koi8-r"},
        {"image/png; charset=iso-8859-1", 0, "utf-8"},
        {"text/plain", 0, "utf-8"},
        {"", 0, "utf-8"},
    };
    for (const auto& c : cases) {
        std::string out = "old";
        EXPECT_EQ(UTL_email_get_charset_from_content_type(c.value, &out), c.result) << c.value;
        EXPECT_EQ(out, c.charset) << c.value;
    }
    EXPECT_EQ(UTL_email_get_charset_from_content_type("text/plain; charset=x", nullptr), 0);
}

TEST(MimeParams, FileNames) {
    using Getter = int (*)(std::string, std::string*);
    // Names come back as UTF-8: %E9 in iso-8859-1 becomes the two bytes C3 A9. In a name split
    // into pieces, only piece 0 carries the charset, which then holds for the later encoded
    // pieces. With an unknown or empty charset the percent escapes are still decoded. Each getter
    // looks for its own parameter, so the Content-Type one passes over "filename" and takes
    // "name".
    struct Case { Getter get; const char* value; const char* name; } cases[] = {
        {UTL_email_get_filename_from_content_disposition, "attachment; filename=\"report.pdf\"", "report.pdf"},
        {UTL_email_get_filename_from_content_disposition, "attachment; FILENAME=plain.txt; size=10", "plain.txt"},
        {UTL_email_get_filename_from_content_disposition,
         "attachment; filename*0*=utf-8''%E2%82%AC; filename*1*=%20price.txt", "\xE2\x82\xAC price.txt"},
        {UTL_email_get_filename_from_content_disposition,
         "attachment; filename=\"fallback.txt\"; filename*=iso-8859-1''%E9t%E9.txt", "\xC3\xA9t\xC3\xA9.txt"},
        {UTL_email_get_filename_from_content_disposition,
         "attachment; filename=\"=?utf-8?B?w6l0w6kudHh0?=\"", "\xC3\xA9t\xC3\xA9.txt"},
        {UTL_email_get_filename_from_content_disposition, "attachment; filename=\"it's mine.txt\"", "it's mine.txt"},
        {UTL_email_get_filename_from_content_disposition, "inline", ""},
        {UTL_email_get_filename_from_content_type, "text/plain; name=\"notes.txt\"", "notes.txt"},
        {UTL_email_get_filename_from_content_type, "application/octet-stream; name=\"old\"; name*=utf-8''a.exe", "a.exe"},
        {UTL_email_get_filename_from_content_type, "application/pdf; name=\"a;b.pdf\"", "a;b.pdf"},
        {UTL_email_get_filename_from_content_type, "application/pdf; name=report(1).pdf (a comment)", "report(1).pdf"},
        // Pieces in any order join in numeric order; the RFC 2231 form wins.
        {UTL_email_get_filename_from_content_disposition,
         "attachment; filename*2=\"c.txt\"; filename=\"plain.txt\"; filename*0=\"a\"; filename*1=b", "abc.txt"},
        {UTL_email_get_filename_from_content_disposition,
         "attachment; filename*1*=%E9.txt; filename*0*=iso-8859-1'fr'caf", "caf\xC3\xA9.txt"},
        {UTL_email_get_filename_from_content_disposition, "attachment; filename*=x-unknown''a%20b.txt", "a b.txt"},
        {UTL_email_get_filename_from_content_disposition, "attachment; filename*=''%41.txt", "A.txt"},
        {UTL_email_get_filename_from_content_type, "application/pdf; filename=x.pdf; NAME=y.pdf", "y.pdf"},
    };
    for (const auto& c : cases) {
        std::string out;
        // The result is 1 even for "inline", which has no name, so callers must look at the string
        // to learn whether one was found.
        EXPECT_EQ(c.get(c.value, &out), 1) << c.value;
        EXPECT_EQ(out, c.name) << c.value;
    }
    // The empty string in the table cannot tell "nothing written" from "written empty"; this value
    // can.
    std::string kept = "keep";
    EXPECT_EQ(UTL_email_get_filename_from_content_disposition("inline", &kept), 1);
    EXPECT_EQ(kept, "keep");
    EXPECT_EQ(UTL_email_get_filename_from_content_disposition("attachment; filename=a", nullptr), 0);
    EXPECT_EQ(UTL_email_get_filename_from_content_type("text/plain; name=a", nullptr), 0);
}

TEST(MimeParams, PatchCharset) {
    // The parameter keeps its spelling ("Charset") but loses the quotes around the old value.
    // White space before it becomes one space, added if there was none, so ";charset=big5;" turns
    // into "; charset=utf-8;" and a leading tab into a space. Without a charset nothing is added.
    struct Case { const char* value; int result; const char* out; } cases[] = {
        {"text/plain; Charset=\"iso-8859-1\"; format=flowed", 1, "text/plain; Charset=utf-8; format=flowed"},
        {"text/html;charset=big5;", 1, "text/html; charset=utf-8;"},
        {"\tcharset=koi8-r; delsp=yes", 1, " charset=utf-8; delsp=yes"},
        {"text/plain; format=flowed", 0, ""},
        {"text/plain", 0, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(UTL_email_patch_charset_from_content_type(c.value, &out, "utf-8"), c.result) << c.value;
        EXPECT_EQ(out, c.out) << c.value;
    }
    std::string out = "prefix:";
    EXPECT_EQ(UTL_email_patch_charset_from_content_type("text/plain; charset=x", &out, "utf-8"), 1);
    EXPECT_EQ(out, "prefix:text/plain; charset=utf-8");
    EXPECT_EQ(UTL_email_patch_charset_from_content_type("text/plain; charset=x", nullptr, "utf-8"), 0);
    // Cleared first, so that the check below shows that a refused call with an empty charset
    // appends nothing.
    out.clear();
    EXPECT_EQ(UTL_email_patch_charset_from_content_type("text/plain; charset=x", &out, ""), 0);
    EXPECT_EQ(out, "");
}
