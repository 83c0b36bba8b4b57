#include "console/PageHttp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

namespace qor::console {

using Clock = std::chrono::steady_clock;

struct PageHttpServer::Connection {
    socket_t fd = INVALID_SOCKET;
    bool trusted = false;                      // under the server's mutex
    bool listed = false;                       // under the server's mutex
    std::list<Connection*>::iterator at;       // under the server's mutex
    // Since when its thread waits for the peer (steady clock, ns; 0: not waiting).
    std::atomic<std::int64_t> blocked_since{0};
    // Own thread only, from here on.
    std::optional<Clock::time_point> head_by;  // the untrusted request's deadline (reading, handling, writing)
    mutable bool head_late = false;            // the request missed its deadline
    bool shown = false;                        // this request showed the credential
    bool close_after = false;                  // this request's answer is the last on the connection
    std::size_t budget = 0;                    // bytes this untrusted request may still read
    httplib::Request* request = nullptr;       // the request being handled, once its head is read
    std::vector<std::string> asked_connection; // its own Connection header values
    bool asked_continue = false;               // it sent "Expect: 100-continue", held back until trusted
    httplib::Stream* stream = nullptr;
};

namespace {

thread_local void* t_connection = nullptr;

std::int64_t now_stamp() { return std::max<std::int64_t>(1, Clock::now().time_since_epoch().count()); }

// Waits up to `limit` for `events`; false on time-out or error.
bool wait_socket(socket_t fd, short events, Clock::duration limit)
{
    const Clock::time_point until = Clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left < 0) left = 0;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

// A peer that closed its end reads as end of file at once.
bool socket_alive(socket_t fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

Clock::duration seconds_and_micros(time_t sec, time_t usec)
{
    return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

void address_text(const sockaddr_storage& sa, std::string& ip, int& port)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (sa.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(sa);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (sa.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(sa);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    ip = text;
}

void answer_closes(httplib::Request& req)
{
    req.headers.erase("Connection");
    req.headers.emplace("Connection", "close");
}

}  // namespace

// The socket as cpp-httplib reads and writes it, with each read bounded by
// the read time-out and, while a head is read, by the head's deadline.
class PageHttpServer::HeadStream final : public httplib::Stream {
public:
    HeadStream(PageHttpServer& server, Connection& c, Clock::duration read_limit, Clock::duration write_limit)
        : server_(server), c_(c), read_limit_(read_limit), write_limit_(write_limit)
    {
    }

    bool is_readable() const override
    {
        Clock::duration limit = read_limit_;
        bool head_limits = false;
        if (c_.head_by && *c_.head_by - Clock::now() < limit) {
            limit = *c_.head_by - Clock::now();
            head_limits = true;
        }
        if (limit > Clock::duration::zero()) {
            PeerWait waiting(server_, c_);
            if (wait_socket(c_.fd, POLLIN, limit)) return true;
        }
        if (head_limits) c_.head_late = true;
        return false;
    }

    // Each wait is bounded by the write time-out and, while the request is
    // untrusted, by its deadline.
    bool is_writable() const override
    {
        Clock::duration limit = write_limit_;
        if (c_.head_by && *c_.head_by - Clock::now() < limit) limit = *c_.head_by - Clock::now();
        if (limit <= Clock::duration::zero()) return false;
        PeerWait waiting(server_, c_);
        return wait_socket(c_.fd, POLLOUT, limit) && socket_alive(c_.fd);
    }

    ssize_t read(char* ptr, size_t size) override
    {
        if (!c_.shown) {
            // An untrusted request that sends more than any page request
            // needs is ended, not buffered.
            if (c_.budget == 0) return -1;
            size = std::min(size, c_.budget);
        }
        if (!is_readable()) return -1;
        for (;;) {
            ssize_t n = ::recv(c_.fd, ptr, size, 0);
            if (n > 0 && !c_.shown) c_.budget -= static_cast<std::size_t>(n);
            if (n >= 0 || errno != EINTR) return n;
        }
    }

    // All of it or nothing: the library takes a short write for a whole
    // one, and a blocking send could outlast the deadline.
    ssize_t write(const char* ptr, size_t size) override
    {
        std::size_t done = 0;
        while (done < size) {
            if (!is_writable()) return -1;
            ssize_t n = ::send(c_.fd, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) done += static_cast<std::size_t>(n);
            else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        ip.clear();
        port = 0;
        if (::getpeername(c_.fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) address_text(sa, ip, port);
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        ip.clear();
        port = 0;
        if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) address_text(sa, ip, port);
    }

    socket_t socket() const override { return c_.fd; }

private:
    // While it lives, the connection waits for its peer (to send or to take
    // bytes).
    class PeerWait {
    public:
        PeerWait(PageHttpServer& server, Connection& c) : c_(c) { server.peer_wait_begins(c); }
        ~PeerWait() { c_.blocked_since = 0; }
        PeerWait(const PeerWait&) = delete;
        PeerWait& operator=(const PeerWait&) = delete;

    private:
        Connection& c_;
    };

    PageHttpServer& server_;
    Connection& c_;
    Clock::duration read_limit_;
    Clock::duration write_limit_;
};

void PageHttpServer::use_system_backlog()
{
    const socket_t s = svr_sock_;
    if (s != INVALID_SOCKET) ::listen(s, SOMAXCONN);
}

void PageHttpServer::mark_trusted()
{
    auto* c = static_cast<Connection*>(t_connection);
    if (!c) return;
    c->shown = true;
    {
        std::lock_guard<std::mutex> g(mu_);
        c->trusted = true;
    }
    end_wait(*c);
    if (c->request && !c->close_after) {
        // The client's own wish about its connection holds again.
        c->request->headers.erase("Connection");
        for (const std::string& v : c->asked_connection) c->request->headers.emplace("Connection", v);
    }
    if (c->asked_continue && c->stream) {
        c->asked_continue = false;
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (c->stream->write(kContinue, sizeof kContinue - 1) < 0) c->close_after = true;
    }
}

void PageHttpServer::close_after_answer()
{
    auto* c = static_cast<Connection*>(t_connection);
    if (!c) return;
    c->close_after = true;
    if (c->request) answer_closes(*c->request);
}

void PageHttpServer::end_waiting()
{
    std::lock_guard<std::mutex> g(mu_);
    ending_ = true;
    for (Connection* c : waiting_) {
        ::shutdown(c->fd, SHUT_RDWR);
        c->listed = false;
    }
    waiting_.clear();
}

bool PageHttpServer::begin_wait(Connection& c)
{
    std::lock_guard<std::mutex> g(mu_);
    if (ending_) return false;
    if (!c.listed) {
        c.at = waiting_.insert(waiting_.end(), &c);
        c.listed = true;
    }
    return true;
}

void PageHttpServer::peer_wait_begins(Connection& c)
{
    if (c.shown) {
        c.blocked_since = now_stamp();
        return;
    }
    std::lock_guard<std::mutex> g(mu_);
    c.blocked_since = now_stamp();
    if (c.trusted || !c.listed) return;
    std::size_t blocked = 0;
    for (Connection* w : waiting_) blocked += !w->trusted && w->blocked_since != 0 ? 1 : 0;
    // Over the cap, the one that has waited for its peer longest is ended:
    // slow and idle clients make room, quick ones (which wait for their
    // peer only for moments) are left to finish. Its descriptor is still
    // open: a connection leaves this list before its socket is closed.
    while (blocked > limits_.waiting_cap) {
        Connection* victim = nullptr;
        std::int64_t since = 0;
        for (Connection* w : waiting_) {
            if (w == &c || w->trusted) continue;
            const std::int64_t b = w->blocked_since;
            if (b != 0 && (!victim || b < since)) {
                victim = w;
                since = b;
            }
        }
        if (!victim) break;
        ::shutdown(victim->fd, SHUT_RDWR);
        victim->listed = false;
        waiting_.erase(victim->at);
        --blocked;
    }
}

void PageHttpServer::end_wait(Connection& c)
{
    c.head_by.reset();
    std::lock_guard<std::mutex> g(mu_);
    if (c.listed) waiting_.erase(c.at);
    c.listed = false;
}

bool PageHttpServer::process_and_close_socket(socket_t sock)
{
    Connection c;
    c.fd = sock;
    t_connection = &c;
    HeadStream strm(*this, c, seconds_and_micros(read_timeout_sec_, read_timeout_usec_),
                    seconds_and_micros(write_timeout_sec_, write_timeout_usec_));
    c.stream = &strm;
    // Once its head is read, and until it shows the credential, a request's
    // answer ends its connection and an "Expect: 100-continue" is held back.
    auto hold = [&c](httplib::Request& req) {
        c.request = &req;
        c.asked_connection.clear();
        for (auto [it, end] = req.headers.equal_range("Connection"); it != end; ++it)
            c.asked_connection.push_back(it->second);
        answer_closes(req);
        c.asked_continue = req.get_header_value("Expect") == "100-continue";
        if (c.asked_continue) req.headers.erase("Expect");
    };
    bool ret = false;
    for (std::size_t count = keep_alive_max_count_; count > 0 && svr_sock_ != INVALID_SOCKET; --count) {
        if (!begin_wait(c)) break;
        c.shown = false;
        c.close_after = false;
        c.asked_continue = false;
        c.budget = limits_.untrusted_bytes;
        if (count == keep_alive_max_count_) {
            c.head_by = Clock::now() + limits_.head_time;
        } else {
            // Between requests: the next one's first byte within the
            // keep-alive time, then its whole head within the head time.
            if (!wait_socket(sock, POLLIN, std::chrono::seconds(keep_alive_timeout_sec_))) break;
            c.head_by = Clock::now() + limits_.head_time;
        }
        bool connection_closed = false;
        // The wait goes on past the head, through handling and the answer:
        // it ends only when the request shows the credential.
        ret = process_request(strm, count == 1, connection_closed, hold);
        c.request = nullptr;
        end_wait(c);
        // A request that showed no credential, or whose answer closes, is
        // the last on its connection: nothing sent after it is read.
        if (!ret || connection_closed || c.head_late || !c.shown || c.close_after) break;
    }
    end_wait(c);
    t_connection = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
}

}  // namespace qor::console
