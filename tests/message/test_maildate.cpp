/*
 * Checks the mail date writer and the four date readers, first against fixed tables and then
 * against random text. Expected instants are built from UTC fields, so the reader tables compare
 * FileTime values and not strings. Where the local zone could matter, a ZoneGuard is held around
 * the calls. The last test joins both sides: what a reader accepts is formatted, parsed again and
 * must give the same instant.
 */
#include "message/MailDate.h"

#include <gtest/gtest.h>

#include "support/ZoneGuard.h"

#include <cstdlib>
#include <iterator>
#include <random>
#include <ctime>
#include <string>

namespace {


// Builds an expected instant from fields taken as UTC; omitted time fields are zero, so utc(2024,
// 3, 7, 9) is 09:00:00. EXPECT_TRUE is needed because the ASSERT forms work only in functions that
// return void, so a refused conversion is reported but the table is still built.
FileTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    CivilTime c;
    c.year = y; c.month = mo; c.day = d; c.hour = h; c.minute = mi; c.second = s;
    FileTime ft;
    EXPECT_TRUE(UTL_time_civil_to_filetime(c, &ft));
    return ft;
}

}  // namespace

TEST(MailDate, FormatInSeveralZones) {
    // The day name, date and year must come from the local time, not from the UTC instant: 31 Dec
    // 2024 23:30 UTC is one hour later in Berlin, so the text rolls over to Wed, 1 Jan 2025 00:30.
    // For St_Johns 12:00 less 3:30 gives 08:30.
    struct Case { const char* tz; FileTime when; const char* text; } cases[] = {
        {"UTC", utc(2024, 3, 7, 9, 5, 0), "Thu, 7 Mar 2024 09:05:00 +0000"},
        {"Europe/Berlin", utc(2024, 3, 7, 8, 5, 0), "Thu, 7 Mar 2024 09:05:00 +0100"},
        {"Europe/Berlin", utc(2024, 7, 15, 10, 0, 0), "Mon, 15 Jul 2024 12:00:00 +0200"},
        // a winter date formatted while summer time may be in force now still
        // uses the winter offset
        {"Europe/Berlin", utc(2024, 12, 31, 23, 30, 0), "Wed, 1 Jan 2025 00:30:00 +0100"},
        {"Asia/Kolkata", utc(2024, 3, 7, 3, 35, 0), "Thu, 7 Mar 2024 09:05:00 +0530"},
        {"America/St_Johns", utc(2024, 1, 10, 12, 0, 0), "Wed, 10 Jan 2024 08:30:00 -0330"},
    };
    for (const auto& c : cases) {
        ZoneGuard zone(c.tz);
        // The old content shows that the writer replaces the string and does not append to it.
        std::string out = "old";
        ASSERT_EQ(UTL_email_format_date(&c.when, &out), 1) << c.tz;
        EXPECT_EQ(out, c.text) << c.tz;
    }
}

TEST(MailDate, FormatNowRoundTrips) {
    // With an offset of +0530, a writer and reader that disagree about the zone would differ by
    // hours, far beyond the tolerance below.
    ZoneGuard zone("Asia/Kolkata");
    std::string out;
    ASSERT_EQ(UTL_email_format_date(nullptr, &out), 1);
    FileTime parsed;
    ASSERT_EQ(UTL_email_parse_date_time(&parsed, out), 1) << out;
    // The text holds whole seconds, so the parsed time lies up to a second before the present one.
    // The difference is therefore mostly negative and is compared by its absolute value.
    auto diff = UTL_time_to_system(parsed) - std::chrono::system_clock::now();
    EXPECT_LT(std::chrono::abs(diff), std::chrono::seconds(5));
    EXPECT_EQ(UTL_email_format_date(nullptr, nullptr), 0);
}

