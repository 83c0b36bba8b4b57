#pragma once
// Time helpers: the text forms of the local clock written into status records,
// journals and console pages, the two date comparisons, the process-wide
// "today" values, and the small calendar layer that stands in for the
// Windows FILETIME / SYSTEMTIME conversions.
//
// Local time always comes from the C library's local zone (TZ honoured).
// Where a zone offset is needed it is the exact offset in force at that
// instant (tm_gmtoff), half-hour and quarter-hour zones included.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ratio>
#include <string>
#include <string_view>

// ---------------------------------------------------------------------------
// Time values
// ---------------------------------------------------------------------------

// A point in time with the resolution of a Windows file time (100 ns ticks).
// The epoch is the system clock's (1970-01-01 UTC); a 64-bit count covers
// every year a file time can hold (1601 to 30827).
using FileTimeTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using FileTime = std::chrono::time_point<std::chrono::system_clock, FileTimeTicks>;

// Calendar fields of one instant (the SYSTEMTIME layout): month 1-12,
// day 1-31, day_of_week 0 = Sunday.
struct CivilTime {
    int year = 0;
    int month = 0;
    int day_of_week = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int milliseconds = 0;
};

// ---------------------------------------------------------------------------
// Today values
// ---------------------------------------------------------------------------

// The local date, set at start-up and refreshed by UTL_time_refresh_today.
// Reading one of them alone is fine (e.g. the year for a file name); a caller
// that needs the whole date reads it with UTL_time_get_today, which never
// mixes the old and the new date across midnight.
extern std::atomic<int> i_today_year;
extern std::atomic<int> i_today_month;  // 1 to 12
extern std::atomic<int> i_today_day;    // 1 to 31

// Sets the three today values from the local clock (re-reading the zone
// settings first, so a changed system zone is followed).
void UTL_time_refresh_today();

// The today values as one consistent triple.
void UTL_time_get_today(int* year, int* month, int* day);

// ---------------------------------------------------------------------------
// Text forms of the local clock
// ---------------------------------------------------------------------------

// out = local time now as "%d-%.2d-%.2d/%.2d:%.2d:%.2d" (LogTimestamp).
// Returns 1, or 0 when the clock could not be formatted (out unchanged).
int UTL_time_format_now_a(std::string* out);

// kind 1: out = minute stamp "%d-%.2d-%.2d/%.2d:%.2d"; kind 2: out = clock
// stamp "%.2d:%.2d:%.2d"; other kinds leave out unchanged. Returns 1, or 0
// when formatting failed (out unchanged).
int UTL_time_format_now_w(std::string* out, int kind);

// out = "%.2d:%.2d:%.2d %d-%.2d-%.2d" (hour, minute, second, year, month,
// day) of the given time exactly as given: no conversion to local time.
// Returns 0 (out unchanged) when the time is outside the calendar range of a
// file time, else 1.
int UTL_time_format_filetime_w(std::string* out, const FileTime* when);

// ---------------------------------------------------------------------------
// Comparisons
// ---------------------------------------------------------------------------

// "Y-M-D": 1 when the date lies strictly before the today values, else 0
// (also for an empty or malformed text; a missing day reads as 0).
int UTL_time_is_before_today(std::string_view date);

// "Y-M-D H:M:S" against the local clock now. mode 0: 1 when the time is
// strictly earlier; mode 1: 1 when strictly later; equal or other modes: 0.
// An empty date or time part gives 0; a part without its first or second
// token gives -1; a missing day or second reads as 0.
int UTL_time_compare_now(std::string_view date_time, int mode);

// ---------------------------------------------------------------------------
// Local time and zone offsets
// ---------------------------------------------------------------------------

// Local calendar fields of an instant and the exact offset of local time
// from UTC in force at that instant, in minutes east of UTC (daylight saving
// included; +330 for India, -210 for Newfoundland standard time).
// Returns false when the instant cannot be converted.
bool UTL_time_to_local(std::chrono::system_clock::time_point when, CivilTime* out,
                       int* offset_minutes);

// The same for a file time, over its whole calendar range (1601..30827, also
// outside the span of the system clock). false outside that range.
bool UTL_time_filetime_to_local(const FileTime& when, CivilTime* out, int* offset_minutes);

// The local calendar fields of now (milliseconds included).
CivilTime UTL_time_local_now();

// Offset of local time from UTC at that instant, minutes east of UTC.
int UTL_time_local_offset_minutes(std::chrono::system_clock::time_point when);

// A zone offset in minutes as an RFC 2822 / IMAP zone: sign and four digits,
// hours and minutes ("+0530", "-0330", "+0000").
std::string UTL_time_format_zone(int offset_minutes);

// Reads an RFC 2822 / IMAP numeric zone ("+0530", "-0800"): sign, two digits
// of hours, two of minutes (below 60). Returns false when the text is not of
// that shape.
bool UTL_time_parse_zone(std::string_view zone, int* offset_minutes);

// ---------------------------------------------------------------------------
// Calendar conversions (UTC, no zone involved)
// ---------------------------------------------------------------------------

// Calendar fields of a file time taken as UTC. false when the year would lie
// outside 1601..30827.
bool UTL_time_filetime_to_civil(const FileTime& when, CivilTime* out);

// A calendar date and time taken as UTC to a file time. false for an
// impossible date or time (day 0, month 13, 31 February, hour 24, ...) or a
// year outside 1601..30827; day_of_week is ignored.
bool UTL_time_civil_to_filetime(const CivilTime& civil, FileTime* out);

// The Windows representation: 100 ns ticks since 1601-01-01 UTC.
std::uint64_t UTL_time_filetime_to_ticks(const FileTime& when);
FileTime UTL_time_filetime_from_ticks(std::uint64_t ticks_since_1601);

// Conversions to and from the system clock (whole microseconds kept).
FileTime UTL_time_filetime_from(std::chrono::system_clock::time_point when);
std::chrono::system_clock::time_point UTL_time_to_system(const FileTime& when);
