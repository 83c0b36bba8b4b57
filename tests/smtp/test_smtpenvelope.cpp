// Envelope parsing (paths and ESMTP parameters), MAIL FROM decisions on a
// session without a connection, and the mailing-list look-up.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/AppState.h"
#include "delivery/MailingList.h"
#include "server/AppCmdProcessor.h"
#include "smtp/SmtpCommands.h"
#include "smtp/SmtpEnvelope.h"

namespace {

namespace fs = std::filesystem;

// One row of the path table. The address and rest columns are compared only when found is 1, so
// the empty strings in the refused rows are placeholders. A null param_key skips the parameter
// check for that row.
struct PathCase {
    const char* text;
    int found;
    const char* address;
    const char* rest;
    const char* param_key;    // one parameter expected (or null)
    const char* param_value;
};

TEST(SmtpParsePath, Table)
{
    const PathCase cases[] = {
        {"<alice@example.com>", 1, "alice@example.com", "", nullptr, nullptr},
        {"  <alice@example.com>  ", 1, "alice@example.com", "", nullptr, nullptr},
        {"<alice@example.com> SIZE=1000", 1, "alice@example.com", "", "SIZE", "1000"},
        {"<alice@example.com> size=1000 BODY=8BITMIME", 1, "alice@example.com", "", "BODY", "8BITMIME"},
        // No blank after ">": the first character is taken as the blank.
        {"<alice@example.com>SIZE=1000", 1, "alice@example.com", "", "IZE", "1000"},
        {"<alice@example.com> SMTPUTF8", 1, "alice@example.com", "", "SMTPUTF8", ""},
        // Source routes are dropped.
        {"<@r1.example,@r2.example:bob@example.com>", 1, "bob@example.com", "", nullptr, nullptr},
        {"<@r1.example:bob@example.com>", 1, "bob@example.com", "", nullptr, nullptr},
        // Text after a blank inside the brackets is the rest.
        {"<bob@example.com extra>", 1, "bob@example.com", "extra", nullptr, nullptr},
        // Quoted local parts are taken as written; a blank inside ends them.
        {"<\"j.doe\"@example.com>", 1, "\"j.doe\"@example.com", "", nullptr, nullptr},
        {"<\"j doe\"@example.com>", 0, "", "", nullptr, nullptr},
        // Internationalised addresses pass through as UTF-8.
        {"<j\xC3\xB6rg@b\xC3\xBC" "cher.example>", 1, "j\xC3\xB6rg@b\xC3\xBC" "cher.example", "", nullptr, nullptr},
        // Without brackets the whole text is the address, parameters included.
        {"carol@example.com SIZE=10", 1, "carol@example.com SIZE=10", "", nullptr, nullptr},
        {"carol@example.com", 1, "carol@example.com", "", nullptr, nullptr},
        // Nothing to find.
        {"<>", 0, "", "", nullptr, nullptr},
        {"<> SIZE=10", 0, "", "", nullptr, nullptr},
        {"", 0, "", "", nullptr, nullptr},
        {"<@example.com>", 0, "", "", nullptr, nullptr},
        {"<alice>", 0, "", "", nullptr, nullptr},
        {"<alice@>", 0, "", "", nullptr, nullptr},
        {"<alice@example.com", 0, "", "", nullptr, nullptr},
        // Control characters never reach an address.
        {"<ali\x01" "ce@example.com>", 0, "", "", nullptr, nullptr},
        {"<alice@exam\x7Fple.com>", 0, "", "", nullptr, nullptr},
        {"ali\tce@example.com", 0, "", "", nullptr, nullptr},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.text);
        // Both outputs start out filled, so a row that expects an empty rest passes only if the
        // parser really cleared it.
        std::string address = "old", rest = "old";
        SmtpParameters params;
        int r = UTL_smtp_parse_path(c.text, &address, &rest, &params);
        EXPECT_EQ(r, c.found);
        if (c.found) {
            EXPECT_EQ(address, c.address);
            EXPECT_EQ(rest, c.rest);
        }
        // Only the named key is looked at. The row with size=1000 and BODY=8BITMIME checks BODY
        // and does not test SIZE.
        if (c.param_key != nullptr) {
            auto it = params.find(c.param_key);
            // The fatal form leaves the test here when the key is absent, since reading through
            // the end iterator below would be undefined.
            ASSERT_NE(it, params.end());
            // The look-up ignores letter case and would also succeed on a key stored as "size", so
            // the stored spelling has to be compared separately.
            EXPECT_EQ(it->first, c.param_key);  // keys are stored upper-case
            EXPECT_EQ(it->second, c.param_value);
        }
    }
}

