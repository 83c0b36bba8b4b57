// IMAP session commands (CHECK, CLOSE, ENABLE, COMPRESS, NOOP, LOGOUT) and
// the installation of the IMAP handlers into the command table.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/AppState.h"
#include "core/Journal.h"
#include "core/Status.h"
#include "core/Text.h"
#include "core/Trace.h"
#include "mailbox/ImapCommands.h"
#include "mailbox/ImapFolders.h"
#include "mailbox/ImapMessageCommands.h"
#include "mailbox/MessageIndex.h"
#include "platform/CaseFold.h"
#include "server/SessionReaper.h"

// Answers the IMAP commands that concern the session rather than single messages, and binds IMAP
// command words to their handlers. Change lines for the client come from two places: those an
// earlier command held back in s_change_lines, and those a new report finds now. This function
// joins them, oldest first, and CHECK and NOOP put the result before their tagged reply, while
// CLOSE throws held lines away. LOGOUT moves i_logging_out from 1 to 2 and stops the session.
// Registration also installs the hook that fills s_change_lines and lets the session reaper read
// the IMAP state kept here.
std::string APP_imap_change_lines(AppCmdProcessor& s)
{
    std::string lines;
    // This report may tell removals and so renumber messages, which is why it is asked for only
    // where the client can accept new numbers. If it fails it has added nothing, so its result
    // needs no check.
    if (s.i_logged_in.load()) s.IMAP_ZZZZ_report_changes(1, lines);
    std::string held;
    // The swap empties the member, so a held line is told once.
    held.swap(s.s_change_lines);
    return held + lines;
}

int AppCmdProcessor::IMAP_CHECK(const std::string& tag, const std::string& args)
{
    (void)args;
    SendDirectMsgThread(APP_imap_change_lines(*this) + tag + " OK CHECK completed successfully\r\n");
    return 0;
}

int AppCmdProcessor::IMAP_CLOSE(const std::string& tag, const std::string& args)
{
    (void)args;
    // Without a login there is no folder to expunge or deselect, so the command ends here with its
    // own OK text.
    if (!i_logged_in.load()) {
        if (!IsStopping(2)) SendDirectMsgThread(tag + " OK CLOSE completed successfully, but doing nothing\r\n");
        return 0;
    }
    try {
        // The reaper's view reads this flag as close_expunging, so it must cover the whole
        // expunge.
        i_close_running = 1;
        // Only a folder opened for writing loses its \Deleted messages.
        if (s_current_path != "/" && !s_current_path.empty() && i_read_only == 0)
            IMAP_EXPUNGE(tag, std::string(), 1, 1, 0);
        // Deselecting comes after the expunge, because the test above needs s_current_path to
        // still name the folder.
        IMAP_ZZZZ_deselect();
        IMAP_ZZZZ_create_folder_monitor(std::string());
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::IMAP_CLOSE");
    }
    // Placed after the catch so that an exception can't leave the session marked as closing.
    i_close_running = 0;
    // Held lines carry message numbers of the folder just closed. Left in place, the next NOOP
    // would report them against whatever is selected by then.
    s_change_lines.clear();
    if (!IsStopping(2)) SendDirectMsgThread(tag + " OK CLOSE completed successfully\r\n");
    return 0;
}

