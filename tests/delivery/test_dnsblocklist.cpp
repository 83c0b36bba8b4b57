// The blocklist look-up: list codes and switches, answers shared and kept,
// and the bound on look-ups running side by side. The zone is served by a
// tiny responder in the test (one UDP socket on loopback).
#include "core/AppState.h"
#include "delivery/DnsBlocklist.h"
#include "server/Blocklist.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace {

// Answers A questions from `answers` (name -> last byte of 127.0.0.x; a
// name absent gets NXDOMAIN); names listed in `silent` get no answer.
class Responder {
public:
    // Binding with port 0 lets the system pick a free port, which getsockname then reports. The
    // thread starts last, when the socket and port are ready.
    Responder()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Responder()
    {
        // The serving thread looks at this flag at least every 50 ms. It is joined before the
        // socket is closed, so it never polls a closed descriptor.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    // `questions` is not reset, so tests compare its value before and after instead of expecting
    // absolute numbers.
    void clear()
    {
        std::lock_guard<std::mutex> g(mu_);
        answers_.clear();
        silent_suffix_.clear();
    }
    void answer(const std::string& name, int code)
    {
        std::lock_guard<std::mutex> g(mu_);
        answers_[name] = code;
    }
    // Holds one suffix at a time: a new one replaces the old, and an empty one silences nothing.
    void silence(const std::string& suffix)
    {
        std::lock_guard<std::mutex> g(mu_);
        silent_suffix_ = suffix;
    }
    std::atomic<int> questions{0};

private:
    void serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            unsigned char q[512];
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&peer), &len);
            // The shortest possible question is 12 header bytes, one zero byte for the name and 4
            // for type and class.
            if (n < 17) continue;
            // Counted before the silence check, so questions left without an answer are included.
            ++questions;
            // The question name.
            std::string name;
            std::size_t i = 12;
            // Turns length-prefixed labels back into a dotted name, the form used as key in
            // `answers_`. Questions are expected to carry their names uncompressed.
            while (i < static_cast<std::size_t>(n) && q[i] != 0) {
                if (!name.empty()) name += '.';
                name.append(reinterpret_cast<char*>(q + i + 1), q[i]);
                i += q[i] + 1;
            }
            // `i` stands on the zero that ends the name; that byte and the 4 of type and class
            // make 5.
            const std::size_t question_end = i + 5;
            std::unique_lock<std::mutex> g(mu_);
            // Leaving by `continue` releases the lock through its destructor. The asker then hears
            // nothing and runs into its time-out.
            if (!silent_suffix_.empty() && name.size() >= silent_suffix_.size() &&
                name.compare(name.size() - silent_suffix_.size(), silent_suffix_.size(), silent_suffix_) == 0)
                continue;
            auto it = answers_.find(name);
            const int code = it == answers_.end() ? -1 : it->second;
            g.unlock();
            // Starting from a copy of the question carries over its ID, which the asker needs to
            // match the reply.
            std::string reply(reinterpret_cast<char*>(q), question_end);
            reply[2] = static_cast<char>(0x84);  // response, authoritative
            if (code < 0) {
                reply[3] = 3;  // NXDOMAIN
            } else {
                reply[3] = 0;
                reply[7] = 1;  // one answer
                // An A record for the name at offset 12, with a time to live of 60 and 4 bytes of
                // address. Code 2 gives 127.0.0.2.
                const unsigned char rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0,
                                            static_cast<unsigned char>(code)};
                reply.append(reinterpret_cast<const char*>(rr), sizeof rr);
            }
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
        }
    }
    std::mutex mu_;
    std::map<std::string, int> answers_;
    std::string silent_suffix_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Carries one result from a look-up thread to the test. `listed` starts at -1, so a callback that
// never ran can't be mistaken for "not listed".
struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    int listed = -1;
    std::string tag;
    void set(int l, const std::string& t)
    {
        std::lock_guard<std::mutex> g(mu);
        listed = l;
        tag = t;
        ++count;
        // Notifying under the lock keeps the waiter from returning, and from destroying an Answer
        // on its stack, before this call is done.
        cv.notify_all();
    }
    bool wait(std::chrono::seconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> g(mu);
        // The predicate also covers a result that came in before the wait began. False means the
        // limit passed without one.
        return cv.wait_for(g, limit, [this] { return count > 0; });
    }
};

// One responder for the whole program: the look-ups' threads are pooled and
// keep the name servers they were first given.
Responder& shared_responder()
{
    static Responder r;
    return r;
}

class Blocklist : public ::testing::Test {
protected:
    Responder& dns = shared_responder();
    void SetUp() override
    {
        dns.clear();
        ::setenv("QOR_DNS_SERVERS", ("127.0.0.1:" + std::to_string(dns.port())).c_str(), 1);
        APP_register_blocklist_services();
        // Cached results outlive a test. Without this, an address used in an earlier test could be
        // answered without asking the responder.
        qor::blocklist_reset_cache();
        i_conf_spamhaus_zen_enabled = 1;
        for (auto* s : {&i_conf_spamhaus_zen_chk_sbl, &i_conf_spamhaus_zen_chk_css, &i_conf_spamhaus_zen_chk_xbl,
                        &i_conf_spamhaus_zen_chk_pbl})
            *s = 1;
    }
    void TearDown() override
    {
        APP_blocklist_register(nullptr);
        APP_blocklist_register_async(nullptr);
    }
};