TEST(SmtpParseParameters, Table)
{
    struct Case {
        const char* text;
        int result;
        std::vector<std::pair<std::string, std::string>> expect;
    };
    // The expected result is 1 when at least one parameter was stored and 0 otherwise. In
    // "=KEY=v=dropped" the leading sign is skipped and the value ends at the next one, leaving KEY
    // with "v". A repeated key keeps its last value, so "SIZE=1 SIZE=2" leaves one entry, "2". The
    // single letter "X" stores nothing.
    const Case cases[] = {
        {"SIZE=1000", 1, {{"SIZE", "1000"}}},
        {"  size=1000   body=8bitmime ", 1, {{"SIZE", "1000"}, {"BODY", "8bitmime"}}},
        {"SMTPUTF8", 1, {{"SMTPUTF8", ""}}},
        {"ALT-ADDRESS==alt@example.com", 1, {{"ALT-ADDRESS", "alt@example.com"}}},
        {"=KEY=v=dropped", 1, {{"KEY", "v"}}},
        {"SIZE=1 SIZE=2", 1, {{"SIZE", "2"}}},
        {"= SIZE=5", 1, {{"SIZE", "5"}}},
        {"X", 0, {}},
        {"   ", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SmtpParameters params;
        EXPECT_EQ(UTL_smtp_parse_parameters(c.text, &params), c.result);
        // The count must be checked before the loop, because params[k] inserts a missing key with
        // an empty value. Without it, a lost SMTPUTF8 would go unnoticed, as its expected value is
        // empty too.
        EXPECT_EQ(params.size(), c.expect.size());
        for (const auto& [k, v] : c.expect) EXPECT_EQ(params[k], v) << k;
    }
    // Without a map to fill the result is 0, although the text itself is valid.
    EXPECT_EQ(UTL_smtp_parse_parameters("SIZE=1", nullptr), 0);
    // Look-ups ignore letter case: the mixed-case name finds an upper-cased key.
    SmtpParameters params;
    UTL_smtp_parse_parameters("utf8smtpbis", &params);
    EXPECT_EQ(params.count("UTF8SMTPbis"), 1u);
}

// Lets a session be built with nothing behind it: the callback does no work and reports 1.
struct NullListener : SessionListener {
    int RetireSession(AppCmdProcessor*) override { return 1; }
};

// Runs the MAIL handler directly on a session object and reads the reply from its fields. The
// configuration is shared by the whole process, so each test works on changed settings that are
// put back afterwards.
class MailFromTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Copies the map itself, so the later set calls cannot alter what TearDown puts back.
        saved_config = *cmap_config.snapshot();
        // With the EHLO and SPF tests off, a spam mark or SPF result can only come from what a
        // test sets up itself. MarksAndSendAs turns both on again.
        cmap_config.set("SPAM_EHLO_TEST_ENABLED", "NO");
        cmap_config.set("SPF_ENABLED", "NO");
        s = std::make_unique<AppCmdProcessor>(kProtocolSmtp, &listener);
        // This address reappears after the @ in the substitute senders the tests expect.
        s->s_client_ip = "192.0.2.9";
        // The limit is inclusive: SIZE=1000 is accepted and SIZE=1001 gets 552.
        s->n_max_message_size = 1000;
        s->i_ehlo_checked = 1;
    }
    void TearDown() override
    {
        // Ends the session while the settings it ran under are still in force.
        s.reset();
        cmap_config.replace(saved_config);
    }
    // Takes the text that follows the word MAIL and returns the reply code. The session is not
    // reset between calls, so marks and other state left by one call are seen by the next.
    int mail(const std::string& args)
    {
        s->s_arguments = args;
        s->ESMTP_MAIL();
        return s->i_reply_code;
    }
    qor::ConfigMap saved_config;
    NullListener listener;
    // Declared after listener, so it is destroyed before the object whose address it was given.
    std::unique_ptr<AppCmdProcessor> s;
};

