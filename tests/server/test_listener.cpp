// Listeners on a running host loop over loopback: the greetings by kind, the
// start/move/stop rules, refusals by address and by the connection limit
// (closed at once, journalled and counted), the relay and blocklist marks,
// the held greeting of implicit-TLS ports and the one-time queue start.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/AppState.h"
#include "config/ConfigLoad.h"
#include "config/IpAccess.h"
#include "core/StatusWriter.h"
#include "platform/HostLoop.h"
#include "server/AppSrvListener.h"
#include "server/AppStartup.h"
#include "server/Blocklist.h"
#include "server/SessionLinger.h"

namespace fs = std::filesystem;

namespace {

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

// The first line the server sends, "" on EOF, "TIMEOUT" when nothing came.
std::string read_line(int fd, int timeout_ms = 3000)
{
    std::string line;
    char c;
    while (line.size() < 1024) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return line.empty() ? "TIMEOUT" : line;
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0) return line;
        line += c;
        if (c == '\n') break;
    }
    return line;
}

// Polls `condition` until it holds (true) or 60 s have passed (false).
template <class Condition>
bool wait_until(Condition condition)
{
    for (int i = 0; i < 3000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// `pattern` with "*" standing for any run of characters.
bool glob(const std::string& pattern, const std::string& text)
{
    std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qor-listener-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        saved_config_ = *cmap_config.snapshot();
        saved_log_dir_ = s_log_dir.get();
        s_log_dir.set(dir_);
        s_host_name.set("mail.test");
        i_service_mode = 1;
        i_outbox_started = 0;
        config({{"ACCOUNT_CAPTURE", "NO"}, {"LDAP_INTEGRATION_ENABLED", "NO"}});
        APP_set_listener_loop(&loop_);
        runner_ = std::thread([this] { loop_.run(); });
    }
    void TearDown() override
    {
        host([] { APP_listeners_reset_for_tests(); });
        loop_.request_shutdown();
        runner_.join();
        APP_set_listener_loop(nullptr);
        APP_listener_register_services([](ListenerServices& s) { s = {}; });
        APP_blocklist_register(nullptr);
        cmap_config.replace(saved_config_);
        cmap_ip_deny.clear();
        cmap_ip_relay.clear();
        cmap_ip_white.clear();
        i_ip_access_default = 0;
        i_conf_pop3_max_connections = 1000;
        i_conf_smtp_max_connections = 1000;
        i_service_mode = 0;
        s_log_dir.set(saved_log_dir_);
        for (int fd : clients_) ::close(fd);
        fs::remove_all(dir_);
    }

    void config(std::initializer_list<std::pair<const char*, const char*>> values)
    {
        cmap_config.update([&](qor::ConfigMap& m) {
            for (auto& [k, v] : values) m[k] = v;
        });
    }
    void host(std::function<void()> fn) { ASSERT_TRUE(loop_.send(std::move(fn))); }

    // Starts the listener of `kind` on a free port; its port, or -1.
    int start(int kind)
    {
        int port = -1;
        host([&] {
            auto l = APP_listener_make(kind);
            if (l->StartListening(0, kind)) port = l->i_port.load();
        });
        return port;
    }
    int client(int port)
    {
        int fd = connect_to(port);
        if (fd >= 0) clients_.push_back(fd);
        return fd;
    }
    // The audit journal's lines so far.
    std::vector<std::string> audit_lines()
    {
        std::vector<std::string> lines;
        for (const auto& e : fs::directory_iterator(dir_)) {
            if (e.path().filename().string().rfind("AUDIT_", 0) != 0) continue;
            std::ifstream in(e.path());
            for (std::string l; std::getline(in, l);) lines.push_back(l);
        }
        return lines;
    }
    bool audit_has(const std::string& a, const std::string& b, const std::string& c = "")
    {
        for (int i = 0; i < 1500; ++i) {  // 30 s at most
            for (const std::string& l : audit_lines())
                if (l.find(a) != std::string::npos && l.find(b) != std::string::npos &&
                    l.find(c) != std::string::npos)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string dir_;
    std::string saved_log_dir_;
    qor::ConfigMap saved_config_;
    HostLoop loop_;
    std::thread runner_;
    std::vector<int> clients_;
};

} // namespace

TEST_F(ListenerTest, GreetingsByKind)
{
    const std::string version = s_product_version.get();
    struct Case {
        int kind;
        const char* capture;
        const char* ldap;
        std::string pattern;
    } cases[] = {
        {1, "NO", "NO", "220 QOR Mail Server " + version + " at mail.test ESMTP ready\r\n"},
        {8, "NO", "NO", "220 QOR Mail Server " + version + " at mail.test ESMTP ready\r\n"},
        {4, "NO", "NO", "* OK QOR Mail Server " + version + " at mail.test IMAP4rev1 ready\r\n"},
        {6, "NO", "NO", "+OK QOR Mail Server " + version + " POP3 server ready <*.*@mail.test>\r\n"},
        {6, "YES", "NO", "+OK QOR Mail Server " + version + " POP3 server ready\r\n"},
        {6, "NO", "", "+OK QOR Mail Server " + version + " POP3 server ready\r\n"},  // LDAP key absent
        {6, "NO", "no", "+OK QOR Mail Server " + version + " POP3 server ready\r\n"},
    };
    for (const Case& c : cases) {
        config({{"ACCOUNT_CAPTURE", c.capture}});
        if (*c.ldap) config({{"LDAP_INTEGRATION_ENABLED", c.ldap}});
        else cmap_config.erase("LDAP_INTEGRATION_ENABLED");
        int port = start(c.kind);
        ASSERT_GT(port, 0);
        int fd = client(port);
        ASSERT_GE(fd, 0);
        std::string greeting = read_line(fd);
        EXPECT_TRUE(glob(c.pattern, greeting)) << c.kind << ": " << greeting;
        host([k = c.kind] { APP_listener(k)->StopListening(); });
    }
    EXPECT_TRUE(audit_has("\"ACTION=connect/POP3\"", "\"RESULT=success\"", "\"INFO=\""));
    EXPECT_TRUE(audit_has("\"ACTION=connect/SMTP\"", "\"RESULT=success\"", "\"IP=127.0.0.1\""));
}

TEST_F(ListenerTest, ImplicitTlsPortsHoldTheirGreeting)
{
    // Without a TLS start the client gets nothing (as with a TLS set-up
    // failure) and the session waits, detached, for the reaper.
    int port = start(5);
    ASSERT_GT(port, 0);
    const int accepted = i_total_accepted.load();
    int fd = client(port);
    // Accepted, and the accept handler has returned (the host loop runs one
    // task at a time): nothing was sent, nor will be.
    ASSERT_TRUE(wait_until([&] { return i_total_accepted.load() > accepted; }));
    host([] {});
    EXPECT_EQ(read_line(fd, 300), "TIMEOUT");

    std::mutex mu;
    std::vector<std::string> held;
    std::vector<bool> detached;
    APP_listener_register_services([&](ListenerServices& s) {
        s.start_implicit_tls = [&](const SessionPtr& session) {
            std::lock_guard<std::mutex> g(mu);
            held.push_back(session->s_tls_held_reply);
            detached.push_back(session->IsDetached() && session->i_implicit_tls.load() == 1);
        };
    });
    int imaps = client(port);
    int pop3s = client(start(7));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(mu);
        return held.size() >= 2;
    }));
    EXPECT_EQ(read_line(imaps, 300), "TIMEOUT");
    EXPECT_EQ(read_line(pop3s, 300), "TIMEOUT");
    const std::string version = s_product_version.get();
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(held.size(), 2u);
    // The two connections are accepted in either order.
    if (held[0].rfind("+OK", 0) == 0) std::swap(held[0], held[1]);
    EXPECT_EQ(held[0], "* OK QOR Mail Server " + version + " at mail.test IMAP4rev1 (SSL) ready\r\n");
    EXPECT_TRUE(glob("+OK QOR Mail Server * POP3 (SSL) server ready <*>\r\n", held[1])) << held[1];
    EXPECT_EQ(detached, (std::vector<bool>{true, true}));
}

