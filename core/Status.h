#pragma once
// Status records: the one-line texts the service sends to the administration
// console over the status channel, and the sending routines the rest of the
// program calls.
//
// A record is "kind.group.code NNNNN <LogTimestamp> text1 text2" with its
// trailing white space removed (a record with an empty text2 ends with
// text1). Each text is at most 2048 UTF-16 units; a record with a longer text
// is not sent at all. Only kinds 1 (activity lists) and 3 (state and element
// updates) exist:
//
//   1.1.1 / 1.1.2 / 1.1.4   server notice, level error / warning / information
//   1.2.0 / 1.2.1           mail-activity line (1: delivered to a local account)
//   3.1.0  "NOOP"           heartbeat
//   3.1.1  "1" / "0"        service running / shutting down
//   3.1.2 .. 3.1.6          listener states (SMTP, POP3 and POP3S, IMAP,
//                           second SMTP, IMAPS)
//   3.1.7  "%d:%d:%d"       antivirus counters (scanned, infected, skipped)
//   3.1.8  <id> <html>      set a console element's content
//   3.1.9  "REFRESH_USER"   the account list changed
//   3.1.10 "KICKUSER:<user>" the service has let go of that account (its
//                           sessions are being closed, its UID blocks dropped)
//
// Every routine here takes its texts by value, returns nothing and never
// throws: a failure inside simply means nothing was sent. Nothing is sent
// while no status writer exists (see core/StatusWriter.h) or once shutdown
// has begun (i_quit).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Largest text1 / text2 of a record, in UTF-16 units.
inline constexpr std::size_t kStatusTextMaxUnits = 2048;

// Notice levels of records 1.1.level.
inline constexpr int kNoticeError = 1;
inline constexpr int kNoticeWarning = 2;
inline constexpr int kNoticeInfo = 4;

// The record line for kind, group and code with the given time stamp and
// texts: "%d.%d.%d NNNNN %s %s %s", trailing blanks, tabs, CR, LF, VT and FF
// removed. Kinds other than 1 and 3 give an empty line. Does not check the
// text lengths (UTL_gui_send_record does).
std::string UTL_gui_format_record(int kind, int group, int code, std::string_view stamp,
                                  std::string_view text1, std::string_view text2);

// Formats one record with the local time now and hands it to the status
// writer. Nothing is sent when shutting down, when either text is longer than
// 2048 UTF-16 units, or for a kind other than 1 and 3.
void UTL_gui_send_record(int kind, int group, int code, std::string text1, std::string text2);

// Record 3.1.8: element id and the HTML for it. A call made while another
// thread is inside this routine is dropped (a display update only).
void UTL_gui_send_element_html(std::string element_id, std::string html);

// Server notice of level 1, 2 or 4. The message (at most 2048 UTF-16 units
// before and after escaping) is HTML-escaped. direct 0 sends record
// 1.1.level; direct 1 (console process) puts it straight into the console's
// own server-activity list through the console window hook below.
void UTL_gui_send_server_activity(int code, std::string message, int direct);

// As UTL_gui_send_server_activity with direct 0, but only when the message
// differs (ignoring case) from the last one sent under the same key
// (cmap_gui_last_notice; the configuration-folder watcher empties it).
void UTL_gui_send_server_activity_if_changed(int code, std::string message, std::string key);

// Service process only: record 3.1.1 "1", then the states of the six
// listeners (SMTP, second SMTP, IMAP, IMAPS, POP3, POP3S).
void UTL_gui_send_service_states();

// Counts a run of `name` (phase 1: a run finished and took `milliseconds`;
// any other phase: a run started) in cmap_gui_run_counters and sends the
// element "IDH_REF_<name>" with "finished:started, spent N ms".
void UTL_gui_update_run_counter(std::string name, int phase, unsigned long milliseconds);

// Console markup of a check result: kind 1 out = text; kind 0 or -1
// out = "<span class=yface>text</span>"; other kinds leave out alone.
// The text is markup already (the caller escapes what it put in).
void UTL_gui_format_state_text(int kind, std::string text, std::string* out);

// Console markup of a help link after a title (leading blank included);
// document 8 is the DKIM button. The title is made safe for the attribute.
void UTL_gui_make_help_link(int document, std::string title, std::string* out);

// The console window's script queue (CQorMsrvDlgb::QueueJS): the console
// sets it once its page has loaded and clears it when the window goes; while
// it is empty, direct notices are not shown anywhere. Guarded internally.
void UTL_gui_set_console_script_sink(std::function<void(const std::string& script)> sink);

// The console's page-call queue: direct notices call the page function
// MON_newLiListItem with (escaped message, level, list id) as text arguments
// through it. Set and cleared like the script sink; preferred when set.
void UTL_gui_set_console_call_sink(
    std::function<void(const std::string& function, const std::vector<std::string>& args)> sink);

// Appends "<stamp> <text>\r\n" to a console activity text (s_gui_events_text,
// s_gui_mails_text) kept for the console's log files, holding it under
// `max_bytes`: when it would grow past the cap, the oldest whole lines are
// dropped and, the first time that happens to this text, one line saying so
// is put at its head. The caller serialises calls on one text.
void UTL_gui_append_activity_text(std::string& text, std::string_view stamp, std::string_view line,
                                  std::size_t max_bytes = 4u << 20);
