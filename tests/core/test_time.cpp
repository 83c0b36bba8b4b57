// Local-time formats, zone offsets, today values, comparisons and the
// file-time calendar layer.

#include <gtest/gtest.h>

#include "support/ZoneGuard.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/Time.h"

using namespace std::chrono;

namespace {

// Switches the process zone for one test; today values follow the old zone again afterwards.
struct TimeZoneGuard : ZoneGuard {
    // The today values are stored numbers, so changing the zone does not move them by itself; the
    // lambda gives ZoneGuard the refresh that brings them back in step.
    explicit TimeZoneGuard(const char* tz) : ZoneGuard(tz, [] { UTL_time_refresh_today(); }) {}
};

// Pure calendar arithmetic on UTC fields: the process zone plays no part, so expected instants
// stay the same under a TimeZoneGuard. Fields are not range-checked; day 30 of February would roll
// over into March.
system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
    return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

// All six numbers are passed to snprintf whatever the format uses; printf ignores surplus
// arguments, so a date format with three fields can leave d, e and g at 0.
std::string fmt(const char* f, int a, int b, int c, int d = 0, int e = 0, int g = 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, a, b, c, d, e, g);
    return buf;
}

// The LogTimestamp of an instant shifted by a fixed offset, computed without
// the C library's zone code.
std::string expected_stamp(system_clock::time_point t, minutes offset) {
    // After the shift the value is still typed as system time but reads as the local clock. With
    // offset 330, 2024-01-15 20:00:00 UTC becomes 2024-01-16 01:30:00, so the date must be taken
    // after adding the offset.
    auto local = floor<seconds>(t) + offset;
    auto day = floor<days>(local);
    year_month_day ymd{day};
    hh_mm_ss hms{local - day};
    return fmt("%d-%.2d-%.2d/%.2d:%.2d:%.2d", int(ymd.year()), int(unsigned(ymd.month())),
               int(unsigned(ymd.day())), int(hms.hours().count()), int(hms.minutes().count()),
               int(hms.seconds().count()));
}

// 'd' in the shape stands for an ASCII digit, anything else for itself.
bool has_shape(const std::string& s, const std::string& shape) {
    // The size check comes first because the loop indexes both strings with the same i.
    if (s.size() != shape.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
    }
    return true;
}

// Runs `make` until the clock did not pass a second boundary around it, so a
// comparison with "now" is not flaky.
template <class F>
auto stable_second(F make) {
    // `make` may run many times, so it must build its results afresh on each call. It also
    // receives the second it runs in, which lets it compute the expected value from the same
    // second as the tested one.
    for (int i = 0; i < 50; ++i) {
        auto before = floor<seconds>(system_clock::now());
        auto result = make(before);
        // The same second before and after means that the clock reads inside `make` fell into that
        // second too, as long as the clock was not set back meanwhile.
        if (floor<seconds>(system_clock::now()) == before) return result;
    }
    // After 50 crossed boundaries the last result is returned unchecked rather than looping
    // without end.
    return make(floor<seconds>(system_clock::now()));
}

}  // namespace

TEST(TimeFormat, LogTimestampFollowsUtcAndHalfHourZones) {
    struct Case {
        const char* tz;
        // Minutes east of UTC: +05:30 is 5 * 60 + 30 = 330. The value -1 is a marker, not an
        // offset, for the zone whose offset depends on the date.
        int offset_minutes;
    } cases[] = {{"UTC", 0}, {"Asia/Kolkata", 330}, {"Asia/Kathmandu", 345}, {"America/St_Johns", -1}};
    for (const auto& c : cases) {
        // Built inside the loop, so each zone is undone before the next case sets its own.
        TimeZoneGuard zone(c.tz);
        int off = c.offset_minutes;
        if (off == -1) off = UTL_time_local_offset_minutes(system_clock::now());  // DST-dependent
        auto [got, want] = stable_second([&](system_clock::time_point t) {
            std::string s;
            EXPECT_EQ(UTL_time_format_now_a(&s), 1);
            return std::pair{s, expected_stamp(t, minutes{off})};
        });
        EXPECT_EQ(got, want) << c.tz;
        EXPECT_TRUE(has_shape(got, "dddd-dd-dd/dd:dd:dd")) << got;
    }
}

