// Replies and sending: SendDirectMsgThread, SendControlMsg, Send,
// SendBulkData/SendBulkMsg, the session's output queue and the debug-pipe
// mirror.
//
// Output of an attached session goes through one queue per session, guarded
// by out_mu_: a send writes at once what the socket takes without waiting and
// queues the rest; the host loop flushes the queue when the socket can take
// more, at most kSendBytesPerEvent per event, so one slow reader never holds
// the others. The host thread never waits for a client. A worker thread whose
// output piles up past kSendQueueHighWater waits (with the send's time-out)
// until the client has read enough. A detached socket belongs to the thread
// that took it: that thread writes directly and waits for writability with
// poll(), within a deadline.
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/AppState.h"
#include "core/Sanitize.h"
#include "core/Status.h"
#include "core/Text.h"
#include "core/Time.h"
#include "core/Trace.h"
#include "platform/SocketErrors.h"
#include "server/AppCmdProcessor.h"

namespace {

// Thrown by Send and SendBulkData inside their own try blocks, so the catch there sets the result
// to -1 and the busy flags are still cleared on the way out.
struct QuitSend {};  // "quit": a stop request, an abort or a time-out ends the send

// These codes mean the connection itself is gone, and the callers clear i_alive on them. Other
// errors fail the send in hand but leave the session marked alive.
bool is_fatal_socket_error(int code)
{
    switch (code) {
    case SOCKERR_NOTSOCK:
    case SOCKERR_NETDOWN:
    case SOCKERR_CONNABORTED:
    case SOCKERR_CONNRESET:
    case SOCKERR_NOTCONN:
    case SOCKERR_SHUTDOWN:
        return true;
    default:
        return false;
    }
}

// The limits are exclusive: exactly 524288 bytes still gets 30 s, 600000 bytes gets 60 s, and
// 1048577 bytes gets 120 s.
std::chrono::milliseconds send_timeout(int64_t size)
{
    if (size > 1048576) return std::chrono::milliseconds(120000);
    if (size > 524288) return std::chrono::milliseconds(60000);
    return std::chrono::milliseconds(30000);
}

bool protocol_mirrored(int protocol)
{
    switch (protocol) {
    case kProtocolSmtp: return i_pipe_smtp.load() != 0;
    case kProtocolImap: return i_pipe_imap.load() != 0;
    case kProtocolPop3: return i_pipe_pop3.load() != 0;
    default: return false;
    }
}

} // namespace