TEST(MailDate, ImapDateTime) {
    // The expected instant is the written time less the offset: 10:00 at +0100 is 09:00 UTC, and
    // 10:00 at -0330 is 13:30. The sign and the seconds may be missing, but a zone is required.
    // Refused rows leave expect empty because it is not compared.
    struct Case { const char* text; int ok; FileTime expect; } cases[] = {
        {" 7-Mar-2024 10:00:00 +0100", 1, utc(2024, 3, 7, 9)},
        {"07-mar-2024 10:00:00 0100", 1, utc(2024, 3, 7, 9)},
        {"7-Mar-2024  10:00:00   -0330", 1, utc(2024, 3, 7, 13, 30)},
        {"7-Mar-2024 10:00 +0000", 1, utc(2024, 3, 7, 10)},
        {"7-Mar-2024 10:00:00 GMT", 1, utc(2024, 3, 7, 10)},
        {"7-Mar-24 10:00:00 -0000", 1, utc(2024, 3, 7, 10)},
        // What the message reader takes, the IMAP reader takes too.
        {"Thu, 7 Mar 2024 10:00:00 +0100", 1, utc(2024, 3, 7, 9)},
        {"7 Mar 2024 10:00:00 EST", 1, utc(2024, 3, 7, 15)},
        {"7-Mar-2024 10:00:00", 0, {}},
        {"31-Feb-2024 10:00:00 +0000", 0, {}},
        {"29-Feb-2023 10:00:00 +0000", 0, {}},
        {"29-Feb-2024 10:00:00 +0000", 1, utc(2024, 2, 29, 10)},
        {"7-Mar-2024 24:00:00 +0000", 0, {}},
        {"7-Mar-2024 10:60:00 +0000", 0, {}},
        {"007-Mar-2024 10:00:00 +0000", 0, {}},
        {"7-March-2024 10:00:00 +0000", 0, {}},
        {"7-Mar-2024 10 +0000", 0, {}},
        {"", 0, {}},
    };
    for (const auto& c : cases) {
        // No accepted row expects 1 Jan 2000, so this start value shows that a refused text leaves
        // the output untouched.
        FileTime out = utc(2000, 1, 1);
        FileTime before = out;
        EXPECT_EQ(UTL_imap_parse_date_time(&out, c.text), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.expect : before) << c.text;
    }
    EXPECT_EQ(UTL_imap_parse_date_time(nullptr, "7-Mar-2024 10:00:00 +0100"), 0);
}

TEST(MailDate, Rfc2822DateTime) {
    // Two-digit years below 50 count from 2000 and the others from 1900; three-digit years are
    // added to 1900, so 104 is 2004. The day name is not checked against the date: 7 March 2049 is
    // a Sunday, yet "Thu" is accepted. A leap second is taken as second 59, and offset minutes
    // above 59 are refused.
    struct Case { const char* text; int ok; FileTime expect; } cases[] = {
        {"Thu, 7 Mar 2024 10:00:00 +0100", 1, utc(2024, 3, 7, 9)},
        {"Thu, 07 MAR 2024 10:00:00 +0530 (IST)", 1, utc(2024, 3, 7, 4, 30)},
        {"Thu,7 Mar 2024 10:00 -0800", 1, utc(2024, 3, 7, 18)},
        // The obsolete forms: no day name, zone names, two- and three-digit
        // years, comments and extra white space anywhere.
        {"7 Mar 2024 10:00:00 +0000", 1, utc(2024, 3, 7, 10)},
        {"Thu, 7 Mar 2024 10:00:00 GMT", 1, utc(2024, 3, 7, 10)},
        {"Thu, 7 Mar 2024 10:00:00 UT", 1, utc(2024, 3, 7, 10)},
        {"Thu, 7 Mar 2024 10:00:00 EDT", 1, utc(2024, 3, 7, 14)},
        {"Thu, 7 Mar 2024 10:00:00 CST", 1, utc(2024, 3, 7, 16)},
        {"Thu, 7 Mar 2024 10:00:00 PDT", 1, utc(2024, 3, 7, 17)},
        {"Thu, 7 Mar 2024 10:00:00 MST", 1, utc(2024, 3, 7, 17)},
        {"Thu, 7 Mar 2024 10:00:00 A", 1, utc(2024, 3, 7, 10)},   // military: -0000
        {"Thu, 7 Mar 2024 10:00:00 CET", 1, utc(2024, 3, 7, 10)}, // unknown name: -0000
        {"Thu, 7 Mar 24 10:00:00 +0000", 1, utc(2024, 3, 7, 10)},
        {"Thu, 7 Mar 49 10:00:00 +0000", 1, utc(2049, 3, 7, 10)},
        {"Sun, 7 Mar 50 10:00:00 +0000", 1, utc(1950, 3, 7, 10)},
        {"7 Mar 99 10:00:00 +0000", 1, utc(1999, 3, 7, 10)},
        {"7 Mar 104 10:00:00 +0000", 1, utc(2004, 3, 7, 10)},
        {"Thu (day) , 7 (seventh)  Mar\t2024 10:00:00 (local) +0100 (CET)", 1, utc(2024, 3, 7, 9)},
        {"  Thu,\r\n 7 Mar 2024 10:00 +0000", 1, utc(2024, 3, 7, 10)},
        {"Thu, 7 Mar 2024 23:59:60 +0000", 1, utc(2024, 3, 7, 23, 59) + std::chrono::seconds(59)},
        {"9 Feb 1632 12:00:00 +0000", 1, utc(1632, 2, 9, 12)},
        {"Thu, 7 Mar 2024 10:00:00 +0160", 0, {}},
        {"Thu, 7 Mar 2024 10:00:00 +01", 0, {}},
        {"Thu, 7 Mar 2024 10:00:00", 0, {}},
        {"Thu, 7 Mar 2024", 0, {}},
        {"Sat, 31 Feb 2024 10:00:00 +0000", 0, {}},
    };
    for (const auto& c : cases) {
        FileTime out = utc(2000, 1, 1);
        FileTime before = out;
        EXPECT_EQ(UTL_email_parse_date_time(&out, c.text), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.expect : before) << c.text;
    }
}

