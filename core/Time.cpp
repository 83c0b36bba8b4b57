#include "core/Time.h"

#include "core/Text.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace {

using std::chrono::system_clock;

constexpr int kMinYear = 1601;   // first year a Windows file time holds
constexpr int kMaxYear = 30827;  // last year SYSTEMTIME conversions accept

// 1601-01-01 to 1970-01-01 in 100 ns ticks.
constexpr std::int64_t kTicks1601To1970 = 116444736000000000LL;

// Packed copy of the today values (year * 10000 + month * 100 + day), written
// in one store so UTL_time_get_today never sees half an update.
std::atomic<int> g_today_packed{0};

void fill_from_tm(const std::tm& tm, int millis, CivilTime* out) {
    out->year = tm.tm_year + 1900;
    out->month = tm.tm_mon + 1;
    out->day_of_week = tm.tm_wday;
    out->day = tm.tm_mday;
    out->hour = tm.tm_hour;
    out->minute = tm.tm_min;
    out->second = tm.tm_sec;
    out->milliseconds = millis;
}

// Splits an instant into whole seconds and the milliseconds within them
// (floor division on the tick count, so instants before 1970 split correctly
// and no instant of the clock's range can overflow).
void split_seconds(system_clock::time_point when, std::time_t* secs, int* millis) {
    using period = system_clock::duration::period;
    constexpr std::int64_t per_second = period::den / period::num;
    const std::int64_t count = when.time_since_epoch().count();
    std::int64_t s = count / per_second;
    std::int64_t rest = count % per_second;
    if (rest < 0) {
        --s;
        rest += per_second;
    }
    *secs = static_cast<std::time_t>(s);
    *millis = static_cast<int>(rest * 1000 / per_second);
}

// Static start value: the date is known from program load on, before start-up
// refreshes it explicitly.
struct TodayInit {
    TodayInit() { UTL_time_refresh_today(); }
} g_today_init;

}  // namespace

std::atomic<int> i_today_year{0};
std::atomic<int> i_today_month{0};
std::atomic<int> i_today_day{0};

// ---------------------------------------------------------------------------
// Local time and zones
// ---------------------------------------------------------------------------

bool UTL_time_to_local(system_clock::time_point when, CivilTime* out, int* offset_minutes) {
    std::time_t secs;
    int millis;
    split_seconds(when, &secs, &millis);
    std::tm tm{};
    if (localtime_r(&secs, &tm) == nullptr) return false;
    if (out) fill_from_tm(tm, millis, out);
    // tm_gmtoff is the offset actually in force at this instant: no rounding
    // to whole hours, daylight saving included.
    if (offset_minutes) *offset_minutes = static_cast<int>(tm.tm_gmtoff / 60);
    return true;
}

