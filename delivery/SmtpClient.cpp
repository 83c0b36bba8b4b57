// The outbound SMTP client. See SmtpClient.h.
#include "delivery/SmtpClient.h"

#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Sanitize.h"
#include "core/Text.h"
#include "core/Trace.h"
#include "core/Validators.h"
#include "delivery/Dns.h"
#include "delivery/OutboxSlots.h"
#include "delivery/TlsRetry.h"
#include "platform/CaseFold.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace qor::smtp_client {

// A reply without a blank, such as "250-A\r\n", leaves the whole text in `code`, so the dash test
// narrows it to the digits before the first "-". "250 a-b" keeps "250" because "250 a" is not all
// digits. An empty reply gives an empty string, which callers must allow for before they look at
// the first character. A reply of several lines yields the code of its first line.
std::string reply_code(std::string_view reply)
{
    std::string_view code = reply.substr(0, reply.find(' '));
    const auto dash = reply.find('-');
    if (dash != std::string_view::npos && dash > 0) {
        std::string_view before = reply.substr(0, dash);
        if (before.find_first_not_of("0123456789") == std::string_view::npos && before.size() < code.size())
            code = before;
    }
    return std::string(code.substr(0, 3));
}

// Judges by the last line alone: the text must end in LF, and that line must be three digits
// followed by a blank or by nothing. "250-A\r\n250 OK\r\n" is complete, while "250-A\r\n" is not,
// since the "-" announces another line. Earlier lines are not checked here.
bool reply_complete(std::string_view reply)
{
    if (reply.empty() || reply.back() != '\n') return false;
    std::string_view body = reply.substr(0, reply.size() - 1);
    if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
    const auto nl = body.rfind('\n');
    std::string_view last = nl == std::string_view::npos ? body : body.substr(nl + 1);
    // Keeps the digit loop and the look at last[3] below inside the string.
    if (last.size() < 3) return false;
    for (int i = 0; i < 3; ++i)
        if (last[i] < '0' || last[i] > '9') return false;
    return last.size() == 3 || last[3] == ' ';
}

// The line state lives in the object, so a message may be fed in pieces cut anywhere: a CR at the
// end of one piece and the LF at the start of the next still make one line ending. One object must
// therefore serve exactly one message, with its pieces fed in order. Output is appended to `out`,
// which the caller clears.
void DotStuffer::feed(const char* data, std::size_t length, std::string& out)
{
    // A guess that saves reallocations, not a bound: a piece full of bare LFs or leading dots
    // grows by more than 16 bytes.
    out.reserve(out.size() + length + 16);
    for (std::size_t i = 0; i < length; ++i) {
        const char c = data[i];
        // Settles the CR held back from the previous byte. After a CR LF pair the LF is swallowed;
        // any other byte goes on through the tests below as the first of a new line. So "\r\r\n"
        // comes out as two line endings, and "\r." as CR LF followed by a doubled dot.
        if (pending_cr_) {
            // CR LF, or a bare CR: either way one line ending, sent as CR LF.
            pending_cr_ = false;
            out += "\r\n";
            at_line_start_ = true;
            if (c == '\n') continue;
        }
        // Nothing is written yet, because the next byte decides whether an LF belongs to this CR.
        // A piece that holds just a CR therefore produces no output at all.
        if (c == '\r') {
            pending_cr_ = true;
            continue;
        }
        if (c == '\n') {  // a bare LF
            out += "\r\n";
            at_line_start_ = true;
            continue;
        }
        // The receiver strips one leading dot from a line, so ".x" goes out as "..x". Without
        // this, a line holding a single dot would end the message early.
        if (at_line_start_ && c == '.') out.push_back('.');
        out.push_back(c);
        at_line_start_ = false;
    }
}

// Call it once, after the last feed(). It reads the state and does not change it, and the caller
// sends the result directly, since passing it through feed() would double the dot.
std::string DotStuffer::terminator() const
{
    // A CR still held back ends the last line; a message that did not end
    // with a line break gets one before the final dot.
    if (pending_cr_) return "\r\n.\r\n";
    // The end mark is CR LF, dot, CR LF. After "abc\r\n" the first line break is already out and
    // ".\r\n" is enough; after "abc" the break has to be supplied, or the dot would become part of
    // the last line.
    return at_line_start_ ? ".\r\n" : "\r\n.\r\n";
}

}  // namespace qor::smtp_client

namespace {

using qor::smtp_client::reply_code;
using qor::smtp_client::reply_complete;
using Clock = std::chrono::steady_clock;

constexpr int kReplyWaitMs = 300000;     // a reply may take five minutes
constexpr int kDataEndWaitMs = 600000;   // the reply to the end of data ten
constexpr int kConnectWaitMs = 60000;
constexpr std::size_t kReplyLimit = 65536;

// A function-local static is built on first use, so registration works even when it happens during
// the start-up of another file's statics. The same holds for the callback below, which must be
// touched only with this lock held.
std::mutex& listener_check_lock()
{
    static std::mutex m;
    return m;
}
std::function<int(const std::string&, int)>& listener_check()
{
    static std::function<int(const std::string&, int)> check;
    return check;
}

// Text from a peer as it may stand in descriptions, transcripts and
// journals: NUL and other control bytes except CR, LF and TAB become "?".
std::string peer_text(std::string_view text)
{
    // Bytes from 0x80 up stay as they are, so UTF-8 text survives. Each replacement is one byte
    // for one byte, which keeps the length unchanged.
    std::string out(text);
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\r' && c != '\n' && c != '\t') || u == 0x7F) c = '?';
    }
    return out;
}

// How much of one reply from a peer stands in a message text, a transcript
// line or a description (the longest reply line RFC 5321 allows): a peer
// cannot fill journals and notices with a reply of megabytes.
constexpr std::size_t kPeerTextShown = 512;
// The most a whole description may hold (its middle gives way).
constexpr std::size_t kDescriptionShown = 4096;