TEST_F(Blocklist, ListCodesAndSwitches)
{
    struct Case {
        const char* reversed;
        int code;  // answer 127.0.0.code, 0 for none
        std::atomic<int>* off;
        int listed;
        const char* tag;
    } cases[] = {
        {"2.0.0.10", 2, nullptr, 1, "Spamhaus-SBL "},
        {"3.0.0.10", 3, nullptr, 1, "Spamhaus-CSS "},
        {"4.0.0.10", 4, nullptr, 1, "Spamhaus-XBL "},
        {"8.0.0.10", 8, nullptr, 1, "Spamhaus-XBL "},
        {"10.0.0.10", 10, nullptr, 1, "Spamhaus-PBL "},
        {"11.0.0.10", 11, nullptr, 1, "Spamhaus-PBL "},
        {"9.0.0.10", 9, nullptr, 0, ""},
        {"1.0.0.10", 1, nullptr, 0, ""},
        {"5.0.0.10", 0, nullptr, 0, ""},  // not in the zone
        {"4.0.0.11", 4, &i_conf_spamhaus_zen_chk_xbl, 0, ""},
    };
    for (const Case& c : cases)
        if (c.code) dns.answer(std::string(c.reversed) + ".zen.spamhaus.org", c.code);
    for (const Case& c : cases) {
        if (c.off) *c.off = 0;
        // The direct call leaves the tag alone when the address is not listed, while the callback
        // form passes an empty one. The marker text makes that difference visible.
        std::string tag = "untouched";
        EXPECT_EQ(APP_check_spamhaus_zen(c.reversed, tag), c.listed) << c.reversed;
        EXPECT_EQ(tag, c.listed ? c.tag : "untouched") << c.reversed;
        Answer a;
        APP_check_spamhaus_zen_async(c.reversed, [&a](int l, const std::string& t) { a.set(l, t); });
        ASSERT_TRUE(a.wait());
        EXPECT_EQ(a.listed, c.listed) << c.reversed;
        EXPECT_EQ(a.tag, c.listed ? c.tag : "") << c.reversed;
        // The switch is global, so it is turned on again before the next row.
        if (c.off) *c.off = 1;
    }

    // Switched off: no question at all.
    i_conf_spamhaus_zen_enabled = 0;
    qor::blocklist_reset_cache();
    const int asked = dns.questions.load();
    std::string tag;
    EXPECT_EQ(APP_check_spamhaus_zen("2.0.0.10", tag), 0);
    Answer a;
    APP_check_spamhaus_zen_async("2.0.0.10", [&a](int l, const std::string& t) { a.set(l, t); });
    ASSERT_TRUE(a.wait());
    EXPECT_EQ(a.listed, 0);
    EXPECT_EQ(dns.questions.load(), asked);
}

TEST_F(Blocklist, AnswersAreSharedAndKept)
{
    dns.answer("2.0.0.10.zen.spamhaus.org", 2);
    const int before = dns.questions.load();
    // Two requests for the same address are started back to back, so the second can arrive while
    // the first is still running.
    Answer first, second;
    APP_check_spamhaus_zen_async("2.0.0.10", [&](int l, const std::string& t) { first.set(l, t); });
    APP_check_spamhaus_zen_async("2.0.0.10", [&](int l, const std::string& t) { second.set(l, t); });
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    // A single result is at most 1, so a sum of 2 means both callers were told "listed".
    EXPECT_EQ(first.listed + second.listed, 2);
    const int asked = dns.questions.load();
    EXPECT_LE(asked - before, 2);
    // Kept: answered at once, on the caller's thread, without a question.
    int listed = -1;
    // A plain int without a lock is enough because the callback has to run before the call
    // returns. If it came later from another thread, the next line would still see -1.
    APP_check_spamhaus_zen_async("2.0.0.10", [&](int l, const std::string&) { listed = l; });
    EXPECT_EQ(listed, 1);
    EXPECT_EQ(dns.questions.load(), asked);
}

TEST_F(Blocklist, CallersBeyondTheBoundAreAnsweredAtOnce)
{
    // Every question under this zone goes unanswered: look-ups run until
    // their time-out.
    dns.silence(".zen.spamhaus.org");
    std::vector<std::unique_ptr<Answer>> slow;
    // Sixteen look-ups reach the bound. Every address is different, so none of them can share
    // another's answer and each takes up a place.
    for (int i = 0; i < 16; ++i) {
        slow.push_back(std::make_unique<Answer>());
        // The callback gets the object's own address, which stays valid when the vector grows,
        // since only the owning pointers move.
        Answer* a = slow.back().get();
        APP_check_spamhaus_zen_async("1.0.1." + std::to_string(i), [a](int l, const std::string& t) { a->set(l, t); });
    }
    // The counter runs on for the whole program, so only its increase is checked.
    const unsigned over = qor::blocklist_over_bound_count();
    int listed = -1;
    APP_check_spamhaus_zen_async("1.0.2.1", [&](int l, const std::string&) { listed = l; });
    // A caller over the bound is told "not listed" and not made to wait, so a slow zone can't hold
    // up or reject it.
    EXPECT_EQ(listed, 0);  // at once: the bound is reached
    EXPECT_EQ(qor::blocklist_over_bound_count(), over + 1);
    // The running ones end with their single short try: not listed.
    for (auto& a : slow) {
        // Every callback holds a pointer into `slow`, so all of them must have run before the
        // vector is destroyed.
        ASSERT_TRUE(a->wait());
        EXPECT_EQ(a->listed, 0);
    }
}

}  // namespace
