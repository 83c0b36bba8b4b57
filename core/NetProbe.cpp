#include "core/NetProbe.h"

#include "core/AppState.h"
#include "core/Status.h"
#include "core/Validators.h"
#include "platform/CaseFold.h"

#include <cstdlib>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono;

namespace qor {

namespace {

std::mutex g_gate_mu;
std::function<bool()> g_probe_gate;

bool probe_allowed()
{
    if (i_quit.load()) return false;
    std::lock_guard<std::mutex> g(g_gate_mu);
    return g_probe_gate && g_probe_gate();
}

// An owned socket descriptor.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
};

// Waits until the socket is ready for `events` or the time runs out; false
// on time-out, error or shutdown. Waits in slices so a shutdown ends it.
bool wait_ready(int fd, short events, milliseconds limit)
{
    const auto deadline = steady_clock::now() + limit;
    for (;;) {
        if (i_quit.load()) return false;
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 500)));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// Resolves host (a name or an IPv4 address) to IPv4 addresses.
bool resolve_ipv4(const std::string& host, std::vector<sockaddr_in>& out)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    for (addrinfo* a = res; a; a = a->ai_next)
        if (a->ai_family == AF_INET) out.push_back(*reinterpret_cast<sockaddr_in*>(a->ai_addr));
    ::freeaddrinfo(res);
    return !out.empty();
}

// A non-blocking stream socket, bound to `bind_ip` when that is given.
int make_socket(const std::string& bind_ip)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (!bind_ip.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, bind_ip.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// Connects `fd` to the first address of host that accepts, within the limit.
bool connect_to(int fd, const std::string& host, int port)
{
    std::vector<sockaddr_in> addresses;
    if (port <= 0 || port > 65535 || !resolve_ipv4(host, addresses)) return false;
    sockaddr_in to = addresses.front();
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return true;
    if (errno != EINPROGRESS) return false;
    if (!wait_ready(fd, POLLOUT, kNetConnectTimeout)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// One bounded receive of at most `max` bytes; -1 on error or time-out.
long receive_some(int fd, char* buf, std::size_t max)
{
    for (;;) {
        if (!wait_ready(fd, POLLIN, kNetIoTimeout)) return -1;
        const ssize_t n = ::recv(fd, buf, max, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
}

bool send_all_plain(int fd, std::string_view data)
{
    while (!data.empty()) {
        if (!wait_ready(fd, POLLOUT, kNetIoTimeout)) return false;
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) data.remove_prefix(static_cast<std::size_t>(n));
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
    return true;
}

// The first reply of a freshly connected peer, up to 255 bytes ("" when
// nothing came in time).
std::string first_reply(int fd)
{
    char buf[256] = {};
    const long n = receive_some(fd, buf, 255);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// ---- TLS ------------------------------------------------------------------

// The client context: verifies the peer against the system's authorities and
// the configured extra CA file; TLS 1.2 at least. Built once.
SSL_CTX* client_context()
{
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (!c) return c;
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_default_verify_paths(c);
        const std::string ca = s_vendor_ca_file.get();
        if (!ca.empty()) SSL_CTX_load_verify_locations(c, ca.c_str(), nullptr);
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        return c;
    }();
    return ctx;
}

// The kept session of the utility web service; taken out for one request
// and put back (replaced) after it, under one lock.
std::mutex g_session_mu;
SSL_SESSION* g_kept_session = nullptr;

SSL_SESSION* take_kept_session()
{
    std::lock_guard<std::mutex> g(g_session_mu);
    SSL_SESSION* s = g_kept_session;
    g_kept_session = nullptr;
    return s;
}

void keep_session(SSL_SESSION* s)
{
    std::lock_guard<std::mutex> g(g_session_mu);
    if (g_kept_session) SSL_SESSION_free(g_kept_session);
    g_kept_session = s;
}

struct SslDeleter {
    void operator()(SSL* s) const { SSL_free(s); }
};

// Runs one TLS call until it completes, waiting (bounded) on the socket as
// the library asks. The call's result, or -1 on time-out or a hard error.
template <class F>
int tls_call(SSL* ssl, int fd, F call)
{
    for (;;) {
        ERR_clear_error();
        const int r = call();
        if (r > 0) return r;
        const int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ) {
            if (!wait_ready(fd, POLLIN, kNetIoTimeout)) return -1;
        } else if (e == SSL_ERROR_WANT_WRITE) {
            if (!wait_ready(fd, POLLOUT, kNetIoTimeout)) return -1;
        } else if (e == SSL_ERROR_ZERO_RETURN) {
            return 0;
        } else {
            return -1;
        }
    }
}

// Reads everything the peer sends until it closes (or the response is
// complete by its own framing); false on a read failure or time-out before
// the header ended, or a response too large.
struct Reader {
    int fd;
    SSL* ssl;
    // 0 end of data, -1 failure, else the bytes read.
    long read(char* buf, std::size_t max)
    {
        if (!ssl) return receive_some(fd, buf, max);
        std::size_t got = 0;
        const int r = tls_call(ssl, fd, [&] { return SSL_read_ex(ssl, buf, max, &got) == 1 ? 1 : 0; });
        if (r > 0) return static_cast<long>(got);
        // A peer that closes without close_notify ends the data as well.
        return r == 0 || ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING ? 0 : -1;
    }
};

bool host_is_vendor(const std::string& host, int port)
{
    const std::string vendor = s_vendor_host.get();
    return !vendor.empty() && port == i_vendor_port.load() && qor::casefold(host) == qor::casefold(vendor);
}

}  // namespace

bool http_parse_head(std::string_view head, HttpResponseHead& out)
{
    out = HttpResponseHead{};
    std::size_t eol = head.find("\r\n");
    std::string_view status_line = head.substr(0, eol);
    // "HTTP/1.x NNN reason"
    if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ') return false;
    int code = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (status_line[i] < '0' || status_line[i] > '9') return false;
        code = code * 10 + (status_line[i] - '0');
    }
    if (status_line.size() > 12 && status_line[12] != ' ') return false;
    out.status = code;
    while (eol != std::string_view::npos) {
        const std::size_t start = eol + 2;
        eol = head.find("\r\n", start);
        std::string_view line = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = qor::casefold(line.substr(0, colon));
        std::string value(line.substr(colon + 1));
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        if (name == "transfer-encoding") {
            if (qor::casefold(value).find("chunked") != std::string::npos) out.chunked = true;
        } else if (name == "content-length") {
            if (value.empty() || value.size() > 15 || value.find_first_not_of("0123456789") != std::string::npos)
                return false;
            const long long n = std::stoll(value);
            if (out.content_length >= 0 && out.content_length != n) return false;  // conflicting lengths
            out.content_length = n;
        }
    }
    return true;
}

bool http_decode_chunked(std::string_view raw, std::string& out)
{
    std::string body;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t eol = raw.find("\r\n", pos);
        if (eol == std::string_view::npos) return false;
        std::string_view size_text = raw.substr(pos, eol - pos);
        const std::size_t ext = size_text.find(';');
        if (ext != std::string_view::npos) size_text = size_text.substr(0, ext);
        while (!size_text.empty() && (size_text.back() == ' ' || size_text.back() == '\t')) size_text.remove_suffix(1);
        if (size_text.empty() || size_text.size() > 8) return false;
        std::size_t size = 0;
        for (char c : size_text) {
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return false;
            size = size * 16 + static_cast<std::size_t>(d);
        }
        pos = eol + 2;
        if (size == 0) {
            // Trailer fields up to the empty line.
            for (;;) {
                const std::size_t end = raw.find("\r\n", pos);
                if (end == std::string_view::npos) return false;
                if (end == pos) {
                    out = std::move(body);
                    return true;
                }
                pos = end + 2;
            }
        }
        if (raw.size() < pos + size + 2 || raw.substr(pos + size, 2) != "\r\n") return false;
        body.append(raw.substr(pos, size));
        pos += size + 2;
    }
}

}  // namespace qor