int AppCmdProcessor::IMAP_ENABLE(const std::string& tag, const std::string& args)
{
    // Each named extension this server has is enabled and listed in one
    // "* ENABLED" line; names it does not know are passed over.
    std::vector<std::string> names;
    std::size_t pos = 0;
    const std::string text = UTL_str_trim_a(args);
    while (pos < text.size()) {
        // The last name has no space after it, so find gives npos and min turns that into the text
        // length. With "A  B" the second space gives end == pos, which adds no name, and the
        // result is A and B.
        const std::size_t end = std::min(text.find(' ', pos), text.size());
        if (end > pos) names.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    if (names.empty()) {
        SendDirectMsgThread(tag + " BAD ENABLE failed, argument error\r\n");
        return 0;
    }
    std::string enabled;
    for (const std::string& name : names) {
        // The test on enabled lists the extension once even when the client names it twice. The
        // setting must be exactly "YES".
        if (qor::ascii_iequal(name, "UTF8=ACCEPT") && APP_config_value("IMAP_UTF8_ENABLED") == "YES" &&
            enabled.empty()) {
            // From here on STATUS takes mailbox names as they are instead of decoding them from
            // modified UTF-7.
            i_utf8_mode = 1;
            enabled = " UTF8=ACCEPT";
        }
    }
    // When nothing was enabled the line is a bare "* ENABLED", and the command still ends in OK.
    SendDirectMsgThread("* ENABLED" + enabled + "\r\n" + tag + " OK ENABLE completed successfully\r\n");
    return 0;
}

int AppCmdProcessor::IMAP_COMPRESS(const std::string& tag, const std::string& args)
{
    (void)args;
    SendDirectMsgThread(tag + " NO COMPRESS is not supported\r\n");
    return 0;
}

// The reply depends on i_noop_batch: 1 stores it, 2 sends the stored replies followed by this one,
// and any other value sends this one alone. For a1 and a2 handled at 1 and a3 at 2, the client
// gets a1, a2, a3 in one send.
int AppCmdProcessor::IMAP_NOOP(const std::string& tag, const std::string& args)
{
    (void)args;
    try {
        // Taking the change lines empties s_change_lines, so in a batch they travel with the
        // stored reply and keep their place before its tag.
        const std::string reply = APP_imap_change_lines(*this) + tag + " OK NOOP completed successfully\r\n";
        if (i_noop_batch == 1) {
            s_noop_replies += reply;
            return 0;
        }
        std::string out;
        if (i_noop_batch == 2) {
            // Swapping both fetches and clears the stored replies, so the next batch starts empty.
            out.swap(s_noop_replies);
            out += reply;
        } else {
            out = reply;
        }
        // Output still under way is only noted here; the reply is sent in either case.
        if (i_sending.load() || i_direct_sending.load())
            UTL_gui_send_server_activity(4, "NOOP response interrupts detected.", 0);
        SendDirectMsgThread(out);
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::IMAP_NOOP()");
    }
    return 0;
}

int AppCmdProcessor::IMAP_LOGOUT(const std::string& tag, const std::string& args)
{
    (void)args;
    try {
        // The reaper reads this as logout_state: 1 while the steps below run, 2 once they are
        // over.
        i_logging_out = 1;
        if (i_conf_debug_level.load() > 0) {
            std::string line = "<IMAP_LOGOUT> INIT";
            UTL_log_write_trace(&line, 0, s_client_ip, i_session_id);
        }
        // A close of the connection being handled on the host thread is let
        // finish first (at most 2.1 s).
        for (int i = 0; i < 21 && i_close_state.load() == 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The exchange lets one caller through, so the monitor call is made once even if the
        // session's end is reached twice.
        if (i_imap_ended.exchange(1) == 0) IMAP_ZZZZ_create_folder_monitor(std::string());
        // Logging out never removes a message: what is marked \Deleted stays
        // for an EXPUNGE or CLOSE of a later session.
        const bool client_gone = i_close_state.load() != 0 || i_alive.load() == 0;
        if (!IsStopping(2) && !client_gone)
            SendDirectMsgThread("* BYE completed successfully\r\n" + tag + " OK LOGOUT completed successfully\r\n");
        // The value is kept in a local because the journal entry needs it and the member is
        // cleared right after. A second LOGOUT then finds 0 and writes no second entry.
        const int logged_in = i_logged_in.load();
        if (logged_in) {
            UTL_log_write_journal(1, kJournalAudit, s_client_ip, s_user_name, s_host, "logout/IMAP", i_spam_code,
                                  i_tls_on.load(), 0, logged_in, "", "", "success", "", "", "", "", "");
            i_logged_in = 0;
        }
        i_stop = 1;
        // Left out when a close of the connection has begun, whatever stage it is in.
        if (i_close_state.load() == 0) Unregister();
        if (i_conf_debug_level.load() > 0) {
            std::string line = "<IMAP_LOGOUT> DONE";
            UTL_log_write_trace(&line, 0, s_client_ip, i_session_id);
        }
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::IMAP_LOGOUT()");
    }
    // Set outside the try so that the state reaches 2 even after an exception.
    i_logging_out = 2;
    return 0;
}

// ---- registration ------------------------------------------------------------

void APP_register_imap_handlers()
{
    APP_register_imap_message_handlers();
    struct Row {
        const char* word;
        CommandHandler handler;
    };
    static const Row rows[] = {
        {"CAPABILITY", [](AppCmdProcessor& s, const SessionCommand& c) { return s.IMAP_CAPABILITY(c.tag, c.arguments); }},
        {"AUTHENTICATE",
         [](AppCmdProcessor& s, const SessionCommand& c) {
             // The result is not passed on; the table gets 0 for this command.
             s.IMAP_AUTHENTICATE(c.tag, c.arguments);
             return 0;
         }},
        {"LOGIN", [](AppCmdProcessor& s, const SessionCommand& c) { return s.IMAP_LOGIN(c.tag, c.arguments); }},
        {"LOGOUT", [](AppCmdProcessor& s, const SessionCommand& c) { return s.IMAP_LOGOUT(c.tag, c.arguments); }},
        {"CLOSE", [](AppCmdProcessor& s, const SessionCommand& c) { return s.IMAP_CLOSE(c.tag, c.arguments); }},
        {"NOOP", [](AppCmdProcessor& s, const SessionCommand& c) { return s.IMAP_NOOP(c.tag, c.arguments); }},
        {"CHECK", [](AppCmdProcessor& s, const SessionCommand& c) { return s.IMAP_CHECK(c.tag, c.arguments); }},
        {"IDLE", [](AppCmdProcessor& s, const SessionCommand& c) { return s.IMAP_IDLE(c.tag, c.arguments); }},
        {"DONE",
         [](AppCmdProcessor& s, const SessionCommand& c) {
             // DONE only ends an IDLE; at any other time it is no command.
             if (!s.i_idle) {
                 s.SendUnknownCommandReply(c.line);
                 return 0;
             }
             // IDLE and DONE share one method, so i_idle must be tested before the call.
             return s.IMAP_IDLE(c.tag, c.arguments);
         }},
        {"COMPRESS", [](AppCmdProcessor& s, const SessionCommand& c) { return s.IMAP_COMPRESS(c.tag, c.arguments); }},
        {"ENABLE", [](AppCmdProcessor& s, const SessionCommand& c) { return s.IMAP_ENABLE(c.tag, c.arguments); }},
        {"SELECT", [](AppCmdProcessor& s, const SessionCommand& c) { return s.IMAP_SELECT(c.tag, c.arguments, 0); }},
        {"EXAMINE", [](AppCmdProcessor& s, const SessionCommand& c) { return s.IMAP_EXAMINE(c.tag, c.arguments); }},
        {"EXPUNGE",
         [](AppCmdProcessor& s, const SessionCommand& c) { return s.IMAP_EXPUNGE(c.tag, c.arguments, 0, 0, 0); }},
        {"STATUS",
         [](AppCmdProcessor& s, const SessionCommand& c) {
             // Null results and internal 0 choose the client form of STATUS, and the last 0 allows
             // the cache.
             return s.IMAP_STATUS(c.tag, c.arguments, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0);
         }},
    };
    // Handlers go only into rows the command table already has; a word without a row is skipped.
    for (const Row& r : rows)
        if (CommandRow* row = APP_find_command_row(kProtocolImap, r.word)) row->handler = r.handler;
    APP_register_imap_folder_handlers();

    // Rescans inside commands whose numbers must stay keep them.
    APP_imap_status_internal = [](AppCmdProcessor& s, const std::string& arguments) {
        (void)arguments;
        std::string lines;
        // With 0 the report holds removals back. What it does find waits in s_change_lines for the
        // next reply that takes it.
        const int r = s.IMAP_ZZZZ_report_changes(0, lines);
        s.s_change_lines += lines;
        return r;
    };

    // The session view below wraps the one before it, so a second registration would wrap it
    // twice.
    static std::once_flag reaper_once;
    std::call_once(reaper_once, [] {
        APP_reaper_register_services([](ReaperServices& svc) {
            auto previous = svc.session_view;
            // The earlier view is called first and its values are kept for sessions of other
            // protocols; IMAP sessions overwrite only the fields set here.
            svc.session_view = [previous](AppCmdProcessor& s) {
                ReaperSessionView v = previous ? previous(s) : ReaperSessionView{};
                if (s.i_protocol == kProtocolImap) {
                    v.watcher_running = !s.s_watched_folder.empty();
                    v.selected_folder = s.s_selected_folder;
                    v.watched_path = s.a_selected_paths.empty() ? std::string() : s.a_selected_paths.front();
                    v.close_expunging = s.i_close_running.load() != 0;
                    v.logout_state = s.i_logging_out.load();
                }
                return v;
            };
            svc.create_folder_monitor = [](AppCmdProcessor& s, const std::string& path) {
                s.IMAP_ZZZZ_create_folder_monitor(path);
            };
        });
    });
}