TEST_F(MailFromTest, AcceptedAndRefusedPaths)
{
    struct Case {
        const char* args;
        int code;
        const char* reverse_path;  // expected when accepted
    };
    // A blank after the colon matters: "FROM:<>" is accepted while "FROM: <>" gets 550. Text that
    // yields no usable path gets 550, an address with a forbidden character 553 and a size above
    // the limit 552. The last row has twenty digits, more than 64 bits can hold, and must still
    // count as too large.
    const Case cases[] = {
        {"FROM:<alice@example.com>", 250, "alice@example.com"},
        {"from:<alice@example.com> SIZE=1000", 250, "alice@example.com"},
        {"FROM:<>", 250, "do-not-reply-empty-mail-from@192.0.2.9"},
        {"FROM:", 250, "do-not-reply-empty-mail-from@192.0.2.9"},
        // The null path with parameters, as mail servers send bounces.
        {"FROM:<> SIZE=200 BODY=8BITMIME", 250, "do-not-reply-empty-mail-from@192.0.2.9"},
        {"FROM: <>", 550, ""},
        {"FROM:<garbage>", 550, ""},
        {"TO:<alice@example.com>", 550, ""},
        {"FROM:<a;b@example.com>", 553, ""},
        {"FROM:<j\xC3\xB6rg@example.com>", 250, "j\xC3\xB6rg@example.com"},
        {"FROM:<ali\x01" "ce@example.com>", 553, ""},
        {"FROM:<alice@example.com> SIZE=1001", 552, ""},
        {"FROM:<> SIZE=99999999999999999999", 552, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(mail(c.args), c.code) << s->s_reply_text;
        // For refused rows this expects an empty path, which shows that the sender stored by an
        // earlier accepted row does not linger.
        EXPECT_EQ(s->s_reverse_path, c.reverse_path);
    }
    mail("FROM: <>");
    EXPECT_EQ(s->s_reply_text, "Sender (reverse path) email address is not accepted, unable to parse MAIL command");
    mail("FROM:<a;b@example.com>");
    EXPECT_EQ(s->s_reply_text,
              "Sender (reverse path) email address is not accepted, username (local-part) may include invalid "
              "character(s)");
}

TEST_F(MailFromTest, TrustedClientGetsTheWhiteListPath)
{
    // The same argument gets 550 from an ordinary client. Here it is accepted, with a substitute
    // sender built from the client address.
    s->i_trusted = 1;
    EXPECT_EQ(mail("FROM:<garbage>"), 250);
    EXPECT_EQ(s->s_reverse_path, "qor_white_list@192.0.2.9");
}

TEST_F(MailFromTest, MarksAndSendAs)
{
    // No EHLO with the test on: marked even though the line is refused.
    cmap_config.set("SPAM_EHLO_TEST_ENABLED", "YES");
    // Undoes the value from SetUp, so the session looks as if no EHLO name had been checked.
    s->i_ehlo_checked = 0;
    EXPECT_EQ(mail("XYZ"), 550);
    EXPECT_EQ(s->i_spam_code, 4);
    EXPECT_EQ(s->s_spam_tag, "Spam-NO-EHLO-Name ");

    // The mark survives the next transaction; SPF "none" adds nothing.
    cmap_config.set("SPF_ENABLED", "YES");
    // The code is cleared first, so the 4 expected below has to be set again by this MAIL command.
    s->i_spam_code = 0;
    EXPECT_EQ(mail("FROM:<alice@example.com>"), 250);
    EXPECT_EQ(s->i_spf_result, -1);
    EXPECT_EQ(s->i_spam_code, 4);

    // Send-as with the account keys of a logged-in account.
    s->i_logged_in = 1;
    s->s_user_name = "Bob";
    // With "0" the local part must equal the account's user name, ignoring case: bob matches
    // "Bob", carol does not. A violation is only recorded, and the command still gets 250.
    s->cmap_account = {{"SMTP_SEND_AS_ENABLED", "0"}};
    mail("FROM:<bob@example.com>");
    EXPECT_EQ(s->i_send_as_violation, 0);
    mail("FROM:<carol@example.com>");
    EXPECT_EQ(s->i_reply_code, 250);
    EXPECT_EQ(s->i_send_as_violation, 1);
    // With "1" the listed names may be used as well. Entries are split at commas, trimmed and
    // compared without regard to case, so " Carol " admits carol while dave is still a violation.
    s->cmap_account = {{"SMTP_SEND_AS_ENABLED", "1"}, {"SMTP_SEND_AS_WHOM", " sales , Carol "}};
    mail("FROM:<carol@example.com>");
    EXPECT_EQ(s->i_send_as_violation, 0);
    mail("FROM:<dave@example.com>");
    EXPECT_EQ(s->i_send_as_violation, 1);
    // With "2" any of these senders passes. The flag falls from 1 back to 0, which shows that it
    // is worked out afresh for each MAIL.
    s->cmap_account = {{"SMTP_SEND_AS_ENABLED", "2"}};
    mail("FROM:<dave@example.com>");
    EXPECT_EQ(s->i_send_as_violation, 0);
}

TEST_F(MailFromTest, BlackListedDomainReplacesAnyMark)
{
    auto saved = *cmap_black_domains.snapshot();
    // The listed domain also covers hosts below it: mail.spammer.example matches SPAMMER.EXAMPLE,
    // whatever the letter case.
    cmap_black_domains.replace({{"SPAMMER.EXAMPLE", "1"}});
    // Starts with a different mark, to show that the blacklist overwrites both code and tag. The
    // mail is still accepted with 250.
    s->i_spam_code = 1;
    s->s_spam_tag = "Spamhaus-SBL ";
    EXPECT_EQ(mail("FROM:<x@mail.spammer.example>"), 250);
    EXPECT_EQ(s->i_spam_code, 5);
    EXPECT_EQ(s->s_spam_tag, "Spam-Blacklist ");
    // Cleared because marks stay on the session; otherwise the 5 from the first sender would hide
    // the result for the unlisted domain.
    s->i_spam_code = 0;
    s->s_spam_tag.clear();
    mail("FROM:<x@example.com>");
    EXPECT_EQ(s->i_spam_code, 0);
    cmap_black_domains.replace(saved);
}

TEST_F(MailFromTest, ResetKeepsTheSpamMark)
{
    mail("FROM:<alice@example.com>");
    s->a_recipients.push_back("bob@example.com");
    s->i_spam_code = 5;
    s->s_spam_tag = "Spam-Blacklist ";
    s->i_sasl_step = 2;
    // Sender, recipients, SASL step and SPF result belong to the transaction and go back to their
    // starting values. The spam code and tag must outlast it.
    s->ESMTP_ZZZZ_ResetSMTPtransaction();
    EXPECT_TRUE(s->s_reverse_path.empty());
    EXPECT_TRUE(s->a_recipients.empty());
    EXPECT_EQ(s->i_sasl_step, 0);
    EXPECT_EQ(s->i_spf_result, -1);
    EXPECT_EQ(s->i_spam_code, 5);
    EXPECT_EQ(s->s_spam_tag, "Spam-Blacklist ");
}

TEST(SmtpRegistration, InstallsTheDialogueRows)
{
    APP_register_smtp_handlers();
    for (const char* word : {"EHLO", "HELO", "RSET", "QUIT", "VRFY", "EXPN", "AUTH", "MAIL"}) {
        CommandRow* row = APP_find_command_row(kProtocolSmtp, word);
        // Stops before the handler is read through a null row.
        ASSERT_NE(row, nullptr) << word;
        EXPECT_NE(row->handler, nullptr) << word;
    }
}

TEST(MailingList, FindsListFilesSafely)
{
    // The process id keeps test runs going on at the same time out of each other's folders;
    // remove_all then clears anything left under a reused id.
    fs::path root = fs::temp_directory_path() / ("qor-lists-" + std::to_string(::getpid()));
    fs::remove_all(root);
    // A directory that carries the list suffix, so finding the name alone must not be enough.
    fs::create_directories(root / "DEFAULT" / "MAILINGLIST" / "folder.lst");
    fs::create_directories(root / "example.org" / "MAILINGLIST");
    std::ofstream(root / "DEFAULT" / "MAILINGLIST" / "staff.lst") << "a@example.org\r\n";
    std::ofstream(root / "example.org" / "MAILINGLIST" / "sales.lst") << "b@example.org\r\n";
    std::ofstream(root / "secret.lst") << "x\r\n";
    auto saved = *cmap_domains.snapshot();
    // The keys and file names are lower-case, while the look-ups below use "EXAMPLE.org", "SALES"
    // and "Staff". An empty domain selects the "default" entry.
    cmap_domains.replace({{"default", (root / "DEFAULT").string()}, {"example.org", (root / "example.org").string()}});

    std::string path = "old";
    EXPECT_EQ(APP_find_mailing_list("", "Staff", &path), 1);
    EXPECT_EQ(path, (root / "DEFAULT" / "MAILINGLIST" / "staff.lst").string());
    EXPECT_EQ(APP_find_mailing_list("EXAMPLE.org", "SALES", &path), 1);
    EXPECT_EQ(path, (root / "example.org" / "MAILINGLIST" / "sales.lst").string());
    // Not in that domain, and no fall-back to the default one.
    EXPECT_EQ(APP_find_mailing_list("example.org", "staff", &path), 0);
    // The path still held the sales list from the call before, so a failed look-up has to clear
    // it.
    EXPECT_TRUE(path.empty());
    EXPECT_EQ(APP_find_mailing_list("unknown.test", "staff", &path), 0);
    // A folder is no list; names that would leave the folder are refused.
    EXPECT_EQ(APP_find_mailing_list("", "folder", &path), 0);
    for (const char* bad : {"../secret", "..", "a/b", "a\\b", "", "st\x01" "aff", "a@b", "*"}) {
        EXPECT_EQ(APP_find_mailing_list("", bad, &path), 0) << bad;
        EXPECT_TRUE(path.empty());
    }
    EXPECT_EQ(APP_find_mailing_list("", "x", nullptr), 0);

    // Puts the shared domain map back before its temporary folders are deleted.
    cmap_domains.replace(saved);
    fs::remove_all(root);
}

}  // namespace

