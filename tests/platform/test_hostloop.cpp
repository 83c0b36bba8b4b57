// HostLoop: cross-thread post/send, timers, attach/detach hand-over, close
// reporting, stale events, shutdown and fairness.
#include "platform/HostLoop.h"
#include "platform/Event.h"
#include "platform/SocketErrors.h"
#include "platform/Threads.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr HostLoop::TimerId watchdog_timer = 0xFFFF;

// Runs a loop on its own thread. A watchdog timer fails the test and stops the
// loop if it is still running after 20 s; the destructor always stops it.
class LoopThread {
public:
    explicit LoopThread(HostLoop& loop, HostLoop::TimerHandler timers = {}) : loop_(loop)
    {
        loop_.set_timer_handler([this, timers = std::move(timers)](HostLoop::TimerId id) {
            if (id == watchdog_timer) {
                ADD_FAILURE() << "host loop watchdog fired";
                loop_.request_shutdown();
                return;
            }
            if (timers)
                timers(id);
        });
        loop_.set_timer(watchdog_timer, 20s);
        thread_ = std::thread([this] { loop_.run(); });
    }
    ~LoopThread() { stop(); }
    void stop()
    {
        if (thread_.joinable()) {
            loop_.request_shutdown();
            thread_.join();
        }
    }
    // Waits for the loop to end on its own (the test asked for shutdown).
    void join() { thread_.join(); }

private:
    HostLoop& loop_;
    std::thread thread_;
};

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept
    {
        reset();
        fd = o.fd;
        o.fd = -1;
        return *this;
    }
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

Fd make_listener(uint16_t& port)
{
    Fd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(l.fd, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return l;
}

Fd connect_to(uint16_t port)
{
    Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return c;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A connected TCP pair on loopback: `server` is non-blocking (the loop's side),
// `client` blocking.
struct TcpPair {
    Fd server, client;
};
TcpPair make_pair()
{
    uint16_t port = 0;
    Fd l = make_listener(port);
    TcpPair p;
    p.client = connect_to(port);
    p.server = Fd(::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    EXPECT_GE(p.server.fd, 0);
    return p;
}

void write_all(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << "send failed: " << errno;
        done += static_cast<std::size_t>(n);
    }
}

// Handler whose callbacks are lambdas, for short tests.
struct FnHandler : SocketHandler {
    std::function<void()> accept, receive, send;
    std::function<void(int)> close;
    void on_accept() override { if (accept) accept(); }
    void on_receive() override { if (receive) receive(); }
    void on_send() override { if (send) send(); }
    void on_close(int e) override { if (close) close(e); }
};

} // namespace

// ---- post / send -------------------------------------------------------------

TEST(HostLoop, ConcurrentPostAndSendKeepOrderAndRunOnHostThread)
{
    HostLoop loop;
    LoopThread runner(loop);

    constexpr int threads = 4, rounds = 1500;
    // Written only on the host thread; each sender thread checks its own slot.
    std::array<std::vector<int>, threads> seen;
    std::atomic<int> off_host{0};
    std::atomic<int> send_failures{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                auto note = [&, t, i] {
                    if (!loop.on_host_thread())
                        ++off_host;
                    seen[t].push_back(i);
                };
                if (i % 3 == 0) {
                    // A send returns only after its closure ran, so everything
                    // this thread posted before is visible too.
                    if (!loop.send(note))
                        ++send_failures;
                    else if (seen[t].size() != static_cast<std::size_t>(i + 1))
                        ++send_failures;
                } else {
                    ASSERT_TRUE(loop.post(note));
                }
            }
        });
    }
    for (auto& s : senders)
        s.join();
    // Flush: posts queued before this send have run when it returns.
    ASSERT_TRUE(loop.send([] {}));

    EXPECT_EQ(off_host.load(), 0);
    EXPECT_EQ(send_failures.load(), 0);
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(rounds)) << "thread " << t;
        for (int i = 0; i < rounds; ++i)
            ASSERT_EQ(seen[t][i], i) << "thread " << t << " out of order";
    }
}

