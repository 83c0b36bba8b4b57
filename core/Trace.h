#pragma once
// The protocol trace: the debugging log of the system. One text file per day
// and per process role in the log folder (s_log_dir):
//
//   service process, the program's own lines  <LOG>/Y-M-D-service-log.txt
//   service process, protocol lines           <LOG>/Y-M-D-session-log.txt
//   console process, any line                 <LOG>/Y-M-D-userif-log.txt
//
// (year, month and day without zero padding, local date of the write).
// Each record is one CR LF terminated line:
//
//   [GUI] 202437 9:5:3:27 {12b} <data>
//   [RCV] 202437 9:5:3:27 10.0.0.1(7) {12b} <data>
//   [SND] 202437 9:5:3:27 10.0.0.1(7) {12b} <data>
//
// The data is trimmed, and every CR and LF inside it is written as the two
// characters "\r" or "\n", so a record is always one physical line and a peer
// cannot forge lines. Lines are appended with O_APPEND, one write() per line,
// so a line is never half-written or interleaved.
//
// One call at a time is let in: a call made while another is writing is
// dropped (the trace must never hold up a session). Callers trace only while
// i_conf_debug_level (DEBUG_LEVEL) is above 0; the convenience writers below
// test that themselves. The process role is i_service_mode (core/AppState.h).

#include <string>
#include <string_view>

// Formats and appends one trace line.
//   text      the data; trimmed and escaped in place (pass a scratch copy)
//   direction -1 the program's own line ("[GUI]"), 0 received ("[RCV]"),
//             any other value sent ("[SND]")
//   peer      the session's client address, or empty
//   session   the session number, 0 when there is none
// Skipped when another trace write is running, when DEBUG_IPADDR is set and
// a non-empty peer differs from it (ASCII case-insensitively), or while the
// log folder is not known yet. Never throws. Does not test DEBUG_LEVEL.
void UTL_log_write_trace(std::string* text, int direction, std::string_view peer, int session);

// The program's own line (direction -1, no peer, session 0), written only
// while i_conf_debug_level is above 0.
void UTL_log_trace(std::string_view line);

// printf-style form of UTL_log_trace: UTL_log_tracef("<TRACE> %s(%d): ENTER", "CleanUpTimer", 0).
void UTL_log_tracef(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "<TRACE> <routine>()" entry line, while i_conf_debug_level is above 0.
void UTL_log_trace_enter(std::string_view routine);

// File-operation lines, while i_conf_debug_level is above 0:
//   "<I/O> <operation>(<path>) = SUCCESS" or "... = FAILURE"
//   "<I/O> <operation>(<from> => <to>) = SUCCESS" or "... = FAILURE"
// e.g. UTL_log_trace_io("DeleteFile", path, ok), UTL_log_trace_io("MoveFile", from, to, ok).
void UTL_log_trace_io(std::string_view operation, std::string_view path, bool ok);
void UTL_log_trace_io(std::string_view operation, std::string_view from, std::string_view to,
                      bool ok);

// The trace file a line of that direction written on that local date goes to
// in this process role; empty while the log folder is not known.
std::string UTL_log_trace_file_path(int direction, int year, int month, int day);
