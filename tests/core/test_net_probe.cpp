// The network probes and the HTTP client against small loopback peers: the
// request lines they send, how responses are framed and refused, and the
// probes' banner test.
#include "core/AppState.h"
#include "core/NetProbe.h"
#include "core/test_tls_certs.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace {

// A loopback peer that accepts one connection, reads the request (header and
// a Content-Length body), answers with `reply` and closes.
class OnePeer {
public:
    // Binding with port 0 lets the kernel pick a free port, which getsockname then reads back. The
    // socket is already listening when the thread starts, so a client may connect as soon as the
    // constructor returns. With read_request false the reply goes out right after the accept, as a
    // mail server's 220 banner does.
    explicit OnePeer(std::string reply, bool read_request = true) : reply_(std::move(reply))
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 4);
        thread_ = std::thread([this, read_request] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            if (read_request) {
                char buf[4096];
                // The header can arrive in several pieces, and the last piece may already hold the
                // start of the body.
                while (request_.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    request_.append(buf, static_cast<std::size_t>(n));
                }
                const std::size_t cl = request_.find("Content-Length: ");
                if (cl != std::string::npos) {
                    // 16 is the length of "Content-Length: "; stoul stops at the carriage return
                    // after the digits.
                    const std::size_t want = std::stoul(request_.substr(cl + 16));
                    // Body bytes that came with the header count too. For "Content-Length: 10" the
                    // loop ends once ten bytes follow the blank line.
                    while (request_.size() - (request_.find("\r\n\r\n") + 4) < want) {
                        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                        if (n <= 0) break;
                        request_.append(buf, static_cast<std::size_t>(n));
                    }
                }
            }
            ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            ::shutdown(c, SHUT_WR);
            // Reads on until the client closes. Closing a socket with unread input makes TCP send
            // a reset, which could destroy the reply before the client has read it.
            char sink[256];
            while (::recv(c, sink, sizeof sink, 0) > 0) {
            }
            ::close(c);
        });
    }
    // The thread uses fd_ and both strings, so it has to be joined before the descriptor is closed
    // and the members go.
    ~OnePeer()
    {
        // Unblocks an accept that never came.
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    // Filled by the thread without a lock, so read it only after the client has its reply: the
    // last append comes before the send.
    const std::string& request() const { return request_; }

private:
    std::string reply_;
    std::string request_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Sends one request to the peer and checks for each call that the reported length is exactly what
// was added to `out`.
int request(OnePeer& peer, const std::string& body, std::string& out)
{
    // 99 is a marker: a client that leaves the length alone fails the check below, also when the
    // request itself fails and nothing is added.
    std::size_t length = 99;
    // The client appends, so the old size is taken off: with "kept:" before and "kept:abc" after,
    // the length must be 3.
    const std::size_t before = out.size();
    const int r = UTL_net_http_request("/utils/x?domain=a.test", "127.0.0.1", body, out, length, peer.port());
    EXPECT_EQ(length, out.size() - before);
    return r;
}

}  // namespace

// An empty body makes the client send a GET without content headers; a body turns the same call
// into a form POST. The query stays in the request line either way.
TEST(HttpClient, RequestLines)
{
    {
        OnePeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        std::string body;
        EXPECT_EQ(request(peer, "", body), 1);
        EXPECT_EQ(body, "ok");
        // Compared whole, so an added, missing or reordered header fails here.
        EXPECT_EQ(peer.request(),
                  "GET /utils/x?domain=a.test HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Close\r\n"
                  "User-Agent: QOR-Mail-Server\r\n\r\n");
    }
    {
        // A 204 without a Content-Length counts as success with an empty body.
        OnePeer peer("HTTP/1.1 204 No Content\r\n\r\n");
        std::string body;
        EXPECT_EQ(request(peer, "domain=a.b", body), 1);  // 10 bytes
        EXPECT_NE(peer.request().find("POST /utils/x?domain=a.test HTTP/1.1\r\n"), std::string::npos);
        EXPECT_NE(peer.request().find("Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 10\r\n\r\n"
                                      "domain=a.b"),
                  std::string::npos);
    }
}

