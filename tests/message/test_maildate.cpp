#include "message/MailDate.h"

#include <gtest/gtest.h>

#include "support/ZoneGuard.h"

#include <cstdlib>
#include <ctime>
#include <string>

namespace {


FileTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    CivilTime c;
    c.year = y; c.month = mo; c.day = d; c.hour = h; c.minute = mi; c.second = s;
    FileTime ft;
    EXPECT_TRUE(UTL_time_civil_to_filetime(c, &ft));
    return ft;
}

}  // namespace

TEST(MailDate, FormatInSeveralZones) {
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
        std::string out = "old";
        ASSERT_EQ(UTL_email_format_date(&c.when, &out), 1) << c.tz;
        EXPECT_EQ(out, c.text) << c.tz;
    }
}

TEST(MailDate, FormatNowRoundTrips) {
    ZoneGuard zone("Asia/Kolkata");
    std::string out;
    ASSERT_EQ(UTL_email_format_date(nullptr, &out), 1);
    FileTime parsed;
    ASSERT_EQ(UTL_email_parse_date_time(&parsed, out), 1) << out;
    auto diff = UTL_time_to_system(parsed) - std::chrono::system_clock::now();
    EXPECT_LT(std::chrono::abs(diff), std::chrono::seconds(5));
    EXPECT_EQ(UTL_email_format_date(nullptr, nullptr), 0);
}

TEST(MailDate, ImapDateTime) {
    struct Case { const char* text; int ok; FileTime expect; } cases[] = {
        {" 7-Mar-2024 10:00:00 +0100", 1, utc(2024, 3, 7, 9)},
        {"07-mar-2024 10:00:00 0100", 1, utc(2024, 3, 7, 9)},
        {"7-Mar-2024  10:00:00   -0330", 1, utc(2024, 3, 7, 13, 30)},
        {"7-Mar-2024 10:00 +0000", 1, utc(2024, 3, 7, 10)},
        {"7-Mar-2024 10:00:00 GMT", 0, {}},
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
        FileTime out = utc(2000, 1, 1);
        FileTime before = out;
        EXPECT_EQ(UTL_imap_parse_date_time(&out, c.text), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.expect : before) << c.text;
    }
    EXPECT_EQ(UTL_imap_parse_date_time(nullptr, "7-Mar-2024 10:00:00 +0100"), 0);
}

TEST(MailDate, Rfc2822DateTime) {
    struct Case { const char* text; int ok; FileTime expect; } cases[] = {
        {"Thu, 7 Mar 2024 10:00:00 +0100", 1, utc(2024, 3, 7, 9)},
        {"Thu, 07 MAR 2024 10:00:00 +0530 (IST)", 1, utc(2024, 3, 7, 4, 30)},
        {"Thu,7 Mar 2024 10:00 -0800", 1, utc(2024, 3, 7, 18)},
        {"7 Mar 2024 10:00:00 +0000", 0, {}},
        {"Thu, 7 Mar 2024 10:00:00 GMT", 0, {}},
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
        {UTL_email_parse_date, "7 Mar 2024", 0, {}},
    };
    for (const auto& c : cases) {
        FileTime out = utc(2000, 1, 1);
        FileTime before = out;
        EXPECT_EQ(c.reader(&out, c.text), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.expect : before) << c.text;
    }
}
