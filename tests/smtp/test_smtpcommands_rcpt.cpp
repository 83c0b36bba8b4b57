// RCPT TO decisions on a session without a connection: the logon-before-SMTP
// relay check.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/AppState.h"
#include "server/AppCmdProcessor.h"
#include "smtp/SmtpRcpt.h"

namespace {

struct NullListener : SessionListener {
    int RetireSession(AppCmdProcessor*) override { return 1; }
};

const char* const kLogonBeforeSmtpText =
    "The SMTP relay service enabled by POP3/IMAP logon before SMTP is not available for this session since the "
    "local-part in MAIL envelope FROM is different from the logon username by this IP address.";

// A client that may relay only because alice@localhost logged in over POP3
// from its address (the accept handler marks such sessions logged in).
class LogonBeforeSmtpRcptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        s = std::make_unique<AppCmdProcessor>(kProtocolSmtp, &listener);
        s->s_client_ip = "192.0.2.77";
        s->i_relay_by_address = 1;
        s->i_logged_in = 1;
        cmap_pop_before_smtp_user.set(s->s_client_ip, "alice@localhost");
    }
    void TearDown() override
    {
        i_pop_before_smtp_busy = 0;
        cmap_pop_before_smtp_user.erase(s->s_client_ip);
        s.reset();
    }
    int rcpt(const std::string& sender, const std::string& args)
    {
        s->s_reverse_path = sender;
        s->s_reverse_path_wide = sender;
        s->s_arguments = args;
        s->ESMTP_RCPT();
        return s->i_reply_code;
    }
    NullListener listener;
    std::unique_ptr<AppCmdProcessor> s;
};

TEST_F(LogonBeforeSmtpRcptTest, OtherSenderIsRefusedEvenWhileTheMapIsBusy)
{
    // Another thread holding the busy flag must not let the relay through.
    for (int busy : {0, 1}) {
        SCOPED_TRACE(busy);
        i_pop_before_smtp_busy = busy;
        s->a_recipients.clear();
        EXPECT_EQ(rcpt("bob@elsewhere.test", "TO:<someone@outside.test>"), 550);
        EXPECT_EQ(s->s_reply_text, kLogonBeforeSmtpText);
        EXPECT_TRUE(s->a_recipients.empty());
        // The address that logged in relays.
        EXPECT_EQ(rcpt("Alice@LOCALHOST", "TO:<someone@outside.test>"), 250) << s->s_reply_text;
        EXPECT_EQ(s->a_recipients.size(), 1u);
        // The flag is left as the other thread set it.
        EXPECT_EQ(i_pop_before_smtp_busy.load(), busy);
    }
}

}  // namespace