TEST(HostLoop, MessagesReachTheHandlerWithTheirPayload)
{
    HostLoop loop;
    std::vector<std::pair<unsigned, int>> got;
    loop.set_message_handler([&](HostLoop::MessageId id, std::any& payload) {
        got.emplace_back(id, std::any_cast<int>(payload));
    });
    LoopThread runner(loop);
    ASSERT_TRUE(loop.post(1001u, std::any(7)));
    ASSERT_TRUE(loop.send(1002u, std::any(8)));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair(1001u, 7));
    EXPECT_EQ(got[1], std::make_pair(1002u, 8));
}

TEST(HostLoop, SendOnHostThreadRunsInline)
{
    HostLoop loop;
    LoopThread runner(loop);
    bool inner_ran_inline = false;
    ASSERT_TRUE(loop.send([&] {
        bool ran = false;
        // Would dead-lock if it were queued behind the closure that sends it.
        EXPECT_TRUE(loop.send([&] { ran = true; }));
        inner_ran_inline = ran;
    }));
    EXPECT_TRUE(inner_ran_inline);
}

TEST(HostLoop, SendAfterShutdownReturnsAtOnce)
{
    HostLoop loop;
    ManualResetEvent host_busy, release_host;
    std::atomic<bool> host_held_to_timeout{false};
    std::thread runner([&] { loop.run(); });

    // Hold the host thread so that the next send has to wait in the queue.
    ASSERT_TRUE(loop.post([&] {
        host_busy.set();
        if (!release_host.wait(10s))
            host_held_to_timeout = true;
    }));
    ASSERT_TRUE(host_busy.wait(10s));

    std::atomic<bool> waiting_ran{false};
    std::atomic<int> waiting_result{-1};
    std::thread waiter([&] { waiting_result = loop.send([&] { waiting_ran = true; }) ? 1 : 0; });
    // Wait until the send is queued behind the busy closure.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (loop.queued_work() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(loop.queued_work(), 1u);

    loop.request_shutdown();
    waiter.join();  // must not need the busy host thread
    EXPECT_EQ(waiting_result.load(), 0);
    EXPECT_FALSE(waiting_ran.load());

    bool ran = false;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(loop.send([&] { ran = true; }));
    EXPECT_FALSE(loop.post([&] { ran = true; }));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

    release_host.set();
    runner.join();
    EXPECT_FALSE(host_held_to_timeout.load()) << "the waiting send was not released by the shutdown";
    EXPECT_FALSE(ran);
    // Also on the host thread's side once the loop has ended.
    EXPECT_FALSE(loop.send([&] { ran = true; }));
}

TEST(HostLoop, PostsQueuedBeforeShutdownStillRun)
{
    HostLoop loop;
    int ran = 0;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(loop.post([&] { ++ran; }));
    loop.request_shutdown();
    loop.run();  // returns after the queued closures
    EXPECT_EQ(ran, 5);
}

TEST(HostLoop, RunRefusesToNestAndSocketCallsStayOnTheHostThread)
{
    HostLoop loop;
    LoopThread runner(loop);
    bool threw = false;
    ASSERT_TRUE(loop.send([&] {
        try {
            loop.run();
        } catch (const std::logic_error&) {
            threw = true;
        }
    }));
    EXPECT_TRUE(threw);
    // The test thread is not the host thread while the loop runs.
    auto h = std::make_shared<FnHandler>();
    EXPECT_THROW(loop.attach(0, h, ev_read), std::logic_error);
    EXPECT_THROW(loop.detach(0), std::logic_error);
}

// ---- timers ------------------------------------------------------------------