namespace {

// Unlike the MAIL fixture, this one leaves the EHLO test on and the session unchecked, so the
// first name given is really tested.
class EhloNameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_config = *cmap_config.snapshot();
        cmap_config.set("SPAM_EHLO_TEST_ENABLED", "YES");
        s = std::make_unique<AppCmdProcessor>(kProtocolSmtp, &listener);
        s->s_client_ip = "127.0.0.1";
    }
    void TearDown() override
    {
        s.reset();
        cmap_config.replace(saved_config);
    }
    qor::ConfigMap saved_config;
    NullListener listener;
    std::unique_ptr<AppCmdProcessor> s;
};

TEST_F(EhloNameTest, OwnAddressPassesOnceAndIsKept)
{
    s->ESMTP_ZZZZ_CheckEHLOName("127.0.0.1");
    EXPECT_EQ(s->i_spam_code, 0);
    EXPECT_EQ(s->i_ehlo_checked, 1);
    EXPECT_EQ(s->s_ehlo_name, "127.0.0.1");
    // A later name is neither tested nor stored while the test is on.
    s->ESMTP_ZZZZ_CheckEHLOName("");
    EXPECT_EQ(s->i_spam_code, 0);
    EXPECT_EQ(s->s_ehlo_name, "127.0.0.1");
}