bool UTL_time_filetime_to_local(const FileTime& when, CivilTime* out, int* offset_minutes) {
    if (!UTL_time_filetime_to_civil(when, nullptr)) return false;  // outside 1601..30827
    const std::int64_t ticks = when.time_since_epoch().count();
    std::int64_t s = ticks / 10'000'000;
    std::int64_t rest = ticks % 10'000'000;
    if (rest < 0) {
        --s;
        rest += 10'000'000;
    }
    const std::time_t secs = static_cast<std::time_t>(s);
    std::tm tm{};
    if (localtime_r(&secs, &tm) == nullptr) return false;
    if (out) fill_from_tm(tm, static_cast<int>(rest / 10'000), out);
    if (offset_minutes) *offset_minutes = static_cast<int>(tm.tm_gmtoff / 60);
    return true;
}

CivilTime UTL_time_local_now() {
    CivilTime c;
    UTL_time_to_local(system_clock::now(), &c, nullptr);
    return c;
}

int UTL_time_local_offset_minutes(system_clock::time_point when) {
    int off = 0;
    if (!UTL_time_to_local(when, nullptr, &off)) return 0;
    return off;
}

std::string UTL_time_format_zone(int offset_minutes) {
    char sign = offset_minutes < 0 ? '-' : '+';
    long a = offset_minutes < 0 ? -static_cast<long>(offset_minutes) : offset_minutes;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%c%.2ld%.2ld", sign, (a / 60) % 100, a % 60);
    return buf;
}

bool UTL_time_parse_zone(std::string_view zone, int* offset_minutes) {
    if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-')) return false;
    for (size_t i = 1; i < 5; ++i)
        if (zone[i] < '0' || zone[i] > '9') return false;
    int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
    int mins = (zone[3] - '0') * 10 + (zone[4] - '0');
    if (mins > 59) return false;
    int v = hours * 60 + mins;
    if (offset_minutes) *offset_minutes = zone[0] == '-' ? -v : v;
    return true;
}

// ---------------------------------------------------------------------------
// Today values
// ---------------------------------------------------------------------------

void UTL_time_refresh_today() {
    tzset();  // follow a change of the system zone in a long-running process
    CivilTime now;
    if (!UTL_time_to_local(system_clock::now(), &now, nullptr)) return;
    g_today_packed.store(now.year * 10000 + now.month * 100 + now.day);
    i_today_year.store(now.year);
    i_today_month.store(now.month);
    i_today_day.store(now.day);
}

void UTL_time_get_today(int* year, int* month, int* day) {
    int p = g_today_packed.load();
    if (year) *year = p / 10000;
    if (month) *month = (p / 100) % 100;
    if (day) *day = p % 100;
}

// ---------------------------------------------------------------------------
// Text forms
// ---------------------------------------------------------------------------

int UTL_time_format_now_a(std::string* out) {
    try {
        CivilTime t;
        if (!out || !UTL_time_to_local(system_clock::now(), &t, nullptr)) return 0;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%d-%.2d-%.2d/%.2d:%.2d:%.2d", t.year, t.month, t.day,
                      t.hour, t.minute, t.second);
        *out = buf;
        return 1;
    } catch (...) {
        return 0;
    }
}

int UTL_time_format_now_w(std::string* out, int kind) {
    try {
        CivilTime t;
        if (!out || !UTL_time_to_local(system_clock::now(), &t, nullptr)) return 0;
        char buf[64];
        if (kind == 1) {
            std::snprintf(buf, sizeof buf, "%d-%.2d-%.2d/%.2d:%.2d", t.year, t.month, t.day, t.hour,
                          t.minute);
            *out = buf;
        } else if (kind == 2) {
            std::snprintf(buf, sizeof buf, "%.2d:%.2d:%.2d", t.hour, t.minute, t.second);
            *out = buf;
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

int UTL_time_format_filetime_w(std::string* out, const FileTime* when) {
    try {
        CivilTime t;
        if (!out || !when || !UTL_time_filetime_to_civil(*when, &t)) return 0;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2d:%.2d:%.2d %d-%.2d-%.2d", t.hour, t.minute, t.second,
                      t.year, t.month, t.day);
        *out = buf;
        return 1;
    } catch (...) {
        return 0;
    }
}

// ---------------------------------------------------------------------------
// Comparisons
// ---------------------------------------------------------------------------

namespace {

// Up to three decimal fields of a text split at `delimiter` (runs count as
// one, leading ones skipped). false when the first or second is missing; a
// missing third reads as 0.
bool three_fields(const std::string& text, const char* delimiter, int v[3]) {
    StringArray tokens;
    UTL_str_tokenize_w(delimiter, text, tokens);
    if (tokens.size() < 2) return false;
    for (size_t i = 0; i < 3; ++i) v[i] = i < tokens.size() ? UTL_str_to_int_w(tokens[i]) : 0;
    return true;
}

}  // namespace

int UTL_time_is_before_today(std::string_view date) {
    try {
        std::string text = UTL_str_trim_w(date);
        if (text.empty()) return 0;
        int given[3];
        if (!three_fields(text, "-", given)) return 0;
        int today[3];
        UTL_time_get_today(&today[0], &today[1], &today[2]);
        for (int i = 0; i < 3; ++i) {
            if (given[i] != today[i]) return given[i] < today[i] ? 1 : 0;
        }
        return 0;
    } catch (...) {
        return 0;
    }
}

int UTL_time_compare_now(std::string_view date_time, int mode) {
    try {
        CivilTime now = UTL_time_local_now();  // the clock is read once, first
        std::string date, time;
        UTL_str_split_first_w(" ", std::string(date_time), date, time);
        if (date.empty() || time.empty()) return 0;
        int d[3], t[3];
        if (!three_fields(date, "-", d) || !three_fields(time, ":", t)) return -1;
        const int given[6] = {d[0], d[1], d[2], t[0], t[1], t[2]};
        const int clock[6] = {now.year, now.month, now.day, now.hour, now.minute, now.second};
        int order = 0;  // -1 given earlier, 1 given later
        for (int i = 0; i < 6 && order == 0; ++i) {
            if (given[i] != clock[i]) order = given[i] < clock[i] ? -1 : 1;
        }
        if (mode == 0) return order < 0 ? 1 : 0;
        if (mode == 1) return order > 0 ? 1 : 0;
        return 0;
    } catch (...) {
        return -1;
    }
}

// ---------------------------------------------------------------------------
// Calendar conversions
// ---------------------------------------------------------------------------

bool UTL_time_filetime_to_civil(const FileTime& when, CivilTime* out) {
    using namespace std::chrono;
    auto day = floor<days>(when);
    year_month_day ymd{sys_days{day.time_since_epoch()}};
    int y = static_cast<int>(ymd.year());
    if (!ymd.ok() || y < kMinYear || y > kMaxYear) return false;
    auto tod = when - day;  // 0 <= tod < 1 day
    auto h = duration_cast<hours>(tod);
    auto m = duration_cast<minutes>(tod - h);
    auto s = duration_cast<seconds>(tod - h - m);
    auto ms = duration_cast<milliseconds>(tod - h - m - s);
    if (out) {
        out->year = y;
        out->month = static_cast<int>(static_cast<unsigned>(ymd.month()));
        out->day = static_cast<int>(static_cast<unsigned>(ymd.day()));
        out->day_of_week = static_cast<int>(weekday{sys_days{day.time_since_epoch()}}.c_encoding());
        out->hour = static_cast<int>(h.count());
        out->minute = static_cast<int>(m.count());
        out->second = static_cast<int>(s.count());
        out->milliseconds = static_cast<int>(ms.count());
    }
    return true;
}

bool UTL_time_civil_to_filetime(const CivilTime& c, FileTime* out) {
    using namespace std::chrono;
    if (c.year < kMinYear || c.year > kMaxYear || c.month < 1 || c.month > 12 || c.day < 1 ||
        c.day > 31 || c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 ||
        c.second < 0 || c.second > 59 || c.milliseconds < 0 || c.milliseconds > 999)
        return false;
    year_month_day ymd{year{c.year}, month{static_cast<unsigned>(c.month)},
                       day{static_cast<unsigned>(c.day)}};
    if (!ymd.ok()) return false;
    FileTime t = time_point_cast<FileTimeTicks>(sys_days{ymd}) + hours{c.hour} +
                 minutes{c.minute} + seconds{c.second} + milliseconds{c.milliseconds};
    if (out) *out = t;
    return true;
}

std::uint64_t UTL_time_filetime_to_ticks(const FileTime& when) {
    std::int64_t v = when.time_since_epoch().count() + kTicks1601To1970;
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

FileTime UTL_time_filetime_from_ticks(std::uint64_t ticks) {
    // A file time above INT64_MAX has no calendar meaning; keep the top of the range.
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::int64_t v = static_cast<std::int64_t>(ticks > kMax ? kMax : ticks);
    return FileTime{FileTimeTicks{v - kTicks1601To1970}};
}

FileTime UTL_time_filetime_from(system_clock::time_point when) {
    return std::chrono::time_point_cast<FileTimeTicks>(
        std::chrono::floor<std::chrono::microseconds>(when));
}

system_clock::time_point UTL_time_to_system(const FileTime& when) {
    // system_clock counts nanoseconds here and spans about 1678..2262; clamp
    // instead of overflowing for file times outside that span, to whole
    // seconds inside it, so that splitting the result into seconds (which
    // rounds down) stays inside the range too.
    using namespace std::chrono;
    using sys_tp = system_clock::time_point;
    constexpr auto lo = duration_cast<FileTimeTicks>(ceil<seconds>(sys_tp::min().time_since_epoch() + seconds{1}));
    constexpr auto hi = duration_cast<FileTimeTicks>(floor<seconds>(sys_tp::max().time_since_epoch() - seconds{1}));
    auto d = when.time_since_epoch();
    if (d < lo) d = lo;
    if (d > hi) d = hi;
    return sys_tp{duration_cast<system_clock::duration>(d)};
}