TEST(TimeFormat, MinuteAndClockStamps) {
    TimeZoneGuard zone("Asia/Kolkata");
    // Both stamps and the expected text come from one call of the lambda, so all three describe
    // the same second. The "keep" start values show that the text is replaced, not appended to.
    auto [minute, clock, want] = stable_second([](system_clock::time_point t) {
        std::string m = "keep", c = "keep";
        EXPECT_EQ(UTL_time_format_now_w(&m, 1), 1);
        EXPECT_EQ(UTL_time_format_now_w(&c, 2), 1);
        return std::tuple{m, c, expected_stamp(t, minutes{330})};
    });
    // In "2024-01-16/01:30:00" the first 16 characters are "2024-01-16/01:30", and the clock part
    // starts at index 11, just after the slash.
    EXPECT_EQ(minute, want.substr(0, 16));  // "%d-%.2d-%.2d/%.2d:%.2d"
    EXPECT_EQ(clock, want.substr(11));      // "%.2d:%.2d:%.2d"

    // An unknown format number still returns 1, so the return value does not tell a caller that
    // nothing was written.
    std::string untouched = "keep";
    EXPECT_EQ(UTL_time_format_now_w(&untouched, 3), 1);
    EXPECT_EQ(untouched, "keep");
}

TEST(TimeFormat, FileTimeIsShownAsGivenWithoutZoneShift) {
    TimeZoneGuard zone("Asia/Kolkata");
    // The zone is set to Kolkata on purpose: if the formatter converted to local time, 09:04:03
    // would come out as 14:34:03.
    FileTime t = UTL_time_filetime_from(utc(2024, 3, 5, 9, 4, 3));
    std::string s = "keep";
    EXPECT_EQ(UTL_time_format_filetime_w(&s, &t), 1);
    EXPECT_EQ(s, "09:04:03 2024-03-05");

    // Outside the calendar range of a file time: refused, text unchanged.
    FileTime beyond = UTL_time_filetime_from_ticks(~0ULL);
    // The earlier call filled s, so it is reset; otherwise a write on the failing path could go
    // unnoticed.
    s = "keep";
    EXPECT_EQ(UTL_time_format_filetime_w(&s, &beyond), 0);
    EXPECT_EQ(s, "keep");
}

// The Berlin instants lie one second apart around each change. In March the local clock jumps from
// 01:59:59 to 03:00:00, in October it falls from 02:59:59 back to 02:00:00, so 02:00 to 02:59
// occurs twice and only the UTC instant tells which offset applies.
TEST(TimeZone, ExactOffsetsIncludingHalfHoursAndDstEdges) {
    struct Case {
        const char* tz;
        system_clock::time_point when;
        // The sign covers hours and minutes together: -210 is -(3 * 60 + 30) and prints as
        // "-0330".
        int offset;
        const char* zone;
        const char* local;  // local LogTimestamp at that instant
    } cases[] = {
        {"UTC", utc(2024, 7, 1, 12, 0, 0), 0, "+0000", "2024-07-01/12:00:00"},
        {"Asia/Kolkata", utc(2024, 1, 15, 20, 0, 0), 330, "+0530", "2024-01-16/01:30:00"},
        {"Asia/Kathmandu", utc(2024, 1, 15, 0, 0, 0), 345, "+0545", "2024-01-15/05:45:00"},
        {"America/St_Johns", utc(2024, 1, 15, 12, 0, 0), -210, "-0330", "2024-01-15/08:30:00"},
        {"America/St_Johns", utc(2024, 7, 15, 12, 0, 0), -150, "-0230", "2024-07-15/09:30:00"},
        // Berlin: summer time starts 2024-03-31 01:00 UTC, ends 2024-10-27 01:00 UTC.
        {"Europe/Berlin", utc(2024, 3, 31, 0, 59, 59), 60, "+0100", "2024-03-31/01:59:59"},
        {"Europe/Berlin", utc(2024, 3, 31, 1, 0, 0), 120, "+0200", "2024-03-31/03:00:00"},
        {"Europe/Berlin", utc(2024, 10, 27, 0, 59, 59), 120, "+0200", "2024-10-27/02:59:59"},
        {"Europe/Berlin", utc(2024, 10, 27, 1, 0, 0), 60, "+0100", "2024-10-27/02:00:00"},
    };
    for (const auto& c : cases) {
        TimeZoneGuard zone(c.tz);
        CivilTime local;
        // 9999 matches no expected offset, so a call that succeeds without setting the offset
        // fails the comparison below.
        int off = 9999;
        ASSERT_TRUE(UTL_time_to_local(c.when, &local, &off)) << c.tz;
        EXPECT_EQ(off, c.offset) << c.tz << " " << c.local;
        EXPECT_EQ(UTL_time_local_offset_minutes(c.when), c.offset) << c.tz;
        EXPECT_EQ(UTL_time_format_zone(off), c.zone) << c.tz;
        EXPECT_EQ(fmt("%d-%.2d-%.2d/%.2d:%.2d:%.2d", local.year, local.month, local.day,
                      local.hour, local.minute, local.second),
                  c.local)
            << c.tz;
    }
}