using namespace qor;

void UTL_net_set_probe_gate(std::function<bool()> gate)
{
    std::lock_guard<std::mutex> g(g_gate_mu);
    g_probe_gate = std::move(gate);
}

int UTL_net_probe_port(const std::string& host, int port, int connect_only)
{
    if (!probe_allowed()) return 0;
    Fd s(make_socket(""));
    if (s.fd < 0) {
        UTL_gui_send_server_activity_if_changed(1, "CSocket::Create Failed: Advising you to restart QOR's GUI", "N173");
        return 0;
    }
    if (!connect_to(s.fd, host, port)) return 0;
    if (connect_only == 1) return 1;
    const std::string reply = first_reply(s.fd);
    return !reply.empty() && reply.find(s_product_name.get()) != std::string::npos ? 1 : 0;
}

int UTL_net_probe_smtp_banner(const std::string& host, std::string* banner)
{
    if (i_quit.load()) return 0;
    // The port is the setting QOR_SMTP_PROBE_PORT (tests point it at a
    // loopback peer); 25 otherwise.
    int port = 25;
    if (const char* v = std::getenv("QOR_SMTP_PROBE_PORT"); v && *v) {
        const int p = std::atoi(v);
        if (p > 0 && p < 65536) port = p;
    }
    Fd s(make_socket(""));
    if (s.fd < 0 || !connect_to(s.fd, host, port)) return 0;
    const std::string reply = first_reply(s.fd);
    if (banner) *banner = reply;
    if (reply.empty()) return 0;
    if (reply[0] == '2') return 1;
    if (reply[0] == '4' || reply[0] == '5') return -1;
    return 0;
}

