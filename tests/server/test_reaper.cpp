// The session reaper on real sessions over socket pairs: idle limits, the
// deletion delay, postponed busy sessions, kick requests, the final pass at
// shutdown, the socket that is shut down but closed only once, and the
// release of a session at the end of its connection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/AppState.h"
#include "platform/HostLoop.h"
#include "server/AppCmdProcessor.h"
#include "server/AppSrvListener.h"
#include "server/SessionReaper.h"

namespace {

// True when the peer of `fd` has been shut down or closed (reads EOF).
bool peer_closed(int fd, int wait_ms = 1000)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

class ReaperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        APP_set_listener_loop(&loop_);
        listener_ = APP_listener_make(1);
        saved_imap_ = i_conf_imap_connection_timeout.load();
        saved_pop3_ = i_conf_pop3_connection_timeout.load();
        saved_idle_ = i_conf_conn_idle_timeout.load();
        i_conf_imap_connection_timeout = 30;
        i_conf_pop3_connection_timeout = 20;
        i_conf_conn_idle_timeout = 10;
    }
    void TearDown() override
    {
        i_pipe_kickuser = 0;
        s_pipe_kickuser_name.set("");
        i_quit = 0;
        APP_reaper_register_services([](ReaperServices& s) { s = {}; });
        APP_listeners_reset_for_tests();
        for (int fd : peers_) ::close(fd);
        APP_set_listener_loop(nullptr);
        i_conf_imap_connection_timeout = saved_imap_;
        i_conf_pop3_connection_timeout = saved_pop3_;
        i_conf_conn_idle_timeout = saved_idle_;
    }

    // A live session on one end of a socket pair; the other end is `*peer`.
    SessionPtr make_session(int protocol, int* peer = nullptr)
    {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        auto s = std::make_shared<AppCmdProcessor>(protocol, listener_.get());
        EXPECT_TRUE(s->AcceptConnection(loop_, sv[0]));
        APP_add_live_session(s);
        peers_.push_back(sv[1]);
        if (peer) *peer = sv[1];
        return s;
    }
    bool live(const SessionPtr& s)
    {
        std::lock_guard<std::recursive_mutex> g(cs_session_maps);
        return cmap_sessions_live.count(s.get()) != 0;
    }
    bool garbage(const SessionPtr& s)
    {
        std::lock_guard<std::recursive_mutex> g(cs_session_maps);
        return cmap_sessions_garbage.count(s.get()) != 0;
    }

    HostLoop loop_;
    std::shared_ptr<CSrvListener> listener_;
    std::vector<int> peers_;
    int saved_imap_ = 0, saved_pop3_ = 0, saved_idle_ = 0;
};

} // namespace

TEST_F(ReaperTest, IdleLimitPerProtocol)
{
    struct Case {
        int protocol;
        int64_t limit_ms;
    } cases[] = {{kProtocolImap, 30000}, {kProtocolPop3, 20000}, {kProtocolSmtp, 10000}};
    for (const Case& c : cases) {
        // Just inside the limit (with a margin for the time the pass takes)
        // and one millisecond beyond it.
        int inside_peer = -1, beyond_peer = -1;
        SessionPtr inside = make_session(c.protocol, &inside_peer);
        SessionPtr beyond = make_session(c.protocol, &beyond_peer);
        const int64_t now = APP_tick_ms();
        inside->t_last_activity = now - c.limit_ms + 500;
        beyond->t_last_activity = now - c.limit_ms - 1;
        CleanUpTimer(0);
        EXPECT_TRUE(live(inside)) << c.protocol;
        EXPECT_EQ(inside->i_stop.load(), 0) << c.protocol;
        EXPECT_FALSE(live(beyond)) << c.protocol;
        EXPECT_EQ(beyond->i_object_tag.load(), kTagDestroyedSession) << c.protocol;
        EXPECT_TRUE(peer_closed(beyond_peer)) << c.protocol;
        EXPECT_FALSE(peer_closed(inside_peer, 100)) << c.protocol;
    }
}

TEST_F(ReaperTest, ExpireNowEndsAnActiveSession)
{
    SessionPtr s = make_session(kProtocolSmtp);
    s->i_expire_now = 1;
    CleanUpTimer(0);
    EXPECT_FALSE(live(s));
    EXPECT_EQ(s->i_object_tag.load(), kTagDestroyedSession);
}

