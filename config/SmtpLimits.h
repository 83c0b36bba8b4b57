#pragma once
// limitsmtp.ini in the configuration folder: per recipient domain the number
// of mails the outbound queue may send to it per hour ("domain=count").
// Loaded into cmap_domain_hour_limit (core/AppState.h; key case-folded
// domain, value the count as written); every load also empties the queue's
// usage map cmap_domain_hour_count under cs_hour_limits, so a reload starts
// every hourly count afresh.

#include <string>
#include <string_view>

namespace qor {

// The example domain of the header's third and fourth lines.
inline constexpr std::string_view kLimitExampleDomain = "gmail.com";

// The four-line header, each line ended by CR LF (what the writer puts first).
std::string limit_smtp_header();

// The default file: the same four lines with no line break after the last.
std::string limit_smtp_default_file();

}  // namespace qor

// Writes limitsmtp.ini (header, then the list text with CR LF lines). 1
// written; 0 without "CONF" or when the write failed.
int APP_write_limit_smtp(std::string_view text);

// (Re)loads limitsmtp.ini into cmap_domain_hour_limit and empties
// cmap_domain_hour_count. Counts are kept as text without a test (the hourly
// check reads them as decimal numbers). 1 when the file was read; 0 without
// "CONF" or when it cannot be read (the map is then empty).
int APP_load_limit_smtp();