TEST(MailDate, DateOnlyReaders) {
    ZoneGuard zone("Asia/Kolkata");  // dates are calendar days, no zone applied
    // The result is midnight UTC of the written day. "23:59:59 -1200" on 7 March would be 8 March
    // as an instant, but the date reader ignores time and offset and gives 7 March.
    struct Case { int (*reader)(FileTime*, std::string_view); const char* text; int ok; FileTime expect; } cases[] = {
        {UTL_imap_parse_date, "1-Jan-2024", 1, utc(2024, 1, 1)},
        {UTL_imap_parse_date, "7-mar-2024", 1, utc(2024, 3, 7)},
        {UTL_imap_parse_date, "31-Feb-2024", 0, {}},
        {UTL_imap_parse_date, "31-Apr-2024", 0, {}},
        {UTL_imap_parse_date, "0-Jan-2024", 0, {}},
        {UTL_imap_parse_date, "1-Jan", 0, {}},
        {UTL_imap_parse_date, "1", 0, {}},
        {UTL_email_parse_date, "Thu, 7 Mar 2024 23:59:59 -1200", 1, utc(2024, 3, 7)},
        {UTL_email_parse_date, "Fri, 30 Feb 2024", 0, {}},
        {UTL_email_parse_date, "7 Mar 2024", 1, utc(2024, 3, 7)},
        {UTL_email_parse_date, "Thu, 7 Mar 24", 1, utc(2024, 3, 7)},
        {UTL_email_parse_date, "Mar 7 2024", 1, utc(2024, 3, 7)},
        {UTL_email_parse_date, "Mar 2024", 0, {}},
        {UTL_imap_parse_date, "7 Mar 2024", 1, utc(2024, 3, 7)},
    };
    for (const auto& c : cases) {
        FileTime out = utc(2000, 1, 1);
        FileTime before = out;
        EXPECT_EQ(c.reader(&out, c.text), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.expect : before) << c.text;
    }
}

TEST(MailDate, EarlyDatesAndReaderFuzz) {
    ZoneGuard zone("UTC");
    // Before the span of the system clock (1678 on): the whole calendar of a
    // file time is written.
    struct Case { FileTime when; const char* text; } cases[] = {
        {utc(1632, 2, 9, 12), "Mon, 9 Feb 1632 12:00:00 +0000"},
        {UTL_time_filetime_from_ticks(0), "Mon, 1 Jan 1601 00:00:00 +0000"},
        {utc(2300, 1, 1), "Mon, 1 Jan 2300 00:00:00 +0000"},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_EQ(UTL_email_format_date(&c.when, &out), 1) << c.text;
        EXPECT_EQ(out, c.text);
    }
    // A file time outside the system clock's span is clamped to a whole
    // second inside it, so splitting it into seconds stays inside too.
    CivilTime local;
    // A signed 64-bit count of nanoseconds from 1970 reaches back only to September 1677, which is
    // why tick 0, in 1601, comes out in that year.
    int offset = 0;
    ASSERT_TRUE(UTL_time_to_local(UTL_time_to_system(UTL_time_filetime_from_ticks(0)), &local, &offset));
    EXPECT_EQ(local.year, 1677);

    // Whatever the readers take, the writer writes and the reader reads back
    // to the same instant (run under the sanitizers).
    const char* pieces[] = {"Thu", ",", " ", "7", "31", "29", "0", "007", "Feb", "mar", "Dex", "1601", "1600",
                            "1632", "24", "99", "104", "30827", "30828", "99999", "23:59:60", "10:00", "24:00:00",
                            "+0100", "-1200", "+9959", "GMT", "EST", "Z", "(c)", "(", ")", "-", "\t", "\r\n "};
    // The fixed seed makes each run try the same texts, so a failure can be repeated.
    std::mt19937 rng(20241214);
    // Both ends of this distribution are included, hence the size less one.
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), count(1, 12);
    int parsed = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        for (std::size_t n = count(rng); n > 0; --n) text += pieces[pick(rng)];
        for (auto reader : {UTL_email_parse_date_time, UTL_imap_parse_date_time, UTL_email_parse_date,
                            UTL_imap_parse_date}) {
            FileTime t;
            if (reader(&t, text) != 1) continue;
            ++parsed;
            std::string out;
            ASSERT_EQ(UTL_email_format_date(&t, &out), 1) << text;
            FileTime back;
            // The date-time reader serves for the date-only results too, since the writer puts out
            // a time and an offset in any case.
            ASSERT_EQ(UTL_email_parse_date_time(&back, out), 1) << text << " -> " << out;
            EXPECT_EQ(back, t) << text << " -> " << out;
        }
    }
    // Without this check the loop would also pass if the readers refused all texts.
    EXPECT_GT(parsed, 0);
}
