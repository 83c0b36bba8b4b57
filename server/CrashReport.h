#pragma once
// Crash reports: one text file per
// report in the DEBUG folder, "<DEBUG>/<object>-<tick>.log", holding the
// state of a session at the moment a routine of it failed (or the reaper
// wanted a record). Written by AppCmdProcessor::WriteCrashReport when
// DEBUG_LEVEL is above 1; never changes the session and never throws.
// Credentials are never in it: the password line shows asterisks and the
// command log is masked when lines enter it.
#include <string>

class AppCmdProcessor;

// The report text for a session, label and RFC 2822 date (for tests and
// for WriteCrashReport).
std::string APP_format_crash_report(const AppCmdProcessor& session, const std::string& label,
                                    const std::string& date);

// The file name of a report: "<folder>/<object number>-<tick>.log".
std::string APP_crash_report_path(const std::string& debug_folder, const AppCmdProcessor& session,
                                  unsigned long tick);