// A zone needs a sign and exactly four digits, with minutes below 60: "+0560" is refused, not
// carried to 360. Names such as "GMT" are refused too.
TEST(TimeZone, ParseNumericZones) {
    struct Case {
        const char* text;
        bool ok;
        int minutes;
    } cases[] = {{"+0000", true, 0},   {"+0530", true, 330}, {"-0330", true, -210},
                 {"-1200", true, -720}, {"+1400", true, 840}, {"+0560", false, 0},
                 {"0530", false, 0},    {"+530", false, 0},   {"+05:30", false, 0},
                 {"", false, 0},        {"GMT", false, 0}};
    for (const auto& c : cases) {
        // 12345 is no expected result, so a parser that reports success without writing is caught.
        int m = 12345;
        EXPECT_EQ(UTL_time_parse_zone(c.text, &m), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(m, c.minutes) << c.text;
            // The accepted texts are in the form the formatter writes, so parsing and formatting
            // must give back the same characters.
            EXPECT_EQ(UTL_time_format_zone(m), c.text);
        }
    }
}

// Out-of-range fields are refused instead of carried over: 24:00:00 does not become the next
// midnight, nor minute 60 the next hour. The year limits are tested at 1601-01-01, with the day
// before it refused, and at the end of 30827.
TEST(TimeCalendar, CivilConversionsRefuseImpossibleDates) {
    struct Case {
        int y, mo, d, h, mi, s;
        bool ok;
    } cases[] = {{2024, 2, 29, 0, 0, 0, true},   {2023, 2, 29, 0, 0, 0, false},
                 {2024, 2, 31, 0, 0, 0, false},  {2024, 0, 10, 0, 0, 0, false},
                 {2024, 13, 1, 0, 0, 0, false},  {2024, 4, 0, 0, 0, 0, false},
                 {2024, 4, 30, 23, 59, 59, true}, {2024, 4, 30, 24, 0, 0, false},
                 {2024, 4, 30, 0, 60, 0, false}, {1601, 1, 1, 0, 0, 0, true},
                 {1600, 12, 31, 0, 0, 0, false}, {30827, 12, 31, 23, 59, 59, true}};
    for (const auto& c : cases) {
        // Weekday and milliseconds go in as 0. 29 February 2024 was a Thursday, so the conversion
        // has to accept a weekday that does not fit the date.
        CivilTime in{c.y, c.mo, 0, c.d, c.h, c.mi, c.s, 0};
        FileTime ft;
        ASSERT_EQ(UTL_time_civil_to_filetime(in, &ft), c.ok) << c.y << "-" << c.mo << "-" << c.d;
        // A refused date leaves nothing to convert back, so the round trip is checked for valid
        // ones alone.
        if (!c.ok) continue;
        CivilTime back;
        ASSERT_TRUE(UTL_time_filetime_to_civil(ft, &back));
        EXPECT_EQ(std::tuple(back.year, back.month, back.day, back.hour, back.minute, back.second),
                  std::tuple(c.y, c.mo, c.d, c.h, c.mi, c.s));
    }
}

TEST(TimeCalendar, WindowsTickCounts) {
    CivilTime epoch1601{1601, 1, 0, 1, 0, 0, 0, 0};
    FileTime t;
    ASSERT_TRUE(UTL_time_civil_to_filetime(epoch1601, &t));
    EXPECT_EQ(UTL_time_filetime_to_ticks(t), 0u);
    FileTime unix_epoch = UTL_time_filetime_from(system_clock::time_point{});
    // File times count 100 ns ticks from 1601-01-01. Up to 1970 that is 134774 days * 86400 s =
    // 11644473600 s, times 10000000 ticks per second.
    EXPECT_EQ(UTL_time_filetime_to_ticks(unix_epoch), 116444736000000000ULL);
    EXPECT_EQ(UTL_time_filetime_from_ticks(116444736000000000ULL), unix_epoch);

    CivilTime c;
    ASSERT_TRUE(UTL_time_filetime_to_civil(UTL_time_filetime_from(utc(2024, 3, 7, 0, 0, 0)), &c));
    // Weekdays count from Sunday = 0, and the value is worked out from the date.
    EXPECT_EQ(c.day_of_week, 4);  // Thursday
    EXPECT_EQ(UTL_time_to_system(UTL_time_filetime_from(utc(2024, 3, 7, 1, 2, 3))),
              utc(2024, 3, 7, 1, 2, 3));
}

TEST(TimeToday, RefreshFollowsTheLocalDate) {
    // At 20:00 UTC it is already the next day in Kolkata for a good part of
    // the day; compare against an independent computation instead of a fixed date.
    for (const char* tz : {"UTC", "Asia/Kolkata", "Pacific/Kiritimati"}) {
        TimeZoneGuard zone(tz);
        auto [got, want] = stable_second([&](system_clock::time_point t) {
            // The refresh runs inside the lambda, so the stored date and the expected one come
            // from the same second even when midnight is near.
            UTL_time_refresh_today();
            int y, m, d;
            UTL_time_get_today(&y, &m, &d);
            EXPECT_EQ(y, i_today_year.load());
            EXPECT_EQ(m, i_today_month.load());
            EXPECT_EQ(d, i_today_day.load());
            // The offset comes from the library but the date is then computed separately.
            // Kiritimati is 14 hours ahead, so from 10:00 UTC on its date is already the next day.
            int off = UTL_time_local_offset_minutes(t);
            return std::pair{fmt("%d-%.2d-%.2d", y, m, d), expected_stamp(t, minutes{off}).substr(0, 10)};
        });
        EXPECT_EQ(got, want) << tz;
    }
}