// Cut to at most `max` bytes without splitting a UTF-8 sequence, then made
// safe for the console page.
std::string APP_pipe_text(std::string_view text, std::size_t max)
{
    std::size_t n = std::min(max, text.size());
    // A byte of the form 10xxxxxx at the cut continues a character, so the cut moves back to that
    // character's first byte. For "a" followed by C3 A9 and max 2, text[2] is A9, n drops to 1 and
    // only "a" is kept.
    if (n < text.size()) {
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    return UTL_str_make_gui_safe_a(std::string(text.substr(0, n)));
}

// ---- the socket -------------------------------------------------------------

int AppCmdProcessor::WriteSocket(const char* data, std::size_t size, int* error)
{
    *error = 0;
    if (h_socket.load() < 0) {  // closed: the connection is over
        *error = SOCKERR_NOTSOCK;
        return -1;
    }
    // p_tls exists from the start of the negotiation, but i_tls_on is set only after the
    // handshake. Until then output goes out in clear, which is how the go-ahead reply of STARTTLS
    // reaches the client.
    if (p_tls != nullptr && i_tls_on.load()) {
        // At most 16384 bytes go into one call, which also keeps the cast to int in range. Callers
        // must expect a short count and send the rest themselves.
        int n = SSL_write(p_tls, data, static_cast<int>(std::min<std::size_t>(size, 16384)));
        if (n > 0) return n;
        // A write that TLS cannot finish yet is reported as EAGAIN, like a full socket, so callers
        // keep the bytes and retry. The retry may come from out_queue_ instead of the first
        // buffer; ESMTP_TLS sets SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, which permits that.
        int e = SSL_get_error(p_tls, n);
        *error = (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) ? EAGAIN : SOCKERR_CONNRESET;
        return -1;
    }
    // MSG_DONTWAIT keeps this one call from blocking whatever the socket's own mode, and
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(h_socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
        *error = (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? EAGAIN
                                                                              : socket_error_from_errno(errno);
        return -1;
    }
    return static_cast<int>(n);
}

// Recomputes the loop's interest from the state of the queue. Clearing want_write_ once the queue
// is empty matters twice: the loop stops reporting a writable socket with nothing to write, and
// the next WantWrite can ask again. A detached or closing socket is left alone. Takes out_mu_, so
// the caller must not hold it.
void AppCmdProcessor::UpdateEvents()
{
    if (p_loop == nullptr || h_socket < 0 || IsDetached() || i_close_state.load() != 0 || i_destructed.load())
        return;
    unsigned events = ReadInterest();
    {
        std::lock_guard<std::mutex> g(out_mu_);
        want_write_ = out_offset_ < out_queue_.size();
        if (want_write_) events |= ev_write;
    }
    p_loop->set_events(h_socket, events);
}

void AppCmdProcessor::WantWrite()
{
    // Called with out_mu_ held.
    if (want_write_ || p_loop == nullptr) return;
    want_write_ = true;
    // UpdateEvents would lock out_mu_ a second time here, so the host thread sets the events
    // directly. Other threads post the work to the loop instead.
    if (p_loop->on_host_thread()) {
        if (!IsDetached() && i_close_state.load() == 0 && !i_destructed.load())
            p_loop->set_events(h_socket, ReadInterest() | ev_write);
        return;
    }
    // The posted call holds only a weak reference, so a request still waiting in the loop does not
    // keep an ended session in memory.
    std::weak_ptr<AppCmdProcessor> weak = weak_from_this();
    p_loop->post([weak] {
        if (auto s = weak.lock()) s->UpdateEvents();
    });
}

void AppCmdProcessor::DropOutput()
{
    std::lock_guard<std::mutex> g(out_mu_);
    out_queue_.clear();
    out_offset_ = 0;
    // Wakes workers waiting in QueueOutput for room, so they recheck the queue now and not at the
    // end of their wait slice.
    out_cv_.notify_all();
}

std::size_t AppCmdProcessor::QueuedOutputBytes() const
{
    std::lock_guard<std::mutex> g(out_mu_);
    return out_queue_.size() - out_offset_;
}

// Flushes the queue when the socket can take more. If the budget runs out or the socket is full,
// the rest stays queued and write interest stays set, so a later event carries on from
// out_offset_.
void AppCmdProcessor::on_send()
{
    std::unique_lock<std::mutex> g(out_mu_);
    std::size_t budget = kSendBytesPerEvent;
    while (budget > 0 && out_offset_ < out_queue_.size()) {
        std::size_t chunk = std::min(budget, out_queue_.size() - out_offset_);
        int error = 0;
        int n = WriteSocket(out_queue_.data() + out_offset_, chunk, &error);
        if (n <= 0) {
            // The byte stream is broken at this point, so the rest of the queue is dropped. That
            // leaves the queue empty, and a pending close_after_flush_ then closes the connection
            // below.
            if (error != EAGAIN) {
                if (is_fatal_socket_error(error)) i_alive = 0;
                out_queue_.clear();
                out_offset_ = 0;
            }
            break;
        }
        out_offset_ += static_cast<std::size_t>(n);
        budget -= static_cast<std::size_t>(n);
        t_last_activity = APP_tick_ms();
    }
    if (out_offset_ >= out_queue_.size()) {
        out_queue_.clear();
        out_offset_ = 0;
    } else if (out_offset_ > kSendQueueHighWater) {
        // Only unsent bytes remain after this, so the offset must go back to 0 in the same step
        // under the lock.
        out_queue_.erase(0, out_offset_);
        out_offset_ = 0;
    }
    out_cv_.notify_all();
    bool more = out_offset_ < out_queue_.size();
    // The lock is released first because UpdateEvents takes out_mu_ itself and the mutex is not
    // recursive.
    g.unlock();
    if (!more && close_after_flush_) {
        CloseConnection();  // the last reply has left
        return;
    }
    if (!more) UpdateEvents();
}

// Queues output of an attached socket (see the file comment). Returns the
// size, or -1 on a fatal error, a stop request while waiting, or a time-out.
int AppCmdProcessor::QueueOutput(const char* data, std::size_t size, bool from_worker,
                                 std::chrono::milliseconds timeout)
{
    // The time-out bounds only the wait for room. Once there is room the call does not block on
    // the client.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> g(out_mu_);
    if (from_worker) {
        // The mark is tested before the append, not after, so a worker that finds one byte of room
        // may still queue its whole piece. The queue can therefore exceed the mark.
        while (out_queue_.size() - out_offset_ >= kSendQueueHighWater) {
            if (IsStopping(2) || !i_alive.load() || IsDetached()) return -1;
            // Waits in slices of at most 100 ms, so a stop, a dead connection or a detach is
            // noticed even when nobody signals out_cv_.
            if (out_cv_.wait_until(g, std::min(deadline, std::chrono::steady_clock::now() +
                                                             std::chrono::milliseconds(100))) ==
                    std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= deadline)
                return -1;
        }
    }
    if (!i_alive.load()) return -1;
    std::size_t done = 0;
    // A TLS connection is used by one thread at a time: while the loop
    // serves it, the host thread alone reads and writes it, and output of
    // other threads (workers, the IMAP folder watcher) waits in the queue.
    const bool direct = !(from_worker && p_tls != nullptr && i_tls_on.load());
    // Writing directly is allowed only with an empty queue; otherwise the new bytes would overtake
    // older ones still waiting.
    if (direct && out_offset_ >= out_queue_.size()) {
        out_queue_.clear();
        out_offset_ = 0;
        int error = 0;
        int n = WriteSocket(data, size, &error);
        // EAGAIN is no failure: nothing was taken, done stays 0 and the whole block is queued
        // below.
        if (n < 0 && error != EAGAIN) {
            if (is_fatal_socket_error(error)) i_alive = 0;
            return -1;
        }
        if (n > 0) {
            done = static_cast<std::size_t>(n);
            t_last_activity = APP_tick_ms();
        }
    }
    if (done < size) {
        out_queue_.append(data + done, size - done);
        WantWrite();
    }
    // Success means the bytes were written or queued, not that the client has received them. Of
    // 5000 bytes with 2000 taken by the socket, 3000 are queued and 5000 is returned.
    return static_cast<int>(size);
}

// Writes on a detached socket from the thread that owns it: anything still
// queued first, then the data, waiting for writability with poll().
int AppCmdProcessor::WriteDetached(const char* data, std::size_t size,
                                   std::chrono::steady_clock::time_point deadline)
{
    // Held for the whole write, waits included, so output from another thread cannot land in the
    // middle of this block.
    std::lock_guard<std::mutex> g(out_mu_);
    auto write_all = [&](const char* p, std::size_t n) -> bool {
        std::size_t off = 0;
        while (off < n) {
            int error = 0;
            int w = WriteSocket(p + off, n - off, &error);
            if (w > 0) {
                off += static_cast<std::size_t>(w);
                t_last_activity = APP_tick_ms();
                continue;
            }
            if (error != EAGAIN) {
                if (is_fatal_socket_error(error)) i_alive = 0;
                return false;
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline || IsStopping(2)) return false;
            // With 250 ms left and a blocked socket, the polls last about 100, 100 and 50 ms;
            // between them the stop request and the deadline are checked again.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            pollfd pfd{h_socket, POLLOUT, 0};
            ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 100)));
        }
        return true;
    };
    if (out_offset_ < out_queue_.size()) {
        if (!write_all(out_queue_.data() + out_offset_, out_queue_.size() - out_offset_)) return -1;
        out_queue_.clear();
        out_offset_ = 0;
        out_cv_.notify_all();
    }
    return write_all(data, size) ? static_cast<int>(size) : -1;
}