TEST_F(EhloNameTest, FailingNamesMarkTheSession)
{
    // An empty name, an address other than the client's, a name under the reserved .invalid
    // domain, which never resolves, and a name with non-ASCII bytes.
    for (const char* name : {"", "192.0.2.1", "no-such-host.invalid", "h\xC3\xB6st.example"}) {
        SCOPED_TRACE(name);
        // Each name needs a new session, because the test runs once per session and would ignore
        // the second name.
        s = std::make_unique<AppCmdProcessor>(kProtocolSmtp, &listener);
        s->s_client_ip = "127.0.0.1";
        s->ESMTP_ZZZZ_CheckEHLOName(name);
        EXPECT_EQ(s->i_spam_code, 4);
        EXPECT_EQ(s->s_spam_tag, "Spam-Invalid-EHLO-Name ");
        EXPECT_EQ(s->i_ehlo_checked, 1);
    }
    // Trusted or logged-in clients, and a switched-off test: stored, not tested.
    s = std::make_unique<AppCmdProcessor>(kProtocolSmtp, &listener);
    s->i_trusted = 1;
    // The empty name earned code 4 above, so a 0 here is due to the trusted flag alone.
    s->ESMTP_ZZZZ_CheckEHLOName("");
    EXPECT_EQ(s->i_spam_code, 0);
    // Trust is withdrawn so that only the switched-off setting can explain the missing mark.
    s->i_trusted = 0;
    cmap_config.set("SPAM_EHLO_TEST_ENABLED", "NO");
    s->ESMTP_ZZZZ_CheckEHLOName("anything");
    EXPECT_EQ(s->i_spam_code, 0);
    EXPECT_EQ(s->s_ehlo_name, "anything");
}

}  // namespace
