// Receiving: reading the connection on the host thread, handing every byte
// of the command stream to the command reader (CommandReader), which
// says where each command ends and whether it may run, running the commands
// it completes (several of one read as a pipelined batch), taking the
// message data that follow an SMTP DATA line, and ParseCmd with its
// credential masking.
//
// The host thread never waits here: a read takes what the socket has (at
// most one receive buffer), and a command's literals (an APPEND message
// included) are taken from the following reads while the loop serves
// everyone else.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <unistd.h>
#include <cstring>
#include <mutex>
#include <functional>

#include "core/AppState.h"
#include "core/StatusWriter.h"
#include "core/Text.h"
#include "core/Trace.h"
#include "message/ImapLiteral.h"
#include "platform/CaseFold.h"

using qor::ascii_iequal;
using qor::ascii_upper;
using qor::casefold;
#include "server/AppCmdProcessor.h"
#include "server/SocketOptions.h"

namespace {

// SMTP message data read on the host thread go to the SMTP service's taker,
// plugged in at start; without one they are dropped.
std::mutex g_taker_mu;
std::function<void(AppCmdProcessor&, std::string&)>& data_taker()
{
    static std::function<void(AppCmdProcessor&, std::string&)> f;
    return f;
}

void take_smtp_message_data(AppCmdProcessor& session, std::string& chunk)
{
    std::function<void(AppCmdProcessor&, std::string&)> f;
    {
        std::lock_guard<std::mutex> g(g_taker_mu);
        f = data_taker();
    }
    if (f) f(session, chunk);
    else chunk.clear();
}

bool is_credential_word(std::string_view word)
{
    return ascii_iequal(word, "AUTH") || ascii_iequal(word, "AUTHENTICATE") || ascii_iequal(word, "LOGIN") ||
           ascii_iequal(word, "PASS");
}

// Start and length of the command word of a line (IMAP: after the tag).
std::string_view command_word_of(int protocol, std::string_view line, std::size_t* word_end)
{
    std::size_t start = 0;
    while (start < line.size() && UTL_str_is_space_a(line[start])) ++start;
    if (protocol == kProtocolImap) {
        // After the tag; a line that begins with the word itself (no tag)
        // counts as that word too, so that it is masked all the same.
        std::size_t sp = line.find(' ', start);
        if (sp != std::string_view::npos && !is_credential_word(line.substr(start, sp - start))) start = sp + 1;
    }
    std::size_t end = start;
    while (end < line.size() && line[end] != ' ' && line[end] != '\r' && line[end] != '\n') ++end;
    *word_end = end;
    return line.substr(start, end - start);
}

constexpr std::string_view kMask = "********";

// An IMAP tag: one or more characters of an atom other than "+".
bool is_imap_tag(std::string_view word)
{
    if (word.empty()) return false;
    for (unsigned char c : word) {
        if (c <= 0x20 || c >= 0x7f) return false;
        if (std::string_view("(){%*\"\\]+").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    return true;
}

// Client text echoed in a reply: control bytes are written as \xHH so that
// the reply stays one line.
std::string printable_echo(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A command's text, or its arguments, without white space around: in IMAP
// the trim stops at a literal's bytes, which are its value as they came.
std::string trimmed_command_text(int protocol, std::string_view text)
{
    return protocol == kProtocolImap ? UTL_imap_trim_command_text(text) : UTL_str_trim_a(text);
}

// TLS keeps decrypted bytes the last read did not take (a record is larger
// than one read); the socket will not signal them, so another read is
// posted while the connection is served by the loop.
void read_again_if_tls_pending(AppCmdProcessor& s)
{
    if (s.p_tls == nullptr || !s.i_tls_on.load() || s.IsDetached() || SSL_pending(s.p_tls) <= 0) return;
    if (HostLoop* loop = s.host_loop()) {
        std::weak_ptr<AppCmdProcessor> weak = s.weak_from_this();
        loop->post([weak] {
            if (auto p = weak.lock()) p->OnReceive(0);
        });
    }
}

} // namespace

std::string APP_mask_credentials(int protocol, std::string_view text, int sasl_step)
{
    std::string out;
    out.reserve(text.size());
    bool mask_rest = sasl_step > 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t term = text.find_first_of("\r\n", pos);
        std::size_t stop = term == std::string_view::npos ? text.size() : term;
        std::size_t after = stop;
        while (after < text.size() && (text[after] == '\r' || text[after] == '\n')) ++after;
        std::string_view line = text.substr(pos, stop - pos);
        std::string_view ending = text.substr(stop, after - stop);
        if (mask_rest) {
            if (!UTL_str_trim_a(line).empty()) out += kMask;
        } else {
            std::size_t word_end = 0;
            std::string_view word = command_word_of(protocol, line, &word_end);
            if (is_credential_word(word)) {
                out.append(line.substr(0, word_end));
                if (!UTL_str_trim_a(line.substr(word_end)).empty()) {
                    out += ' ';
                    out += kMask;
                }
                // Whatever follows (literals, pipelined SASL answers) may
                // carry the secret too.
                mask_rest = true;
            } else {
                out.append(line);
            }
        }
        out.append(ending);
        pos = after;
    }
    return out;
}

void AppCmdProcessor::AppendCommandLog(std::string_view text)
{
    s_command_log.append(text);
    if (s_command_log.size() > kCommandLogMaxBytes) {
        // Keep the tail, starting at a line.
        std::size_t cut = s_command_log.size() - kCommandLogMaxBytes;
        std::size_t nl = s_command_log.find('\n', cut);
        cut = nl == std::string::npos ? cut : nl + 1;
        s_command_log.erase(0, cut);
    }
}

// ---- reading ----------------------------------------------------------------

int AppCmdProcessor::ReadSocket(char* buffer, int size, int* error)
{
    *error = 0;
    if (h_socket.load() < 0) {  // closed: the connection is over
        *error = EBADF;
        return -1;
    }
    if (p_tls != nullptr && i_tls_on.load()) {
        ERR_clear_error();
        int n = SSL_read(p_tls, buffer, size);
        if (n > 0) return n;
        int e = SSL_get_error(p_tls, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            *error = EAGAIN;  // back to the loop; the rest comes with the next event
            return -1;
        }
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (i_conf_debug_level.load() > 1) {
            char text[256] = {0};
            ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
            std::string line = "<SMTP> OnReceive SSL_read -1, s_err=" + std::to_string(e) + " " + text;
            UTL_log_write_trace(&line, 0, s_client_ip, i_session_id);
        }
        i_give_up = 1;
        i_expire_now = 1;
        i_tls_on = 0;
        *error = ECONNRESET;
        return -1;
    }
    ssize_t n = ::recv(h_socket, buffer, static_cast<std::size_t>(size), MSG_DONTWAIT);
    if (n < 0) {
        *error = errno;
        return -1;
    }
    return static_cast<int>(n);
}

void AppCmdProcessor::AckPromptly()
{
    const int fd = h_socket.load();
    if (fd < 0) return;
    // The kernel clears the setting by itself; it is asked for each time.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void AppCmdProcessor::OnReceive(int error_code)
{
    (void)error_code;
    try {
        n_pipelined = 0;
        // The handshake thread or the DATA worker owns the connection, or the
        // process is going down.
        if (i_implicit_tls.load() || i_quit.load() || i_data_worker.load() || i_destructed.load()) return;
        if (IsDetached() || input_paused_) return;
        if (p_tls != nullptr && i_tls_on.load() && IsStopping(2)) return;

        char buffer[kReceiveBufferSize + 1];
        int error = 0;
        int n = ReadSocket(buffer, static_cast<int>(kReceiveBufferSize), &error);
        if (n <= 0 || n > static_cast<int>(kReceiveBufferSize)) return;
        buffer[n] = 0;
        n_bytes_received += n;
        std::string bytes(buffer, static_cast<std::size_t>(n));
        // The LF of a CR LF pair split between two reads belongs to the line
        // (or literal announcement) the CR ended.
        if (pending_lf_.exchange(false) && bytes[0] == '\n') bytes.erase(0, 1);
        if (!bytes.empty()) FeedInput(std::move(bytes));
        // A command still incomplete (a line without its end, a literal
        // without its bytes or the rest of its line): the client may be
        // waiting for our acknowledgement to send the rest.
        if (!IsDetached() && command_reader_.active()) AckPromptly();
        OpenHandover();
        if (!input_paused_) read_again_if_tls_pending(*this);
    } catch (...) {
        OpenHandover();
        WriteCrashReport("AppCmdProcessor::OnReceive");
    }
}

// Input of the command stream: every byte goes through the command reader,
// which says where each command ends and whether it may run; message data
// after an SMTP DATA line go to their taker.
void AppCmdProcessor::FeedInput(std::string bytes)
{
    InputBatch batch;
    while (!bytes.empty()) {
        if (i_give_up.load()) {
            if (i_conf_debug_level.load() > 0) {
                std::lock_guard<std::recursive_mutex> g(cs_status_writer);
                if (StatusWriter* w = p_status_writer.load())
                    w->WriteLine("[S] AppCmdProcessor::OnReceive - command is given up: " +
                                 APP_mask_credentials(i_protocol, bytes, i_sasl_step));
            }
            return;
        }
        if (i_expecting_data.load() != 0 && !command_reader_.active()) {
            if (i_protocol == kProtocolSmtp && !IsDetached()) {
                // No worker holds the socket: the message is taken here; what
                // follows it is commands (held while its delivery answers).
                take_smtp_message_data(*this, bytes);
                if (input_paused_) {
                    PauseInput(std::move(bytes));
                    return;
                }
                if (i_expecting_data.load() != 0) return;
                batch = InputBatch{};
                continue;
            }
            // Message data belong to the worker that reads the message.
            std::lock_guard<std::mutex> g(handover_mu_);
            s_handover_input += bytes;
            return;
        }
        command_reader_.set_literals(i_protocol == kProtocolImap && i_sasl_step == 0);
        if (!batch.open) CountBatch(bytes, &batch);
        std::string message;
        const CommandReader::Event event = command_reader_.Feed(bytes, &message);
        if (!message.empty()) WriteAppendData(message);
        // The LF of a CR LF pair split between two reads belongs to the
        // line the CR ended.
        if (command_reader_.cr_at_end()) pending_lf_ = true;
        if (event == CommandReader::Event::more) return;
        if (event == CommandReader::Event::invite) {
            n_literal_size = static_cast<int>(std::min<std::size_t>(command_reader_.need(), INT_MAX));
            static const char ready[] = "+ Ready for literal data\r\n";
            if (Send(ready, static_cast<int>(sizeof ready - 1)) >= 0) APP_socket_send_at_once(h_socket.load());
            continue;
        }
        if (event == CommandReader::Event::message) {
            batch = InputBatch{};
            StartAppendMessage();
            if (command_reader_.active()) {
                if (!ContinueAfterCommand(bytes)) return;
                continue;
            }
        }
        EndCommand(&batch);
        if (!ContinueAfterCommand(bytes)) return;
    }
}

// How many commands the bytes at hand complete, and whether all of them are
// NOOPs: several run as a pipelined batch (the dispatcher keeps them in
// order, and a NOOP batch is answered first at once, then the rest
// together). A probe of the reader finds them, so that its line ends are the
// only ones; it looks as far as one read and the line held before it.
void AppCmdProcessor::CountBatch(const std::string& bytes, InputBatch* batch) const
{
    *batch = InputBatch{};
    batch->open = true;
    // A command with literals is no part of a batch: the count waits for its end.
    if (!command_reader_.on_first_line()) return;
    CommandReader probe = command_reader_;
    std::string rest = bytes.substr(0, 2 * kReceiveBufferSize);
    bool noop = true;
    while (!rest.empty()) {
        const CommandReader::Event event = probe.Feed(rest, nullptr);
        if (event == CommandReader::Event::more) break;
        if (event != CommandReader::Event::complete || probe.outcome() != CommandReader::Outcome::run ||
            probe.literals() > 0) {
            ++batch->count;  // a command with a literal ends the batch
            noop = false;
            break;
        }
        const std::string text = UTL_str_trim_a(probe.text());
        if (text.empty() && i_sasl_step == 0) continue;  // blank lines are no commands
        ++batch->count;
        // A NOOP as ParseCmd reads it: a tag, one blank, the word alone. A
        // line it refuses (no tag, a word it does not know) is answered
        // apart, and would leave the replies held for the NOOPs before it.
        const std::size_t sp = text.find(' ');
        if (sp == std::string::npos || !is_imap_tag(std::string_view(text).substr(0, sp)) ||
            !ascii_iequal(std::string_view(text).substr(sp + 1), "NOOP"))
            noop = false;
    }
    batch->noop = noop && batch->count > 1;
}

// The command the reader took ended (its last line end was read).
void AppCmdProcessor::EndCommand(InputBatch* batch)
{
    switch (command_reader_.outcome()) {
    case CommandReader::Outcome::appended:
        *batch = InputBatch{};
        FinishAppend();
        return;
    case CommandReader::Outcome::answered:
        *batch = InputBatch{};
        return;
    case CommandReader::Outcome::too_long:
        *batch = InputBatch{};
        SendLineTooLongReply(command_reader_.text());
        return;
    case CommandReader::Outcome::run:
        break;
    }
    const std::string& text = command_reader_.text();
    // Blank lines are no commands in any protocol (a reply to them would be
    // one the client never asked for, and one that a client counting the
    // replies to its pipelined commands would not expect); only a SASL
    // exchange takes an empty line, as an answer, which ends it.
    if (i_sasl_step == 0 && UTL_str_trim_a(text).empty()) return;
    if (i_conf_debug_level.load() > 0) {
        std::string line = "<" + s_current_path + "> " + APP_mask_credentials(i_protocol, text, i_sasl_step);
        UTL_log_write_trace(&line, 0, s_client_ip, i_session_id);
    }
    const bool in_batch = command_reader_.literals() == 0 && batch->count > 1 && batch->next < batch->count;
    const int at = batch->next++;
    n_pipelined = in_batch ? batch->count : 0;
    // The first NOOP of a batch is answered at once, the others together
    // with the last.
    i_noop_batch = in_batch && batch->noop && at > 0 ? (at + 1 == batch->count ? 2 : 1) : 0;
    if (in_batch && at == 0) s_noop_replies.clear();
    RunCommandLine(text);
    n_pipelined = 0;
    i_noop_batch = 0;
    // A SASL exchange reads its answers line by line; after a command with
    // literals, or the batch's last, the next bytes are counted afresh.
    if (!in_batch || i_sasl_step > 0 || batch->next >= batch->count) *batch = InputBatch{};
}

// Decides what becomes of the bytes after a command that just ran: they go
// on as input (true), to the worker that took the socket, or wait until the
// worker running the command is done.
bool AppCmdProcessor::ContinueAfterCommand(std::string& rest)
{
    if (IsDetached()) {
        {
            std::lock_guard<std::mutex> g(handover_mu_);
            s_handover_input += rest;
            // Bytes handed over are the worker's to read as they are; with
            // none, the LF of a CR LF the command line ended with is still to
            // be skipped, by the worker's first read.
            if (!s_handover_input.empty()) pending_lf_ = false;
        }
        rest.clear();
        OpenHandover();
        return false;
    }
    if (input_paused_) {
        PauseInput(std::move(rest));
        rest.clear();
        return false;
    }
    if (i_give_up.load()) {
        rest.clear();
        return false;
    }
    return true;
}

void AppCmdProcessor::PauseInput(std::string rest)
{
    s_deferred_input = std::move(rest);
    input_paused_ = true;
    UpdateEvents();
}

void AppCmdProcessor::HoldInput()
{
    input_paused_ = true;
    UpdateEvents();
}

void AppCmdProcessor::ResumeInput()
{
    if (i_destructed.load() || i_close_state.load() != 0 || IsDetached()) return;
    if (i_threads.load() > 0) return;  // the running worker resumes when it ends
    input_paused_ = false;
    std::string input;
    {
        std::lock_guard<std::mutex> g(handover_mu_);
        input.swap(s_handover_input);
    }
    input += s_deferred_input;
    s_deferred_input.clear();
    UpdateEvents();
    try {
        if (!input.empty()) FeedInput(std::move(input));
        OpenHandover();
        if (!input_paused_) read_again_if_tls_pending(*this);
    } catch (...) {
        OpenHandover();
        WriteCrashReport("AppCmdProcessor::OnReceive");
    }
}

// A command refused for its size: nothing of it ran. It is answered with
// its IMAP tag when one of a sensible length began it.
void AppCmdProcessor::SendLineTooLongReply(std::string_view start)
{
    std::string tag;
    if (i_protocol == kProtocolImap) {
        if (i_sasl_step > 0) {
            // An answer of a SASL exchange: the exchange's own command is answered.
            tag = s_imap_tag;
        } else {
            constexpr std::size_t kMaxEchoedTag = 100;
            std::size_t b = 0;
            while (b < start.size() && UTL_str_is_space_a(start[b])) ++b;
            const std::size_t sp = start.find(' ', b);
            if (sp != std::string_view::npos && sp - b <= kMaxEchoedTag && is_imap_tag(start.substr(b, sp - b)))
                tag = start.substr(b, sp - b);
        }
    }
    if (i_conf_debug_level.load() > 0) {
        std::string line = "<" + s_current_path + "> command line too long, skipped";
        UTL_log_write_trace(&line, 0, s_client_ip, i_session_id);
    }
    // A SASL exchange it belonged to is over.
    i_sasl_step = 0;
    s_auth_mechanism.clear();
    switch (i_protocol) {
    case kProtocolImap:
        SendControlMsg(-1, (tag.empty() ? std::string("*") : tag) + " BAD Command line too long\r\n");
        break;
    case kProtocolPop3:
        SendControlMsg(-1, "-ERR Command line too long\r\n");
        break;
    case kProtocolSmtp:
        SendControlMsg(500, "Command line too long");
        break;
    default:
        break;
    }
}

// Runs one complete command text; false when it was not a command.
bool AppCmdProcessor::RunCommandLine(const std::string& line)
{
    s_receive_line = trimmed_command_text(i_protocol, line);
    if (ParseCmd(line)) {
        DispatchCommand0();
        return true;
    }
    SendUnknownCommandReply(line);
    return false;
}

// ---- APPEND's message -------------------------------------------------------

// APPEND announced its message: its parse step checks the command as far as
// the message, answers a refusal itself and invites the message; a refused
// message is skipped through the reader.
void AppCmdProcessor::StartAppendMessage()
{
    n_literal_size = static_cast<int>(std::min<std::size_t>(command_reader_.need(), INT_MAX));
    n_pipelined = 0;
    i_noop_batch = 0;
    RunCommandLine(command_reader_.text());
    if (i_expecting_data.load() != 0) {
        command_reader_.Stream();
        i_append_receiving = 1;
    } else {
        command_reader_.Skip();
    }
}

// APPEND's message and the end of its line are in: the store step runs on a
// worker (the session's next commands wait for it), unless the line held
// more than its end.
void AppCmdProcessor::FinishAppend()
{
    i_append_receiving = 0;
    if (command_reader_.extra() || i_expecting_data.load() == 0) {
        const std::string tag = s_append_tag;
        DropAppendFile();
        s_append_tag.clear();
        s_append_folder.clear();
        s_append_flags.clear();
        s_append_date.clear();
        n_append_size = 0;
        i_expecting_data = 0;
        SendDirectMsgThread(tag + " NO APPEND failed\r\n");
        return;
    }
    SessionCommand cmd{"APPEND", s_append_tag, std::string(), std::string()};
    n_pipelined = 0;
    if (!StartWorker(cmd)) DispatchCommand(cmd);
}

void AppCmdProcessor::WriteAppendData(std::string_view data)
{
    t_last_activity = APP_tick_ms();
    std::size_t off = 0;
    while (h_append_file >= 0 && !i_append_write_failed && off < data.size()) {
        const ssize_t w = ::write(h_append_file, data.data() + off, data.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) i_append_write_failed = true;
        else off += static_cast<std::size_t>(w);
    }
}

void AppCmdProcessor::DropAppendFile()
{
    if (h_append_file >= 0) ::close(h_append_file);
    h_append_file = -1;
    if (!s_append_temp.empty()) ::unlink(s_append_temp.c_str());
    s_append_temp.clear();
    i_append_write_failed = false;
}

// ---- parsing ----------------------------------------------------------------

int AppCmdProcessor::ParseCmd(const std::string& line)
{
    try {
        const bool continuation = i_sasl_step > 0;
        // IMAP and POP3 continuation lines stay with the AUTH command (its
        // word and tag); SMTP takes the whole line as the word.
        if (!continuation || i_protocol == kProtocolSmtp) s_command.clear();
        s_arguments.clear();
        std::string text = trimmed_command_text(i_protocol, line);
        if (text.empty() && continuation) {
            // An empty answer ends a SASL exchange (the handler refuses it),
            // so the next line is not read as a name.
            if (i_protocol == kProtocolSmtp) s_command.clear();
            return 1;
        }
        if (text.empty() || text.size() >= kReceiveBufferSize) {
            s_command.clear();
            if (i_protocol == kProtocolImap && !continuation) s_imap_tag.clear();  // none was read
            return 0;
        }
        AppendCommandLog("[C] " + APP_mask_credentials(i_protocol, text, i_sasl_step) + "\n");
        if (continuation) {
            if (i_protocol == kProtocolSmtp) {
                s_command = text;
            } else {
                s_arguments = text;
            }
            return 1;
        }
        std::size_t sp = text.find(' ');
        std::string word;
        std::string args;
        if (sp == std::string::npos) {
            word = text;
        } else if (i_protocol == kProtocolImap) {
            s_imap_tag = text.substr(0, sp);
            std::string rest = text.substr(sp + 1);
            std::size_t sp2 = rest.find(' ');
            if (sp2 == std::string::npos) {
                word = rest;
            } else {
                word = rest.substr(0, sp2);
                args = rest.substr(sp2 + 1);
            }
        } else {
            word = text.substr(0, sp);
            args = text.substr(sp + 1);
        }
        if (i_protocol == kProtocolImap && i_idle && ascii_iequal(text, "DONE")) {
            s_command = ascii_upper(word);
            s_arguments = text;
            return 1;
        }
        if (i_protocol == kProtocolImap && (sp == std::string::npos || !is_imap_tag(s_imap_tag))) {
            // No tag (or none an IMAP client could send): the line gets the
            // untagged error, never the tag of an earlier command.
            s_imap_tag.clear();
            s_command.clear();
            s_arguments.clear();
            return 0;
        }
        s_command = ascii_upper(word);
        s_arguments = trimmed_command_text(i_protocol, args);
        auto it = cmap_commands.find(s_command);
        if (it == cmap_commands.end()) {
            s_command.clear();
            s_arguments.clear();
            return 0;
        }
        s_command_flag = it->second;
        return 1;
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::ParseCmd");
        return 1;
    }
}

void AppCmdProcessor::SendUnknownCommandReply(const std::string& line)
{
    switch (i_protocol) {
    case kProtocolImap:
        if (s_imap_tag.empty()) {
            SendControlMsg(-1, "* BAD Command line without a tag\r\n");
            break;
        }
        // The client's own line comes back, with any secret in it masked
        // (replies are traced) and its control bytes written out.
        SendControlMsg(-1, s_imap_tag + " BAD unknown command (" +
                               printable_echo(APP_mask_credentials(i_protocol, UTL_imap_trim_command_text(line), 0)) +
                               ")\r\n");
        break;
    case kProtocolPop3:
        SendControlMsg(-1, "-ERR unknown command\r\n");
        break;
    case kProtocolSmtp:
        SendControlMsg(550, "unknown command");
        break;
    default:
        break;
    }
}

void APP_register_smtp_data_taker(std::function<void(AppCmdProcessor&, std::string&)> take)
{
    std::lock_guard<std::mutex> g(g_taker_mu);
    data_taker() = std::move(take);
}