// Returns the number of bytes read, 0 when the client has ended its input, and -1 on a time-out, a
// stop or an error. The wait for the handover and the wait for data share one deadline.
int AppCmdProcessor::ReadDetached(char* buffer, int size, std::chrono::milliseconds timeout)
{
    if (size <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    {
        std::unique_lock<std::mutex> g(handover_mu_);
        if (!handover_cv_.wait_until(g, deadline, [this] { return handover_open_; })) return -1;
        // Bytes already taken off the socket come before anything still in it, so they are used up
        // first. A short count is normal here.
        if (!s_handover_input.empty()) {
            std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), s_handover_input.size());
            std::memcpy(buffer, s_handover_input.data(), n);
            s_handover_input.erase(0, n);
            return static_cast<int>(n);
        }
    }
    for (;;) {
        if (IsStopping(2)) return -1;
        int error = 0;
        int n = ReadSocket(buffer, size, &error);
        if (n > 0) {
            n_bytes_received += n;
            // The command that handed the socket over ended with a CR whose
            // LF had not come yet: it is no data.
            if (pending_lf_.exchange(false) && buffer[0] == '\n') {
                // The line feed was all that arrived. Returning 0 would tell the caller that the
                // input had ended, so it reads again.
                if (n == 1) continue;
                std::memmove(buffer, buffer + 1, static_cast<std::size_t>(n - 1));
                --n;
            }
            return n;
        }
        if (n == 0) return 0;
        if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) return -1;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd pfd{h_socket, POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 100)));
    }
}