TEST_F(ReaperTest, BusyLiveSessionIsStoppedAndPostponed)
{
    SessionPtr s = make_session(kProtocolImap);
    s->t_last_activity = APP_tick_ms() - 40000;
    s->i_threads = 1;
    CleanUpTimer(0);
    EXPECT_TRUE(live(s));
    EXPECT_EQ(s->i_stop.load(), 1);
    EXPECT_EQ(s->n_delete_give_up, 1);
    s->i_threads = 0;
    CleanUpTimer(0);
    EXPECT_FALSE(live(s));
}

TEST_F(ReaperTest, GarbageDeletionIsNotCappedAndDelayed)
{
    std::vector<SessionPtr> old_ones;
    for (int i = 0; i < 150; ++i) {
        SessionPtr s = make_session(kProtocolPop3);
        s->t_last_activity = APP_tick_ms() - 6000;
        s->KillMySelf();
        s->Unregister();
        old_ones.push_back(s);
    }
    SessionPtr recent = make_session(kProtocolPop3);
    recent->KillMySelf();
    recent->Unregister();
    ASSERT_EQ(APP_garbage_session_count(), 151u);

    CleanUpTimer(0);
    EXPECT_EQ(APP_garbage_session_count(), 1u);  // every old one in one pass
    EXPECT_TRUE(garbage(recent));  // finished less than 5 s ago
    for (const SessionPtr& s : old_ones) EXPECT_EQ(s->i_object_tag.load(), kTagDestroyedSession);
}

TEST_F(ReaperTest, BusyGarbageSessionIsPostponedAndItsBlockedSendReleased)
{
    // The handlers' view is not read while a worker runs (it could be
    // changing what the view copies); the logout state is read directly.
    bool view_read_while_busy = false;
    APP_reaper_register_services([&](ReaperServices& svc) {
        svc.session_view = [&](AppCmdProcessor& s) {
            if (s.i_threads.load() > 0) view_read_while_busy = true;
            return ReaperSessionView{};
        };
    });
    int peer = -1;
    SessionPtr s = make_session(kProtocolImap, &peer);
    s->t_last_activity = APP_tick_ms() - 6000;
    s->KillMySelf();
    s->Unregister();
    s->DetachSocket();  // a worker holds the socket
    s->i_threads = 1;

    CleanUpTimer(0);
    EXPECT_TRUE(garbage(s));
    EXPECT_EQ(s->n_delete_give_up, 1);
    EXPECT_FALSE(peer_closed(peer, 100));

    // A worker blocked in a bulk send after LOGOUT: its socket is shut down
    // so that the send returns, but the descriptor stays open for it.
    s->i_bulk_sending = 1;
    s->i_logging_out = 2;
    CleanUpTimer(0);
    EXPECT_TRUE(garbage(s));
    EXPECT_TRUE(peer_closed(peer));
    EXPECT_NE(::fcntl(s->socket_fd(), F_GETFD), -1);

    s->i_bulk_sending = 0;
    s->i_threads = 0;
    CleanUpTimer(0);
    EXPECT_FALSE(garbage(s));
    EXPECT_EQ(s->i_object_tag.load(), kTagDestroyedSession);
    EXPECT_FALSE(view_read_while_busy);
}

TEST_F(ReaperTest, SessionIsFreedAtItsCloseOnceNothingOfItRuns)
{
    int peer_a = -1, peer_b = -1;
    SessionPtr a = make_session(kProtocolSmtp, &peer_a);
    SessionPtr b = make_session(kProtocolSmtp, &peer_b);
    const int counted = i_sessions_smtp.load();
    std::thread host([&] { loop_.run(); });
    auto settle = [&] { loop_.send([] {}); };  // runs after what was posted before
    auto freed_within = [](const std::weak_ptr<AppCmdProcessor>& w) {
        for (int i = 0; i < 500 && !w.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return w.expired();
    };

    // The client goes away: the session goes with its connection, without
    // waiting for the reaper.
    std::weak_ptr<AppCmdProcessor> weak_a = a;
    a.reset();
    ::shutdown(peer_a, SHUT_RDWR);
    EXPECT_TRUE(freed_within(weak_a));
    EXPECT_EQ(i_sessions_smtp.load(), counted - 1);

    // The connection ends while a worker still runs for the session: its
    // descriptor closes now, its memory stays until the worker's end.
    std::weak_ptr<AppCmdProcessor> weak_b = b;
    b->i_running = 1;
    b->i_threads = 1;
    SessionPtr worker = b;
    b.reset();
    loop_.send([&] { worker->CloseConnection(); });
    settle();
    EXPECT_TRUE(peer_closed(peer_b));
    EXPECT_TRUE(garbage(worker));
    EXPECT_EQ(worker->i_object_tag.load(), kTagLiveSession);
    worker->i_running = 0;
    worker->i_threads = 0;
    APP_session_work_ended(worker);
    worker.reset();
    EXPECT_TRUE(freed_within(weak_b));
    EXPECT_EQ(i_sessions_smtp.load(), counted - 2);
    EXPECT_EQ(APP_garbage_session_count(), 0u);

    loop_.request_shutdown();
    host.join();
}

TEST_F(ReaperTest, FdIsClosedOnceWhenTheLastHolderLetsGo)
{
    SessionPtr s = make_session(kProtocolSmtp);
    const int fd = s->socket_fd();
    s->i_expire_now = 1;
    SessionPtr worker_ref = s;  // a worker still holds the session
    s.reset();
    CleanUpTimer(0);
    EXPECT_EQ(worker_ref->i_object_tag.load(), kTagDestroyedSession);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);  // shut down, still open
    worker_ref.reset();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed by the destructor
}

