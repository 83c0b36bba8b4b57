// Command dispatch: the per-protocol command tables with their login gates,
// where each command runs (inline on the host thread or on a worker), the
// DATA and APPEND first steps, the worker thread, and the debug-pipe R line.
//
// A row whose handler is null belongs to a command family that is not in
// this build yet: after its login gate it answers as an unknown command.
// Handler families install themselves into their rows at start-up.
#include <mutex>
#include <thread>

#include "core/AppState.h"
#include "core/Sanitize.h"
#include "core/Status.h"
#include "core/Text.h"
#include "core/Time.h"
#include "platform/CaseFold.h"

using qor::ascii_iequal;
using qor::ascii_upper;
using qor::casefold;
#include "platform/Threads.h"
#include "server/AppCmdProcessor.h"

std::string APP_pipe_text(std::string_view text, std::size_t max);  // SessionSend.cpp

namespace {

using R = CommandRun;

std::vector<CommandRow> make_smtp_table()
{
    return {
        {"EHLO", false, false, R::inline_run, nullptr},
        {"AUTH", false, true, R::inline_run, nullptr},
        {"DATA", false, false, R::data_step, nullptr},
        {"HELO", false, false, R::inline_run, nullptr},
        {"MAIL", false, false, R::inline_run, nullptr},
        {"NOOP", false, false, R::inline_run, nullptr},  // answered by the dispatcher
        {"QUIT", false, false, R::inline_run, nullptr},
        {"RCPT", false, false, R::inline_run, nullptr},
        {"RSET", false, false, R::inline_run, nullptr},
        {"STARTTLS", false, false, R::inline_run, nullptr},
        {"EXPN", true, false, R::inline_run, nullptr},
        {"VRFY", true, false, R::inline_run, nullptr},
    };
}

std::vector<CommandRow> make_imap_table()
{
    return {
        {"CAPABILITY", false, false, R::inline_run, nullptr},
        {"AUTHENTICATE", false, true, R::inline_run, nullptr},
        {"LOGIN", false, false, R::inline_run, nullptr},
        {"LOGOUT", false, false, R::worker_unless_pipelined, nullptr},
        {"CLOSE", false, false, R::inline_run, nullptr},
        {"NOOP", false, false, R::inline_run, nullptr},
        {"STARTTLS", false, false, R::inline_run, nullptr},
        {"CHECK", true, false, R::inline_run, nullptr},
        {"IDLE", true, false, R::inline_run, nullptr},
        {"DONE", true, false, R::inline_run, nullptr},
        {"COPY", true, false, R::inline_run, nullptr},
        {"CREATE", true, false, R::inline_run, nullptr},
        {"COMPRESS", true, false, R::inline_run, nullptr},
        {"DELETE", true, false, R::inline_run, nullptr},
        {"EXAMINE", true, false, R::inline_run, nullptr},
        {"ENABLE", true, false, R::inline_run, nullptr},
        {"EXPUNGE", true, false, R::inline_run, nullptr},
        {"FETCH", true, false, R::worker, nullptr},
        {"LIST", true, false, R::inline_run, nullptr},
        {"LSUB", true, false, R::inline_run, nullptr},
        {"RENAME", true, false, R::inline_run, nullptr},
        {"SEARCH", true, false, R::worker_unless_pipelined, nullptr},
        {"SELECT", true, false, R::inline_run, nullptr},
        {"STORE", true, false, R::inline_run, nullptr},
        {"SUBSCRIBE", true, false, R::inline_run, nullptr},
        {"UID", true, false, R::uid_rule, nullptr},
        {"UNSUBSCRIBE", true, false, R::inline_run, nullptr},
        {"APPEND", true, false, R::append_step, nullptr},
        {"STATUS", true, false, R::inline_run, nullptr},
    };
}

std::vector<CommandRow> make_pop3_table()
{
    return {
        {"USER", false, false, R::inline_run, nullptr},
        {"PASS", false, false, R::worker, nullptr},
        {"CAPA", false, false, R::inline_run, nullptr},
        {"APOP", false, false, R::inline_run, nullptr},
        {"AUTH", false, true, R::inline_run, nullptr},
        {"STLS", false, false, R::inline_run, nullptr},
        {"QUIT", false, false, R::worker, nullptr},
        {"STAT", true, false, R::worker, nullptr},
        {"LIST", true, false, R::worker, nullptr},
        {"RETR", true, false, R::worker, nullptr},
        {"DELE", true, false, R::inline_run, nullptr},
        {"NOOP", true, false, R::inline_run, nullptr},  // answered by the dispatcher
        {"RSET", true, false, R::inline_run, nullptr},
        {"UIDL", true, false, R::worker, nullptr},
        {"TOP", true, false, R::worker, nullptr},
    };
}

std::atomic<int64_t> t_last_pipe_r_line{0};

bool protocol_mirrored(int protocol)
{
    switch (protocol) {
    case kProtocolSmtp: return i_pipe_smtp.load() != 0;
    case kProtocolImap: return i_pipe_imap.load() != 0;
    case kProtocolPop3: return i_pipe_pop3.load() != 0;
    default: return false;
    }
}

int live_sessions(int protocol)
{
    switch (protocol) {
    case kProtocolSmtp: return i_sessions_smtp.load();
    case kProtocolImap: return i_sessions_imap.load();
    case kProtocolPop3: return i_sessions_pop3.load();
    default: return 0;
    }
}

std::string first_word(std::string_view text)
{
    std::string t = UTL_str_trim_a(text);
    std::size_t sp = t.find(' ');
    return sp == std::string::npos ? t : t.substr(0, sp);
}

} // namespace