// Later ReadDetached calls wait until OpenHandover runs. A read already past the gate is not
// interrupted.
void AppCmdProcessor::CloseHandover()
{
    std::lock_guard<std::mutex> g(handover_mu_);
    handover_open_ = false;
}

// The flag stays set, so a reader that arrives after the notification passes at once. Repeated
// calls do nothing.
void AppCmdProcessor::OpenHandover()
{
    {
        std::lock_guard<std::mutex> g(handover_mu_);
        if (handover_open_) return;
        handover_open_ = true;
    }
    handover_cv_.notify_all();
}

// Puts bytes back in front of what is already held, so the next ReadDetached returns them first.
// After reading "ABCDEF" and using "ABC", giving back "DEF" restores the stream. With several
// calls, the last piece given back is read first.
void AppCmdProcessor::UnreadDetached(std::string_view bytes)
{
    std::lock_guard<std::mutex> g(handover_mu_);
    s_handover_input.insert(0, bytes);
}

// ---- the four routines ------------------------------------------------------

bool AppCmdProcessor::DirectRepliesSuppressed() const
{
    if (!i_alive.load()) return true;
    // ESMTP_TLS_1 raises this override around the held greeting, which is sent while the socket is
    // still detached and would otherwise be suppressed.
    if (i_tls_done_override.load()) return false;
    // In these states another thread or a running transfer owns the stream, and a reply would fall
    // into the middle of its data.
    return IsDetached() || i_append_receiving.load() || i_bulk_sending.load() || i_data_worker.load() ||
           (i_tls_on.load() && !i_tls_handshake_done.load());
}

// A suppressed reply is dropped, not kept for later.
void AppCmdProcessor::SendDirectMsgThread(const std::string& line)
{
    try {
        if (line.empty() || i_internal_command.load() || DirectRepliesSuppressed()) return;
        i_direct_sending = 1;
        int r = Send(line.data(), static_cast<int>(line.size()));
        i_direct_sending = 0;
        // The throw only leads to the catch below, which writes the report; the caller does not
        // see the failure. A failed send in clear text ends quietly.
        if (r == -1 && i_tls_on.load() && !i_give_up.load()) throw std::runtime_error("error_ssl");
    } catch (...) {
        i_direct_sending = 0;
        WriteCrashReport("AppCmdProcessor::SendDirectMsgThread");
    }
}

