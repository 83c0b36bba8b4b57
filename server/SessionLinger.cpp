// Ending a connection after the last reply: sending shut down, what the
// client still sends read and dropped for a bounded time, then closed.
//
// Each loop keeps its lingering connections and one timer descriptor that
// ends every one of them at its deadline: a lingering connection costs its
// own descriptor only, and the timer is there only while something
// lingers. All deadlines are the same time after the start, so the order
// in which connections begin to linger is the order in which their
// deadlines come; the timer is armed for the first one still waiting.
#include "server/SessionLinger.h"

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/HostLoop.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bytes read per readiness event: the loop serves everyone else between.
constexpr std::size_t kReadPerEvent = 16 * 1024;

class Lingering : public SocketHandler {
public:
    Lingering(HostLoop* loop, int fd) : loop(loop), fd(fd) {}
    void on_receive() override;
    void on_close(int error) override;

    HostLoop* const loop;
    const int fd;
    std::size_t taken = 0;
    // Steady-clock ticks of the start of the lingering or of the client's
    // last byte; read by other loops when room is made.
    std::atomic<Clock::rep> heard{Clock::now().time_since_epoch().count()};
    bool doomed = false;  // its loop was asked to end it (g_mu)
};

// A loop's lingering connections and their timer, served by that loop.
class LoopLinger : public SocketHandler {
public:
    explicit LoopLinger(HostLoop* loop) : loop(loop) {}
    ~LoopLinger() override
    {
        if (timer_fd >= 0) ::close(timer_fd);
    }
    void on_receive() override;  // the timer: deadlines have come
    void on_close(int error) override { (void)error; }

    HostLoop* const loop;
    int timer_fd = -1;
    bool armed = false;
    std::unordered_map<int, std::shared_ptr<Lingering>> open;  // by descriptor
    // Deadlines in the order they were set, which is their order in time;
    // an entry whose connection ended early just waits for its turn.
    std::deque<std::pair<Clock::time_point, std::weak_ptr<Lingering>>> deadlines;
};

std::mutex g_mu;  // guards every loop's state below
std::unordered_map<HostLoop*, std::shared_ptr<LoopLinger>>& loops()
{
    static auto* m = new std::unordered_map<HostLoop*, std::shared_ptr<LoopLinger>>;  // never destroyed: loops end late
    return *m;
}
std::atomic<std::size_t> g_count{0};

// The most connections that may linger now: kLingerMaxConnections, and no
// more than a share of the descriptor limit, so that the clients still
// being served always find descriptors (a limit lowered while the process
// runs counts from the next close on).
std::size_t linger_cap()
{
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kLingerMaxConnections;
    return std::min<std::size_t>(kLingerMaxConnections,
                                 static_cast<std::size_t>(rl.rlim_cur / kLingerDescriptorShare));
}

// Sets the timer to go off at `when` (g_mu held).
bool arm(LoopLinger& st, Clock::time_point when)
{
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(when - Clock::now()).count();
    if (left < 1000000) left = 1000000;  // at least 1 ms: 0 would disarm it
    itimerspec at{};
    at.it_value.tv_sec = static_cast<time_t>(left / 1000000000);
    at.it_value.tv_nsec = static_cast<long>(left % 1000000000);
    st.armed = ::timerfd_settime(st.timer_fd, 0, &at, nullptr) == 0;
    return st.armed;
}

// The loop's state with its timer attached to the loop, made at the first
// use (g_mu held, on the loop's thread). Null when no timer can be had.
LoopLinger* ready_state(HostLoop* loop)
{
    std::shared_ptr<LoopLinger>& st = loops()[loop];
    if (!st) st = std::make_shared<LoopLinger>(loop);
    if (st->timer_fd < 0) {
        st->timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (st->timer_fd < 0) return nullptr;
        st->armed = false;
    }
    // Attached once per loop (again when the timer lost its place there).
    if (!loop->is_attached(st->timer_fd)) {
        if (!loop->attach(st->timer_fd, st, ev_read)) return nullptr;
        st->armed = false;
    }
    return st.get();
}