namespace {

// Month and day are not padded, as in "2024-3-5", so the cases built from this also check that
// single digits are accepted.
std::string ymd_text(sys_days d) {
    year_month_day ymd{d};
    return std::to_string(int(ymd.year())) + "-" + std::to_string(unsigned(ymd.month())) + "-" +
           std::to_string(unsigned(ymd.day()));
}

}  // namespace

// Empty and malformed texts give 0, the same answer as today or a later date, so a caller cannot
// tell them apart by the result.
TEST(TimeCompare, IsBeforeToday) {
    TimeZoneGuard zone("Asia/Kolkata");
    UTL_time_refresh_today();
    int y, m, d;
    UTL_time_get_today(&y, &m, &d);
    // Held as a day count so that adding or subtracting one day crosses month and year ends
    // correctly: 2024-03-01 minus one day is 2024-02-29.
    sys_days today{year{y} / m / d};
    struct Case {
        std::string text;
        int want;
    } cases[] = {
        {ymd_text(today - days{1}), 1},
        {ymd_text(today), 0},
        {ymd_text(today + days{1}), 0},
        {std::to_string(y) + "-" + std::to_string(m), 1},  // no day reads as day 0
        {"  " + ymd_text(today) + "  ", 0},
        {"--1999---12-31", 1},  // runs of "-" count as one, leading ones skipped
        {"3000-01-01", 0},
        {"", 0},
        {"   ", 0},
        {std::to_string(y - 1), 0},  // a year alone is malformed
    };
    for (const auto& c : cases) EXPECT_EQ(UTL_time_is_before_today(c.text), c.want) << c.text;
}

TEST(TimeCompare, CompareNow) {
    TimeZoneGuard zone("Asia/Kolkata");
    struct Case {
        const char* text;
        // Mode 0 answers 1 when the text lies before now, mode 1 when it lies after. Both give 0
        // for a text lacking its date or time part, and -1 when a part that is present has too few
        // fields.
        int mode0;
        int mode1;
    } cases[] = {
        {"2000-01-01 00:00:00", 1, 0},
        {"3000-01-01 00:00:00", 0, 1},
        {"2000-1-1   23:59:59  ", 1, 0},
        {" 2000-01-01 00:00:00", 0, 0},  // split at the first blank: empty date part
        {"2000-01-01", 0, 0},     // no time part
        {"2000 10:00:00", -1, -1},  // a year alone
        {"2000-01-01 10", -1, -1},  // an hour alone
        {"3000-01 10:00", 0, 1},    // missing day and second read as 0
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UTL_time_compare_now(c.text, 0), c.mode0) << c.text;
        EXPECT_EQ(UTL_time_compare_now(c.text, 1), c.mode1) << c.text;
        // 7 is neither mode and gives 0, yet malformed text still gives -1, so a bad text is
        // reported whatever the mode.
        EXPECT_EQ(UTL_time_compare_now(c.text, 7), c.mode0 == -1 ? -1 : 0) << c.text;
    }

    // The current second is neither earlier nor later; without seconds the
    // time compares as second 0 of the current minute.
    auto [equal0, equal1, nosec0, nosec1, sec] = stable_second([](system_clock::time_point) {
        // The clock is read in the same second as the four comparisons; a second passing in
        // between would make the "equal" text look earlier.
        CivilTime n = UTL_time_local_now();
        std::string now_text = fmt("%d-%d-%d %d:%d:%d", n.year, n.month, n.day, n.hour, n.minute, n.second);
        std::string no_sec = fmt("%d-%d-%d %d:%d", n.year, n.month, n.day, n.hour, n.minute);
        return std::tuple{UTL_time_compare_now(now_text, 0), UTL_time_compare_now(now_text, 1),
                          UTL_time_compare_now(no_sec, 0), UTL_time_compare_now(no_sec, 1), n.second};
    });
    EXPECT_EQ(equal0, 0);
    EXPECT_EQ(equal1, 0);
    // At 12:30:45 the text "12:30" counts as 12:30:00 and is earlier, giving 1; at 12:30:00 it
    // equals now and gives 0.
    EXPECT_EQ(nosec0, sec > 0 ? 1 : 0);
    EXPECT_EQ(nosec1, 0);
}