void AppCmdProcessor::SendControlMsg(int code, const std::string& text)
{
    try {
        if (DirectRepliesSuppressed()) return;
        std::string line;
        // With -1 the text goes out as it is and must bring its own line end. Code 250 with "OK"
        // becomes "250 OK" plus CR LF.
        if (code == -1) {
            line = text;
        } else {
            line = std::to_string(code) + " " + text + "\r\n";
        }
        if (i_utf8_replies == 0) {
            // The conversion ends at a NUL; it is applied piece by piece so
            // that a reply is never cut short of its line end.
            std::string converted;
            std::size_t pos = 0;
            bool ok = true;
            while (ok) {
                const std::size_t nul = line.find('\0', pos);
                std::string piece;
                const std::string_view part = std::string_view(line).substr(
                    pos, nul == std::string::npos ? std::string::npos : nul - pos);
                ok = UTL_str_utf8_to_ansi(part, piece) != 0;
                converted += piece;
                if (nul == std::string::npos) break;
                converted += '\0';
                pos = nul + 1;
            }
            // If one piece cannot be converted, the whole line goes out unconverted instead of
            // half and half.
            if (ok) line.swap(converted);
        }
        Send(line.data(), static_cast<int>(line.size()));
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::SendControlMsg");
    }
}

void AppCmdProcessor::WriteSendTrace(const char* data, int64_t length, bool bulk)
{
    if (i_conf_debug_level.load() <= 0) return;
    std::size_t copy_len = static_cast<std::size_t>(length);
    // Only the logged copy is cut; the length written beside it is the full size.
    if (bulk) copy_len = std::min<std::size_t>(copy_len, 1024);
    else if (length >= static_cast<int64_t>(kReceiveBufferSize)) copy_len = 2048;
    std::string copy(data, copy_len);
    char head[64];
    std::string path = s_current_path;
    // Short paths are padded to 20 characters so that the log columns line up.
    if (path.size() < 20) path.append(20 - path.size(), ' ');
    std::snprintf(head, sizeof head, "[%02d", i_session_id);
    std::string log = head + path + "] S:";
    if (bulk || length >= static_cast<int64_t>(kReceiveBufferSize)) log += "(SIZE:" + std::to_string(length) + ")";
    log += " " + copy;
    while (!log.empty() && UTL_str_is_space_a(log.back())) log.pop_back();
    // An entry too large for the command log is left out there, but the trace below is still
    // written.
    if (log.size() < kReceiveBufferSize) AppendCommandLog("[S]\n" + log + "\n");
    std::string trace = "<" + s_current_path + "> ";
    if (bulk || length >= static_cast<int64_t>(kReceiveBufferSize)) trace += "{SIZE:" + std::to_string(length) + "}";
    trace += copy;
    UTL_log_write_trace(&trace, 1, s_client_ip, i_session_id);
}

void AppCmdProcessor::SendPipeLine(const std::string& data)
{
    std::string now;
    UTL_time_format_now_a(&now);
    // The fields are separated by spaces, so an empty one needs a placeholder to keep the later
    // ones in position.
    std::string account = s_user_name.empty() ? "-" : s_user_name;
    const std::string server = s_server_name.get().empty() ? std::string("-") : s_server_name.get();  // one word each
    std::string line = "S " + now + " " + server + " " + s_client_ip + " " + account + " " +
                       APP_pipe_text(data, 48);
    UTL_gui_send_record(3, 1, 8, "IDH_IMAP_NOTIFY", line);
}

