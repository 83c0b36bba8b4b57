// The spooler of SMTP message data (the spool file with its Received line,
// pieces of 64 KiB, the refusals) and the path on which the receive routine
// takes message data itself, with what follows the message run afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/AppState.h"
#include "delivery/test_localdelivery_root.h"
#include "server/test_session_harness.h"
#include "smtp/SmtpData.h"

namespace fs = std::filesystem;

namespace {

class SpoolDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("qor-smtpdata-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        cmap_folders.replace({{"INCOMING", dir_.string()}});
        // The receive routine hands message data to the SMTP service's taker.
        APP_register_data_handlers();
    }
    void TearDown() override
    {
        cmap_folders.clear();
        fs::remove_all(dir_);
    }
    std::vector<fs::path> files() const
    {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path());
        return out;
    }
    static std::string read_file(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void envelope(AppCmdProcessor& s)
    {
        s.s_client_ip = "127.0.0.1";
        s.s_reverse_path = "sender@outside.test";
        s.s_forward_path = "rcpt@remote.test";
        s.a_recipients = {"rcpt@remote.test"};
    }
    fs::path dir_;
};

const std::string kHeader =
    "From: <sender@outside.test>\r\nTo: <rcpt@remote.test>\r\nSubject: spool\r\n"
    "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n";

} // namespace

// A message of several pieces, fed in reads of different sizes, is stored
// as sent (unstuffed) behind the Received line, and the spool file is on
// disk when Finish says so.
TEST_F(SpoolDir, MessageIsStoredBehindTheReceivedLineWhateverTheReads)
{
    std::string content = kHeader;
    for (int i = 0; i < 8000; ++i) content += ".dotted line " + std::to_string(i) + " of the body\r\n";
    std::string wire = content;
    for (std::size_t p = 0; (p = wire.find("\r\n.", p)) != std::string::npos; p += 4) wire.insert(p + 2, ".");
    wire += ".\r\n";
    ASSERT_GT(content.size(), 3 * kSpoolPieceSize);
    for (std::size_t step : {std::size_t(1000), std::size_t(8192), std::size_t(65537)}) {
        SCOPED_TRACE(step);
        TestListener listener;
        AppCmdProcessor s(kProtocolSmtp, &listener);
        envelope(s);
        {
            SmtpSpooler spool(s);
            for (std::size_t off = 0; off < wire.size() && !spool.Complete(); off += step)
                spool.Feed(std::string_view(wire).substr(off, step));
            ASSERT_TRUE(spool.Complete());
            ASSERT_EQ(spool.Finish(), SmtpSpooler::Outcome::stored);
        }
        EXPECT_EQ(s.n_data_size, static_cast<int>(content.size()));
        EXPECT_EQ(s.s_subject, "spool");
        std::string stored = read_file(s.s_spool_path);
        std::size_t eol = stored.find("\r\n");
        ASSERT_NE(eol, std::string::npos);
        EXPECT_EQ(stored.rfind("Received: from 127.0.0.1 by ", 0), 0u) << stored.substr(0, eol);
        EXPECT_TRUE(stored.compare(eol + 2, std::string::npos, content) == 0);
        fs::remove(s.s_spool_path);
        s.s_spool_path.clear();
    }
}