// Cuts `text` to at most `limit` bytes, not inside a UTF-8 sequence.
std::string cut_utf8(std::string_view text, std::size_t limit)
{
    // The early return also guarantees that text[limit], read below, lies inside the text.
    if (text.size() <= limit) return std::string(text);
    // text[end] is the first byte to be dropped. While it is a continuation byte (10xxxxxx) the
    // cut would split a character, so it moves back. With a limit of 512 and a two-byte character
    // at offsets 511 and 512, the cut falls at 511 and the whole character goes.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

// A reply as texts show it: control bytes made harmless, cut to
// kPeerTextShown bytes (" ..." marks a cut).
std::string reply_shown(std::string_view reply)
{
    // Cutting comes before the control bytes are replaced, so the cost of cleaning stays bounded
    // even for a very long reply. The mark comes on top of the limit: a cut reply can be 516
    // bytes.
    if (reply.size() <= kPeerTextShown) return peer_text(reply);
    return peer_text(cut_utf8(reply, kPeerTextShown)) + " ...";
}

std::string trim_reply(const std::string& reply) { return UTL_str_trim_a(reply_shown(reply)); }

// A description kept within kDescriptionShown bytes: its beginning (what
// was tried) and its end (how it ended) stay, the middle is cut.
std::string bounded_description(const std::string& text)
{
    if (text.size() <= kDescriptionShown) return text;
    // The 8 bytes taken from each half leave room for the " ... " in between: 2040 + 5 + 2040 is
    // 4085, below the limit of 4096.
    const std::size_t half = kDescriptionShown / 2 - 8;
    // The tail starts at a character boundary too, but here the cut moves forward, so the tail can
    // shrink and never grow.
    std::size_t tail = text.size() - half;
    while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80) ++tail;
    return cut_utf8(text, half) + " ... " + text.substr(tail);
}

// A greeting the session can go on from: one whole reply within the read
// limits, every line "ddd" with a blank, a "-" or nothing after it.
bool greeting_well_formed(std::string_view reply)
{
    // read_reply() also returns replies that stopped half-way or reached the read limit, so
    // completeness has to be tested again here. A reply that has reached the limit is turned down
    // even if its last line looks finished.
    if (reply.size() >= kReplyLimit || !qor::smtp_client::reply_complete(reply)) return false;
    std::size_t start = 0;
    while (start < reply.size()) {
        std::size_t end = reply.find('\n', start);
        if (end == std::string_view::npos) end = reply.size();
        std::string_view line = reply.substr(start, end - start);
        // The CR is optional, so a peer that ends its lines with a bare LF still passes.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() < 3) return false;
        for (int i = 0; i < 3; ++i)
            if (line[i] < '0' || line[i] > '9') return false;
        if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return false;
        start = end + 1;
    }
    return true;
}

// Covers the whole 127.x.x.x range by its prefix, then looks the address up as a key in the local
// hosts and in the domains, where an IP address can stand as a name. Delivery uses the answer
// twice: for the mail loop test and to decide whether AUTH may go out without TLS.
bool is_local_address(const std::string& ip)
{
    if (ip.rfind("127.", 0) == 0) return true;
    if (cmap_local_hosts.snapshot()->count(ip)) return true;
    return cmap_domains.snapshot()->count(ip) > 0;
}

// One outbound connection: a non-blocking socket whose every wait is a
// bounded poll, plain or TLS. Plain I/O marks the slot busy with the socket
// (the watchdog may shut it down); TLS I/O marks it idle and is stopped by
// the slot's abort flag instead.
class Connection {
public:
    // Keeps a reference, so the slot must outlive the connection. The delivery function ensures
    // this by holding a shared_ptr to the slot for its whole run.
    explicit Connection(OutboxSlot& slot) : slot_(slot) {}
    // Closing twice is harmless because close() resets both handles; the destructor covers the
    // ways out that skip the explicit call.
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool open() const { return fd_ >= 0; }
    bool tls() const { return ssl_ != nullptr; }
    SSL* ssl() const { return ssl_; }

