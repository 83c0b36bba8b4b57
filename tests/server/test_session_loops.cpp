// Session loops over loopback: connections spread over the loops, and each
// connection's handlers, its reaper's idle time-out and its close and release
// run on its own loop's thread only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "config/ConfigLoad.h"
#include "core/AppState.h"
#include "platform/HostLoop.h"
#include "server/AppCmdProcessor.h"
#include "server/AppSrvListener.h"
#include "server/AppStartup.h"
#include "server/ServiceHost.h"
#include "server/SessionLoops.h"

namespace fs = std::filesystem;

namespace {

// The port is in host byte order. The caller owns the returned descriptor and must close it; on
// failure the result is -1 and nothing is left open.
int connect_to(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One line from the server; "" on EOF, "TIMEOUT" when nothing came.
std::string read_line(int fd, int timeout_ms = 30000)
{
    std::string line;
    char c;
    // A line longer than 1024 bytes comes back in pieces, one for each call.
    while (line.size() < 1024) {
        pollfd p{fd, POLLIN, 0};
        // The time-out applies to each byte, not to the whole line. A line cut off by it is
        // returned as far as it came, so "TIMEOUT" means that not one byte arrived.
        if (::poll(&p, 1, timeout_ms) <= 0) return line.empty() ? "TIMEOUT" : line;
        // Reading one byte at a time leaves whatever follows the newline in the socket for the
        // next call.
        if (::recv(fd, &c, 1, 0) <= 0) return line;
        line += c;
        if (c == '\n') break;
    }
    return line;
}

// What each step of a connection saw: on which loop it ran, and whether that
// was the loop the session belongs to.
struct Seen {
    std::mutex mu;
    std::set<HostLoop*> loops;
    int handled = 0;
    int closed = 0;
    int off_own_loop = 0;
    // Runs on the threads of several loops at once, hence the lock around the counters and the
    // set.
    void note(AppCmdProcessor& s, bool close)
    {
        std::lock_guard<std::mutex> g(mu);
        HostLoop* own = s.host_loop();
        // A step counts as misplaced when the session has no loop, when another loop is current,
        // or when the calling thread is not the one that runs the session's loop.
        if (own == nullptr || HostLoop::current() != own || !own->on_host_thread()) ++off_own_loop;
        loops.insert(own);
        ++(close ? closed : handled);
    }
};
// The recorders below are plain functions with no access to the fixture, so they reach its `seen_`
// through this pointer, which is set only between SetUp and TearDown.
Seen* g_seen = nullptr;

int record_capa(AppCmdProcessor& s, const SessionCommand&)
{
    // Noted before the reply goes out: once a client has read "+OK seen", its step is already
    // counted.
    g_seen->note(s, false);
    s.SendDirectMsgThread("+OK seen\r\n");
    return 0;
}

void record_close(AppCmdProcessor& s)
{
    // TearDown leaves this action registered, so it can be called when no fixture is there to
    // record into.
    if (g_seen != nullptr) g_seen->note(s, true);
}

class SessionLoopsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qor-loops-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        saved_config_ = *cmap_config.snapshot();
        saved_log_dir_ = s_log_dir.get();
        s_log_dir.set(dir_);
        i_service_mode = 1;
        cmap_config.update([](qor::ConfigMap& m) {
            m["ACCOUNT_CAPTURE"] = "NO";
            m["LDAP_INTEGRATION_ENABLED"] = "NO";
        });
        saved_timeout_ = i_conf_pop3_connection_timeout.load();
        g_seen = &seen_;
        AppCmdProcessor::RegisterConnectionEndAction(record_close);
        // This points into the shared command table, so the changes below reach every POP3 session
        // until TearDown copies the saved row back.
        row_ = APP_find_command_row(kProtocolPop3, "CAPA");
        ASSERT_NE(row_, nullptr);
        saved_row_ = *row_;
        row_->handler = record_capa;
        row_->runs = CommandRun::inline_run;
        APP_register_listener_services();
        // Loop 0 reaps its own sessions the way the service host's timer does.
        loop_.set_timer_handler([](HostLoop::TimerId) {
            if (auto s = APP_service_host_services(); s.clean_up) s.clean_up(0);
        });
        loop_.set_timer(kTimerReaper, std::chrono::milliseconds(200));
        APP_set_listener_loop(&loop_);
        APP_start_session_loops(loop_, 4);
        // The loop gets a thread of its own, leaving the test's thread free to block on its client
        // sockets.
        runner_ = std::thread([this] { loop_.run(); });
    }
    void TearDown() override
    {
        // The order matters: the session loops stop first, then the listeners are reset on `loop_`
        // while it still runs, and only then is it shut down and joined. The shared tables and
        // `g_seen` are put back when no loop thread uses them any more.
        for (int fd : clients_) ::close(fd);
        APP_stop_session_loops();
        loop_.send([] { APP_listeners_reset_for_tests(); });
        loop_.request_shutdown();
        runner_.join();
        APP_set_listener_loop(nullptr);
        APP_service_host_register_services([](qor::ServiceHostServices& s) { s = {}; });
        *row_ = saved_row_;
        g_seen = nullptr;
        i_conf_pop3_connection_timeout = saved_timeout_;
        cmap_config.replace(saved_config_);
        i_service_mode = 0;
        s_log_dir.set(saved_log_dir_);
        fs::remove_all(dir_);
    }