CommandHandler APP_imap_append_parse_step = nullptr;

std::vector<CommandRow>& APP_command_table(int protocol)
{
    static std::vector<CommandRow> smtp = make_smtp_table();
    static std::vector<CommandRow> imap = make_imap_table();
    static std::vector<CommandRow> pop3 = make_pop3_table();
    static std::vector<CommandRow> none;
    switch (protocol) {
    case kProtocolSmtp: return smtp;
    case kProtocolImap: return imap;
    case kProtocolPop3: return pop3;
    default: return none;
    }
}

CommandRow* APP_find_command_row(int protocol, std::string_view word)
{
    for (CommandRow& row : APP_command_table(protocol))
        if (ascii_iequal(row.word, word)) return &row;
    return nullptr;
}

// ---- the R line -------------------------------------------------------------

void AppCmdProcessor::WritePipeReceiveLine()
{
    if (!protocol_mirrored(i_protocol)) return;
    // Lines that carry credentials are never mirrored.
    if (i_sasl_step > 0) return;
    if (ascii_iequal(s_command, "AUTH") || ascii_iequal(s_command, "AUTHENTICATE") ||
        ascii_iequal(s_command, "LOGIN") || ascii_iequal(s_command, "PASS"))
        return;
    int64_t now = APP_tick_ms();
    bool spaced = now - t_last_pipe_r_line.load() > 25;
    i_pipe_spaced = spaced ? 1 : 0;
    if (!spaced && live_sessions(i_protocol) >= 3) return;
    t_last_pipe_r_line = now;
    std::string stamp;
    UTL_time_format_now_a(&stamp);
    std::string account = s_user_name.empty() ? "-" : s_user_name;
    const std::string server = s_server_name.get().empty() ? std::string("-") : s_server_name.get();  // one word each
    std::string line = "R " + stamp + " " + s_client_ip + " " + server + " " + account + " " +
                       APP_pipe_text(s_receive_line, 48);
    UTL_gui_send_record(3, 1, 8, "IDH_IMAP_NOTIFY", line);
}

// ---- DispatchCommand0 -------------------------------------------------------