    // Creates the socket, bound to `bind_ip` when given. errno on failure.
    bool create(const std::string& bind_ip, std::string& error)
    {
        // Non-blocking, so that no call can hang beyond the reach of the polls in wait(). CLOEXEC
        // keeps the socket out of child processes. On failure fd_ is -1 again, and the caller may
        // call create() a second time with another address.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            error = std::strerror(errno);
            return false;
        }
        // Each write is a whole command or a piece of the message: no
        // waiting for the peer's delayed acknowledgement before the final
        // dot goes out.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (bind_ip.empty()) return true;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // The port stays 0, so the system picks a free one and just the source address is fixed.
        if (::inet_pton(AF_INET, bind_ip.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            // inet_pton() returns 0 for malformed text without setting errno, hence EINVAL as the
            // substitute for a zero errno. The text is taken before the close, which could change
            // errno. The descriptor is closed directly because the slot has not been told of it
            // yet.
            error = std::strerror(errno ? errno : EINVAL);
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        return true;
    }

    // Takes a dotted IPv4 address, not a name. A failure leaves the socket open for close() to
    // release.
    bool connect(const std::string& ip, int port)
    {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET, ip.c_str(), &peer.sin_addr) != 1) return false;
        // The slot learns of the socket before the connect starts, so the watchdog can already
        // shut it down while the connection is being made.
        slot_.SetBusy(fd_);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) return true;
        if (errno != EINPROGRESS) return false;
        if (wait(POLLOUT, kConnectWaitMs) <= 0) return false;
        // A writable socket says just that the attempt is over, not that it worked. SO_ERROR holds
        // the outcome, for example ECONNREFUSED.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
        return true;
    }

    // 1 everything sent, 0 not.
    int send(std::string_view data)
    {
        // Plain and TLS sending share one contract: all of `data` or failure. After a failure an
        // unknown part may have gone out, so the caller must not send the same command again on
        // this connection.
        if (fd_ < 0) return 0;
        if (ssl_) {
            slot_.SetIdle();
            // DotStuffer can turn a piece into nothing (a lone CR), and the TLS write needs at
            // least one byte. An empty piece counts as sent.
            if (data.empty()) return 1;
            int r = UTL_tls_write_retry(ssl_, data.data(), static_cast<int>(data.size()), &slot_.abort, 1);
            return r == static_cast<int>(data.size()) ? 1 : 0;
        }
        std::size_t done = 0;
        while (done < data.size()) {
            slot_.SetBusy(fd_);
            // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise
            // SIGPIPE would end the process.
            ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return 0;
            if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The time limit starts anew after each piece the peer takes, so it limits a
            // standstill and not the length of the whole transfer.
            if (wait(POLLOUT, kReplyWaitMs) <= 0) return 0;
        }
        return 1;
    }

    // One receive of up to 4,096 bytes appended to `out`: the byte count,
    // 0 when nothing came in time, -1 when the connection ended or failed.
    int receive(std::string& out, int wait_ms)
    {
        // Appends and does not clear, which lets read_reply() collect one reply over several
        // calls.
        if (fd_ < 0) return -1;
        char buffer[4096];
        if (ssl_) {
            slot_.SetIdle();
            int r = UTL_tls_read_retry_for(ssl_, buffer, sizeof buffer, &slot_.abort,
                                           std::chrono::milliseconds(wait_ms));
            if (r > 0) {
                out.append(buffer, static_cast<std::size_t>(r));
                return r;
            }
            // The TLS helper's 0 becomes -1 and its negative results become 0, so that callers
            // test one set of values for plain and TLS alike.
            return r == 0 ? -1 : 0;
        }
        for (;;) {
            slot_.SetBusy(fd_);
            // Tries to read first and polls afterwards, so data already waiting costs no poll.
            // After a wake-up the loop reads again, which also covers a wake-up without data.
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                out.append(buffer, static_cast<std::size_t>(n));
                return static_cast<int>(n);
            }
            if (n == 0) return -1;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
            int w = wait(POLLIN, wait_ms);
            if (w == 0) return 0;
            if (w < 0) return -1;
        }
    }

    // The client handshake on the connected socket. 1 done, 0 failed.
    int start_tls(SSL_CTX* ctx, const std::string& server_name)
    {
        // Once ssl_ is set, send() and receive() go through TLS, even if the handshake then fails.
        // A caller that gets 0 must therefore give up the connection; it cannot go back to plain
        // text.
        ssl_ = SSL_new(ctx);
        if (!ssl_) return 0;
        SSL_set_fd(ssl_, fd_);
        // The server name extension is defined for host names and not for address literals, so an
        // IPv4 relay gets none.
        if (!server_name.empty() && !UTL_net_is_ipv4_address(server_name))
            SSL_set_tlsext_host_name(ssl_, server_name.c_str());
        slot_.SetIdle();
        // One deadline for the whole handshake. The polls below last at most a second each, so
        // shutdown and the slot's abort flag are noticed soon.
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        for (;;) {
            // SSL_get_error() also looks at this thread's error queue. An old entry left there
            // could make a plain "want read" look like a failure.
            ERR_clear_error();
            int r = SSL_connect(ssl_);
            if (r == 1) return 1;
            int e = SSL_get_error(ssl_, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return 0;
            if (i_quit.load() || slot_.abort.load() || Clock::now() > deadline) return 0;
            pollfd p{fd_, static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
            ::poll(&p, 1, 1000);
        }
    }

    // Asks the socket and not the resolver, so the loop test judges the address really connected
    // to. An empty result on failure also suppresses QUIT at the end of the host's turn.
    std::string peer_address() const
    {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return {};
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        return text;
    }

    // The TLS object goes first, since its closing notice still needs the socket. The descriptor
    // is handed to the slot to close, because the slot was told of it in SetBusy() and the
    // watchdog may be using it.
    void close()
    {
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (fd_ >= 0) {
            slot_.CloseConnection(fd_);
            fd_ = -1;
        }
    }

private:
    // Waits for `events` in slices of one second (shutdown and the slot's
    // abort end the wait). 1 ready, 0 time-out, -1 stopped or failed.
    int wait(short events, int wait_ms)
    {
        // A fixed deadline and not a count of slices, so early wake-ups and EINTR do not lengthen
        // the wait. With 2500 ms left the polls take up to 1000, 1000 and 500 ms.
        const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
        for (;;) {
            // Tested before the first poll as well, so an abort raised earlier ends the wait at
            // once.
            if (i_quit.load() || slot_.abort.load()) return -1;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return 0;
            pollfd p{fd_, events, 0};
            int r = ::poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left));
            if (r > 0) {
                if (p.revents & (POLLERR | POLLNVAL)) return -1;
                return 1;  // POLLHUP too: the read that follows sees the end
            }
            if (r < 0 && errno != EINTR) return -1;
        }
    }

    OutboxSlot& slot_;
    int fd_ = -1;
    SSL* ssl_ = nullptr;
};

// Lets unique_ptr release the context. An SSL object holds its own reference to its context, so
// the order in which the two are released does not matter.
struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// Reads one reply by the completion rules. kind 0 greeting, 1 reply to the
// first command, 2 any other reply. 1 something came (`reply` holds it), 0
// nothing came in time, -1 the connection ended before anything came.
int read_reply(Connection& conn, std::string& reply, int kind, int wait_ms = kReplyWaitMs)
{
    // Old content goes first, so bytes left from an earlier reply cannot be taken for the answer
    // to this command. The result 1 does not promise a complete reply: the loop below gives up
    // after a number of reads, and callers that need a whole reply must check it themselves.
    reply.clear();
    int r = conn.receive(reply, wait_ms);
    if (r <= 0) return r;
    if (reply.size() < 4) {
        // A reply of fewer than four bytes gets a second read appended.
        if (conn.receive(reply, wait_ms) < 0 && reply.empty()) return -1;
    }
    // The number of further reads allowed. The reply to the first command gets more, as a list of
    // extensions may arrive in many small pieces.
    int extra = kind == 1 ? 50 : 10;
    // The size is tested before each read, so the text can pass the limit by less than one read of
    // 4,096 bytes.
    while (!reply_complete(reply) && extra-- > 0 && reply.size() < kReplyLimit) {
        const auto started = Clock::now();
        int n = conn.receive(reply, wait_ms);
        if (n <= 0) break;
        // Each read may wait the full `wait_ms`, so fifty slow ones could hold the slot for hours.
        // After one that took more than ten seconds, at most three more are made.
        if (kind == 1 && Clock::now() - started > std::chrono::seconds(10) && extra > 3) extra = 3;
    }
    return 1;
}

// What the peer's certificate says about its identity after STARTTLS. The
// names are `display`, `host` and `ascii` (empty ones skipped). Without
// `verify` the names match as plain text without regard to case; with it
// they match by the host-name rules (wildcards included) and the chain must
// lead to a trusted authority.
struct PeerIdentity {
    bool had_cert = false;
    bool name_ok = false;
    // Starts as true so that without verification the chain does not count against the peer.
    bool chain_ok = true;
    std::string cn;           // the name shown in the description
    std::string chain_error;  // why the chain failed
};