    std::string dir_;
    std::string saved_log_dir_;
    qor::ConfigMap saved_config_;
    int saved_timeout_ = 0;
    CommandRow* row_ = nullptr;
    CommandRow saved_row_{};
    Seen seen_;
    HostLoop loop_;
    std::thread runner_;
    std::vector<int> clients_;
};

} // namespace

TEST_F(SessionLoopsTest, EachConnectionIsServedReapedAndReleasedOnItsOwnLoop)
{
    ASSERT_EQ(APP_session_loops().size(), 4u);
    int port = -1;
    ASSERT_TRUE(loop_.send([&] {
        auto l = APP_listener_make(qor::kListenerPop3);
        // Port 0 lets the system pick a free port; the one really bound is read back from the
        // listener.
        if (l->StartListening(0, qor::kListenerPop3)) port = l->i_port.load();
    }));
    ASSERT_GT(port, 0);

    constexpr int kClients = 12;
    for (int i = 0; i < kClients; ++i) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        clients_.push_back(fd);
        ASSERT_EQ(read_line(fd).substr(0, 3), "+OK");
        const std::string capa = "CAPA\r\n";
        // With MSG_NOSIGNAL a connection the server has closed fails this check instead of ending
        // the test process with SIGPIPE.
        ASSERT_EQ(::send(fd, capa.data(), capa.size(), MSG_NOSIGNAL), static_cast<ssize_t>(capa.size()));
        ASSERT_EQ(read_line(fd), "+OK seen\r\n");
    }
    {
        // The lock is held for this block only; kept longer, it would block the loops in
        // `record_close` when the connections end below.
        std::lock_guard<std::mutex> g(seen_.mu);
        EXPECT_EQ(seen_.handled, kClients);
        EXPECT_EQ(seen_.loops.size(), 4u);  // every loop took connections
    }

    // Half leave by themselves; the other half go idle and each loop's
    // reaper ends its own ones.
    for (int i = 0; i < kClients / 2; ++i) ::shutdown(clients_[i], SHUT_RDWR);
    // Lowered only now, so that no connection can idle out while the clients are still being set
    // up.
    i_conf_pop3_connection_timeout = 1;
    // Clients 6 to 11 must see EOF; a connection left open would give "TIMEOUT" instead.
    for (int i = kClients / 2; i < kClients; ++i) EXPECT_EQ(read_line(clients_[i]), "") << i;
    // At most 1500 waits of 20 ms, about 30 seconds, and no longer than needed.
    for (int i = 0; i < 1500 && APP_live_session_count(kProtocolPop3) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(APP_live_session_count(kProtocolPop3), 0);
    for (int i = 0; i < 1500 && (APP_garbage_session_count() != 0 || i_sessions_pop3.load() != 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(i_sessions_pop3.load(), 0);  // every session released

    std::lock_guard<std::mutex> g(seen_.mu);
    // All 12 closes are expected, 6 from clients leaving and 6 from the reapers.
    EXPECT_EQ(seen_.closed, kClients);
    EXPECT_EQ(seen_.off_own_loop, 0);
}

TEST_F(SessionLoopsTest, LoopCountFromTheEnvironment)
{
    const char* saved = std::getenv("QOR_SESSION_LOOPS");
    // Copied because setenv may invalidate the text getenv returned; afterwards `saved` only tells
    // whether the variable was set.
    const std::string keep = saved ? saved : "";
    // "999" is capped at 256. Zero, empty text and anything not wholly a number fall back to the
    // processor count, so "4x" does not count as 4.
    struct Case {
        const char* value;
        int expected;  // 0: the processors this process may run on
    } cases[] = {{"3", 3}, {"1", 1}, {"999", 256}, {"0", 0}, {"x", 0}, {"4x", 0}, {"", 0}};
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int cpus = CPU_COUNT(&allowed);
    for (const Case& c : cases) {
        ::setenv("QOR_SESSION_LOOPS", c.value, 1);
        EXPECT_EQ(APP_session_loop_count_wanted(), c.expected ? c.expected : cpus) << c.value;
    }
    if (saved) ::setenv("QOR_SESSION_LOOPS", keep.c_str(), 1);
    else ::unsetenv("QOR_SESSION_LOOPS");
}

TEST_F(SessionLoopsTest, LoopCountFollowsTheProcessorsAllowed)
{
    const char* saved = std::getenv("QOR_SESSION_LOOPS");
    const std::string keep = saved ? saved : "";
    ::unsetenv("QOR_SESSION_LOOPS");
    cpu_set_t before;
    CPU_ZERO(&before);
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    // The mask needs a processor this process may already use: with 2 to 5 allowed, `first`
    // becomes 2.
    int first = -1;
    for (int i = 0; i < CPU_SETSIZE && first < 0; ++i)
        if (CPU_ISSET(i, &before)) first = i;
    ASSERT_GE(first, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    // Kept in a variable so that the former mask is back before the result is checked.
    const int wanted = APP_session_loop_count_wanted();
    ::sched_setaffinity(0, sizeof before, &before);
    EXPECT_EQ(wanted, 1);
    if (saved) ::setenv("QOR_SESSION_LOOPS", keep.c_str(), 1);
}
