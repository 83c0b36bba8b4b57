#pragma once
// Activity journals: the permanent record of what happened to mail, logins
// and the system. One UTF-8 file per month and journal type in the log folder
// (s_log_dir; empty means the journals are off):
//
//   type 1  SMTP    <LOG>/SMTP_YYYY-MM.log     one message to one recipient
//   type 2  POP3    <LOG>/POP3_YYYY-MM.log     POP3 session activity
//   type 0  audit   <LOG>/AUDIT_YYYY-MM.log    logins and their results
//   type 5  system  <LOG>/SYSTEM_YYYY-MM.log   system events
//
// (year and month from the today values). Each event is one LF-terminated
// line of double-quoted KEY=VALUE fields in a fixed order per type, separated
// by single blanks:
//
//   1: TYPE DATE ACCOUNT DOMAIN LOGGED_IN IP ACTION FROM TO MAIL_SIZE RESULT
//      INFO SPAM VIRUS EML_PATH EML_SUBJ TRANSACTION_LOG
//   2: TYPE DATE ACCOUNT DOMAIN LOGGED_IN IP ACTION XFER_SIZE RESULT INFO
//      DELE_MSGS RETR_MSGS
//   0: TYPE DATE ACCOUNT DOMAIN LOGGED_IN IP ACTION RESULT INFO SPAM TLS
//   5: TYPE DATE ACTION RESULT INFO
//
// Inside a value a backslash, a double quote, CR and LF are written as \\,
// \", \r and \n, so a value taken from a client can never end its field or
// its line early; UTL_log_match_journal_line reads them back.
//
// Every call writes its line: concurrent writers wait for each other (one
// short append each), none is skipped.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

inline constexpr int kJournalAudit = 0;
inline constexpr int kJournalSmtp = 1;
inline constexpr int kJournalPop3 = 2;
inline constexpr int kJournalSystem = 5;

// One journal event; the fields a type does not show are ignored for it.
struct JournalEvent {
    int type = kJournalSystem;
    std::string ip;
    std::string account;
    std::string domain;
    std::string action;           // type 1: "<why>/<where>", e.g. "send/local"
    int number1 = 0;              // SPAM (types 1, 0), DELE_MSGS (type 2)
    int number2 = 0;              // VIRUS (type 1), TLS (type 0), RETR_MSGS (type 2)
    std::int64_t size = 0;        // MAIL_SIZE (type 1), XFER_SIZE (type 2)
    int logged_in = 0;
    std::string from;
    std::string to;
    std::string result;
    std::string info;
    std::string eml_path;
    std::string transaction_log;
    std::string subject;
};

// Appends one line to the journal of `type` and, for an SMTP event with
// notify 1 and a result the console knows, sends the mail-activity record
// 1.2.1 (delivered to a local account) or 1.2.0 with the console line.
// Returns 0 when the journals are off (s_log_dir empty), else 1 (also for an
// unknown type and when the append failed). The seventeenth argument is not
// written anywhere.
int UTL_log_write_journal(int notify, int type, std::string ip, std::string account,
                          std::string domain, std::string action, int number1, int number2,
                          std::int64_t size, int logged_in, std::string from, std::string to,
                          std::string result, std::string info, std::string eml_path,
                          std::string transaction_log, std::string unused, std::string subject);
int UTL_log_write_journal(int notify, const JournalEvent& event);

// Fills `fields` (key -> value, escapes undone) from one journal line and
// returns 1 when the line passes the filters, else 0:
//  - key1/value1 (when key1 is not empty): a field named key1 (any case) whose
//    value equals value1 ignoring case; value1 exactly "send/*" also takes
//    "send/local" and "send/external";
//  - key2/value2 (when key2 is not empty): a field named key2 whose value
//    equals value2 ignoring case; value2 exactly "success" also takes
//    "modified"; key2 exactly "SPAM" with value2 exactly "1" takes any
//    positive number.
// No filter: 1. Only a second filter: 0. Null line or map: 0. The caller
// empties the map between lines.
int UTL_log_match_journal_line(const std::string* line, std::map<std::string, std::string>* fields,
                               std::string key1, std::string value1, std::string key2,
                               std::string value2);

// The parts of a write, for callers that need them and for tests.
// The journal file of `type` for that month, or "" for an unknown type or
// while the log folder is not known.
std::string UTL_log_journal_file_path(int type, int year, int month);
// A value with \, ", CR and LF escaped (\\, \", \r, \n) and every other
// control character (below 0x20, and 0x7F) written as \xHH.
std::string UTL_log_escape_journal_value(std::string_view value);
// The whole line (LF included) of the event with the given DATE stamp; ""
// for an unknown type.
std::string UTL_log_format_journal_line(const JournalEvent& event, std::string_view stamp);
// The console's one-line HTML description of an SMTP event, with the suffix
// of its result; "" when the result has no console wording.
std::string UTL_log_format_console_line(const JournalEvent& event);
