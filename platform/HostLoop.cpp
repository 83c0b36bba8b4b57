// HostLoop: epoll readiness, a timer heap and an eventfd for posted work.
// See HostLoop.h for the rules callers follow.
//
// Each attachment gets a generation number, and the epoll data word carries
// (generation << 32 | fd). An event is delivered only while the fd's current
// attachment has that generation, so events fetched in one batch for an fd
// that a callback detached, or closed and attached again under the same
// number, are dropped instead of reaching the new owner.
#include "platform/HostLoop.h"

#include "platform/SocketErrors.h"

#include <cerrno>
#include <climits>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

constexpr uint64_t wake_token = 0;  // generation 0 is never handed out

thread_local HostLoop* t_current_loop = nullptr;

uint64_t pack(int fd, uint32_t generation)
{
    return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd);
}

int pending_bytes(int fd)
{
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0)
        return 0;
    return n;
}

int pending_error(int fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    // The error may already have been taken by a failed recv in the handler.
    return socket_error_from_errno(err ? err : ECONNRESET);
}

} // namespace

HostLoop::HostLoop()
{
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        int e = errno;
        ::close(epoll_fd_);
        throw std::system_error(e, std::generic_category(), "eventfd");
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = wake_token;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
        int e = errno;
        ::close(wake_fd_);
        ::close(epoll_fd_);
        throw std::system_error(e, std::generic_category(), "epoll_ctl");
    }
}

HostLoop::~HostLoop()
{
    // Nobody may still wait in send() on a loop being destroyed, but release
    // them rather than leave them hanging if one does.
    request_shutdown();
    ::close(wake_fd_);
    ::close(epoll_fd_);
}

void HostLoop::require_host_thread(const char* what) const
{
    // Before run() the loop is being set up by one thread; from then on only
    // the host thread may touch loop state.
    if (running_.load() && !on_host_thread())
        throw std::logic_error(std::string("HostLoop::") + what + " called off the host thread");
}

// ---- sockets ----------------------------------------------------------------

uint32_t HostLoop::epoll_mask(unsigned events) const
{
    uint32_t m = 0;
    if (events & (ev_accept | ev_read))
        m |= EPOLLIN;
    if (events & ev_read)
        m |= EPOLLRDHUP;
    if (events & ev_write)
        m |= EPOLLOUT;
    return m;  // EPOLLERR and EPOLLHUP are always reported
}

bool HostLoop::attach(int fd, const std::shared_ptr<SocketHandler>& handler, unsigned events)
{
    require_host_thread("attach");
    if (fd < 0 || !handler)
        return false;
    if (auto it = sockets_.find(fd); it != sockets_.end()) {
        // Closed without detach and the number came back: forget the old owner.
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        sockets_.erase(it);
    }
    uint32_t generation = next_generation_++;
    if (generation == 0)
        generation = next_generation_++;
    epoll_event ev{};
    ev.events = epoll_mask(events);
    ev.data.u64 = pack(fd, generation);
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0)
        return false;
    sockets_.emplace(fd, Registration{handler, events, generation});
    return true;
}

bool HostLoop::set_events(int fd, unsigned events)
{
    require_host_thread("set_events");
    auto it = sockets_.find(fd);
    if (it == sockets_.end())
        return false;
    if (it->second.events == events)
        return true;
    epoll_event ev{};
    ev.events = epoll_mask(events);
    ev.data.u64 = pack(fd, it->second.generation);
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) != 0)
        return false;
    it->second.events = events;
    return true;
}

bool HostLoop::detach(int fd)
{
    require_host_thread("detach");
    auto it = sockets_.find(fd);
    if (it == sockets_.end())
        return false;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    sockets_.erase(it);
    return true;
}

bool HostLoop::is_attached(int fd) const
{
    require_host_thread("is_attached");
    return sockets_.count(fd) != 0;
}

bool HostLoop::still_current(int fd, uint32_t generation) const
{
    auto it = sockets_.find(fd);
    return it != sockets_.end() && it->second.generation == generation;
}

void HostLoop::report_close(int fd, uint32_t generation, int error)
{
    auto it = sockets_.find(fd);
    if (it == sockets_.end() || it->second.generation != generation)
        return;
    auto handler = it->second.handler.lock();
    // Detach before the callback: the close is reported once, and the handler
    // may close the fd (or even attach it again) inside on_close.
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    sockets_.erase(it);
    if (handler)
        handler->on_close(error);
}