TEST_F(SpoolDir, RefusalsLeaveNoSpoolFile)
{
    struct Case {
        const char* name;
        std::string wire;
        int max;
        SmtpSpooler::Outcome outcome;
        const char* reply;
    };
    const Case cases[] = {
        {"over the limit", kHeader + std::string(3000, 'x') + "\r\n.\r\n", 1000, SmtpSpooler::Outcome::oversize,
         kDataTooLargeReply},
        {"over the limit after a written piece", kHeader + std::string(200000, 'x') + "\r\n.\r\n", 100000,
         SmtpSpooler::Outcome::oversize, kDataTooLargeReply},
        {"8-bit text without a blank line", "Subject: caf\xc3\xa9\r\nmore\r\n.\r\n", 0,
         SmtpSpooler::Outcome::not_mail, kDataNotMailReply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestListener listener;
        AppCmdProcessor s(kProtocolSmtp, &listener);
        envelope(s);
        if (c.max > 0) s.n_max_message_size = c.max;
        SmtpSpooler::Outcome outcome;
        {
            SmtpSpooler spool(s);
            spool.Feed(c.wire);
            ASSERT_TRUE(spool.Complete());
            outcome = spool.Finish();
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(APP_smtp_refuse_data(s, outcome), c.reply);
        EXPECT_TRUE(files().empty());
        EXPECT_TRUE(s.s_spool_path.empty());
        EXPECT_EQ(s.i_expecting_data.load(), 0);
    }
}

// With no worker on the socket, the receive routine takes the message
// itself; the replies keep the command order and the body's command-like
// lines are data.
TEST_F(SpoolDir, ReceiveRoutineTakesTheMessageAndRunsWhatFollowsAfterItsReply)
{
    struct Case {
        const char* name;
        std::string data;
        int max;
        std::string first_reply;  // empty: any reply of delivery
    };
    const Case cases[] = {
        {"too large", kHeader + "QUIT\r\n" + std::string(3000, 'y') + "\r\n.\r\n", 1000, kDataTooLargeReply},
        {"not a mail", "Subject: caf\xc3\xa9\r\nRSET\r\n.\r\n", 0, kDataNotMailReply},
        {"stored and delivered", kHeader + "QUIT\r\n..stuffed\r\n.\r\n", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness h(kProtocolSmtp);
        h.on_host([&] {
            envelope(*h.session);
            if (c.max > 0) h.session->n_max_message_size = c.max;
            h.session->i_expecting_data = 1;
        });
        // In pieces, the end marker cut in two.
        std::string wire = c.data + "NOOP\r\n";
        std::size_t cut = c.data.size() - 2;
        h.write_consumed(wire.substr(0, 7));
        h.write_consumed(wire.substr(7, cut - 7));
        h.write(wire.substr(cut));
        std::string replies = h.read_lines(2);
        std::size_t eol = replies.find("\r\n");
        ASSERT_NE(eol, std::string::npos) << replies;
        if (!c.first_reply.empty()) {
            EXPECT_EQ(replies.substr(0, eol + 2), c.first_reply);
            EXPECT_TRUE(files().empty());
        } else {
            EXPECT_TRUE(replies.rfind("250 Ok, mail queued\r\n", 0) == 0 || replies.rfind("451 ", 0) == 0)
                << replies;
        }
        EXPECT_EQ(replies.substr(eol + 2), "250 Ok\r\n");
        h.on_host([&] { EXPECT_EQ(h.session->i_expecting_data.load(), 0); });
        for (const auto& f : files()) fs::remove(f);
    }
}

// The size notice: a local first recipient is told; the sender is told too
// after the DATA worker's refusal, not after the receive routine's.
TEST(SmtpDataNotices, OversizeNoticeReachesTheSenderOnlyFromTheDataWorker)
{
    for (bool notify_sender : {true, false}) {
        SCOPED_TRACE(notify_sender);
        DeliveryTestRoot r;
        r.add_account("bob");
        s_conf_smtp_postmaster.set("postmaster@example.test");
        cmap_notice_count.clear();
        cmap_undeliverable.clear();
        i_conf_smtp_deliver_dsn = 1;
        TestListener listener;
        AppCmdProcessor s(kProtocolSmtp, &listener);
        s.s_client_ip = "127.0.0.1";
        s.s_reverse_path = "sender@outside.test";
        s.s_forward_path = "bob@example.test";
        s.a_recipients = {"bob@example.test"};
        s.s_subject = "big";
        EXPECT_EQ(APP_smtp_refuse_data(s, SmtpSpooler::Outcome::oversize, notify_sender), kDataTooLargeReply);
        // Notices to the outside sender are queued.
        int to_sender = 0;
        for (const auto& e : fs::recursive_directory_iterator(r.root + "/HOSTS/DEFAULT/OUTBOX")) {
            if (e.path().extension() != ".eml") continue;
            const std::string text = DeliveryTestRoot::read(e.path().string());
            if (text.find("\r\nTo: <sender@outside.test>\r\n") != std::string::npos) ++to_sender;
        }
        EXPECT_EQ(to_sender, notify_sender ? 1 : 0);
        EXPECT_TRUE(s.s_reverse_path.empty()) << "the transaction is reset";
    }
}