// Takes one connection out of its loop's state (g_mu held); true when it
// was still there, and the caller closes it.
bool take_out(LoopLinger& st, const Lingering* l)
{
    auto it = st.open.find(l->fd);
    if (it == st.open.end() || it->second.get() != l) return false;
    st.open.erase(it);
    g_count.fetch_sub(1);
    return true;
}

void close_connection(HostLoop* loop, int fd, bool detach)
{
    if (detach) loop->detach(fd);
    ::close(fd);
}

// Lingering connections of each loop, oldest first, looked at when room is
// made.
constexpr std::size_t kRoomSearch = 64;

// When the client was last heard from: the start of the lingering or its
// last byte, now when bytes of it wait unread. With g_mu held a connection
// still listed is not closed under the look.
Clock::time_point last_heard(const Lingering& l)
{
    int waiting = 0;
    if (::ioctl(l.fd, FIONREAD, &waiting) != 0 || waiting > 0) return Clock::now();
    return Clock::time_point(Clock::duration(l.heard.load(std::memory_order_relaxed)));
}

// Takes the loop's longest-lingering connection out (g_mu held) and
// returns its descriptor for the caller to close, or -1 when nothing
// lingers there.
int take_oldest(LoopLinger& st)
{
    while (!st.deadlines.empty()) {
        std::shared_ptr<Lingering> l = st.deadlines.front().second.lock();
        st.deadlines.pop_front();
        if (l && take_out(st, l.get())) return l->fd;
    }
    return -1;
}

// Ends `target` on its own loop when it still lingers there, else that
// loop's oldest (posted to that loop; runs there).
void end_on_loop(HostLoop* other, std::weak_ptr<Lingering> target)
{
    other->post([other, target] {
        int fd = -1;
        {
            std::lock_guard<std::mutex> g(g_mu);
            auto it = loops().find(other);
            if (it == loops().end() || !it->second) return;
            std::shared_ptr<Lingering> l = target.lock();
            if (l && take_out(*it->second, l.get())) fd = l->fd;  // its deadline entry is passed over later
            else fd = take_oldest(*it->second);
        }
        if (fd >= 0) close_connection(other, fd, true);
    });
}

// Makes room for one more lingering connection on `loop` (g_mu held, on its
// thread). Closing a connection whose client still sends would reset it,
// so the one whose client has been silent longest goes, among the oldest
// of every loop: on this loop its descriptor is returned for the caller to
// close, another loop is asked to end it. Its client has had its reply and
// its end of file, and has sent nothing since, for longest.
int make_room(HostLoop* loop, LoopLinger& st)
{
    std::shared_ptr<Lingering> best;
    HostLoop* best_loop = nullptr;
    Clock::time_point best_heard = Clock::time_point::max();
    for (const auto& [l, state] : loops()) {
        if (!state) continue;
        while (!state->deadlines.empty() && state->deadlines.front().second.expired())
            state->deadlines.pop_front();
        const std::size_t look = std::min(state->deadlines.size(), kRoomSearch);
        for (std::size_t i = 0; i < look; ++i) {
            std::shared_ptr<Lingering> c = state->deadlines[i].second.lock();
            if (!c || c->doomed || state->open.count(c->fd) == 0) continue;
            const Clock::time_point heard = last_heard(*c);
            if (heard < best_heard) {
                best_heard = heard;
                best = std::move(c);
                best_loop = l;
            }
        }
    }
    if (!best) return -1;
    if (best_loop == loop) return take_out(st, best.get()) ? best->fd : -1;
    best->doomed = true;
    end_on_loop(best_loop, best);
    return -1;
}

// Ends one lingering connection, from its loop's thread.
void finish(Lingering* l)
{
    bool mine = false;
    {
        std::lock_guard<std::mutex> g(g_mu);
        auto it = loops().find(l->loop);
        if (it != loops().end() && it->second) mine = take_out(*it->second, l);
    }
    if (mine) close_connection(l->loop, l->fd, true);
}