void HostLoop::dispatch(uint64_t data, uint32_t revents)
{
    int fd = static_cast<int>(static_cast<uint32_t>(data));
    uint32_t generation = static_cast<uint32_t>(data >> 32);
    auto it = sockets_.find(fd);
    if (it == sockets_.end() || it->second.generation != generation)
        return;  // stale: detached, or the number now belongs to someone else
    auto handler = it->second.handler.lock();
    if (!handler) {
        detach(fd);
        return;
    }

    if (it->second.events & ev_accept) {
        if (revents & EPOLLIN) {
            handler->on_accept();
            if (!still_current(fd, generation))
                return;
        }
        if (revents & (EPOLLERR | EPOLLHUP))
            report_close(fd, generation, pending_error(fd));
        return;
    }

    if (revents & EPOLLERR) {
        report_close(fd, generation, pending_error(fd));
        return;
    }

    const bool peer_gone = revents & (EPOLLHUP | EPOLLRDHUP);
    if (revents & EPOLLIN) {
        // After the peer's close with nothing left to read there is nothing to
        // receive: go straight to the close, so a handler never has to tell a
        // zero-byte read from on_close.
        bool wants_read = sockets_.at(fd).events & ev_read;
        if (wants_read && !(peer_gone && pending_bytes(fd) == 0)) {
            handler->on_receive();
            if (!still_current(fd, generation))
                return;
        }
    }

    if (peer_gone) {
        // Let the handler drain what the peer sent before it closed; when it
        // does not want to read, report at once (level-triggered HUP would
        // otherwise fire every round).
        bool wants_read = sockets_.at(fd).events & ev_read;
        if (!wants_read || pending_bytes(fd) == 0) {
            report_close(fd, generation, 0);
            return;
        }
    }

    if ((revents & EPOLLOUT) && (sockets_.at(fd).events & ev_write))
        handler->on_send();
}

// ---- timers -----------------------------------------------------------------

void HostLoop::set_timer_handler(TimerHandler handler)
{
    require_host_thread("set_timer_handler");
    timer_handler_ = std::move(handler);
}

void HostLoop::push_timer_locked(TimerId id, std::chrono::steady_clock::time_point due, uint64_t arm)
{
    timer_heap_.push(TimerEntry{due, id, arm});
    // Re-arming leaves old entries behind; rebuild once they dominate.
    if (timer_heap_.size() > 2 * timers_.size() + 64) {
        decltype(timer_heap_) fresh;
        while (!timer_heap_.empty()) {
            TimerEntry e = timer_heap_.top();
            timer_heap_.pop();
            auto t = timers_.find(e.id);
            if (t != timers_.end() && t->second.arm == e.arm)
                fresh.push(e);
        }
        timer_heap_.swap(fresh);
    }
}

void HostLoop::set_timer(TimerId id, std::chrono::milliseconds interval)
{
    // A periodic timer of 0 ms would keep the loop busy; 1 ms is the floor.
    if (interval < std::chrono::milliseconds(1))
        interval = std::chrono::milliseconds(1);
    {
        std::lock_guard lk(timer_mu_);
        uint64_t arm = next_arm_++;
        timers_[id] = Timer{interval, arm};
        push_timer_locked(id, std::chrono::steady_clock::now() + interval, arm);
    }
    if (!on_host_thread())
        wake();  // the loop may be asleep with a longer time-out
}

bool HostLoop::kill_timer(TimerId id)
{
    std::lock_guard lk(timer_mu_);
    return timers_.erase(id) != 0;  // its heap entries are skipped from now on
}

void HostLoop::run_due_timers()
{
    struct Due {
        TimerId id;
        uint64_t arm;
    };
    std::vector<Due> due;
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lk(timer_mu_);
        std::vector<TimerEntry> next;
        while (!timer_heap_.empty() && timer_heap_.top().due <= now) {
            TimerEntry e = timer_heap_.top();
            timer_heap_.pop();
            auto t = timers_.find(e.id);
            if (t == timers_.end() || t->second.arm != e.arm)
                continue;  // killed or re-armed since this entry was pushed
            due.push_back({e.id, e.arm});
            // Keep the period without catching up on missed ticks.
            auto at = e.due + t->second.interval;
            if (at <= now)
                at = now + t->second.interval;
            next.push_back(TimerEntry{at, e.id, e.arm});
        }
        // Pushed after the scan so that a timer fires at most once per round.
        for (auto& e : next)
            push_timer_locked(e.id, e.due, e.arm);
    }
    for (auto& d : due) {
        if (shutdown_.load(std::memory_order_acquire))
            return;
        {
            // An earlier handler of this round may have killed or re-armed it.
            std::lock_guard lk(timer_mu_);
            auto t = timers_.find(d.id);
            if (t == timers_.end() || t->second.arm != d.arm)
                continue;
        }
        if (timer_handler_)
            timer_handler_(d.id);
    }
}

