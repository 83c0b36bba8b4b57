// Retrying TLS read and write on non-blocking sockets, and the certificate
// name match.
#include "delivery/TlsRetry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/test_tls_certs.h"

using namespace std::chrono;
using tls_test::make_cert;

// Exercises the TLS retry helpers and the certificate name match from the outside. The time limits
// are checked as plain arithmetic, while the read and write tests run over a connected client and
// server pair whose handshake must succeed first. Those tests share one certificate, but each
// builds its own pair, so a closed or filled connection does not carry over. Results follow one
// convention: a positive byte count, 0 for an orderly close, -1 for a timeout, abort or broken
// connection. Name matching is tested first on single strings, then on whole certificates.
TEST(TlsRetryBudget, TimeLimitsFollowTheSize)
{
    // The rows sit on both sides of each step: 1024 and 1025, 65535 and 65536, 65536 and 65537.
    // Above 65536 the limit grows with the length, and the large flag picks the rate: 65537 bytes
    // give 65537 * 2 = 131074 ms without it and 65537 * 8 = 524296 ms with it.
    struct Row {
        int length;
        int large;
        int64_t write_ms;
    } rows[] = {
        {1, 0, 15000},          {1024, 1, 15000},        {1025, 0, 450000},       {65535, 0, 450000},
        {65536, 0, 30000},      {65536, 1, 30000},       {65537, 0, 131074},      {65537, 1, 524296},
    };
    for (const Row& r : rows)
        EXPECT_EQ(UTL_tls_write_budget(r.length, r.large).count(), r.write_ms) << r.length << " " << r.large;
    EXPECT_EQ(UTL_tls_read_budget(1024).count(), 15000);
    EXPECT_EQ(UTL_tls_read_budget(4096).count(), 450000);
    EXPECT_EQ(UTL_tls_read_budget(65535).count(), 450000);
    EXPECT_EQ(UTL_tls_read_budget(65536).count(), 30000);
}

class TlsRetryPair : public ::testing::Test {
protected:
    // Made once for the suite and only borrowed by the tests; it must outlive each pair, so it is
    // deleted after the last test.
    static void SetUpTestSuite() { cert_ = new tls_test::Cert(make_cert({"mail.example.org"}, {})); }
    static void TearDownTestSuite() { delete cert_; }
    static tls_test::Cert* cert_;
};
tls_test::Cert* TlsRetryPair::cert_ = nullptr;

TEST_F(TlsRetryPair, LargeWriteWaitsForTheReaderAndArrivesWhole)
{
    tls_test::Pair p(*cert_);
    ASSERT_TRUE(p.handshake());
    // Far more than a socket buffer holds: the writer must wait for the
    // reader (WANT_WRITE) and go on where it stopped.
    std::string data(3 * 1024 * 1024, '\0');
    // 65536 is not a multiple of 26 (remainder 16), so a lost, repeated or swapped piece shifts
    // the letters and shows in the final comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    std::string got;
    std::thread reader([&] {
        char buf[16384];
        while (got.size() < data.size()) {
            int n = UTL_tls_read_retry(p.server, buf, sizeof buf, nullptr);
            // Both a close (0) and an error (-1) end the loop; otherwise a failed connection would
            // keep the reader spinning.
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    std::size_t off = 0;
    while (off < data.size()) {
        int piece = static_cast<int>(std::min<std::size_t>(65536, data.size() - off));
        int n = UTL_tls_write_retry(p.client, data.data() + off, piece, nullptr, 0);
        ASSERT_GT(n, 0);
        // Advances by the count returned, not by the piece asked for, so a shorter write would
        // still continue at the right byte.
        off += static_cast<std::size_t>(n);
    }
    // The reader fills got without a lock, so it may be compared only after the join.
    reader.join();
    EXPECT_EQ(got, data);
}

TEST_F(TlsRetryPair, SilentPeerEndsTheReadAtItsTimeLimit)
{
    tls_test::Pair p(*cert_);
    ASSERT_TRUE(p.handshake());
    char buf[4096];
    auto start = steady_clock::now();
    EXPECT_EQ(UTL_tls_read_retry_for(p.server, buf, sizeof buf, nullptr, milliseconds(300)), -1);
    // Only a lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(steady_clock::now() - start, milliseconds(300));
}

TEST_F(TlsRetryPair, AbortFlagEndsAWaitingReadAndWrite)
{
    tls_test::Pair p(*cert_);
    ASSERT_TRUE(p.handshake());
    std::atomic<int> abort{0};
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(200));
        abort = 1;
    });
    char buf[4096];
    // The limit would be minutes; the flag ends it.
    EXPECT_EQ(UTL_tls_read_retry(p.server, buf, sizeof buf, &abort), -1);
    setter.join();

    // A writer whose reader never reads: the socket fills, then the flag ends it.
    std::atomic<int> abort2{0};
    // A second flag is needed because the first one stays set and would end the write at once.
    std::thread setter2([&] {
        std::this_thread::sleep_for(milliseconds(300));
        abort2 = 1;
    });
    std::string block(65535, 'x');
    int last = 1;
    // The loop count is only a cap in case the socket never fills; normally the first result that
    // is not positive ends it.
    for (int i = 0; i < 100000 && last > 0; ++i) last = UTL_tls_write_retry(p.client, block.data(), 65535, &abort2, 0);
    EXPECT_EQ(last, -1);
    setter2.join();
}