void AppCmdProcessor::DispatchCommand0()
{
    try {
        SessionCommand cmd{s_command, s_imap_tag, s_arguments, s_receive_line};
        // The first word of the arguments (after UID for a UID command).
        std::string arg_word;
        if (i_protocol == kProtocolImap && !s_arguments.empty()) {
            arg_word = first_word(s_arguments);
            if (ascii_iequal(s_command, "UID")) {
                std::string after = UTL_str_trim_a(std::string_view(s_arguments).substr(arg_word.size()));
                arg_word = first_word(after);
            }
        }
        t_last_activity = APP_tick_ms();
        WritePipeReceiveLine();

        bool to_worker = false;
        const std::string& word = s_command;
        if (i_sasl_step > 0) {
            to_worker = false;  // continuation lines belong to the AUTH handler, inline
        } else if (i_protocol == kProtocolPop3) {
            static const char* const worker_words[] = {"PASS", "RETR", "LIST", "TOP", "UIDL", "STAT", "QUIT"};
            for (const char* w : worker_words)
                if (ascii_iequal(word, w)) to_worker = true;
            if (to_worker && i_internal_command.load() == 0 && RunHostStep(cmd)) return;
        } else if (i_protocol == kProtocolImap) {
            if (ascii_iequal(word, "APPEND") && i_logged_in.load()) {
                CommandRow* row = APP_find_command_row(kProtocolImap, "APPEND");
                if (row != nullptr && row->handler != nullptr && APP_imap_append_parse_step != nullptr) {
                    // The parse step, with its own reply; when it invited the
                    // message, the command reader streams it in and the store
                    // step runs once the command has ended.
                    APP_imap_append_parse_step(*this, cmd);
                    return;
                }
            } else if (i_internal_command.load() == 0) {
                if (ascii_iequal(word, "FETCH") || ascii_iequal(arg_word, "FETCH")) {
                    // A small FETCH over cached messages is answered here.
                    if (RunHostStep(cmd)) return;
                    to_worker = true;
                } else if ((ascii_iequal(word, "SEARCH") || ascii_iequal(word, "LOGOUT") ||
                            ascii_iequal(arg_word, "SEARCH") || ascii_iequal(arg_word, "EXPUNGE")) &&
                           n_pipelined == 0) {
                    // A SEARCH on flags over an up-to-date index is answered here.
                    if ((ascii_iequal(word, "SEARCH") || ascii_iequal(arg_word, "SEARCH")) && RunHostStep(cmd))
                        return;
                    to_worker = true;
                }
            }
        } else if (i_protocol == kProtocolSmtp && ascii_iequal(word, "MAIL")) {
            // The SPF check may ask DNS twenty times over: it runs on a
            // worker, and the session's next command waits for its reply.
            to_worker = i_spam_code == 0 && i_trusted == 0 && i_logged_in.load() == 0 &&
                        APP_config_value("SPF_ENABLED") == "YES";
        } else if (i_protocol == kProtocolSmtp && ascii_iequal(word, "DATA")) {
            if (s_reverse_path.empty() || a_recipients.empty()) {
                SendDirectMsgThread("503 Bad sequence of commands, missing forward or reverse path\r\n");
                KillMySelf();
                Unregister();
                return;
            }
            CommandRow* row = APP_find_command_row(kProtocolSmtp, "DATA");
            if (row != nullptr && row->handler != nullptr) {
                i_expecting_data = 1;
                SendDirectMsgThread("354 End data with <CR><LF>.<CR><LF>\r\n");
                DetachSocket();
                CloseHandover();
                if (!StartWorker(cmd)) {
                    OpenHandover();
                    ReattachSocket();
                    DispatchCommand(cmd);
                }
                return;
            }
        }
        if (to_worker && i_internal_command.load() == 0 && StartWorker(cmd)) return;
        DispatchCommand(cmd);
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::DispatchCommand0");
    }
}

bool AppCmdProcessor::RunHostStep(const SessionCommand& cmd)
{
    if (!i_logged_in.load() || i_sasl_step > 0) return false;
    CommandRow* row = APP_find_command_row(i_protocol, cmd.command);
    if (row == nullptr || row->host_step == nullptr || row->handler == nullptr || !row->needs_login) return false;
    i_running.fetch_add(1);
    bool answered = false;
    try {
        answered = row->host_step(*this, cmd) != 0;
        if (answered) s_previous_command = cmd.command + " " + cmd.arguments;
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::RunHostStep");
    }
    i_running.fetch_sub(1);
    return answered;
}

bool AppCmdProcessor::StartWorker(const SessionCommand& cmd)
{
    SessionPtr self;
    try {
        self = shared_from_this();
    } catch (const std::bad_weak_ptr&) {
        return false;  // not owned by a shared pointer (never so for accepted sessions)
    }
    // Counted before the thread starts, so the reaper never sees the session
    // idle between now and the worker's first step.
    i_running.fetch_add(1);
    i_threads.fetch_add(1);
    input_paused_ = true;
    bool started = run_counted_pooled("qor-session", i_threads_workers,
                                      [self, cmd] { APP_WORKER_THREAD(self, cmd); });
    if (!started) {
        i_running.fetch_sub(1);
        i_threads.fetch_sub(1);
        input_paused_ = false;
    }
    return started;
}