int HostLoop::next_timeout_ms(bool work_left)
{
    if (work_left)
        return 0;
    std::lock_guard lk(timer_mu_);
    while (!timer_heap_.empty()) {
        const TimerEntry& e = timer_heap_.top();
        auto t = timers_.find(e.id);
        if (t != timers_.end() && t->second.arm == e.arm)
            break;
        timer_heap_.pop();
    }
    if (timer_heap_.empty())
        return -1;
    auto left = timer_heap_.top().due - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
        return 0;
    // Round up: waking a little early would only spin until the timer is due.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// ---- posted and sent work ---------------------------------------------------

void HostLoop::set_message_handler(MessageHandler handler)
{
    require_host_thread("set_message_handler");
    message_handler_ = std::move(handler);
}

void HostLoop::wake()
{
    uint64_t one = 1;
    ssize_t r;
    do {
        r = ::write(wake_fd_, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}

bool HostLoop::enqueue(Work work)
{
    bool need_wake;
    {
        std::lock_guard lk(work_mu_);
        // Checked under the lock so that request_shutdown either sees this
        // entry (and releases a sender) or we see the flag.
        if (shutdown_.load(std::memory_order_acquire))
            return false;
        work_.push_back(std::move(work));
        need_wake = !wake_pending_;
        wake_pending_ = true;
    }
    if (need_wake)
        wake();
    return true;
}

bool HostLoop::post(Closure fn)
{
    if (!fn)
        return false;
    return enqueue(Work{std::move(fn), nullptr});
}

bool HostLoop::post(MessageId id, std::any payload)
{
    return post([this, id, payload = std::move(payload)]() mutable {
        if (message_handler_)
            message_handler_(id, payload);
    });
}

bool HostLoop::send(Closure fn)
{
    if (!fn || shutdown_.load(std::memory_order_acquire))
        return false;
    if (on_host_thread()) {
        fn();
        return true;
    }
    auto state = std::make_shared<SendState>();
    if (!enqueue(Work{std::move(fn), state}))
        return false;
    std::unique_lock lk(work_mu_);
    send_cv_.wait(lk, [&] { return state->status != 0; });
    return state->status == 1;
}

bool HostLoop::send(MessageId id, std::any payload)
{
    return send([this, id, payload = std::move(payload)]() mutable {
        if (message_handler_)
            message_handler_(id, payload);
    });
}

std::size_t HostLoop::queued_work() const
{
    std::lock_guard lk(work_mu_);
    return work_.size();
}

bool HostLoop::run_posted()
{
    std::vector<Work> batch;
    bool left;
    {
        std::lock_guard lk(work_mu_);
        std::size_t n = std::min(work_.size(), max_posts_per_round);
        batch.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            batch.push_back(std::move(work_.front()));
            work_.pop_front();
        }
        wake_pending_ = false;
        left = !work_.empty();
    }
    auto finish = [this](const std::shared_ptr<SendState>& s, int status) {
        {
            std::lock_guard lk(work_mu_);
            s->status = status;
        }
        send_cv_.notify_all();
    };
    std::size_t i = 0;
    try {
        for (; i < batch.size(); ++i) {
            Work& w = batch[i];
            if (w.send) {
                if (shutdown_.load(std::memory_order_acquire)) {
                    finish(w.send, 2);
                    continue;
                }
                w.fn();
                finish(w.send, 1);
            } else {
                w.fn();
            }
        }
    } catch (...) {
        // A throwing closure ends run(); nobody may be left waiting on the rest.
        for (; i < batch.size(); ++i)
            if (batch[i].send)
                finish(batch[i].send, 2);
        throw;
    }
    return left;
}

// ---- running ----------------------------------------------------------------

HostLoop* HostLoop::current() { return t_current_loop; }

void HostLoop::request_shutdown()
{
    {
        std::lock_guard lk(work_mu_);
        shutdown_.store(true, std::memory_order_release);
        // Release every sender still queued; their closures will not run.
        for (auto it = work_.begin(); it != work_.end();) {
            if (it->send) {
                it->send->status = 2;
                it = work_.erase(it);
            } else {
                ++it;
            }
        }
    }
    send_cv_.notify_all();
    wake();
}

void HostLoop::run()
{
    if (running_.exchange(true))
        throw std::logic_error("HostLoop::run called while the loop is running");
    struct Running {
        std::atomic<bool>& flag;
        ~Running() { flag.store(false); }
    } running{running_};
    host_id_.store(std::this_thread::get_id());
    struct Current {
        HostLoop* previous = t_current_loop;
        explicit Current(HostLoop* loop) { t_current_loop = loop; }
        ~Current() { t_current_loop = previous; }
    } current{this};

    epoll_event events[max_events_per_round];
    bool work_left = true;  // serve what was posted before run()
    while (!shutdown_.load(std::memory_order_acquire)) {
        int n = ::epoll_wait(epoll_fd_, events, max_events_per_round, next_timeout_ms(work_left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "epoll_wait");
        }
        for (int i = 0; i < n && !shutdown_.load(std::memory_order_acquire); ++i) {
            if (events[i].data.u64 == wake_token) {
                uint64_t value;
                while (::read(wake_fd_, &value, sizeof value) < 0 && errno == EINTR) {
                }
                continue;
            }
            dispatch(events[i].data.u64, events[i].events);
        }
        if (!shutdown_.load(std::memory_order_acquire))
            run_due_timers();
        work_left = run_posted();
    }
    // Closures posted before the shutdown request still run; new ones are
    // refused, so this ends.
    while (run_posted()) {
    }
}