TEST_F(ListenerTest, StartMoveAndStopRules)
{
    int port = start(4);
    ASSERT_GT(port, 0);
    int fd_before = -1, fd_after = -1, result = -1;
    host([&] {
        auto l = APP_listener(4);
        fd_before = l->socket_fd();
        result = l->StartListening(static_cast<unsigned>(port), 4);  // same port: nothing changes
        fd_after = l->socket_fd();
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(fd_before, fd_after);
    EXPECT_EQ(i_running_imap.load(), 1);

    host([&] { result = APP_listener(4)->StartListening(70000, 4); });  // out of range: old socket kept
    EXPECT_EQ(result, 0);
    EXPECT_EQ(APP_listener(4)->i_port.load(), port);
    int fd = client(port);
    EXPECT_NE(read_line(fd), "TIMEOUT");

    int moved = start(4);  // port 0 again: a new free port, the old socket closed
    ASSERT_GT(moved, 0);
    EXPECT_NE(moved, port);
    EXPECT_EQ(connect_to(port), -1);

    // Only exactly "NO" disables.
    config({{"IMAP_ENABLED", "no"}});
    host([&] { APP_listener(4)->StopListening(); });
    EXPECT_GT(start(4), 0);
    config({{"IMAP_ENABLED", "NO"}});
    host([&] { APP_listener(4)->StopListening(); });
    EXPECT_EQ(start(4), -1);
    EXPECT_EQ(i_running_imap.load(), 0);

    // Outside the service process nothing listens.
    config({{"IMAP_ENABLED", "YES"}});
    i_service_mode = 0;
    EXPECT_EQ(start(4), -1);
}

TEST_F(ListenerTest, DeniedAddressIsClosedAtOnceAndJournalled)
{
    int port = start(1);
    ASSERT_GT(port, 0);
    i_ip_access_default = 1;  // allow all except the DENY list
    APP_ip_access_add_in_memory("DENY", "127.0.0.1", "");
    const int denied_before = i_total_denied.load();
    int fd = client(port);
    EXPECT_EQ(read_line(fd), "");  // closed without a greeting
    EXPECT_EQ(i_total_denied.load(), denied_before + 1);
    EXPECT_TRUE(audit_has("\"ACTION=connect/SMTP\"", "\"RESULT=deny\"", "\"INFO=IP checking\""));
    // The end of file comes from the lingering close, which the host thread
    // starts before it has released the session. Once the client closes
    // too, the session is gone and nothing lingers.
    ::close(fd);
    clients_.erase(std::find(clients_.begin(), clients_.end(), fd));
    EXPECT_TRUE(wait_until([] {
        return APP_live_session_count(kProtocolSmtp) == 0 && APP_garbage_session_count() == 0 &&
               i_sessions_smtp.load() == 0 && APP_lingering_count() == 0;
    })) << "live " << APP_live_session_count(kProtocolSmtp) << ", retired " << APP_garbage_session_count()
        << ", counted " << i_sessions_smtp.load() << ", lingering " << APP_lingering_count();
}

TEST_F(ListenerTest, ConnectionLimitCountsLiveSessionsOnly)
{
    int pop3 = start(6);
    int pop3_other = start(1);  // an SMTP port: its own limit
    ASSERT_GT(pop3, 0);
    i_conf_pop3_max_connections = 1;
    int first = client(pop3);
    EXPECT_EQ(read_line(first).substr(0, 3), "+OK");
    int second = client(pop3);
    EXPECT_EQ(read_line(second), "");
    EXPECT_TRUE(audit_has("\"ACTION=connect/POP3\"", "\"RESULT=deny\"", "\"INFO=max connection\""));
    int smtp = client(pop3_other);
    EXPECT_EQ(read_line(smtp).substr(0, 3), "220");

    // The first client leaves; its finished session waits for the reaper,
    // but no longer counts: the next client is admitted at once.
    ::shutdown(first, SHUT_RDWR);
    for (int i = 0; i < 1500 && APP_live_session_count(kProtocolPop3) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int third = client(pop3);
    EXPECT_EQ(read_line(third).substr(0, 3), "+OK");

    i_conf_pop3_max_connections = 0;
    int refused = client(pop3);
    EXPECT_EQ(read_line(refused), "");
}

TEST_F(ListenerTest, RelayAndBlocklistMarks)
{
    std::vector<std::string> asked;
    APP_blocklist_register([&](const std::string& reversed, std::string& tag) {
        asked.push_back(reversed);
        tag = "Spamhaus-XBL ";
        return 1;
    });
    cmap_ip_relay.set("127.0.0.1", "1");
    int port = start(1);
    ASSERT_GT(port, 0);
    int fd = client(port);
    EXPECT_EQ(read_line(fd).substr(0, 3), "220");
    EXPECT_TRUE(audit_has("\"LOGGED_IN=1\"", "\"RESULT=success\"", "\"INFO=spammer IP detected\""));
    EXPECT_EQ(asked, std::vector<std::string>{"1.0.0.127"});

    // A white-listed client keeps its relay mark but gets no spam mark.
    cmap_ip_white.set("127.0.0.1", "1");
    int trusted = client(port);
    EXPECT_EQ(read_line(trusted).substr(0, 3), "220");
    EXPECT_TRUE(audit_has("\"LOGGED_IN=1\"", "\"RESULT=success\"", "\"INFO=open relay\""));

    // IMAP and POP3 clients are not looked up.
    int imap = client(start(4));
    EXPECT_EQ(read_line(imap).substr(0, 4), "* OK");
    EXPECT_EQ(asked.size(), 2u);
}

TEST_F(ListenerTest, QueueStartsOnceWithTheFirstSmtpListener)
{
    int starts = 0;
    APP_listener_register_services([&](ListenerServices& s) { s.start_outbox = [&] { ++starts; }; });
    EXPECT_GT(start(4), 0);
    EXPECT_EQ(starts, 0);
    EXPECT_GT(start(8), 0);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(i_outbox_started.load(), 1);
    host([] {
        for (int kind : {1, 8})
            if (auto l = APP_listener(kind)) l->StopListening();
    });
    EXPECT_GT(start(1), 0);
    EXPECT_GT(start(8), 0);
    EXPECT_EQ(starts, 1);
}
