#include "console/PageHttp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qor::console {

using Clock = std::chrono::steady_clock;

struct PageHttpServer::Connection {
    socket_t fd = INVALID_SOCKET;
    bool trusted = false;                      // under the server's mutex
    bool listed = false;                       // under the server's mutex
    std::list<Connection*>::iterator at;       // under the server's mutex
    std::optional<Clock::time_point> head_by;  // own thread only: the untrusted request's deadline
    mutable bool head_late = false;            // own thread only: the request missed its deadline
    bool shown = false;                        // own thread only: this request showed the credential
    std::size_t budget = 0;                    // own thread only: bytes this untrusted request may still read
};

namespace {

thread_local void* t_connection = nullptr;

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

}  // namespace

// The socket as cpp-httplib reads and writes it, with each read bounded by
// the read time-out and, while a head is read, by the head's deadline.
class PageHttpServer::HeadStream final : public httplib::Stream {
public:
    HeadStream(Connection& c, Clock::duration read_limit, Clock::duration write_limit)
        : c_(c), read_limit_(read_limit), write_limit_(write_limit)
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
        if (limit > Clock::duration::zero() && wait_socket(c_.fd, POLLIN, limit)) return true;
        if (head_limits) c_.head_late = true;
        return false;
    }

    bool is_writable() const override { return wait_socket(c_.fd, POLLOUT, write_limit_) && socket_alive(c_.fd); }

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

    ssize_t write(const char* ptr, size_t size) override
    {
        if (!is_writable()) return -1;
        for (;;) {
            ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
            if (n >= 0 || errno != EINTR) return n;
        }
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
    Connection& c_;
    Clock::duration read_limit_;
    Clock::duration write_limit_;
};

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
}

void PageHttpServer::request_read_done()
{
    if (auto* c = static_cast<Connection*>(t_connection)) end_wait(*c);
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
    std::size_t untrusted = 0;
    for (Connection* w : waiting_) untrusted += w->trusted ? 0 : 1;
    // The longest waiting are ended first. Their descriptors are still open:
    // a connection leaves this list before its socket is closed.
    for (auto it = waiting_.begin(); untrusted > limits_.waiting_cap && it != waiting_.end();) {
        Connection* w = *it;
        if (w == &c || w->trusted) {
            ++it;
            continue;
        }
        ::shutdown(w->fd, SHUT_RDWR);
        w->listed = false;
        it = waiting_.erase(it);
        --untrusted;
    }
    return true;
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
    HeadStream strm(c, seconds_and_micros(read_timeout_sec_, read_timeout_usec_),
                    seconds_and_micros(write_timeout_sec_, write_timeout_usec_));
    bool ret = false;
    for (std::size_t count = keep_alive_max_count_; count > 0 && svr_sock_ != INVALID_SOCKET; --count) {
        if (!begin_wait(c)) break;
        c.shown = false;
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
        // The wait goes on past the head: it ends when the request shows
        // the credential or reads nothing more.
        ret = process_request(strm, count == 1, connection_closed, [](httplib::Request&) {});
        end_wait(c);
        // A head that came too late is answered (400) and its connection
        // closed, never given another head time.
        if (!ret || connection_closed || c.head_late) break;
    }
    end_wait(c);
    t_connection = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
}

}  // namespace qor::console