TEST_F(TlsRetryPair, OrderlyCloseReadsAsZeroAndAClosedSocketAsError)
{
    tls_test::Pair p(*cert_);
    ASSERT_TRUE(p.handshake());
    // Sends the TLS close_notify, which lets the server tell a finished stream (0) from a cut one
    // (-1 below).
    SSL_shutdown(p.client);
    char buf[64];
    EXPECT_EQ(UTL_tls_read_retry_for(p.server, buf, sizeof buf, nullptr, seconds(5)), 0);

    tls_test::Pair q(*cert_);
    ASSERT_TRUE(q.handshake());
    ::close(q.fds[1]);
    // After the close the system may hand out the same descriptor number again, so the pair must
    // not keep it.
    q.fds[1] = -1;
    EXPECT_EQ(UTL_tls_read_retry_for(q.server, buf, sizeof buf, nullptr, seconds(5)), -1);
}

TEST(TlsNameMatch, NamesAgainstPatterns)
{
    struct Row {
        const char* pattern;
        const char* host;
        int match;
    } rows[] = {
        {"mail.example.org", "mail.example.org", 1},
        {"Mail.Example.ORG", "mail.example.org", 1},   // letter case
        {"mail.example.org", "MAIL.example.org.", 1},  // trailing dot of the host
        {"mail.example.org.", "mail.example.org", 1},
        {"mail.example.org", "example.org", 0},
        {"*.example.org", "mail.example.org", 0},      // wildcards are not expanded
        {"*.example.org", "example.org", 0},
        {"*.example.org", "*.example.org", 0},
        {"*.org", "example.org", 0},
        {"*", "example", 0},
        {"m*.example.org", "mail.example.org", 0},     // partial labels not honoured
        {"xn--*.example.org", "xn--bcher-kva.example.org", 0},
        {"mail.*.org", "mail.example.org", 0},
        {"*.*.org", "a.example.org", 0},
        {"xn--bcher-kva.example", "bücher.example", 1},  // Unicode host, A-label in the certificate
        {"*.xn--bcher-kva.example", "mail.bücher.example", 0},
        {"bücher.example", "xn--bcher-kva.example", 1},
        {"", "mail.example.org", 0},
        {"mail.example.org", "", 0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(UTL_tls_name_matches(r.pattern, r.host), r.match) << r.pattern << " vs " << r.host;
    // The explicit length of 26 (16 + 1 + 9) keeps the embedded NUL and the text after it; built
    // without a length, the string would stop at 16 characters and equal the host.
    EXPECT_EQ(UTL_tls_name_matches(std::string("mail.example.org\0.evil.com", 26), "mail.example.org"), 0);
}

TEST(TlsNameMatch, CertificateCommonNameThenAltNames)
{
    std::string cn;
    EXPECT_EQ(UTL_tls_match_peer_name(nullptr, &cn, "a", "b", "c"), 0);
    auto plain = make_cert({"Mail.Example.org"}, {});
    // A missing output string gives 0 even though the name fits: the next call matches the same
    // certificate.
    EXPECT_EQ(UTL_tls_match_peer_name(plain.cert.get(), nullptr, "mail.example.org", "", ""), 0);
    EXPECT_EQ(UTL_tls_match_peer_name(plain.cert.get(), &cn, "x.example", "mail.example.org", ""), 1);
    EXPECT_EQ(cn, "Mail.Example.org");
    EXPECT_EQ(UTL_tls_match_peer_name(plain.cert.get(), &cn, "other.example", "", ""), 0);
    EXPECT_EQ(cn, "Mail.Example.org");  // the last common name seen

    // No common name, a matching DNS entry: that entry is the output.
    auto alt_only = make_cert({}, {"mx1.example.net", "mx2.example.net"});
    // The stale value shows that the call itself sets the output: to the matching entry here, and
    // to empty in the failing call below.
    cn = "stale";
    EXPECT_EQ(UTL_tls_match_peer_name(alt_only.cert.get(), &cn, "", "", "MX2.example.net"), 1);
    EXPECT_EQ(cn, "mx2.example.net");
    cn = "stale";
    EXPECT_EQ(UTL_tls_match_peer_name(alt_only.cert.get(), &cn, "mx3.example.net", "", ""), 0);
    EXPECT_EQ(cn, "");

    // A wildcard entry names no host: neither the parent nor a host below it.
    auto wild = make_cert({"Example Ltd"}, {"*.example.com"});
    EXPECT_EQ(UTL_tls_match_peer_name(wild.cert.get(), &cn, "example.com", "mx.example.com", ""), 0);

    // Two common names: the second one matches.
    auto two = make_cert({"first.example", "second.example"}, {});
    EXPECT_EQ(UTL_tls_match_peer_name(two.cert.get(), &cn, "second.example", "", ""), 1);
    EXPECT_EQ(cn, "second.example");
}