TEST(HostLoop, TimersReArmAndKillFromInsideHandlers)
{
    HostLoop loop;
    std::vector<HostLoop::TimerId> order;
    int t1 = 0;
    LoopThread runner(loop, [&](HostLoop::TimerId id) {
        order.push_back(id);
        switch (id) {
        case 1:
            ++t1;
            if (t1 == 1) {
                loop.set_timer(1, 1h);  // re-armed: its 2 ms period is gone
                loop.set_timer(2, 10ms);
            } else if (t1 == 3) {
                loop.kill_timer(1);     // killed inside its own handler
                loop.set_timer(3, 60ms);
            }
            break;
        case 2:
            loop.kill_timer(2);
            loop.set_timer(1, 1ms);     // re-armed from another handler
            break;
        case 3:
            loop.request_shutdown();
            break;
        }
    });
    loop.set_timer(1, 2ms);
    runner.join();
    EXPECT_EQ(order, (std::vector<HostLoop::TimerId>{1, 2, 1, 1, 3}));
}

TEST(HostLoop, TimerSetFromAnotherThreadWakesTheLoop)
{
    HostLoop loop;
    ManualResetEvent fired;
    LoopThread runner(loop, [&](HostLoop::TimerId id) {
        if (id == 7) {
            loop.kill_timer(7);
            fired.set();
        }
    });
    // The loop sleeps with only the 20 s watchdog due; the new timer must wake it.
    ASSERT_TRUE(loop.send([] {}));
    loop.set_timer(7, 5ms);
    EXPECT_TRUE(fired.wait(5s));
}

TEST(HostLoop, SelfRepostingClosureDoesNotStarveTimers)
{
    HostLoop loop;
    std::atomic<bool> stop{false};
    std::function<void()> spin = [&] {
        if (!stop)
            loop.post(spin);
    };
    LoopThread runner(loop, [&](HostLoop::TimerId id) {
        if (id == 1) {
            stop = true;
            loop.request_shutdown();
        }
    });
    loop.set_timer(1, 20ms);
    ASSERT_TRUE(loop.post(spin));
    runner.join();
    EXPECT_TRUE(stop.load());
}

// ---- sockets -----------------------------------------------------------------

