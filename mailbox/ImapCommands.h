#pragma once
// IMAP command handlers of the session (members of AppCmdProcessor, in its
// "IMAP session" block): LOGIN, AUTHENTICATE, CAPABILITY (ImapLogin.cpp);
// CHECK, CLOSE, ENABLE, COMPRESS, NOOP, LOGOUT (ImapSession.cpp); STATUS and
// the change report (ImapStatus.cpp); SELECT and EXAMINE (ImapSelect.cpp);
// EXPUNGE (ImapExpunge.cpp); IDLE and the folder monitor
// (ImapFolderMonitor.cpp).
//
// Order. A session runs one command at a time: the dispatcher holds the
// session's cs_imap_exec around each IMAP command, and the folder monitor's
// push takes the same lock and pushes only while the client idles in IDLE.
// Nothing is ever written to the connection between two commands.
//
// Numbering. The index of the selected folder (mailbox/MessageIndex.h)
// changes only when the session tells the client: its own EXPUNGE, and the
// change report (IMAP_ZZZZ_report_changes), which matches the folder with
// the index by UID and answers "* n EXPUNGE" for messages gone, "* n FETCH
// (FLAGS (...))" for flags changed by someone else, and "* n EXISTS" with
// "* n RECENT" when messages were added. It runs at NOOP, CHECK, IDLE (and while idling), and
// with expunges held back (numbers kept) where a command's numbers must stay
// (IMAP_ZZZZ_rescan_if_changed). SELECT, EXAMINE, CLOSE of a read-only
// folder and LOGOUT never remove a message.
//
// The folder monitor is one thread for the whole process: one inotify
// descriptor with one watch per selected folder, shared by the sessions
// that selected it. After a burst of changes has settled it has each
// idling session of that folder bring its index up to date and push the
// report's lines.

#include <cstdint>
#include <string>
#include <string_view>

#include "server/AppCmdProcessor.h"

// Installs the IMAP handlers into the IMAP command table (idempotent), the
// counting core into the message index and the session view into the
// reaper. Called once at process entry, before the service starts.
void APP_register_imap_handlers();

// The untagged change lines a command that allows them (numbers may change)
// sends before its completion: those held back by earlier commands
// (s_change_lines, then emptied) and the selected folder's changes now.
std::string APP_imap_change_lines(AppCmdProcessor& session);

// The flag list of a flags text: "\Answered \Flagged \Deleted \Seen \Draft
// \Recent" for the set letters, in that order, separated by blanks.
std::string APP_imap_flag_list(std::string_view flags);

// The folder monitor: the session is told about changes of `real_folder`
// (an empty folder ends its watch). Any thread.
void APP_imap_monitor_watch(const SessionPtr& session, const std::string& real_folder);
// Sessions watched and folders with a watch now (tests).
std::size_t APP_imap_monitor_sessions();
std::size_t APP_imap_monitor_folders();