void APP_WORKER_THREAD(SessionPtr session, SessionCommand cmd)
{
    // i_threads_workers is counted by run_counted_pooled around this body;
    // i_running and i_threads were raised by StartWorker.
    if (!session) return;
    bool counted = true;
    try {
        if (session->i_object_tag.load() == kTagLiveSession) {
            session->i_worker_busy = 1;
            if (session->i_destructed.load() == 0) session->DispatchCommand(cmd);
        }
    } catch (...) {
        if (session->i_object_tag.load() == kTagLiveSession) session->WriteCrashReport("APP_WORKER_THREAD");
    }
    if (counted) {
        session->i_threads.fetch_sub(1);
        session->i_running.fetch_sub(1);
        session->i_worker_busy = 0;
    }
    // The host thread takes up the input that waited for this command.
    APP_session_work_ended(session);
}

// ---- DispatchCommand --------------------------------------------------------

int AppCmdProcessor::DispatchCommand()
{
    SessionCommand cmd{s_command, s_imap_tag, s_arguments, s_receive_line};
    return DispatchCommand(cmd);
}

int AppCmdProcessor::DispatchCommand(const SessionCommand& cmd)
{
    int result = 1;
    i_running.fetch_add(1);
    // IMAP: one command of the session at a time, and no change push of the
    // folder monitor in the middle of one.
    std::unique_lock<std::recursive_mutex> exec(cs_imap_exec, std::defer_lock);
    if (i_protocol == kProtocolImap) exec.lock();
    try {
        s_command_flag.clear();
        s_reply.clear();
        s_reply_text.clear();
        a_reply_lines.clear();
        if (i_protocol == kProtocolSmtp) i_reply_code = 500;
        if (i_protocol == kProtocolImap) i_imap_in_command = 1;

        // The first row that matches; while a SASL exchange waits, the
        // continuation row takes any line that no row above it takes.
        CommandRow* row = nullptr;
        for (CommandRow& r : APP_command_table(i_protocol)) {
            if (ascii_iequal(r.word, cmd.command) || (i_sasl_step > 0 && r.continuation)) {
                row = &r;
                break;
            }
        }
        if (row == nullptr) {
            SendUnknownCommandReply(cmd.line);
            result = 0;
        } else if (row->needs_login && !i_logged_in.load()) {
            switch (i_protocol) {
            case kProtocolSmtp:
                i_reply_code = 530;
                s_reply_text = "Not logged in, authentication required.";
                result = 1;
                break;
            case kProtocolImap:
                SendDirectMsgThread(cmd.tag + " NO authentication required\r\n");
                result = 0;
                break;
            default:
                SendDirectMsgThread("-ERR Not logged in, authentication is required.\r\n");
                result = 0;
                break;
            }
        } else if (i_protocol == kProtocolSmtp && ascii_iequal(row->word, "NOOP")) {
            i_reply_code = 250;
            s_reply_text = "Ok";
            result = 1;
        } else if (i_protocol == kProtocolPop3 && ascii_iequal(row->word, "NOOP")) {
            SendDirectMsgThread("+OK noop\r\n");
            result = 0;
        } else if (row->handler == nullptr) {
            SendUnknownCommandReply(cmd.line);
            result = 0;
        } else {
            result = row->handler(*this, cmd);
        }

        if (i_protocol == kProtocolImap) {
            if (ascii_iequal(cmd.command, "DONE") || ascii_iequal(cmd.command, "APPEND")) s_imap_done_mark = "DONE";
            i_imap_in_command = 0;
        }
        if (i_protocol == kProtocolSmtp && result > 0) SendControlMsg(i_reply_code, s_reply_text);
        s_previous_command = cmd.command + " " + cmd.arguments;
    } catch (...) {
        i_imap_in_command = 0;
        WriteCrashReport("AppCmdProcessor::DispatchCommand");
    }
    i_running.fetch_sub(1);
    return result;
}
