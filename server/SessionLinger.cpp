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

using Clock = std::chrono::steady_clock;

// How often a loop looks for lingering connections past their deadline.
constexpr std::chrono::milliseconds kSweepInterval{250};
// Bytes read per readiness event: the loop serves everyone else between.
constexpr std::size_t kReadPerEvent = 16 * 1024;

class Lingerer;
class Sweeper;

// A loop's lingering connections (by descriptor) and the timer descriptor
// that watches their deadlines while there are any.
struct LoopState {
    std::unordered_map<int, std::shared_ptr<Lingerer>> open;
    std::shared_ptr<Sweeper> sweeper;
};

std::mutex g_mu;  // guards g_loops (each loop's entries are its own thread's)
std::unordered_map<HostLoop*, LoopState>& loops()
{
    static auto* m = new std::unordered_map<HostLoop*, LoopState>;  // never destroyed: loops end late
    return *m;
}
std::atomic<std::size_t> g_count{0};

void end_lingering(HostLoop* loop, int fd);

bool may_touch_loop(HostLoop* loop) { return !loop->running() || loop->on_host_thread(); }

class Lingerer : public SocketHandler {
public:
    Lingerer(HostLoop* loop, int fd) : loop_(loop), fd_(fd), deadline_(Clock::now() + kLingerDeadline) {}

    void on_receive() override
    {
        char buffer[4096];
        std::size_t read_now = 0;
        while (read_now < kReadPerEvent) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                read_now += static_cast<std::size_t>(n);
                taken_ += static_cast<std::size_t>(n);
                if (taken_ >= kLingerMaxBytes) break;
                continue;
            }
            if (n < 0 && (errno == EINTR)) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            break;  // the client's end of file, or an error
        }
        if (read_now >= kReadPerEvent && taken_ < kLingerMaxBytes) return;  // more next round
        end_lingering(loop_, fd_);
    }

    void on_close(int error) override
    {
        (void)error;
        end_lingering(loop_, fd_);
    }

    bool expired(Clock::time_point now) const { return now >= deadline_; }

private:
    HostLoop* loop_;
    int fd_;
    Clock::time_point deadline_;
    std::size_t taken_ = 0;
};

class Sweeper : public SocketHandler {
public:
    Sweeper(HostLoop* loop, int fd) : loop_(loop), fd_(fd) {}
    ~Sweeper() override
    {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

    void on_receive() override
    {
        uint64_t ticks = 0;
        ssize_t r = ::read(fd_, &ticks, sizeof ticks);
        (void)r;
        const Clock::time_point now = Clock::now();
        std::vector<int> due;
        {
            std::lock_guard<std::mutex> g(g_mu);
            auto it = loops().find(loop_);
            if (it == loops().end()) return;
            for (const auto& [fd, l] : it->second.open)
                if (l->expired(now)) due.push_back(fd);
        }
        for (int fd : due) end_lingering(loop_, fd);
    }

private:
    HostLoop* loop_;
    int fd_;
};

// Host thread of `loop` (or a stopped loop): the connection is over.
void end_lingering(HostLoop* loop, int fd)
{
    std::shared_ptr<Lingerer> gone;
    std::shared_ptr<Sweeper> idle_sweeper;
    {
        std::lock_guard<std::mutex> g(g_mu);
        auto it = loops().find(loop);
        if (it == loops().end()) return;
        auto entry = it->second.open.find(fd);
        if (entry == it->second.open.end()) return;
        gone = std::move(entry->second);
        it->second.open.erase(entry);
        g_count.fetch_sub(1);
        // The timer descriptor goes with the last lingering connection, so
        // that an idle loop holds none.
        if (it->second.open.empty()) idle_sweeper = std::move(it->second.sweeper);
    }
    if (may_touch_loop(loop)) {
        loop->detach(fd);
        if (idle_sweeper) loop->detach(idle_sweeper->fd());
    }
    ::close(fd);
    // idle_sweeper closes its descriptor as it goes.
}

}  // namespace

void APP_linger_close(HostLoop* loop, int fd)
{
    if (fd < 0) return;
    try {
        if (loop == nullptr || !loop->on_host_thread() || loop->shutdown_requested() ||
            g_count.load() >= kLingerMaxConnections) {
            ::close(fd);
            return;
        }
        // The client sees its end of file now; its late bytes are taken below.
        ::shutdown(fd, SHUT_WR);
        auto lingerer = std::make_shared<Lingerer>(loop, fd);
        std::shared_ptr<Sweeper> new_sweeper;
        {
            std::lock_guard<std::mutex> g(g_mu);
            LoopState& state = loops()[loop];
            if (!state.sweeper) {
                const int tfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
                if (tfd < 0) {
                    ::close(fd);
                    return;
                }
                state.sweeper = std::make_shared<Sweeper>(loop, tfd);
                new_sweeper = state.sweeper;
            }
            state.open[fd] = lingerer;
            g_count.fetch_add(1);
        }
        if (new_sweeper) {
            itimerspec every{};
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kSweepInterval).count();
            every.it_interval.tv_sec = static_cast<time_t>(ns / 1000000000);
            every.it_interval.tv_nsec = static_cast<long>(ns % 1000000000);
            every.it_value = every.it_interval;
            if (::timerfd_settime(new_sweeper->fd(), 0, &every, nullptr) != 0 ||
                !loop->attach(new_sweeper->fd(), new_sweeper, ev_read)) {
                // Without a deadline nothing may linger.
                end_lingering(loop, fd);
                return;
            }
        }
        if (!loop->attach(fd, lingerer, ev_read)) end_lingering(loop, fd);
    } catch (...) {
        // Out of memory, say: the descriptor is not lost.
        std::lock_guard<std::mutex> g(g_mu);
        auto it = loops().find(loop);
        if (it == loops().end() || it->second.open.count(fd) == 0) ::close(fd);
    }
}

void APP_linger_close_all(HostLoop* loop)
{
    std::vector<std::pair<HostLoop*, int>> all;
    {
        std::lock_guard<std::mutex> g(g_mu);
        for (const auto& [l, state] : loops()) {
            if (loop != nullptr && l != loop) continue;
            for (const auto& entry : state.open) all.emplace_back(l, entry.first);
        }
    }
    for (const auto& [l, fd] : all) end_lingering(l, fd);
}

std::size_t APP_lingering_count() { return g_count.load(); }