// Returns the length, or -1 on failure; exceptions do not leave it. Suppression is not tested
// here, so the thread that owns a detached socket can send, while direct replies are filtered by
// their own callers.
int AppCmdProcessor::Send(const void* data, int length, int flags)
{
    (void)flags;
    if (i_give_up.load() || length < 0) return -1;
    const char* bytes = static_cast<const char*>(data);
    i_sending = 1;
    int result = -1;
    try {
        n_bytes_sent += length;
        WriteSendTrace(bytes, length, false);
        if (length < 1024 && !i_pipe_quiet.load() && protocol_mirrored(i_protocol)) {
            int live = i_protocol == kProtocolSmtp ? i_sessions_smtp.load()
                       : i_protocol == kProtocolImap ? i_sessions_imap.load()
                                                     : i_sessions_pop3.load();
            // Short replies are mirrored only while few sessions are live: with 2 IMAP sessions
            // they are, with 3 they are not, unless i_pipe_spaced is set. The other protocols stop
            // at 5.
            int few = i_protocol == kProtocolImap ? 3 : 5;
            if (i_pipe_spaced.load() || live < few) SendPipeLine(std::string(bytes, static_cast<std::size_t>(length)));
        }
        if (IsStopping(2)) throw QuitSend{};
        auto timeout = send_timeout(length);
        if (IsDetached()) {
            result = WriteDetached(bytes, static_cast<std::size_t>(length), std::chrono::steady_clock::now() + timeout);
        } else {
            bool from_worker = p_loop != nullptr && !p_loop->on_host_thread();
            result = QueueOutput(bytes, static_cast<std::size_t>(length), from_worker, timeout);
        }
        // A stop that arrives during the write turns success into -1, although the bytes may
        // already be out.
        if (result >= 0 && IsStopping(2)) throw QuitSend{};
    } catch (...) {
        result = -1;
    }
    i_sending = 0;
    return result;
}

// Sends a large block over an attached socket in pieces, with one time limit for the whole block.
// An empty block returns 0 without touching the socket.
int AppCmdProcessor::SendBulkData(const char* data, int64_t size)
{
    const auto start = std::chrono::steady_clock::now();
    const auto timeout = send_timeout(size);
    if (i_give_up.load() || size < 0) return -1;
    // While this is set, DirectRepliesSuppressed holds back replies that would otherwise land
    // inside the block. The three flags are cleared at the end on success and failure alike.
    i_bulk_sending = 1;
    i_sending = 1;
    i_direct_sending = 1;
    int result = -1;
    try {
        n_bytes_sent += size;
        WriteSendTrace(data, size, true);
        const bool from_worker = p_loop != nullptr && !p_loop->on_host_thread();
        int64_t offset = 0;
        while (offset < size) {
            if (IsStopping(2) || IsDetached()) throw QuitSend{};
            // The exchange uses up the abort request, so it ends this transfer and not the next
            // one as well.
            if (i_bulk_abort.exchange(0) != 0) throw QuitSend{};
            // 40000 bytes go as 16384, 16384 and 7232, with stop and abort checked before each
            // piece.
            std::size_t piece = static_cast<std::size_t>(std::min<int64_t>(16384, size - offset));
            // Each piece gets only what remains of the common limit, so a slow client cannot win a
            // fresh time-out per piece.
            auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            if (left.count() <= 0 || QueueOutput(data + offset, piece, from_worker, left) < 0) {
                if (!i_alive.load()) throw QuitSend{};
                if (std::chrono::steady_clock::now() - start > timeout) {
                    if (i_conf_debug_level.load() > 0) {
                        std::string trace = "<" + s_current_path + "> SENDTIMEOUT {SIZE:" + std::to_string(size) + "}" +
                                            std::string(data, static_cast<std::size_t>(std::min<int64_t>(size, 1024)));
                        UTL_log_write_trace(&trace, 1, s_client_ip, i_session_id);
                    }
                }
                throw QuitSend{};
            }
            offset += static_cast<int64_t>(piece);
            t_last_activity = APP_tick_ms();
        }
        // The int result is capped, so for a block above INT32_MAX it tells success but not the
        // size.
        result = static_cast<int>(std::min<int64_t>(size, INT32_MAX));
    } catch (...) {
        result = -1;
    }
    i_bulk_sending = 0;
    i_sending = 0;
    i_direct_sending = 0;
    return result;
}

int AppCmdProcessor::SendBulkMsg(const std::string& text)
{
    return SendBulkData(text.data(), static_cast<int64_t>(text.size()));
}