TEST(HostLoop, AcceptWritableAndReceive)
{
    HostLoop loop;
    uint16_t port = 0;
    Fd listener = make_listener(port);
    set_nonblocking(listener.fd);

    std::vector<Fd> accepted;
    std::vector<std::shared_ptr<FnHandler>> sessions;
    auto lh = std::make_shared<FnHandler>();
    lh->accept = [&] {
        int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        accepted.emplace_back(fd);
        auto s = std::make_shared<FnHandler>();
        s->send = [&loop, fd] {
            // Greeting goes out on the first writable event, then only reads.
            ::send(fd, "220 hi\r\n", 8, MSG_NOSIGNAL);
            loop.set_events(fd, ev_read);
        };
        s->receive = [fd] {
            char buf[64];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0)
                ::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);  // echo
        };
        sessions.push_back(s);
        loop.attach(fd, s, ev_write);
    };
    ASSERT_TRUE(loop.attach(listener.fd, lh, ev_accept));
    LoopThread runner(loop);

    for (int c = 0; c < 3; ++c) {
        Fd client = connect_to(port);
        char buf[64];
        std::string got;
        while (got.size() < 8) {
            ASSERT_EQ(poll_fd_until(client.fd, POLLIN, std::chrono::steady_clock::now() + 5s) & POLLIN, POLLIN);
            ssize_t n = ::recv(client.fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            got.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(got, "220 hi\r\n");
        write_all(client.fd, "ping");
        got.clear();
        while (got.size() < 4) {
            ASSERT_EQ(poll_fd_until(client.fd, POLLIN, std::chrono::steady_clock::now() + 5s) & POLLIN, POLLIN);
            ssize_t n = ::recv(client.fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            got.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(got, "ping");
    }
    runner.stop();
    EXPECT_EQ(accepted.size(), 3u);
}

// Bytes handed between the loop and a worker thread several times while the
// client keeps sending: every byte is read exactly once, in order.
TEST(HostLoop, DetachWhileDataArriveLosesAndDuplicatesNothing)
{
    HostLoop loop;
    TcpPair pair = make_pair();
    const int fd = pair.server.fd;

    std::string expected;
    for (int i = 0; i < 3 * 1024 * 1024; ++i)
        expected.push_back(static_cast<char>((i * 7 + i / 251) & 0xFF));

    // `received` belongs to whoever holds the fd; the hand-over through the
    // loop's queue orders the accesses.
    std::string received;
    int handovers = 0, closes = 0, close_error = -1;
    std::atomic<int> workers{0};

    auto handler = std::make_shared<FnHandler>();
    std::function<void()> hand_to_worker;
    handler->receive = [&] {
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0)
            received.append(buf, static_cast<std::size_t>(n));
        if (handovers < 40 && received.size() > static_cast<std::size_t>(handovers + 1) * 60000)
            hand_to_worker();
    };
    handler->close = [&](int e) {
        ++closes;
        close_error = e;
        loop.request_shutdown();
    };
    hand_to_worker = [&] {
        ++handovers;
        ASSERT_TRUE(loop.detach(fd));
        ASSERT_TRUE(start_counted_thread("test_worker", workers, [&] {
            // The worker owns the fd now: read a while with poll, then give it back.
            std::size_t target = received.size() + 20000;
            char buf[3000];
            auto deadline = std::chrono::steady_clock::now() + 10s;
            while (received.size() < target) {
                int r = poll_fd_until(fd, POLLIN, deadline);
                if (r <= 0)
                    break;
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;  // EOF stays readable for the loop to report
                received.append(buf, static_cast<std::size_t>(n));
            }
            loop.post([&] { EXPECT_TRUE(loop.attach(fd, handler, ev_read)); });
        }));
    };
    ASSERT_TRUE(loop.attach(fd, handler, ev_read));

    std::thread writer([&] {
        std::size_t done = 0, chunk = 1;
        while (done < expected.size()) {
            std::size_t n = std::min(chunk, expected.size() - done);
            write_all(pair.client.fd, expected.substr(done, n));
            done += n;
            chunk = chunk * 3 % 9001 + 1;
        }
        ::shutdown(pair.client.fd, SHUT_WR);
    });
    LoopThread runner(loop);
    runner.join();
    writer.join();
    EXPECT_TRUE(wait_counters_zero({&workers}, 10s));

    EXPECT_GE(handovers, 10);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(close_error, 0);
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "byte stream differs";
}

// How the close of a connection is reported, in each case exactly once.
TEST(HostLoop, CloseIsReportedExactlyOnce)
{
    struct Case {
        const char* name;
        unsigned events;    // interest of the session
        bool reset;         // peer aborts with RST instead of FIN
        int want_error;
        std::size_t want_read;  // bytes the session reads before on_close returns
    };
    const Case cases[] = {
        {"orderly close after data", ev_read, false, 0, 5000},
        {"reset by peer", ev_read, true, SOCKERR_CONNRESET, 0},
        {"reset while not reading", 0, true, SOCKERR_CONNRESET, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostLoop loop;
        TcpPair pair = make_pair();
        const int fd = pair.server.fd;
        int closes = 0, error = -1, receives_after_close = 0;
        std::string got;
        auto h = std::make_shared<FnHandler>();
        auto drain = [&] {
            char buf[1024];
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
                got.append(buf, static_cast<std::size_t>(n));
        };
        h->receive = [&] {
            if (closes)
                ++receives_after_close;
            char buf[700];  // less than what waits: needs several rounds
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0)
                got.append(buf, static_cast<std::size_t>(n));
        };
        h->close = [&](int e) {
            ++closes;
            error = e;
            EXPECT_FALSE(loop.is_attached(fd));
            drain();  // what is left may still be read here
            // Let the loop go round a few more times before stopping.
            loop.post([&] { loop.post([&] { loop.post([&] { loop.request_shutdown(); }); }); });
        };
        if (c.reset) {
            linger lg{1, 0};
            ::setsockopt(pair.client.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        } else {
            write_all(pair.client.fd, std::string(5000, 'x'));
        }
        pair.client.reset();
        ASSERT_TRUE(loop.attach(fd, h, c.events));
        LoopThread runner(loop);
        runner.join();
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(error, c.want_error);
        EXPECT_EQ(receives_after_close, 0);
        EXPECT_EQ(got.size(), c.want_read);
    }
}

// Two sockets ready in one batch: the first handler to run detaches and closes
// the other and attaches a fresh socket under the same fd number. The event
// already fetched for the old socket must not reach the new owner.
TEST(HostLoop, StaleEventForReusedFdIsDropped)
{
    HostLoop loop;
    TcpPair a = make_pair(), b = make_pair();
    write_all(a.client.fd, "a");
    write_all(b.client.fd, "b");
    TcpPair fresh = make_pair();  // never readable: nobody writes to it

    int fds[2] = {a.server.fd, b.server.fd};
    bool swapped = false;
    int stale_deliveries = 0, first = -1;
    auto newcomer = std::make_shared<FnHandler>();
    newcomer->receive = [&] { ++stale_deliveries; };
    newcomer->close = [&](int) { ++stale_deliveries; };

    std::shared_ptr<FnHandler> h[2];
    for (int i = 0; i < 2; ++i) {
        h[i] = std::make_shared<FnHandler>();
        h[i]->receive = [&, i] {
            char c;
            ::recv(fds[i], &c, 1, 0);
            if (swapped)
                return;
            swapped = true;
            first = i;
            int other = fds[1 - i];
            ASSERT_TRUE(loop.detach(other));
            ::close(other);
            ASSERT_EQ(::dup2(fresh.server.fd, other), other);
            ASSERT_TRUE(loop.attach(other, newcomer, ev_read));
            loop.post([&] { loop.post([&] { loop.request_shutdown(); }); });
        };
        ASSERT_TRUE(loop.attach(fds[i], h[i], ev_read));
    }
    LoopThread runner(loop);
    runner.join();
    EXPECT_TRUE(swapped);
    EXPECT_EQ(stale_deliveries, 0);
    // The swapped fd now holds the dup; the TcpPair closes it with the rest.
    (void)first;
}

TEST(HostLoop, DestroyedHandlerIsDetached)
{
    HostLoop loop;
    TcpPair p = make_pair();
    write_all(p.client.fd, "x");
    {
        auto h = std::make_shared<FnHandler>();
        ASSERT_TRUE(loop.attach(p.server.fd, h, ev_read));
    }
    ASSERT_TRUE(loop.post([&] { loop.post([&] { loop.request_shutdown(); }); }));
    loop.run();
    EXPECT_FALSE(loop.is_attached(p.server.fd));
}

// A client that floods the server and a handler that reads only a little per
// call: a second client's line is still served while the first has data left.
TEST(HostLoop, BusySocketDoesNotStarveOthers)
{
    HostLoop loop;
    TcpPair busy = make_pair(), quiet = make_pair();
    write_all(busy.client.fd, std::string(200000, 'b'));
    write_all(quiet.client.fd, "hello");

    int busy_pending_when_quiet_served = -1;
    auto hb = std::make_shared<FnHandler>();
    hb->receive = [&] {
        char buf[16];
        ::recv(busy.server.fd, buf, sizeof buf, 0);
    };
    auto hq = std::make_shared<FnHandler>();
    hq->receive = [&] {
        char buf[16];
        ::recv(quiet.server.fd, buf, sizeof buf, 0);
        int n = 0;
        ::ioctl(busy.server.fd, FIONREAD, &n);
        busy_pending_when_quiet_served = n;
        loop.request_shutdown();
    };
    ASSERT_TRUE(loop.attach(busy.server.fd, hb, ev_read));
    ASSERT_TRUE(loop.attach(quiet.server.fd, hq, ev_read));
    LoopThread runner(loop);
    runner.join();
    EXPECT_GT(busy_pending_when_quiet_served, 100000);
}