// A body may end by Content-Length, by chunks or by the close of the connection. A reply that is
// cut short, has no blank line, is not HTTP or carries status 302 or 404 gives 0 and adds nothing
// to the output.
TEST(HttpClient, ResponseFraming)
{
    // The blank line straddles the client's first 1,024-byte read.
    std::string pad(1024 - std::string("HTTP/1.1 200 OK\r\nX-Pad: ").size() - 3, 'p');
    struct Case {
        std::string reply;
        int result;
        std::string body;
    };
    // In the first row 24 bytes precede the pad of 997, so the blank line's four bytes sit at
    // offsets 1021 to 1024 and the last one comes with the second read. Bytes past a
    // Content-Length are left out: "abcdef" with length 3 gives "abc".
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nX-Pad: " + pad + "\r\n\r\nafter the split", 1, "after the split"},
        {"HTTP/1.1 200 OK\r\n\r\nbody up to the close", 1, "body up to the close"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n1\r\n!\r\n0\r\nT: 1\r\n\r\n", 1,
         "hello!"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 1, "abc"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\ncut short", 0, ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", 0, ""},
        {"HTTP/1.1 200 OK\r\nno blank line", 0, ""},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 0, ""},
        {"HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", 0, ""},
        {"SMTP 220 hello\r\n\r\n", 0, ""},
    };
    for (const Case& c : cases) {
        // A peer serves one connection, so each case needs its own.
        OnePeer peer(c.reply);
        // The prefix shows both that a good body is appended and that a refused reply leaves the
        // output as it was.
        std::string body = "kept:";
        EXPECT_EQ(request(peer, "", body), c.result) << c.reply;
        EXPECT_EQ(body, "kept:" + c.body) << c.reply;
    }
}