void Lingering::on_receive()
{
    char buffer[4096];
    std::size_t read_now = 0;
    while (read_now < kReadPerEvent) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            read_now += static_cast<std::size_t>(n);
            heard.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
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

void LoopLinger::on_receive()
{
    uint64_t expirations = 0;
    while (::read(timer_fd, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    std::vector<int> due;
    int idle_timer = -1;
    {
        std::lock_guard<std::mutex> g(g_mu);
        armed = false;
        const auto now = Clock::now();
        while (!deadlines.empty()) {
            auto& [when, weak] = deadlines.front();
            std::shared_ptr<Lingering> l = weak.lock();
            if (l && when > now) break;
            if (l && take_out(*this, l.get())) due.push_back(l->fd);
            deadlines.pop_front();
        }
        if (open.empty()) {
            // Nothing lingers on this loop any more: the timer goes too, and
            // the next lingering connection makes a new one.
            deadlines.clear();
            idle_timer = std::exchange(timer_fd, -1);
        } else if (!deadlines.empty()) {
            arm(*this, deadlines.front().first);
        }
    }
    for (int fd : due) close_connection(loop, fd, true);
    if (idle_timer >= 0) close_connection(loop, idle_timer, true);
}

}  // namespace

void APP_linger_close(HostLoop* loop, int fd)
{
    if (fd < 0) return;
    int evicted = -1;
    try {
        if (loop == nullptr || !loop->on_host_thread() || loop->shutdown_requested() || linger_cap() == 0) {
            ::close(fd);
            return;
        }
        std::lock_guard<std::mutex> g(g_mu);
        LoopLinger* st = ready_state(loop);
        if (st == nullptr) {
            ::close(fd);  // without a deadline nothing may linger
            return;
        }
        // At the bound the connection that has lingered longest makes room:
        // its client has had its reply and its end of file for longest,
        // while this one's client may not have read them yet.
        if (g_count.load() >= linger_cap()) evicted = make_room(loop, *st);
        // The client sees its end of file now; its late bytes are taken below.
        ::shutdown(fd, SHUT_WR);
        auto connection = std::make_shared<Lingering>(loop, fd);
        if (!loop->attach(fd, connection, ev_read)) {
            ::close(fd);
            return;
        }
        st->deadlines.emplace_back(Clock::now() + kLingerDeadline, connection);
        st->open[fd] = std::move(connection);
        g_count.fetch_add(1);
        // Armed for the first deadline still waiting: an earlier one than this.
        if (!st->armed && !arm(*st, st->deadlines.front().first)) {
            take_out(*st, st->open[fd].get());
            close_connection(loop, fd, true);
        }
    } catch (...) {
        // Out of memory, say: the descriptor is not lost.
        if (loop != nullptr && loop->on_host_thread()) loop->detach(fd);
        ::close(fd);
    }
    if (evicted >= 0) close_connection(loop, evicted, true);
}

void APP_linger_close_all(HostLoop* loop)
{
    struct Closing {
        HostLoop* loop;
        std::vector<int> fds;
        std::shared_ptr<LoopLinger> state;  // set when its timer goes too
    };
    std::vector<Closing> all;
    {
        std::lock_guard<std::mutex> g(g_mu);
        for (auto it = loops().begin(); it != loops().end();) {
            if (loop != nullptr && it->first != loop) {
                ++it;
                continue;
            }
            LoopLinger& st = *it->second;
            Closing c{it->first, {}, nullptr};
            for (const auto& [fd, l] : st.open) c.fds.push_back(fd);
            g_count.fetch_sub(st.open.size());
            st.open.clear();
            st.deadlines.clear();
            if (loop != nullptr) {
                // The loop's own final pass: its timer goes as well, so a
                // loop that ends leaves nothing behind.
                c.state = std::move(it->second);
                it = loops().erase(it);
            } else {
                ++it;
            }
            all.push_back(std::move(c));
        }
    }
    // A loop other than the caller's is not touched (it may be gone); its
    // descriptors just close, which ends their watch as well.
    const bool detach = loop != nullptr && (!loop->running() || loop->on_host_thread());
    for (const Closing& c : all) {
        for (int fd : c.fds) close_connection(c.loop, fd, detach);
        if (c.state && c.state->timer_fd >= 0 && detach) c.loop->detach(c.state->timer_fd);
        // The state's timer descriptor closes with the state.
    }
}

std::size_t APP_lingering_count() { return g_count.load(); }
