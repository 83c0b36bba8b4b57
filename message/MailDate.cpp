// Message dates: RFC 2822 writer, RFC 2822 and IMAP readers.

#include "message/MailDate.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[13] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Tokens of s separated by any character for which is_sep holds; runs of
// separators count as one and produce no empty tokens.
template <class Pred>
std::vector<std::string_view> split(std::string_view s, Pred is_sep) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_sep(s[i])) ++i;
        std::size_t b = i;
        while (i < s.size() && !is_sep(s[i])) ++i;
        if (i > b) out.push_back(s.substr(b, i - b));
    }
    return out;
}

// Decimal reading as the C library does it: leading white space, optional
// sign, digits up to the first non-digit; no digits give 0.
int read_int(std::string_view s) {
    std::string tmp(s.substr(0, 16));
    errno = 0;
    long v = std::strtol(tmp.c_str(), nullptr, 10);
    if (errno != 0 || v > 1'000'000 || v < -1'000'000) return 0;
    return static_cast<int>(v);
}

int month_from_name(std::string_view name) {
    for (int m = 1; m <= 12; ++m) {
        std::string_view candidate = kMonthNames[m];
        if (candidate.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            char a = name[i], b = candidate[i];
            if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
            if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
            same = a == b;
        }
        if (same) return m;
    }
    return 0;
}

// Day (at most 2 characters), month name (at most 3) and year (at most 5);
// a part that is too long or not found stays 0, which the calendar check
// then refuses.
void read_day_month_year(std::string_view day, std::string_view month, std::string_view year,
                         CivilTime* civil) {
    if (day.size() <= 2) civil->day = read_int(day);
    if (month.size() <= 3) civil->month = month_from_name(month);
    if (year.size() <= 5) civil->year = read_int(year);
}

// "hh:mm[:ss]" when at most 8 characters long; a longer token leaves
// 00:00:00. false when the hour or the minute is missing.
bool read_time(std::string_view token, CivilTime* civil) {
    if (token.size() > 8) return true;
    auto parts = split(token, [](char c) { return c == ':'; });
    if (parts.size() < 2) return false;
    civil->hour = read_int(parts[0]);
    civil->minute = read_int(parts[1]);
    civil->second = parts.size() > 2 ? read_int(parts[2]) : 0;
    return true;
}

// The numeric zone: "+hhmm" / "-hhmm", or "hhmm" taken as east of UTC.
// Returns the offset in minutes east, or nothing when the token is not 4 or
// 5 characters long.
std::optional<int> read_zone(std::string_view zone) {
    if (zone.size() == 5) {
        int minutes = read_int(zone.substr(1, 2)) * 60 + read_int(zone.substr(3, 2));
        if (zone[0] == '+') return minutes;
        if (zone[0] == '-') return -minutes;
        return 0;
    }
    if (zone.size() == 4) return read_int(zone.substr(0, 2)) * 60 + read_int(zone.substr(2, 2));
    return std::nullopt;
}

// Local date and time in a zone of fixed offset to a UTC file time.
bool to_utc(const CivilTime& local, int offset_minutes, FileTime* out) {
    FileTime as_utc;
    if (!UTL_time_civil_to_filetime(local, &as_utc)) return false;
    FileTime utc = as_utc - std::chrono::minutes(offset_minutes);
    CivilTime check;
    if (!UTL_time_filetime_to_civil(utc, &check)) return false;  // left the file-time range
    *out = utc;
    return true;
}

// The RFC 2822 tokens after the day name: day, month, year, time, zone...
// Nothing when the text holds no ",".
std::optional<std::vector<std::string_view>> rfc2822_tokens(std::string_view text) {
    std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    return split(trim(text.substr(comma + 1)), is_blank);
}

}  // namespace

int UTL_email_format_date(const FileTime* when, std::string* out) {
    if (out == nullptr) return 0;
    std::chrono::system_clock::time_point instant =
        when != nullptr ? UTL_time_to_system(*when) : std::chrono::system_clock::now();
    CivilTime local;
    int offset = 0;
    if (!UTL_time_to_local(instant, &local, &offset)) return 0;
    if (local.month < 1 || local.month > 12 || local.day_of_week < 0 || local.day_of_week > 6) return 1;
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%s, %d %s %d %.2d:%.2d:%.2d %s", kDayNames[local.day_of_week],
                  local.day, kMonthNames[local.month], local.year, local.hour, local.minute, local.second,
                  UTL_time_format_zone(offset).c_str());
    *out = buffer;
    return 1;
}

int UTL_imap_parse_date_time(FileTime* out, std::string_view text) {
    if (out == nullptr) return 0;
    auto tokens = split(trim(text), is_blank);
    if (tokens.size() < 3) return 0;  // date, time and zone are all required

    auto date = split(tokens[0], [](char c) { return c == '-'; });
    CivilTime civil;
    read_day_month_year(date.size() > 0 ? date[0] : std::string_view(),
                        date.size() > 1 ? date[1] : std::string_view(),
                        date.size() > 2 ? date[2] : std::string_view(), &civil);
    if (!read_time(tokens[1], &civil)) return 0;
    auto offset = read_zone(tokens[2]);
    if (!offset) return 0;
    return to_utc(civil, *offset, out) ? 1 : 0;
}

int UTL_email_parse_date_time(FileTime* out, std::string_view text) {
    if (out == nullptr) return 0;
    auto tokens = rfc2822_tokens(text);
    if (!tokens || tokens->size() < 4) return 0;
    const auto& t = *tokens;
    CivilTime civil;
    read_day_month_year(t[0], t[1], t[2], &civil);
    if (!read_time(t[3], &civil)) return 0;
    if (t.size() < 5) return 0;  // no zone
    auto offset = read_zone(t[4]);
    if (!offset) return 0;
    return to_utc(civil, *offset, out) ? 1 : 0;
}

int UTL_email_parse_date(FileTime* out, std::string_view text) {
    if (out == nullptr) return 0;
    auto tokens = rfc2822_tokens(text);
    if (!tokens || tokens->size() < 2) return 0;
    const auto& t = *tokens;
    CivilTime civil;
    read_day_month_year(t[0], t[1], t.size() > 2 ? t[2] : std::string_view(), &civil);
    FileTime result;
    if (!UTL_time_civil_to_filetime(civil, &result)) return 0;
    *out = result;
    return 1;
}

int UTL_imap_parse_date(FileTime* out, std::string_view text) {
    if (out == nullptr) return 0;
    auto parts = split(text, [](char c) { return c == '-'; });
    if (parts.size() < 2) return 0;
    CivilTime civil;
    read_day_month_year(parts[0], parts[1], parts.size() > 2 ? parts[2] : std::string_view(), &civil);
    FileTime result;
    if (!UTL_time_civil_to_filetime(civil, &result)) return 0;
    *out = result;
    return 1;
}