TEST(HttpClient, UnusableBindAddressLeavesTheSocketUnbound)
{
    cmap_config.set("SMTP_OUTBOUND_BIND_IP", "mail.example.test");
    OnePeer peer("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
    std::string body;
    EXPECT_EQ(request(peer, "", body), 1);
    cmap_config.set("SMTP_OUTBOUND_BIND_IP", "127.0.0.1");
    OnePeer bound("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\ny");
    EXPECT_EQ(request(bound, "", body), 1);
    // Both replies went into the same string, so "xy" proves that each request was answered.
    EXPECT_EQ(body, "xy");
    // The configuration is shared by the whole test program, and later requests must not inherit
    // the bind address.
    cmap_config.erase("SMTP_OUTBOUND_BIND_IP");
}

// A line break in the path or the host would end its header line early and let the rest stand as a
// header of its own, like X-Injected here.
TEST(HttpClient, RequestTextsWithLineBreaksAreNotSent)
{
    std::string body;
    // Starts at 5 so that a refusal has to write the 0 itself.
    std::size_t length = 5;
    EXPECT_EQ(UTL_net_http_request("/a\r\nX-Injected: 1", "127.0.0.1", "", body, length, 9), 0);
    EXPECT_EQ(UTL_net_http_request("/a", "127.0.0.1\r\nX: 1", "", body, length, 9), 0);
    EXPECT_EQ(length, 0u);
}

// With 0 as last argument the probe wants s_product_name in the banner; with 1 another server's
// banner is enough. Neither counts unless a gate is set and answers true.
TEST(NetProbe, PortProbeNeedsTheGateAndTellsOurBannerApart)
{
    s_product_name = "QOR Mail Server";
    UTL_net_set_probe_gate(nullptr);
    {
        // One peer can serve both calls because the first returns without connecting, which leaves
        // the single accept to the second.
        OnePeer other("220 another server ESMTP\r\n", false);
        EXPECT_EQ(UTL_net_probe_port("127.0.0.1", other.port(), 1), 0);  // no gate: never probes
        UTL_net_set_probe_gate([] { return true; });
        EXPECT_EQ(UTL_net_probe_port("127.0.0.1", other.port(), 0), 0);
    }
    {
        OnePeer other("220 another server ESMTP\r\n", false);
        EXPECT_EQ(UTL_net_probe_port("127.0.0.1", other.port(), 1), 1);
    }
    {
        OnePeer ours("220 mail.example.test QOR Mail Server ESMTP ready\r\n", false);
        EXPECT_EQ(UTL_net_probe_port("127.0.0.1", ours.port(), 0), 1);
    }
    UTL_net_set_probe_gate([] { return false; });
    {
        // Nobody connects to this peer, since the gate says no even for our own banner; its
        // destructor ends the waiting accept.
        OnePeer ours("220 QOR Mail Server\r\n", false);
        EXPECT_EQ(UTL_net_probe_port("127.0.0.1", ours.port(), 1), 0);
    }
    // The gate is global and would otherwise stay closed for tests that follow.
    UTL_net_set_probe_gate(nullptr);
}

// Chunk sizes are hexadecimal, so "A" announces ten bytes. Extensions after the size and trailer
// lines are skipped, but the zero chunk and the blank line after it must both be there.
TEST(HttpParse, ChunkedBodies)
{
    struct Case {
        const char* raw;
        bool ok;
        const char* body;
    };
    const Case cases[] = {
        {"3\r\nabc\r\n0\r\n\r\n", true, "abc"},
        {"A\r\n0123456789\r\n0\r\n\r\n", true, "0123456789"},
        {"3 ; name=v\r\nabc\r\n0\r\nTrailer: x\r\n\r\n", true, "abc"},
        {"0\r\n\r\n", true, ""},
        {"3\r\nabcd\r\n0\r\n\r\n", false, ""},  // size and data disagree
        {"3\r\nabc\r\n0\r\n", false, ""},       // no final blank line
        {"zz\r\nabc\r\n0\r\n\r\n", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(qor::http_decode_chunked(c.raw, out), c.ok) << c.raw;
        // What a failed decode leaves in `out` is not part of the contract tested here.
        if (c.ok) {
            EXPECT_EQ(out, c.body) << c.raw;
        }
    }
    qor::HttpResponseHead head;
    // The head is passed without its closing blank line. Names and the "chunked" value are matched
    // without case, and a Content-Length beside the chunked coding is accepted.
    EXPECT_TRUE(qor::http_parse_head("HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: Chunked\r\nContent-Length: 5", head));
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.chunked);
    // Two different lengths would leave it open where the body ends, so the whole head is refused.
    EXPECT_FALSE(qor::http_parse_head("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6", head));
    EXPECT_FALSE(qor::http_parse_head("HTTP/1.1 2000 OK", head));
    EXPECT_FALSE(qor::http_parse_head("HTTP/1.1 200 OK\r\nContent-Length: -1", head));
}

namespace {

// A TLS peer on loopback: accepts `connections` connections with one server
// context (so sessions can be resumed), answers each request with a short
// 200 and notes whether the session was resumed.
class TlsPeer {
public:
    TlsPeer(const tls_test::Cert& cert, int connections)
    {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, cert.cert.get());
        SSL_CTX_use_PrivateKey(ctx_, cert.key.get());
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 4);
        thread_ = std::thread([this, connections] {
            // Connections are served one after another, and a failed handshake uses up one of
            // them.
            for (int i = 0; i < connections; ++i) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                SSL* ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, c);
                if (SSL_accept(ssl) == 1) {
                    resumed_.push_back(SSL_session_reused(ssl) == 1);
                    std::string req;
                    char buf[1024];
                    while (req.find("\r\n\r\n") == std::string::npos) {
                        const int n = SSL_read(ssl, buf, sizeof buf);
                        if (n <= 0) break;
                        req.append(buf, static_cast<std::size_t>(n));
                    }
                    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure";
                    SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
                    // Sends close_notify. OpenSSL treats a session whose connection ended without
                    // it as bad and drops it from the context's cache.
                    SSL_shutdown(ssl);
                }
                // SSL_set_fd does not hand over the descriptor, so it is closed separately.
                SSL_free(ssl);
                ::close(c);
            }
        });
    }
    ~TlsPeer()
    {
        // The thread works with ctx_ and fd_, so both are released only after it has ended.
        join();
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    // Waits for the peer's connections to end (an accept still waiting ends).
    void join()
    {
        ::shutdown(fd_, SHUT_RDWR);
        // A test may call join() itself before the destructor does; the second call finds nothing
        // to join.
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    // One entry for each completed handshake, in the order of the accepts. The thread writes it
    // without a lock, so read it after join().
    std::vector<bool> resumed_;

private:
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Sets the service's port to the peer's; together with s_vendor_host, which the test sets, this
// makes the client take the peer for the utility service and speak TLS to it.
int vendor_request(int port, std::string& out)
{
    i_vendor_port = port;
    std::size_t length = 0;
    return UTL_net_http_request("/download/x.ini", "localhost", "", out, length, port);
}

}  // namespace

TEST(HttpClient, VerifiedTlsToTheUtilityServiceWithResumedSessions)
{
    const tls_test::Cert ca = tls_test::make_cert({"QOR test CA"}, {}, nullptr, true);
    const std::string ca_file = testing::TempDir() + "qor-net-probe-ca.pem";
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before the client needs it.
    std::ofstream(ca_file) << tls_test::cert_pem(ca);
    s_vendor_ca_file = ca_file;
    s_vendor_host = "LocalHost";  // compared without case

    const tls_test::Cert good = tls_test::make_cert({"localhost"}, {"localhost"}, &ca);
    {
        // Both requests go to one peer, because a session can only be resumed with the context
        // that issued it.
        TlsPeer peer(good, 2);
        std::string body;
        EXPECT_EQ(vendor_request(peer.port(), body), 1);
        EXPECT_EQ(vendor_request(peer.port(), body), 1);
        EXPECT_EQ(body, "securesecure");
        peer.join();
        // The second request offered the session the first one kept.
        EXPECT_EQ(peer.resumed_, (std::vector<bool>{false, true}));
    }
    // Certificates the client must refuse: self-signed, and signed for
    // another name.
    for (const tls_test::Cert& bad : {tls_test::make_cert({"localhost"}, {"localhost"}),
                                      tls_test::make_cert({"other.test"}, {"other.test"}, &ca)}) {
        // A new context cannot resume the earlier session, so the client has to judge this
        // certificate in a full handshake.
        TlsPeer peer(bad, 1);
        std::string body;
        EXPECT_EQ(vendor_request(peer.port(), body), 0);
        EXPECT_EQ(body, "");
    }
    s_vendor_host = "";
    std::remove(ca_file.c_str());
}