int UTL_net_http_request(const std::string& path, const std::string& host, const std::string& body,
                         std::string& response, std::size_t& length, int port)
{
    length = 0;
    // Request texts never carry a line break of their own.
    for (const std::string* t : {&path, &host})
        if (t->empty() || t->find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos) return 0;
    const bool vendor = host_is_vendor(host, port);
    const bool use_tls = port == 443 || vendor;

    // The outbound address when it is a dotted IPv4 address; unbound when it
    // is none or cannot be used.
    const std::string bind_ip = APP_config_value("SMTP_OUTBOUND_BIND_IP");
    Fd s(UTL_net_is_ipv4_address(bind_ip) ? make_socket(bind_ip) : -1);
    if (s.fd < 0) s.fd = make_socket("");
    if (s.fd < 0 || !connect_to(s.fd, host, port)) return 0;

    std::unique_ptr<SSL, SslDeleter> ssl;
    if (use_tls) {
        SSL_CTX* ctx = client_context();
        if (!ctx) return 0;
        ssl.reset(SSL_new(ctx));
        if (!ssl) return 0;
        SSL_set_tlsext_host_name(ssl.get(), host.c_str());
        // The name the certificate must carry: an address or a host name.
        in_addr probe{};
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
        if (::inet_pton(AF_INET, host.c_str(), &probe) == 1) {
            if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return 0;
        } else if (SSL_set1_host(ssl.get(), host.c_str()) != 1) {
            return 0;
        }
        SSL_set_fd(ssl.get(), s.fd);
        if (vendor)
            if (SSL_SESSION* kept = take_kept_session()) {
                SSL_set_session(ssl.get(), kept);
                SSL_SESSION_free(kept);  // no longer kept: a failed handshake leaves none
            }
        if (tls_call(ssl.get(), s.fd, [&] { return SSL_connect(ssl.get()); }) <= 0) return 0;
        if (SSL_get_verify_result(ssl.get()) != X509_V_OK) return 0;
    }

    std::string request = (body.empty() ? "GET " : "POST ") + path + " HTTP/1.1\r\n";
    request += "Host: " + host + "\r\n";
    request += "Connection: Close\r\n";
    request += "User-Agent: QOR-Mail-Server\r\n";
    if (!body.empty()) {
        request += "Content-Type: application/x-www-form-urlencoded\r\n";
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n";
    request += body;

    if (ssl) {
        std::size_t sent = 0;
        while (sent < request.size()) {
            std::size_t n = 0;
            if (tls_call(ssl.get(), s.fd, [&] {
                    return SSL_write_ex(ssl.get(), request.data() + sent, request.size() - sent, &n) == 1 ? 1 : 0;
                }) <= 0)
                return 0;
            sent += n;
        }
    } else if (!send_all_plain(s.fd, request)) {
        return 0;
    }

    // Reads chunks of 1,024 bytes: the header up to its blank line, then the
    // body until the framing says it is complete or the peer closes.
    Reader reader{s.fd, ssl.get()};
    std::string head, raw;
    bool head_done = false;
    HttpResponseHead info;
    char buf[1024];
    for (;;) {
        const long n = reader.read(buf, sizeof buf);
        if (n < 0) return 0;
        if (n == 0) break;
        if (!head_done) {
            head.append(buf, static_cast<std::size_t>(n));
            const std::size_t end = head.find("\r\n\r\n");
            if (end != std::string::npos) {
                raw = head.substr(end + 4);
                head.resize(end);
                head_done = true;
                if (!http_parse_head(head, info)) return 0;
            } else if (head.size() > 65536) {
                return 0;
            }
        } else {
            raw.append(buf, static_cast<std::size_t>(n));
        }
        if (raw.size() > kHttpBodyLimit + 65536) return 0;
        if (head_done && !info.chunked && info.content_length >= 0 &&
            raw.size() >= static_cast<std::size_t>(info.content_length))
            break;
        if (head_done && info.chunked && raw.size() >= 5 && raw.compare(raw.size() - 4, 4, "\r\n\r\n") == 0) {
            std::string decoded;
            if (http_decode_chunked(raw, decoded)) break;
        }
    }
    if (!head_done || info.status < 200 || info.status > 299) return 0;
    std::string content;
    if (info.chunked) {
        if (!http_decode_chunked(raw, content)) return 0;
    } else if (info.content_length >= 0) {
        if (raw.size() < static_cast<std::size_t>(info.content_length)) return 0;  // cut short
        content = raw.substr(0, static_cast<std::size_t>(info.content_length));
    } else {
        content = std::move(raw);  // framed by the close
    }
    if (content.size() > kHttpBodyLimit) return 0;

    if (ssl) {
        if (vendor)
            if (SSL_SESSION* next = SSL_get1_session(ssl.get())) keep_session(next);
        SSL_shutdown(ssl.get());
    }
    response += content;
    length = content.size();
    return 1;
}