TEST_F(ReaperTest, KickEndsEveryMatchingSessionOnceIdleOfWork)
{
    SessionPtr bob = make_session(kProtocolImap);
    SessionPtr bob_busy = make_session(kProtocolPop3);
    SessionPtr alice = make_session(kProtocolImap);
    bob->s_user_name = "Bob@Example.com";
    bob_busy->s_user_name = "bob@example.com";
    alice->s_user_name = "alice@example.com";
    bob_busy->i_running = 1;
    i_pipe_kickuser = 1;
    s_pipe_kickuser_name.set("BOB@example.COM");

    CleanUpTimer(0);
    EXPECT_FALSE(live(bob));
    EXPECT_TRUE(live(bob_busy));  // its command still runs
    EXPECT_TRUE(live(alice));
    bob_busy->i_running = 0;
    CleanUpTimer(0);
    EXPECT_FALSE(live(bob_busy));

    // The request stands: a session of that account opened later goes too.
    SessionPtr bob_again = make_session(kProtocolSmtp);
    bob_again->s_user_name = "bob@example.com";
    CleanUpTimer(0);
    EXPECT_FALSE(live(bob_again));
    EXPECT_TRUE(live(alice));
}

TEST_F(ReaperTest, IdleImapClientOnInboxGetsItsWatcherBack)
{
    std::vector<std::string> rearmed;
    APP_reaper_register_services([&](ReaperServices& svc) {
        svc.session_view = [](AppCmdProcessor&) {
            ReaperSessionView v;
            v.selected_folder = "inbox";
            v.watched_path = "/data/INBOX";
            return v;
        };
        svc.create_folder_monitor = [&](AppCmdProcessor&, const std::string& path) { rearmed.push_back(path); };
    });
    SessionPtr idle = make_session(kProtocolImap);
    SessionPtr fresh = make_session(kProtocolImap);
    idle->s_command = "idle";
    fresh->s_command = "IDLE";
    idle->t_last_activity = APP_tick_ms() - 6000;
    CleanUpTimer(0);
    EXPECT_EQ(rearmed, std::vector<std::string>{"/data/INBOX"});
    EXPECT_TRUE(live(idle));
}

TEST_F(ReaperTest, FinalPassStopsEverythingAndWaitsForBusyFinishedSessions)
{
    SessionPtr idle_live = make_session(kProtocolSmtp);
    SessionPtr busy_live = make_session(kProtocolImap);
    SessionPtr busy_done = make_session(kProtocolPop3);
    busy_live->i_threads = 1;
    busy_done->KillMySelf();
    busy_done->Unregister();
    busy_done->i_threads = 1;
    std::thread worker([s = busy_done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s->i_threads = 0;
    });
    i_quit = 1;
    CleanUpTimer(1);
    worker.join();
    EXPECT_EQ(idle_live->i_object_tag.load(), kTagDestroyedSession);
    EXPECT_EQ(busy_live->i_stop.load(), 1);  // stopped; the service waits for its thread
    EXPECT_TRUE(live(busy_live));
    EXPECT_FALSE(garbage(busy_done));
    EXPECT_EQ(busy_done->i_object_tag.load(), kTagDestroyedSession);
    EXPECT_EQ(i_sessions_leaked.load(), 0);
    busy_live->i_threads = 0;
}
