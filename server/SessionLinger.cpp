// Ending a connection after the last reply: sending shut down, what the
// client still sends read and dropped for a bounded time, then closed.
#include "server/SessionLinger.h"

#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/HostLoop.h"

namespace {

// Bytes read per readiness event: the loop serves everyone else between.
constexpr std::size_t kReadPerEvent = 16 * 1024;

class Lingering;

// The deadline's timer descriptor, served by the same loop.
class Deadline : public SocketHandler {
public:
    explicit Deadline(Lingering* owner) : owner_(owner) {}
    void on_receive() override;
    void on_close(int error) override;

private:
    Lingering* owner_;  // lives as long as this handler (the registry holds both)
};

class Lingering : public SocketHandler {
public:
    Lingering(HostLoop* loop, int fd, int timer_fd) : loop(loop), fd(fd), timer_fd(timer_fd) {}

    void on_receive() override;
    void on_close(int error) override;

    HostLoop* const loop;
    const int fd;
    const int timer_fd;
    std::size_t taken = 0;
};

struct Entry {
    std::shared_ptr<Lingering> connection;
    std::shared_ptr<Deadline> deadline;
};

std::mutex g_mu;
std::unordered_map<Lingering*, Entry>& registry()
{
    static auto* m = new std::unordered_map<Lingering*, Entry>;  // never destroyed: loops end late
    return *m;
}
std::atomic<std::size_t> g_count{0};

// Closes both descriptors of a connection taken out of the registry, out
// of its loop first when `detach` (the caller is that loop's thread, or the
// loop no longer runs). The handlers live on until their callers let go.
void close_entry(const Entry& e, bool detach)
{
    Lingering* l = e.connection.get();
    if (detach) {
        l->loop->detach(l->fd);
        l->loop->detach(l->timer_fd);
    }
    ::close(l->fd);
    ::close(l->timer_fd);
}

// Ends one lingering connection, from its loop's thread.
void finish(Lingering* l)
{
    Entry gone;
    {
        std::lock_guard<std::mutex> g(g_mu);
        auto it = registry().find(l);
        if (it == registry().end()) return;
        gone = std::move(it->second);
        registry().erase(it);
        g_count.fetch_sub(1);
    }
    close_entry(gone, true);
}

void Lingering::on_receive()
{
    char buffer[4096];
    std::size_t read_now = 0;
    while (read_now < kReadPerEvent) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            read_now += static_cast<std::size_t>(n);
            taken += static_cast<std::size_t>(n);
            if (taken >= kLingerMaxBytes) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        break;  // the client's end of file, or an error
    }
    if (read_now >= kReadPerEvent && taken < kLingerMaxBytes) return;  // more next round
    finish(this);
}

void Lingering::on_close(int error)
{
    (void)error;
    finish(this);
}

void Deadline::on_receive() { finish(owner_); }

void Deadline::on_close(int error)
{
    (void)error;
    finish(owner_);
}

}  // namespace

void APP_linger_close(HostLoop* loop, int fd)
{
    if (fd < 0) return;
    int timer_fd = -1;
    try {
        if (loop == nullptr || !loop->on_host_thread() || loop->shutdown_requested() ||
            g_count.load() >= kLingerMaxConnections) {
            ::close(fd);
            return;
        }
        timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        itimerspec at{};
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kLingerDeadline).count();
        at.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        at.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        if (timer_fd < 0 || ::timerfd_settime(timer_fd, 0, &at, nullptr) != 0) {
            // Without a deadline nothing may linger.
            if (timer_fd >= 0) ::close(timer_fd);
            ::close(fd);
            return;
        }
        // The client sees its end of file now; its late bytes are taken below.
        ::shutdown(fd, SHUT_WR);
        auto connection = std::make_shared<Lingering>(loop, fd, timer_fd);
        auto deadline = std::make_shared<Deadline>(connection.get());
        {
            std::lock_guard<std::mutex> g(g_mu);
            registry().emplace(connection.get(), Entry{connection, deadline});
            g_count.fetch_add(1);
        }
        timer_fd = -1;  // the registry's now
        if (!loop->attach(connection->timer_fd, deadline, ev_read) || !loop->attach(fd, connection, ev_read))
            finish(connection.get());
    } catch (...) {
        // Out of memory, say: no descriptor is lost.
        if (timer_fd >= 0) {
            ::close(timer_fd);
            ::close(fd);
        }
    }
}

void APP_linger_close_all(HostLoop* loop)
{
    std::vector<Entry> all;
    {
        std::lock_guard<std::mutex> g(g_mu);
        for (auto it = registry().begin(); it != registry().end();) {
            if (loop == nullptr || it->first->loop == loop) {
                all.push_back(std::move(it->second));
                it = registry().erase(it);
                g_count.fetch_sub(1);
            } else {
                ++it;
            }
        }
    }
    // A loop other than the caller's is not touched (it may be gone); its
    // descriptors just close, which ends their watch as well.
    const bool detach = loop != nullptr && (!loop->running() || loop->on_host_thread());
    for (const Entry& e : all) close_entry(e, detach);
}

std::size_t APP_lingering_count() { return g_count.load(); }
