#pragma once
// Crash reports: one text file per
// report in the DEBUG folder, "<DEBUG>/<object>-<tick>.log", holding the
// state of a session at the moment a routine of it failed (or the reaper
// wanted a record). Written by AppCmdProcessor::WriteCrashReport when
// DEBUG_LEVEL is above 1; never changes the session and never throws.
// Credentials are never in it: the password line shows asterisks and the
// command log is masked when lines enter it.
//
// A client that makes routines fail on purpose must not fill the disk: the
// process writes at most kCrashReportsPerWindow reports in any window of
// kCrashReportWindowMs; the reports beyond are not written.
#include <cstdint>
#include <string>

class AppCmdProcessor;

inline constexpr int kCrashReportsPerWindow = 20;
inline constexpr int64_t kCrashReportWindowMs = 60000;

// Takes one report's place in the current window (`now_ms` on the
// monotonic clock); false when the window's reports are spent.
bool APP_crash_report_allowed(int64_t now_ms);

// The report text for a session, label and RFC 2822 date (for tests and
// for WriteCrashReport).
std::string APP_format_crash_report(const AppCmdProcessor& session, const std::string& label,
                                    const std::string& date);

// The file name of a report: "<folder>/<object number>-<tick>.log".
std::string APP_crash_report_path(const std::string& debug_folder, const AppCmdProcessor& session,
                                  unsigned long tick);