PeerIdentity check_peer_identity(SSL* ssl, bool verify, const std::string& display, const std::string& host,
                                 const std::string& ascii)
{
    PeerIdentity id;
    // Returns a reference of its own, which has to be released with X509_free() on the way out.
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert) {
        // Without a certificate the chain fails only when verification was asked for; name_ok
        // stays false in both cases, and had_cert lets the caller tell this from a wrong name.
        id.chain_ok = !verify;
        id.chain_error = "no certificate";
        return id;
    }
    id.had_cert = true;
    // This plain comparison runs in both modes and also fills `cn` for the description. The pass
    // below runs only for verification and can add a match but not take one away.
    id.name_ok = UTL_tls_match_peer_name(cert, &id.cn, display, host, ascii) == 1;
    if (verify) {
        for (const std::string* n : {&display, &host, &ascii}) {
            std::string name = *n;
            if (name.empty() || id.name_ok) continue;
            // X509_check_host() compares with the names in the certificate, which hold
            // internationalised domains in A-label form, so a Unicode name is converted first. One
            // that cannot be converted is skipped and the others still get their turn.
            if (UTL_str_has_8bit_chars(name)) {
                std::string a;
                if (!UTL_str_idn_to_ascii(name, a)) continue;
                name = a;
            }
            if (X509_check_host(cert, name.data(), name.size(), 0, nullptr) == 1) id.name_ok = true;
        }
        // The handshake runs with SSL_VERIFY_NONE, so a bad chain does not stop it; OpenSSL keeps
        // the outcome and it is read here. X509_V_OK is also what it reports when the peer sent no
        // certificate, which is why that case returns earlier.
        const long v = SSL_get_verify_result(ssl);
        id.chain_ok = v == X509_V_OK;
        if (!id.chain_ok) id.chain_error = X509_verify_cert_error_string(v);
    }
    X509_free(cert);
    return id;
}

std::string base64(const std::string& data)
{
    // Every three bytes started make four characters, plus one for the NUL that EVP_EncodeBlock()
    // writes at the end. Five bytes give 4 * (7 / 3) + 1 = 9; the function returns 8 and the
    // resize drops the NUL.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// Whether an EHLO reply lists `keyword` as an extension (a line "250-KEY"
// or "250 KEY", possibly with parameters).
bool offers(const std::string& ehlo_reply, std::string_view keyword)
{
    // Looks at the name of the extension alone and as a whole word, so "250-SMTPUTF8X" does not
    // count as SMTPUTF8. An empty reply, as after a session opened with HELO, offers nothing.
    std::size_t start = 0;
    while (start < ehlo_reply.size()) {
        std::size_t end = ehlo_reply.find('\n', start);
        if (end == std::string::npos) end = ehlo_reply.size();
        std::string line = ehlo_reply.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > 4) {
            // Skips the three digits and the separator. In "250-SIZE 1000" the next blank is at 8,
            // so the word is the 8 - 4 = 4 characters from offset 4: "SIZE".
            std::string word = line.substr(4, line.find(' ', 4) == std::string::npos ? std::string::npos
                                                                                       : line.find(' ', 4) - 4);
            if (qor::ascii_iequals(word, keyword)) return true;
        }
        start = end + 1;
    }
    return false;
}

// Where the host list comes from: the configured relay, the MX records, or the recipient's domain
// itself when it has no MX record.
enum class Target { Relay, Mx, Direct };

}  // namespace

// A later call replaces the earlier check, and an empty function turns the loop test off. The
// check runs on delivery threads, so it has to cope with being called from several at once.
void APP_smtp_client_register_listener_check(std::function<int(const std::string&, int)> check)
{
    std::lock_guard<std::mutex> g(listener_check_lock());
    listener_check() = std::move(check);
}

