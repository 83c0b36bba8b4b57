// Message dates: RFC 2822 writer, RFC 2822 and IMAP readers.

#include "message/MailDate.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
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

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A year as written: four or five digits as they stand; two digits are
// 2000-2049 for 00-49 and 1950-1999 for 50-99, three digits count from 1900
// (RFC 5322 section 4.3). 0 when the text is no year.
int read_year(std::string_view y) {
    if (!all_digits(y) || y.size() > 5) return 0;
    const int v = read_int(y);
    if (y.size() == 2) return v < 50 ? 2000 + v : 1900 + v;
    if (y.size() == 3) return 1900 + v;
    return v;
}

// Day (one or two digits), month name and year; a part that is not of that
// shape stays 0, which the calendar check then refuses.
void read_day_month_year(std::string_view day, std::string_view month, std::string_view year,
                         CivilTime* civil) {
    if (day.size() <= 2 && all_digits(day)) civil->day = read_int(day);
    if (month.size() <= 3) civil->month = month_from_name(month);
    civil->year = read_year(year);
}

// "hh:mm[:ss]"; a leap second reads as 59. false when the token is not of
// that shape.
bool read_time(std::string_view token, CivilTime* civil) {
    auto parts = split(token, [](char c) { return c == ':'; });
    if (parts.size() < 2 || parts.size() > 3) return false;
    for (auto p : parts)
        if (p.size() > 2 || !all_digits(p)) return false;
    civil->hour = read_int(parts[0]);
    civil->minute = read_int(parts[1]);
    civil->second = parts.size() > 2 ? read_int(parts[2]) : 0;
    if (civil->second == 60) civil->second = 59;
    return true;
}

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

bool is_alpha_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

// The zone: "+hhmm" / "-hhmm", "hhmm" taken as east of UTC, or a name
// (RFC 5322 section 4.3): UT, GMT and Z are UTC, the North American names
// their offsets, and military letters and any other alphabetic zone count as
// -0000 (no known offset: UTC). The offset in minutes east, or nothing when
// the token is no zone.
std::optional<int> read_zone(std::string_view zone) {
    if ((zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') && all_digits(zone.substr(1))) ||
        (zone.size() == 4 && all_digits(zone))) {
        const std::string_view digits = zone.size() == 5 ? zone.substr(1) : zone;
        const int hours = read_int(digits.substr(0, 2));
        const int minutes = read_int(digits.substr(2, 2));
        if (minutes > 59) return std::nullopt;
        const int v = hours * 60 + minutes;
        return zone[0] == '-' ? -v : v;
    }
    static constexpr struct {
        const char* name;
        int hours;
    } kNames[] = {{"UT", 0},   {"UTC", 0},  {"GMT", 0},  {"Z", 0},    {"EST", -5}, {"EDT", -4}, {"CST", -6},
                  {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
    for (const auto& n : kNames)
        if (iequal(zone, n.name)) return n.hours * 60;
    if (is_alpha_token(zone) && zone.size() <= 5) return 0;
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

// An RFC 5322 date as mail carries it, the obsolete forms included: comments
// anywhere, any white space, the day name (with or without its comma) or
// none, two- and three-digit years, zone names. A month written before the
// day ("Mar 7 2024") is taken too. `time_and_zone`: the time and the zone
// are required and read (a zone of its own without a time is not).
struct Rfc5322Date {
    CivilTime civil;
    int offset = 0;
};

bool read_rfc5322(std::string_view text, bool time_and_zone, Rfc5322Date* out) {
    // Comments out, commas as blanks.
    std::string plain;
    plain.reserve(text.size());
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && depth > 0) {
            ++i;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
            plain += ' ';
        } else if (depth == 0) {
            plain += (c == ',') ? ' ' : c;
        }
    }
    auto t = split(plain, is_space);
    std::size_t i = 0;
    if (i < t.size() && is_alpha_token(t[i]) && month_from_name(t[i]) == 0) ++i;  // day name
    if (t.size() - i < 3) return false;
    std::string_view day = t[i], month = t[i + 1];
    if (month_from_name(day) != 0 && all_digits(month)) std::swap(day, month);
    CivilTime civil;
    read_day_month_year(day, month, t[i + 2], &civil);
    i += 3;
    if (time_and_zone) {
        if (i >= t.size() || !read_time(t[i], &civil)) return false;
        ++i;
        if (i >= t.size()) return false;  // no zone
        auto zone = read_zone(t[i]);
        if (!zone) return false;
        out->offset = *zone;
    }
    out->civil = civil;
    return true;
}

// The IMAP forms: "7-Mar-2024" and, with time_and_zone, "7-Mar-2024 10:00:00
// +0100" (surrounding blanks allowed).
bool read_imap(std::string_view text, bool time_and_zone, Rfc5322Date* out) {
    auto tokens = split(trim(text), is_blank);
    if (tokens.size() != (time_and_zone ? 3u : 1u)) return false;
    auto date = split(tokens[0], [](char c) { return c == '-'; });
    if (date.size() != 3) return false;
    CivilTime civil;
    read_day_month_year(date[0], date[1], date[2], &civil);
    if (time_and_zone) {
        if (!read_time(tokens[1], &civil)) return false;
        auto zone = read_zone(tokens[2]);
        if (!zone) return false;
        out->offset = *zone;
    }
    out->civil = civil;
    return true;
}

// The calendar date alone, as midnight UTC.
int date_only(const Rfc5322Date& d, FileTime* out) {
    CivilTime day = d.civil;
    day.hour = day.minute = day.second = day.milliseconds = 0;
    FileTime result;
    if (!UTL_time_civil_to_filetime(day, &result)) return 0;
    *out = result;
    return 1;
}

}  // namespace

int UTL_email_format_date(const FileTime* when, std::string* out) {
    if (out == nullptr) return 0;
    CivilTime local;
    int offset = 0;
    const bool ok = when != nullptr ? UTL_time_filetime_to_local(*when, &local, &offset)
                                    : UTL_time_to_local(std::chrono::system_clock::now(), &local, &offset);
    if (!ok) return 0;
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
    Rfc5322Date d;
    if (!read_imap(text, true, &d) && !read_rfc5322(text, true, &d)) return 0;
    return to_utc(d.civil, d.offset, out) ? 1 : 0;
}

int UTL_email_parse_date_time(FileTime* out, std::string_view text) {
    if (out == nullptr) return 0;
    Rfc5322Date d;
    if (!read_rfc5322(text, true, &d)) return 0;
    return to_utc(d.civil, d.offset, out) ? 1 : 0;
}

int UTL_email_parse_date(FileTime* out, std::string_view text) {
    if (out == nullptr) return 0;
    Rfc5322Date d;
    if (!read_rfc5322(text, false, &d)) return 0;
    return date_only(d, out);
}

int UTL_imap_parse_date(FileTime* out, std::string_view text) {
    if (out == nullptr) return 0;
    Rfc5322Date d;
    if (!read_imap(text, false, &d) && !read_rfc5322(text, false, &d)) return 0;
    return date_only(d, out);
}
