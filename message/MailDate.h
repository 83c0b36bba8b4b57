#pragma once
// Message dates: the RFC 2822 date writer (Date headers the server makes) and
// the readers of the RFC 2822 and IMAP (RFC 3501) forms used by APPEND and
// by the date criteria of SEARCH.
//
// Readers return 1 with *out set, or 0 with *out unchanged (also when out is
// null). Impossible dates (day 0, month 0, 31 February, hour 24, ...) are
// refused, never rolled over. Date-time readers give the instant in UTC;
// date-only readers give midnight of the date taken as UTC, so dates compare
// as calendar days.

#include <string>
#include <string_view>

#include "core/Time.h"

// out = "Thu, 7 Mar 2024 09:05:00 +0100": day name, unpadded day, month name,
// year, time, and the zone of local time at that instant with its exact
// offset (+0530 stays +0530, daylight saving included). when == nullptr
// means now. Returns 1; 0 when the instant cannot be converted (out
// unchanged).
int UTL_email_format_date(const FileTime* when, std::string* out);

// IMAP date-time as in APPEND: "7-Mar-2024 10:00:00 +0100" (surrounding
// blanks allowed; zone "+hhmm", "-hhmm" or "hhmm" taken as east).
int UTL_imap_parse_date_time(FileTime* out, std::string_view text);

// RFC 2822 date-time with its day name: "Thu, 7 Mar 2024 10:00:00 +0100".
// Zone names (GMT, UT) and a missing zone give 0; a comment after the zone
// is ignored.
int UTL_email_parse_date_time(FileTime* out, std::string_view text);

// The date of an RFC 2822 date-time (day name required); time and zone are
// ignored.
int UTL_email_parse_date(FileTime* out, std::string_view text);

// IMAP date as in SEARCH: "7-Mar-2024".
int UTL_imap_parse_date(FileTime* out, std::string_view text);