// Tries the hosts one after another and returns 1 for delivered, -1 for a failure for good, -2 for
// one that may pass, -3 when an internationalised address or domain cannot be handled, and 0 for
// an unusable relay port. Each failing host overwrites `message` and the result, so the last one
// tried decides, while `description` collects the story of all of them. `abort_flag` may be null
// and is looked at between the pieces of the message body.
int UTL_smtp_deliver_email(const std::string& message_path, const std::string& mail, const std::string& rcpt,
                           std::string& message, const std::atomic<int>* abort_flag, std::string& description,
                           int use_relay, const std::string& bind, const std::string& ehlo,
                           const std::string& subject, int slot_number, const std::function<void()>& delivered)
{
    message.clear();
    description.clear();
    // This way out skips finish(): both texts stay empty and nothing is written to the trace.
    if (i_quit.load()) return -2;

    std::string transcript;
    int result = 0;
    bool exceptional = false;
    auto add = [&](const std::string& text) {
        if (!description.empty()) description += ", ";
        description += text;
    };
    auto add_raw = [&](const std::string& text) { description += text; };

    // The shared_ptr keeps the slot alive until the function returns, even if the table lets go of
    // it meanwhile.
    std::shared_ptr<OutboxSlot> slot_ref = p_outbox_slots.get(slot_number);
    if (!slot_ref) slot_ref = std::make_shared<OutboxSlot>();  // slots not made (a caller outside the queue)
    OutboxSlot& slot = *slot_ref;

    // The ways out below go through here, so the slot is set idle and both texts are cleaned
    // before they reach the caller. It must run once: a second call would clean text that is
    // already cleaned. The log gets its own copy, made before `message` is turned into its display
    // form.
    auto finish = [&]() {
        if (exceptional) description += ", !Exceptional error has occurred during delivery";
        slot.SetIdle();
        const std::string safe_message = peer_text(message);
        if (result == -1)
            UTL_log_trace("UTL_smtp_deliver_email() PERM_ERROR msg: " + safe_message);
        else if (result == -2)
            UTL_log_trace("UTL_smtp_deliver_email() TEMP_ERROR msg: " + safe_message);
        else if (result == 1)
            UTL_log_trace("UTL_smtp_deliver_email() SUCCESS msg: " + safe_message);
        else
            UTL_log_trace("UTL_smtp_deliver_email() return code: " + std::to_string(result) +
                          " msg: " + safe_message + "\r\n" + peer_text(transcript) + "\r\n" + description);
        message = UTL_str_make_gui_safe_a(peer_text(message));
        // Control bytes are replaced first, one for one, then the length is cut, and the
        // conversion for display comes last so that the cut cannot fall inside something it
        // inserted.
        description = UTL_str_make_gui_safe_w(bounded_description(peer_text(description)));
        return result;
    };

    if (slot_number < 1 || slot_number > 95) {
        message = "SMTP slot out of range (internal error).";
        result = -2;
        exceptional = true;
        return finish();
    }
    const std::string ehlo_name = ehlo.empty() ? s_ehlo_name.get() : ehlo;
    // The missing file is noted here but acted on after the address test, so when both are wrong
    // the message names the address.
    const bool file_missing = !UTL_fs_file_exists(message_path);
    if (file_missing) {
        message = "EML source file not found.";
        result = -1;
    }
    if (!UTL_str_is_email_address_a(mail) || !UTL_str_is_email_address_a(rcpt)) {
        message = "Sender or recipient address invalid.";
        result = -1;
        exceptional = true;
        return finish();
    }
    if (file_missing) {
        exceptional = true;
        return finish();
    }

    const auto at = rcpt.find('@');
    std::string domain = rcpt.substr(at + 1);
    UTL_str_strip_square_brackets_a(domain);
    // Looked up in case-folded form because the case of a domain carries no meaning. It matters
    // further down, when a later MX host turns out to be this server.
    const bool backup_mx = cmap_backupmx_domains.snapshot()->count(qor::casefold(domain)) > 0;
    std::string display = domain;  // Unicode form
    std::string ascii;             // A-label form of an internationalised domain
    bool need_utf8 = false;
    description = "recipient domain: " + domain;

    const bool relay = use_relay != 0;
    Target target = Target::Mx;
    StringArray mx_hosts;
    // The name given to DNS, which must be the A-label form for an internationalised domain;
    // `domain` stays as written for the texts.
    std::string lookup_domain = domain;
    int mx = 0;
    // An address literal has no MX records. With `mx` left at 0 it takes the path of a domain
    // without MX below and becomes the single host to try.
    const bool literal = UTL_net_is_ipv4_address(domain) != 0;
    if (relay) {
        add("using external SMTP relay for mail delivery");
        target = Target::Relay;
    } else if (literal) {
        add("is an IP address");
        mx = 0;
    } else if (UTL_str_has_8bit_chars(domain)) {
        if (!UTL_str_idn_to_ascii(domain, ascii) || ascii.empty()) {
            message = "Unable to convert IDN domain.";
            result = -3;
            exceptional = true;
            return finish();
        }
        lookup_domain = ascii;
        std::string text;
        mx = UTL_dns_get_mx_records(ascii, text, &mx_hosts);
        add_raw(", is an IDN (Internationalized Domain Name): " + ascii);
        need_utf8 = true;
    } else {
        std::string text;
        mx = UTL_dns_get_mx_records(domain, text, &mx_hosts);
        // One immediate second try, so that a single lost answer does not decide the outcome.
        if (mx != 1) mx = UTL_dns_get_mx_records(domain, text, &mx_hosts);
        if (domain.rfind("xn--", 0) == 0 || domain.find(".xn--") != std::string::npos) {
            std::string unicode;
            if (UTL_str_idn_to_unicode(domain, unicode) && !unicode.empty()) display = unicode;
            ascii = domain;
            add_raw(", is an IDN (Internationalized Domain Name): " + display);
        }
    }
    // Either address can require SMTPUTF8, also when the mail goes through the relay and the
    // domain was not looked up.
    if (UTL_str_has_8bit_chars(mail) || UTL_str_has_8bit_chars(rcpt)) need_utf8 = true;

    // DNS endings. The description's text is the message too, so a failure
    // notice always names its reason. A name that does not exist fails for
    // good from the first retry slot on; a look-up that failed for now
    // (time-out, server failure or refusal) is retried in every slot.
    auto unresolved = [&]() {
        message = "Unable to resolve domain name, please check the spelling";
        add(message);
        transcript += "[S] Unable to resolve Host " + domain + " and mail delivery terminated\n";
        // The slot number stands for the stage of the retries: slot 90 still gives -2, slot 91
        // gives -1.
        result = slot_number <= 90 ? -2 : -1;
        exceptional = true;
        return finish();
    };
    auto dns_unavailable = [&]() {
        message = "Unable to resolve domain name, network connection or DNS server maybe unavailable";
        add(message);
        transcript += "[S] Unable to resolve Host " + domain +
                      " and mail delivery terminated(network or DNS maybe unavailable))\n";
        result = -2;
        exceptional = true;
        return finish();
    };
    if (!relay) {
        // The relay takes over the recipient's routing, so this whole block is skipped for it.
        // Otherwise -2 is a look-up that failed for now, -1 an unknown name, 1 a list of hosts,
        // and anything else means there are no MX records and the domain's own address is used.
        if (mx == -2) return dns_unavailable();
        if (mx == -1) return unresolved();
        if (mx != 1) {
            add("MX record is missing (though somehow incorrect, however, according to RFC 5321, host name can "
                "replace MX)");
            transcript += "[S] Host " + domain + " contains no MX record, going to try connecting directly\n";
            StringArray addresses;
            // The addresses themselves are not kept. This look-up decides between retry, failure
            // and going on, and the host loop resolves the name again.
            const int status = UTL_dns_get_a_records_status(lookup_domain, addresses);
            if (UTL_dns_status_is_temporary(status)) return dns_unavailable();
            if (status != DNS_STATUS_SUCCESS) return unresolved();
            target = Target::Direct;
        }
    }

    // The host list.
    StringArray hosts;
    int relay_port = 25;
    std::string relay_user, relay_pass;
    if (target == Target::Relay) {
        const std::string port_text = UTL_str_trim_a(APP_config_value("SMTP_EXTRELAY_PORT"));
        if (!port_text.empty()) {
            long p = std::strtol(port_text.c_str(), nullptr, 10);
            // strtol() returns 0 for text without a leading number, so "abc" is refused together
            // with 0, negative values and anything above 65535. An empty setting keeps port 25.
            if (p > 65535 || p <= 0) {
                message = "SMTP_EXTRELAY_PORT " + port_text + " is not a port number";
                add("!Exceptional error has occurred during delivery");
                result = 0;
                return finish();
            }
            relay_port = static_cast<int>(p);
        }
        hosts.push_back(UTL_str_trim_a(APP_config_value("SMTP_EXTRELAY_HOST")));
        relay_user = APP_config_value("SMTP_EXTRELAY_USER");
        relay_pass = APP_config_value("SMTP_EXTRELAY_PASS");
    } else if (target == Target::Mx) {
        hosts = mx_hosts;
    } else {
        hosts.push_back(lookup_domain);
    }
    // AUTH needs both parts; with one of them empty the relay is used without logging in.
    const bool plan_auth = target == Target::Relay && !relay_user.empty() && !relay_pass.empty();
    const bool tls_wanted = i_conf_smtp_mta_tls_delivery.load() != 0;
    const bool verify_cn = i_conf_smtp_mta_tls_delivery_verify_cn.load() != 0;
    // Recognised by its subject line. Such a message gets fewer hosts, see the end of the loop.
    const bool notice = subject.find("Notification of delivery status") != std::string::npos;

    bool stop = false;
    // `stop` ends the search for good, on success or when another host would not help. A host that
    // merely fails sets `host_done`, and the loop goes on to the next one.
    for (std::size_t index = 0; index < hosts.size() && !stop; ++index) {
        if (i_quit.load()) {
            result = -2;
            break;
        }
        const std::string host = hosts[index];
        const int port = target == Target::Relay ? relay_port : 25;
        if (target == Target::Relay) {
            add("trying to connect to external SMTP relay host: " + host);
            transcript += "[S] Connecting to external SMTP server\n";
        } else if (target == Target::Mx) {
            add("trying to connect to MX host: " + host);
            transcript += "[S] Connecting to " + domain + "'s MX " + host + "\n";
        } else {
            add("trying to connect to the host (no MX available): " + host);
            transcript += "[S] Connecting to " + domain + " (MX not found)\n";
        }

        // A new connection, context and set of flags for each host, so nothing of one session
        // leaks into the next. The steps below are guarded by `host_done`, which lets a failed
        // step fall through to QUIT and the clean-up.
        Connection conn(slot);
        std::unique_ptr<SSL_CTX, CtxFree> ctx;
        bool skip_quit = false;
        bool host_done = false;  // the host gave its result; go to QUIT

        // The host's session ends with `why` and `code`; `log`, when given,
        // goes to the result text. A connection that can no longer carry a
        // command gets no QUIT.
        auto host_failed = [&](const char* log, std::string why, int code, bool connection_unusable) {
            // Sets the outcome but does not leave the enclosing loop; the caller has to follow it
            // with a break where more steps would run.
            if (log != nullptr) add(log);
            message = std::move(why);
            result = code;
            if (connection_unusable) skip_quit = true;
            host_done = true;
        };
        auto command_not_sent = [&] {
            host_failed("SMTP command request sent but no response received",
                        "SMTP command could not be sent to the destination SMTP server", -2, true);
        };
        auto command_not_answered = [&] {
            host_failed("SMTP command request sent but no response received",
                        "SMTP command was not responded by the destination SMTP server", -2, true);
        };
        // A 4xx or 5xx reply refuses the message on this host: 4xx for now
        // (-2), 5xx for good (-1).
        auto refused = [&](const std::string& reply) {
            message = trim_reply(reply);
            add("but some error has occurred during delivery session, error message is: " + message);
            // Everything that does not start with "4" counts as permanent, including an unexpected
            // class: a 250 in answer to DATA gives -1.
            result = !reply.empty() && reply[0] == '4' ? -2 : -1;
            host_done = true;
        };

        // Socket, bound as the entry or the settings ask.
        std::string error;
        // The address of the entry goes before the one in the settings. If the chosen one cannot
        // be bound, the socket is made again without a fixed source address, so a wrong setting
        // costs a line in the description and not the delivery. Whether there is a socket in the
        // end is tested by conn.open() before connecting.
        std::string bind_ip = UTL_str_trim_a(bind);
        const bool entry_bind = !bind_ip.empty() && UTL_net_is_ipv4_address(bind_ip);
        if (entry_bind) {
            if (conn.create(bind_ip, error)) {
                add("bind to IP  " + bind_ip + " successful");
            } else {
                add("bind to IP  " + bind_ip + " but failed  (" + error + ", please make sure it is a local IP address)");
                if (conn.create("", error)) add("bind to IP  localhost successful");
            }
        } else {
            const std::string conf_bind = UTL_str_trim_a(APP_config_value("SMTP_OUTBOUND_BIND_IP"));
            if (!conf_bind.empty() && UTL_net_is_ipv4_address(conf_bind)) {
                if (!conn.create(conf_bind, error)) {
                    add("bind to IP  " + conf_bind + " but failed  (" + error +
                        ", please make sure it is a local IP address)");
                    conn.create("", error);
                }
            } else if (!conn.create("", error)) {
                add("bind to IP  localhost but failed  (" + error + ", please make sure it is a local IP address)");
            }
        }

        // The host must resolve.
        StringArray addresses;
        const int a_status = UTL_dns_get_a_records_status(host, addresses);
        if (a_status != DNS_STATUS_SUCCESS || addresses.empty()) {
            const bool for_now = UTL_dns_status_is_temporary(a_status);
            message = host + (for_now ? " Unable to resolve domain name, network connection or DNS server maybe "
                                        "unavailable"
                                      : " Unable to resolve domain name, please check the spelling");
            add_raw(target == Target::Relay ? ", SMTP_EXTRELAY_HOST " + message : ", " + message);
            transcript += "[S] Unable to resolve Host " + host + " and mail delivery terminated\n";
            // A temporary DNS failure is retried from every slot, a permanent one up to slot 90.
            // The next MX host is tried in both cases, as `stop` stays false.
            result = for_now || slot_number <= 90 ? -2 : -1;
            skip_quit = true;
            host_done = true;
        }

        std::string reply;
        std::string ehlo_reply;
        std::string peer_ip;
        if (!host_done) {
            // Only the first address is tried; a host with several addresses gets no second
            // attempt within this round.
            if (!conn.open() || !conn.connect(addresses.front(), port)) {
                transcript += "[S] Connection refused\n";
                host_failed("failed", "Connection to the destination SMTP server is refused.", -2, true);
            }
        }
        if (!host_done) {
            peer_ip = conn.peer_address();
            add("successful, IP address is " + peer_ip);
            // Never to ourselves: the address and port of one of our own
            // SMTP listeners.
            std::function<int(const std::string&, int)> check;
            {
                std::lock_guard<std::mutex> g(listener_check_lock());
                // The check is copied so that it runs without the lock. A check that itself took
                // the lock, or ran for long, would otherwise block other deliveries.
                check = listener_check();
            }
            if (is_local_address(peer_ip) && check && check(peer_ip, port)) {
                // For a domain this server backs up, finding itself further down the list means
                // that the better hosts failed just now, so the mail waits (-2). In any other case
                // the domain leads straight back here and no retry would change that (-1).
                if (index > 0 && backup_mx) {
                    message = "the local MX host must be skipped to avoid email message looping effect that mail "
                              "keeps on forwarding to the local MX itself and never get out";
                    add(message);
                    result = -2;
                } else {
                    UTL_log_trace("UTL_smtp_deliver_email() - mail loop detected: " + domain + "=" + peer_ip);
                    message = "mail for " + domain + " loops back to myself";
                    add(message);
                    result = -1;
                }
                // Hosts after this one are not tried: in a list ordered by preference they rank no
                // better than this server, and passing mail to them could send it in circles.
                stop = true;
                host_done = true;
            }
        }

        // Commands: EHLO or HELO, AUTH, MAIL, RCPT.
        std::string commands[4];
        // Every slot greets with EHLO (so a retry keeps STARTTLS); HELO only
        // when the settings ask for it or the peer refuses EHLO.
        const bool use_helo = APP_config_value("SMTP_USE_HELO") == "YES";
        commands[0] = (use_helo ? "HELO " : "EHLO ") + ehlo_name + "\r\n";
        if (plan_auth) {
            std::string plain;
            plain.push_back('\0');
            plain += relay_user;
            plain.push_back('\0');
            plain += relay_pass;
            commands[1] = "AUTH PLAIN " + base64(plain) + "\r\n";
        }
        commands[2] = "MAIL FROM:<" + mail + ">\r\n";
        commands[3] = "RCPT TO:<" + rcpt + ">\r\n";
        if (!host_done) add((use_helo ? "using HELO " : "using EHLO ") + ehlo_name);

        // Greeting.
        if (!host_done) {
            int g = read_reply(conn, reply, 0);
            if (g == 0) {
                result = -2;
                if (plan_auth) {
                    message = "SMTP command request sent but no response received";
                    add(message);
                } else {
                    message = ", connection established to peer host but no Welcome banner received";
                    add(message);
                }
                skip_quit = true;
                host_done = true;
            } else if (g < 0) {
                result = -2;
                if (plan_auth) {
                    message = "Connection is closed by the destination SMTP server after an AUTH command.";
                    add("abrupt disconnection follows a SMTP command request");
                } else {
                    message = "Connection is closed by the destination SMTP server.";
                    add(", connection established to peer host but no Welcome banner received");
                }
                skip_quit = true;
                host_done = true;
            } else if (!greeting_well_formed(reply)) {
                // Garbled, or still going on at the read limits: the peer is
                // not fit to talk to now; try again later.
                transcript += "[R] " + reply_shown(reply) + "\n";
                message = "The destination SMTP server sent a garbled or oversized Welcome banner.";
                add("connection established to peer host but the Welcome banner is garbled or too long");
                result = -2;
                skip_quit = true;
                host_done = true;
            } else {
                transcript += "[R] " + reply_shown(reply) + "\n";
                const std::string code = reply_code(reply);
                const char cls = code.empty() ? 0 : code[0];
                if (cls == '4' || cls == '5') {
                    message = trim_reply(reply);
                    result = cls == '4' ? -2 : -1;
                    add("but service denied, error message is: " + message);
                    if (cls == '4') {
                        for (const char* ptr : {"DNS:NR", "No PTR record", "did not have a PTR record",
                                                "Cannot reverse lookup", "cannot find your reverse hostname",
                                                "no reverse DNS entry"}) {
                            if (reply.find(ptr) != std::string::npos) {
                                add_raw(", because Your SMTP IP addr. does not have a PTR record");
                                result = -1;
                                break;
                            }
                        }
                        if (reply.find("mailbox unavailable") != std::string::npos) result = -1;
                    }
                    host_done = true;
                } else if (cls != '2') {
                    add_raw(" \"" + transcript + "\" ");
                    result = -1;
                    host_done = true;
                }
            }
        }

        // Command loop.
        bool helo_fallback_used = false;
        bool restart = true;
        while (!host_done && restart) {
            restart = false;
            for (int i = 0; i < 4 && !host_done && !restart; ++i) {
                if (commands[i].empty()) continue;
                std::string command = commands[i];
                const bool is_mail = i == 2;
                if (is_mail && need_utf8 && offers(ehlo_reply, "SMTPUTF8")) command = "MAIL FROM:<" + mail + "> SMTPUTF8\r\n";
                if (i == 1 && !conn.tls() && !is_local_address(peer_ip)) {
                    // The relay's password never crosses the network in clear.
                    message = "AUTH withheld: the relay did not offer STARTTLS";
                    add(message);
                    result = -2;
                    host_done = true;
                    break;
                }
                const std::string shown = i == 1 ? std::string("AUTH PLAIN ****") : command.substr(0, command.size() - 2);
                if (!conn.send(command)) {
                    command_not_sent();
                    break;
                }
                int r = read_reply(conn, reply, i == 0 ? 1 : 2);
                transcript += "[S] " + shown + "\n";
                if (r <= 0) {
                    if (i == 0 && !helo_fallback_used && r == 0) {
                        helo_fallback_used = true;
                        if (!use_helo) add("no reply to EHLO, using HELO " + ehlo_name);
                        commands[0] = "HELO " + ehlo_name + "\r\n";
                        restart = true;
                        break;
                    }
                    command_not_answered();
                    break;
                }
                transcript += "[R] " + reply_shown(reply) + "\n";
                const std::string code = reply_code(reply);
                const char cls = code.empty() ? 0 : code[0];
                if (cls == '2') {
                    if (i == 0 && qor::ascii_iequals(command.substr(0, 4), "EHLO")) {
                        ehlo_reply = reply;
                        if (conn.tls()) continue;
                        if (need_utf8 && !offers(reply, "SMTPUTF8") && reply.find("UTF8SMTPbis") == std::string::npos) {
                            result = -3;
                            message = trim_reply(reply);
                            add("the recipient's server cannot take an internationalised message");
                            host_done = true;
                            break;
                        }
                        if (reply.find("STARTTLS") == std::string::npos || !tls_wanted) continue;
                        ctx.reset(SSL_CTX_new(TLS_client_method()));
                        if (!ctx) continue;
                        SSL_CTX_set_options(ctx.get(), SSL_OP_ALL);
                        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
                        if (verify_cn) SSL_CTX_set_default_verify_paths(ctx.get());
                        std::string tls_reply;
                        if (!conn.send("STARTTLS\r\n")) {
                            command_not_sent();
                            break;
                        }
                        if (read_reply(conn, tls_reply, 2) <= 0) {
                            command_not_answered();
                            break;
                        }
                        if (tls_reply.empty() || tls_reply[0] != '2') continue;  // on in plain
                        transcript += "[S] STARTTLS\n[R] " + reply_shown(tls_reply) + "\n";
                        if (!conn.start_tls(ctx.get(), host)) {
                            host_failed("error occurs during STARTTLS", "Error occurs during STARTTLS", -2, true);
                            break;
                        }
                        add("STARTTLS secured connection established");
                        const PeerIdentity id = check_peer_identity(conn.ssl(), verify_cn, display, host, ascii);
                        if (!id.name_ok && (id.had_cert || verify_cn)) {
                            add_raw(", CN of recipient mail server certificate (" + id.cn +
                                    ") does not match with MX or hostname");
                            if (!id.had_cert) add("the recipient mail server presented no certificate");
                        } else if (verify_cn && !id.chain_ok) {
                            add_raw(", certificate of recipient mail server (" + id.cn +
                                    ") could not be verified: " + id.chain_error);
                        }
                        if (verify_cn && !(id.name_ok && id.chain_ok)) {
                            // This host fails; the next MX host may still take it.
                            host_failed("stop mail sending due to local security regulation",
                                        id.name_ok ? "Mail couldn't be sent because the peer's server certificate "
                                                     "could not be verified (" + id.chain_error + ")."
                                                   : "Mail couldn't be sent because the CN within peer's server "
                                                     "certificate deos not match its hostname.",
                                        -1, false);
                            break;
                        }
                        if (!id.name_ok && id.had_cert)
                            add("but email messages can still be sent with confidentiality as usual. however, "
                                "the identity of server on the other end may cause a security concern");
                        restart = true;
                        break;
                    }
                    if (i == 3) break;  // recipient accepted: data follows
                    continue;
                }
                if (i == 0 && cls == '5' && qor::ascii_iequals(command.substr(0, 4), "EHLO")) {
                    add("EHLO refused, using HELO " + ehlo_name);
                    commands[0] = "HELO " + ehlo_name + "\r\n";
                    restart = true;
                    break;
                }
                if (cls == '4' || cls == '5') {
                    refused(reply);
                    // A refused sender or recipient is refused by every host.
                    if (cls == '5' && (i == 2 || i == 3)) stop = true;
                    break;
                }
                // Any other class: on with the next command.
            }
            if (!host_done && !restart) {
                // RCPT accepted: the data.
                transcript += "[S] DATA\n";
                if (!conn.send("DATA\r\n") || read_reply(conn, reply, 2) <= 0) {
                    host_failed("error occurs after sending DATA command", "Error occurs after sending DATA command",
                                -2, true);
                    break;
                }
                transcript += "[R] " + reply_shown(reply) + "\n";
                if (reply_code(reply) != "354") {
                    refused(reply);
                    if (reply[0] == '5') stop = true;
                    break;
                }
                int fd = ::open(message_path.c_str(), O_RDONLY | O_CLOEXEC);
                bool sent = fd >= 0;
                qor::smtp_client::DotStuffer stuffer;
                std::string out;
                char chunk[4096];
                while (sent) {
                    ssize_t n = ::read(fd, chunk, sizeof chunk);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) {
                        sent = n == 0;
                        break;
                    }
                    out.clear();
                    stuffer.feed(chunk, static_cast<std::size_t>(n), out);
                    sent = conn.send(out) == 1;
                    if (!sent || i_quit.load() || (abort_flag && abort_flag->load() == 1) || slot.abort.load()) {
                        sent = false;
                        break;
                    }
                }
                if (fd >= 0) ::close(fd);
                if (!sent) {
                    const char* why = "Socket error occured during mail body delivery";
                    if (i_quit.load())
                        why = "Server is shutting down, mail delivery will be aborted";
                    else if (abort_flag && abort_flag->load() == 1)
                        why = "Object (AppCmdProcessor) is shutting down, mail delivery will be aborted";
                    else if (slot.abort.load())
                        why = "SMTP session is interrupted";
                    else if (fd < 0)
                        why = "Error occured during mail body delivery";
                    host_failed("error occurs during mail DATA transfer", why, -2, true);
                    break;
                }
                if (!conn.send(stuffer.terminator()) || read_reply(conn, reply, 2, kDataEndWaitMs) <= 0) {
                    host_failed(nullptr, "Mail was delivered but the destination SMTP server did not respond.", -2,
                                true);
                    break;
                }
                if (reply.find("250 ") == std::string::npos && reply.rfind("250-", 0) == 0)
                    conn.receive(reply, kReplyWaitMs);
                transcript += "[R] " + reply_shown(reply) + "\n";
                if (reply_code(reply) == "250") {
                    if (delivered) delivered();
                    message = "Mail is delivered successfully.";
                    add("mail delivered successfully");
                    result = 1;
                    stop = true;
                } else {
                    add("mail data has been sent but not accepted");
                    refused(reply);
                    if (reply[0] == '5') stop = true;
                }
                host_done = true;
            }
        }

        // QUIT, unless the connection is already unusable.
        if (conn.open() && !skip_quit && !peer_ip.empty()) {
            transcript += "[S] QUIT\n";
            if (conn.send("QUIT\r\n")) {
                std::string bye;
                if (read_reply(conn, bye, 2, 10000) > 0) transcript += "[R] " + reply_shown(bye) + "\n";
            }
        }
        conn.close();

        if (stop) break;
        add("unable to send mail from this MX host, prepare to try next available MX host");
        if (index < 2) add_raw("(" + transcript + ")");
        if (index >= 1 && notice) {
            // A failure notice tries at most two hosts, and fails for good
            // once the second has failed.
            result = -1;
            break;
        }
    }
    return finish();
}
