#pragma once
// HostLoop: the server's event loop, one epoll instance run by one thread.
//
// It owns no sockets and reads no bytes. It tells attached sockets when they
// can accept, receive or send, and tells them once when the peer closed or the
// connection failed. It also runs timers by id and closures or numbered
// messages that other threads post or send to it. Everything a handler is
// called for runs on the host thread, one handler at a time.
//
// Rules for callers:
//  - attach/detach/set_events and the handler setters only on the host thread
//    (the thread in run()), or before run() from the one thread that sets the
//    loop up. Detach before closing an fd.
//  - send() before run() waits for the loop to start (from the thread that will
//    call run() that would never return: post instead).
//  - Readiness is level-triggered: a handler that leaves bytes unread is called
//    again on the next round, after every other ready socket had its turn. A
//    handler should read or write a bounded amount per call.
//  - Ask for `ev_write` only while output is queued, or on_send fires every round.
//  - on_close(error) is called at most once per attachment and never after
//    detach; the socket is detached before on_close runs. Unread data may
//    still be read in on_close.
//  - Events already fetched for an fd that a handler detached (or closed and
//    the number was reused by a new attachment) are dropped, never delivered to
//    the new owner.
//
// Shutdown: request_shutdown() may come from any thread. From then on send()
// returns false at once (its closure does not run), senders already waiting
// are released, post() is refused, timers and sockets are no longer served,
// and run() returns after running the closures posted before the request.
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

// Interest bits for attach/set_events.
enum HostLoopEvents : unsigned {
    ev_accept = 1u,  // listening socket: on_accept when a connection waits
    ev_read = 2u,    // on_receive while bytes wait
    ev_write = 4u,   // on_send while the socket can take more output
};
// on_close needs no interest bit: an error or reset is always reported, and the
// peer's orderly close is reported while ev_read is set, once every byte it
// sent has been read (a session that paused reading learns of it on resuming).

class SocketHandler {
public:
    virtual ~SocketHandler() = default;
    virtual void on_accept() {}
    virtual void on_receive() {}
    virtual void on_send() {}
    // error: 0 for an orderly close by the peer, else a code of SocketErrors.h
    // (10054 for a reset peer).
    virtual void on_close(int error) { (void)error; }
};

class HostLoop {
public:
    using Closure = std::function<void()>;
    using TimerId = unsigned;
    using MessageId = unsigned;
    using TimerHandler = std::function<void(TimerId)>;
    using MessageHandler = std::function<void(MessageId, std::any& payload)>;

    // Limits per round, so one busy source never starves the others.
    static constexpr int max_events_per_round = 128;
    static constexpr std::size_t max_posts_per_round = 1024;

    // Throws std::system_error when epoll or the eventfd cannot be made.
    HostLoop();
    ~HostLoop();
    HostLoop(const HostLoop&) = delete;
    HostLoop& operator=(const HostLoop&) = delete;

    // ---- sockets (host thread only) ----
    // Starts watching `fd` for `events`; the loop keeps only a weak reference to
    // the handler (a destroyed handler is detached on its next event). An fd
    // still attached from before (closed without detach) is replaced.
    bool attach(int fd, const std::shared_ptr<SocketHandler>& handler, unsigned events);
    // Changes the interest set of an attached fd; false when not attached.
    bool set_events(int fd, unsigned events);
    // Stops watching `fd` at once; no further callback of this attachment runs,
    // including events already fetched. The fd stays open and unread.
    bool detach(int fd);
    bool is_attached(int fd) const;

    // ---- timers (any thread) ----
    // Periodic timer: the timer handler is called with `id` every `interval`
    // until kill_timer(id). Setting an id that runs already restarts it with the
    // new interval, also from inside its own handler.
    void set_timer_handler(TimerHandler handler);
    void set_timer(TimerId id, std::chrono::milliseconds interval);
    bool kill_timer(TimerId id);

    // ---- work from other threads ----
    // Numbered messages go to the message handler with their payload (a shared
    // pointer to a session, a result, ...); closures just run.
    void set_message_handler(MessageHandler handler);
    // Queues work for the host thread; false (dropped) once shutdown has begun.
    bool post(Closure fn);
    bool post(MessageId id, std::any payload = {});
    // Runs the work on the host thread and waits until it has run. On the host
    // thread it runs inline. Returns false without running it once shutdown
    // has begun, also when shutdown begins while waiting.
    bool send(Closure fn);
    bool send(MessageId id, std::any payload = {});

    // ---- running ----
    // Serves sockets, timers and posted work until request_shutdown. Throws
    // std::logic_error when the loop is running already (no nested loops).
    void run();
    void request_shutdown();
    // Closures and messages waiting for the host thread (for monitoring).
    std::size_t queued_work() const;
    bool shutdown_requested() const { return shutdown_.load(std::memory_order_acquire); }
    // True while a thread is inside run().
    bool running() const { return running_.load(std::memory_order_acquire); }
    bool on_host_thread() const { return std::this_thread::get_id() == host_id_.load(); }
    // The loop whose run() the calling thread is inside, else null.
    static HostLoop* current();

private:
    struct Registration {
        std::weak_ptr<SocketHandler> handler;
        unsigned events = 0;
        uint32_t generation = 0;
    };
    struct SendState {
        int status = 0;  // 0 waiting, 1 ran, 2 abandoned
    };
    struct Work {
        Closure fn;
        std::shared_ptr<SendState> send;  // set for send(), empty for post()
    };
    struct TimerEntry {
        std::chrono::steady_clock::time_point due;
        TimerId id;
        uint64_t arm;  // matches timers_[id].arm while this entry is current
        bool operator>(const TimerEntry& o) const { return due > o.due; }
    };
    struct Timer {
        std::chrono::milliseconds interval;
        uint64_t arm;
    };

    void require_host_thread(const char* what) const;
    uint32_t epoll_mask(unsigned events) const;
    void dispatch(uint64_t data, uint32_t revents);
    bool still_current(int fd, uint32_t generation) const;
    void report_close(int fd, uint32_t generation, int error);
    void wake();
    bool enqueue(Work work);
    bool run_posted();  // true when work is left for the next round
    void run_due_timers();
    int next_timeout_ms(bool work_left);
    void push_timer_locked(TimerId id, std::chrono::steady_clock::time_point due, uint64_t arm);

    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::unordered_map<int, Registration> sockets_;
    uint32_t next_generation_ = 1;

    std::atomic<std::thread::id> host_id_;
    std::atomic<bool> running_{false};
    std::atomic<bool> shutdown_{false};

    // Posted work and send states.
    mutable std::mutex work_mu_;
    std::condition_variable send_cv_;
    std::deque<Work> work_;
    bool wake_pending_ = false;

    // Timers: a min-heap of due times; entries of killed or re-armed timers stay
    // in the heap until they surface and are skipped (or until a compaction).
    std::mutex timer_mu_;
    std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<TimerEntry>> timer_heap_;
    std::unordered_map<TimerId, Timer> timers_;
    uint64_t next_arm_ = 1;

    TimerHandler timer_handler_;
    MessageHandler message_handler_;
};
