// Routing of a received message on a small data root: where each kind of
// recipient ends up (mailbox copies, second-pass addresses, refusals, queue
// entries with their control lines), the journal lines, and the verdict the
// DATA reply is made from (accepted only when every address was placed;
// otherwise the spool file stays).
#include "config/test_accountlookup_root.h"

#include "config/AccountIndex.h"
#include "config/AccountLookup.h"
#include "core/StatusWriter.h"
#include "delivery/QueueFiles.h"
#include "server/AppCmdProcessor.h"
#include "smtp/DeliverMessage.h"
#include "smtp/RecipientRouting.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The session takes the address of this listener in its constructor, so the fixture declares it
// ahead of the session pointer and it lives longer than the session.
struct NullListener : SessionListener {
    int RetireSession(AppCmdProcessor*) override { return 1; }
};

// Stored, queued and archived copies are compared with this text byte for byte, so a change to its
// line ends or headers reaches the expectations of several tests.
const char kMessage[] =
    "Received: from 127.0.0.1 by testbox with QOR(1); Mon, 14 Dec 2026 10:00:00 +0000\r\n"
    "From: <sender@outside.test>\r\n"
    "To: <alice@example.test>\r\n"
    "Subject: hello\r\n"
    "\r\n"
    "body line\r\n";

// Lists the regular files directly inside a folder, without descending. A missing path, or one
// that is a file instead of a folder, gives an empty list, so callers can expect "no copies"
// without checking that the mailbox exists. The order is whatever the file system returns, so
// callers compare counts or take the sole element.
std::vector<std::string> files_in(const std::string& folder)
{
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return out;
    // If the folder cannot be opened, the error code makes this an end iterator and the loop runs
    // zero times.
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.is_regular_file()) out.push_back(e.path().string());
    return out;
}

// Builds a data root with a handful of accounts and one spooled message from an outside sender.
// Tests either route a single address through route(), which leaves the spool file in place, or
// fill a_recipients and run the whole delivery, which removes it.
struct Routing : ::testing::Test {
    AccountsTestRoot t;
    NullListener listener;
    std::shared_ptr<AppCmdProcessor> s;
    std::string spool;

    std::string home(const std::string& user) const { return t.users("example.test") + "/" + user; }

    // Makes the mailbox folders and the record of one account. Lines in extra are appended as they
    // are, so each must end in CRLF. An account added after SetUp needs another index rebuild
    // before mail is routed to it.
    void account(const std::string& user, const std::string& extra = "")
    {
        for (const char* sub : {"/FOLDERS/INBOX", "/FOLDERS/Items Sent", "/POP3/INBOX"})
            fs::create_directories(home(user) + sub);
        AccountsTestRoot::write_record(home(user), "DOMAIN=example.test\r\nUIDNEXT=7\r\nUIDVALIDITY=3\r\n" + extra);
    }

    void SetUp() override
    {
        // Only these three keys are assigned; other folders already in the map stay as they are.
        cmap_folders.update([&](qor::ConfigMap& m) {
            m["INCOMING"] = t.root + "/INCOMING";
            m["OUTBOX"] = t.root + "/OUTBOX";
            m["LOG"] = t.root + "/LOGS";
        });
        fs::create_directories(t.root + "/INCOMING");
        fs::create_directories(t.root + "/LOGS");
        // The range 1 to 95 must match the scan in queued(), or entries in the slots left out
        // would go uncounted.
        for (int i = 1; i <= 95; ++i) fs::create_directories(APP_outbox_slot_folder(i));
        s_log_dir.set(t.root + "/LOGS");
        cmap_config.replace({{"SMTP_PRIMARY_DOMAIN", "example.test"}});
        APP_build_domain_table();
        account("alice");
        account("bob");
        account("team", "GROUP=GROUP_ACCOUNT\r\nMEMBERS=alice,carol@remote.test,ALICE\r\n");
        account("cc", "CC_TO=bob@example.test, dave@remote.test\r\n");
        account("old", "EXPDATE=2001-1-1\r\n");
        account("sender", "BACKUPSENTENABLED=1\r\n");
        i_service_mode = 0;
        // The rebuild comes after the last account() call so that the index covers all six
        // accounts.
        ASSERT_EQ(APP_rebuild_account_index(0), 1);
        // With both services marked as running, a local recipient gets a POP3 copy and an IMAP
        // copy; a test that wants one of them missing changes a flag.
        i_running_pop3 = 1;
        i_running_imap = 1;
        // Archiving and delivery notices start switched off, so they add no files or queue entries
        // to the counts. Tests about them switch them on.
        i_conf_smtp_archive_enabled = 0;
        i_conf_smtp_deliver_dsn = 0;
        // This number comes back as RTRY=6 in the control lines of an undelayed queue entry.
        i_conf_smtp_resend_max_retry = 6;

        s = std::make_shared<AppCmdProcessor>(kProtocolSmtp, &listener);
        s->s_client_ip = "127.0.0.1";
        s->s_reverse_path = s->s_reverse_path_wide = "sender@outside.test";
        spool = t.root + "/INCOMING/20261214100000000-000000-00000001.eml";
        AccountsTestRoot::write(spool, kMessage);
        s->s_spool_path = spool;
        // sizeof counts the closing NUL of the array, which is not written to the spool file,
        // hence the minus one.
        s->n_data_size = static_cast<int>(sizeof(kMessage) - 1);
        s->s_subject = "hello";
    }
    void TearDown() override
    {
        // The path is emptied first, so the session is destroyed with no spool file to its name.
        // The settings after it are process-wide and would otherwise carry over into later tests.
        s->s_spool_path.clear();
        s.reset();
        i_running_pop3 = 0;
        i_running_imap = 0;
        i_conf_smtp_archive_enabled = 1;
        i_conf_smtp_deliver_dsn = 1;
        i_conf_smtp_archive_keep_spam = 1;
        i_outbox_throttle = 0;
        s_archive_account_ini.set("");
        s_log_dir.set("");
    }

    // Routes one address and returns its outcome. a_routed is emptied first, so exactly one result
    // is expected; a_extra_recipients is not, so a caller that compares it must clear it. Mode 0
    // is the first pass, and addresses added during routing run with mode 1.
    int route(const std::string& rcpt, int mode = 0)
    {
        s->a_routed.clear();
        s->ESMTP_ZZZZ_Deliver_EML_sub(rcpt, "", 0, mode, 1, 1, spool, s->s_reverse_path_wide, s->s_subject, 0, 1, 1);
        EXPECT_EQ(s->a_routed.size(), 1u);
        // EXPECT_EQ does not stop the function, so the empty case is handled here; -99 makes the
        // caller's comparison fail instead of reading from an empty vector.
        return s->a_routed.empty() ? -99 : s->a_routed.back().outcome;
    }

    // Joins the log files written so far in this test. Lines of earlier routings stay in the text,
    // so a search proves that a line was written at some point, not that the latest call wrote it.
    std::string journal() const
    {
        std::string all;
        for (const auto& f : files_in(t.root + "/LOGS")) all += AccountsTestRoot::read(f);
        return all;
    }

    // Collects the message files of the queue. Each has a companion named like it plus ".cmd"; the
    // suffix test leaves that out, so one queued message counts as one.
    std::vector<std::string> queued() const
    {
        std::vector<std::string> out;
        for (int i = 1; i <= 95; ++i)
            for (const auto& f : files_in(APP_outbox_slot_folder(i)))
                if (f.size() > 4 && f.compare(f.size() - 4, 4, ".eml") == 0) out.push_back(f);
        return out;
    }
};

TEST_F(Routing, DecisionsTable)
{
    struct Case {
        const char* rcpt;
        int outcome;
        const char* stored_for;           // account whose POP3 and IMAP INBOX get the copy
        std::vector<std::string> extras;  // addresses added for the second pass
        int queue_entries;
        const char* journal_text;         // a fragment of the journal line
    };
    // All rows run on the same root and session, so mail builds up from row to row. alice, bob and
    // cc are each stored once; the group and CC_TO rows merely record further addresses, which is
    // why bob still has a single copy.
    const std::vector<Case> cases = {
        {"alice@example.test", kRouteStored, "alice", {}, 0, "\"ACTION=send/local\""},
        {"bob@[example.test]", kRouteStored, "bob", {}, 0, "\"TO=bob@example.test\""},
        {"team@example.test", kRouteExpanded, nullptr, {"alice@example.test", "carol@remote.test"}, 0,
         "\"TO=team@example.test\""},
        {"cc@example.test", kRouteStored, "cc", {"bob@example.test", "dave@remote.test"}, 0, "\"TO=cc@example.test\""},
        {"old@example.test", kRouteRefused, nullptr, {}, 0, "\"INFO=recipient's mail account expired\""},
        {"nobody@example.test", kRouteRefused, nullptr, {}, 0, "\"INFO=no such user in local domains\""},
        {"carol@remote.test", kRouteQueued, nullptr, {}, 1, "\"ACTION=send/external\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rcpt);
        s->a_extra_recipients.clear();
        // Queue entries from earlier rows remain, so the row is judged by the difference.
        const auto before = queued().size();
        EXPECT_EQ(route(c.rcpt), c.outcome);
        EXPECT_EQ(s->a_extra_recipients, c.extras);
        EXPECT_EQ(queued().size() - before, static_cast<std::size_t>(c.queue_entries));
        if (c.stored_for) {
            const auto pop = files_in(home(c.stored_for) + "/POP3/INBOX");
            const auto imap = files_in(home(c.stored_for) + "/FOLDERS/INBOX");
            // ASSERT is used because the lines below index element 0.
            ASSERT_EQ(pop.size(), 1u);
            ASSERT_EQ(imap.size(), 1u);
            // Stored copies begin with the envelope sender as Return-Path.
            const std::string stored = std::string("Return-Path: <sender@outside.test>\r\n") + kMessage;
            EXPECT_EQ(AccountsTestRoot::read(pop[0]), stored);
            EXPECT_EQ(AccountsTestRoot::read(imap[0]), stored);
            // Both copies carry the same file name; only the folder differs.
            EXPECT_EQ(fs::path(pop[0]).filename(), fs::path(imap[0]).filename());
            EXPECT_NE(fs::path(pop[0]).filename().string().find("-afdstRxv.eml"), std::string::npos);
        }
        EXPECT_NE(journal().find(c.journal_text), std::string::npos) << journal();
    }
    // A group account keeps no copy of its own; a refused recipient gets none.
    EXPECT_TRUE(files_in(home("team") + "/POP3/INBOX").empty());
    EXPECT_TRUE(files_in(home("old") + "/FOLDERS/INBOX").empty());
}

TEST_F(Routing, QueueEntryControlLines)
{
    // The length is given because the text holds a NUL that would otherwise end it after 11
    // characters: 3 + 2 + 6 + 1 + 1 = 13. CR, LF and NUL must each turn into a space, giving "two
    // RTRY=1 x", so a subject cannot start a control line of its own.
    s->s_subject = std::string("two\r\nRTRY=1\0x", 13);
    s->s_reverse_path_alt = "alt@outside.test";
    // Called directly because route() passes an empty second argument; here it must appear as
    // RALT. The brackets around the domain are gone in RCPT.
    s->ESMTP_ZZZZ_Deliver_EML_sub("carol@[remote.test]", "c@alt.test", 0, 0, 1, 1, spool, "sender@outside.test",
                                  s->s_subject, 0, 1, 1);
    const auto entries = queued();
    ASSERT_EQ(entries.size(), 1u);
    // The queued message equals the spool file, without the Return-Path line that mailbox copies
    // get.
    EXPECT_EQ(AccountsTestRoot::read(entries[0]), kMessage);
    const std::string n = std::to_string(s->n_data_size);
    // The whole file is compared, so the order of the lines and the empty values are fixed too.
    // ACCT and DOMN are empty because nobody is logged in on this session.
    EXPECT_EQ(AccountsTestRoot::read(entries[0] + ".cmd"),
              "RTRY=6\r\nMAIL=sender@outside.test\r\nMALT=alt@outside.test\r\nRCPT=carol@remote.test\r\n"
              "RALT=c@alt.test\r\nACCT=\r\nDOMN=\r\nIADR=127.0.0.1\r\nSIZE=" + n +
                  "\r\nSPAM=0\r\nVIRU=0\r\nNOTI=1\r\nCCTO=0\r\nSUBJ=two  RTRY=1 x\r\nEMSG=\r\nARCH=1\r\nBIND=\r\n"
                  "EHLO=\r\nNOBF=\r\nNOAF=\r\n");
}

TEST_F(Routing, AuthenticatedSenderDelayedSendingAndItemsSent)
{
    s->i_logged_in = 1;
    s->s_user_name = "sender";
    s->s_host = "example.test";
    // This fills the session's account map from the record, so it comes before the switches below,
    // which are changed in that map alone and not on disk.
    APP_is_user_present("example.test", "sender", &s->cmap_account, 0);
    s->cmap_account["DELAYSENDENABLED"] = "1";
    EXPECT_EQ(route("carol@remote.test"), kRouteQueued);
    const auto entries = queued();
    ASSERT_EQ(entries.size(), 1u);
    // Delayed sending shows in two places: the entry lies in slot 11, and its RTRY starts at 5
    // instead of the configured 6.
    EXPECT_EQ(fs::path(entries[0]).parent_path().filename(), "11");
    const std::string cmd = AccountsTestRoot::read(entries[0] + ".cmd");
    EXPECT_EQ(cmd.rfind("RTRY=5\r\n", 0), 0u) << cmd;
    EXPECT_NE(cmd.find("\r\nACCT=sender\r\nDOMN=example.test\r\n"), std::string::npos) << cmd;
    // The first recipient's routing files the sender's copy, once per message.
    EXPECT_EQ(files_in(home("sender") + "/FOLDERS/Items Sent").size(), 1u);
    route("dave@remote.test");
    EXPECT_EQ(files_in(home("sender") + "/FOLDERS/Items Sent").size(), 1u);

    // An internal-only sender reaches served domains and listed ones only.
    s->cmap_account["DELAYSENDENABLED"] = "0";
    s->cmap_account["INTERNALONLYENABLED"] = "1";
    s->cmap_account["INTERNALONLY_INCLUDE_DOMAINS"] = "partner.test";
    EXPECT_EQ(route("x@remote.test"), kRouteRefused);
    // The listed domain is partner.test, so this also shows that the comparison ignores case.
    EXPECT_EQ(route("x@Partner.test"), kRouteQueued);
    EXPECT_EQ(route("alice@example.test"), kRouteStored);
}

TEST_F(Routing, WholeMessageBothPassesThenSpoolRemoved)
{
    // The two lists run in parallel: one alternative address, here empty, for each recipient.
    s->a_recipients = {"alice@example.test", "cc@example.test"};
    s->a_recipient_alts = {"", ""};
    EXPECT_EQ(s->ESMTP_ZZZZ_Deliver_EML(), 1);
    // Results are kept in routing order, with second-pass addresses behind the original ones, so
    // the indexes 2 and 3 below mean bob and dave.
    ASSERT_EQ(s->a_routed.size(), 4u);  // alice, cc, then bob and dave from CC_TO
    EXPECT_EQ(s->a_routed[2].address, "bob@example.test");
    EXPECT_EQ(s->a_routed[2].mode, 1);
    EXPECT_EQ(s->a_routed[3].outcome, kRouteQueued);
    EXPECT_EQ(APP_delivery_reply(*s), kDeliveryAcceptedReply);
    EXPECT_FALSE(fs::exists(spool));
    EXPECT_TRUE(s->s_spool_path.empty());
    // Both counters must be back at zero once delivery has returned.
    EXPECT_EQ(s->i_rcpt_locked.load(), 0);
    EXPECT_EQ(s->i_delivering.load(), 0);
    EXPECT_NE(journal().find("\"ACTION=ccto/local\""), std::string::npos);
    // bob is local, so dave's entry is the only one in the queue; CCTO=1 marks it as coming from
    // the second pass.
    const std::string cmd = AccountsTestRoot::read(queued().at(0) + ".cmd");
    EXPECT_NE(cmd.find("\r\nCCTO=1\r\n"), std::string::npos) << cmd;
}

TEST_F(Routing, AFailedCopyIsToldToTheSenderOnceAnythingIsStored)
{
    i_conf_smtp_deliver_dsn = 1;
    // TearDown does not restore this setting, so the test keeps the old value and puts it back at
    // its end.
    const std::string postmaster = s_conf_smtp_postmaster.get();
    s_conf_smtp_postmaster.set("postmaster@example.test");
    // Puts a regular file where the folder was, so no file can be created under that path and the
    // copy fails.
    auto block = [&](const std::string& user, const char* folder) {
        fs::remove_all(home(user) + folder);
        AccountsTestRoot::write(home(user) + folder, "not a folder");
    };
    // alice's POP3 INBOX cannot take files, carol (made by hand) has no
    // folders at all, and dave's copies all fail; bob is fine.
    block("alice", "/POP3/INBOX");
    fs::create_directories(home("carol"));
    AccountsTestRoot::write_record(home("carol"), "DOMAIN=example.test\r\nUIDNEXT=1\r\nUIDVALIDITY=1\r\n");
    account("dave");
    block("dave", "/POP3/INBOX");
    block("dave", "/FOLDERS/INBOX");
    // carol and dave were added after the rebuild in SetUp.
    ASSERT_EQ(APP_rebuild_account_index(0), 1);
    s->a_recipients = {"alice@example.test", "bob@example.test", "carol@example.test", "dave@example.test"};
    s->ESMTP_ZZZZ_Deliver_EML();
    ASSERT_EQ(s->a_routed.size(), 4u);
    EXPECT_EQ(s->a_routed[0].outcome, kRouteStoredPartly);
    EXPECT_EQ(s->a_routed[1].outcome, kRouteStored);
    EXPECT_EQ(s->a_routed[2].outcome, kRouteStored);  // its folders were made
    EXPECT_EQ(s->a_routed[3].outcome, kRouteFailed);
    EXPECT_EQ(files_in(home("carol") + "/POP3/INBOX").size(), 1u);
    EXPECT_EQ(files_in(home("carol") + "/FOLDERS/INBOX").size(), 1u);
    // One stored copy is enough for acceptance. The client will then not send again, so the
    // failures have to reach the sender as notices.
    EXPECT_EQ(APP_delivery_reply(*s), kDeliveryAcceptedReply);
    EXPECT_FALSE(fs::exists(spool));
    EXPECT_TRUE(s->s_spool_path.empty());
    // One notice to the (outside) sender for alice and one for dave.
    std::string notices;
    // All four recipients are local, so whatever is queued is a notice. The texts are joined
    // because the order of the entries is not fixed.
    for (const auto& q : queued()) notices += AccountsTestRoot::read(q);
    EXPECT_EQ(queued().size(), 2u) << notices;
    EXPECT_NE(notices.find("Delivery to alice@example.test failed with the following reason:\r\nthe POP3 copy "
                           "could not be stored"),
              std::string::npos)
        << notices;
    EXPECT_NE(notices.find("Delivery to dave@example.test failed"), std::string::npos) << notices;
    s_conf_smtp_postmaster.set(postmaster);
}

TEST_F(Routing, NothingStoredAsksForARetryAndLeavesNothing)
{
    i_conf_smtp_deliver_dsn = 1;
    const std::string postmaster = s_conf_smtp_postmaster.get();
    s_conf_smtp_postmaster.set("postmaster@example.test");
    // Both stores are blocked; with just one of them blocked the outcome would be
    // kRouteStoredPartly and the message would be accepted.
    for (const char* folder : {"/POP3/INBOX", "/FOLDERS/INBOX"}) {
        fs::remove_all(home("alice") + folder);
        AccountsTestRoot::write(home("alice") + folder, "not a folder");
    }
    s->a_recipients = {"alice@example.test"};
    s->ESMTP_ZZZZ_Deliver_EML();
    ASSERT_EQ(s->a_routed.size(), 1u);
    EXPECT_EQ(s->a_routed[0].outcome, kRouteFailed);
    EXPECT_EQ(APP_delivery_accepted(*s), 0);
    EXPECT_EQ(APP_delivery_reply(*s), kDeliveryRetryReply);
    EXPECT_FALSE(fs::exists(spool));  // the client sends it again
    EXPECT_TRUE(queued().empty());    // and the sender gets no notice
    const std::string j = journal();
    EXPECT_NE(j.find("\"TO=alice@example.test\""), std::string::npos);
    EXPECT_NE(j.find("\"RESULT=fail\""), std::string::npos) << j;
    s_conf_smtp_postmaster.set(postmaster);
}

TEST_F(Routing, OnlyTheDeliveryThatSetTheThrottleClearsIt)
{
    // 101 recipients in a domain that is not served: each gets a queue entry.
    for (int i = 0; i < 101; ++i) s->a_recipients.push_back("r" + std::to_string(i) + "@remote.test");
    // The flag is shared by all deliveries, so this one must find it set and leave it set.
    i_outbox_throttle = 1;  // set by another large delivery still running
    s->ESMTP_ZZZZ_Deliver_EML();
    EXPECT_EQ(i_outbox_throttle.load(), 1);
    EXPECT_EQ(queued().size(), 101u);
    EXPECT_EQ(APP_delivery_reply(*s), kDeliveryAcceptedReply);
    i_outbox_throttle = 0;
    // Above 50 recipients the first line is not shown on the console; a
    // second line counts the mailboxes.
    EXPECT_NE(journal().find("\"TO=101 mail boxes\""), std::string::npos);
}

TEST_F(Routing, ArchiveCopyOfStoredMailAndSpamPolicy)
{
    cmap_folders.update([&](qor::ConfigMap& m) {
        m["ARCHIVE"] = t.root + "/ARCHIVE";
        m["ARCHIVE-IN"] = t.root + "/ARCHIVE/IN";
        m["ARCHIVE-OUT"] = t.root + "/ARCHIVE/OUT";
    });
    fs::create_directories(t.root + "/ARCHIVE/IN");
    s_archive_account_ini.set(t.root + "/ARCHIVE/user.ini");
    i_conf_smtp_archive_enabled = 1;
    i_conf_smtp_archive_dir_structure = 0;
    // Searches below the folder as well, so the count does not depend on where under IN the copy
    // is filed.
    auto archived = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(t.root + "/ARCHIVE/IN"))
            if (e.is_regular_file()) out.push_back(e.path().string());
        return out;
    };

    EXPECT_EQ(route("alice@example.test"), kRouteStored);
    auto copies = archived();
    ASSERT_EQ(copies.size(), 1u);
    // Like a queue entry, the archived copy has no Return-Path line.
    EXPECT_EQ(AccountsTestRoot::read(copies[0]), kMessage);
    EXPECT_NE(journal().find("\"EML_PATH=" + copies[0] + "\""), std::string::npos);  // the journal names the copy

    // Spam is archived only while SMTP_ARCHIVE_KEEP_SPAM_ENABLED is on.
    s->i_spam_code = 4;
    // The setting affects the archive alone: bob's message is stored both times, while the archive
    // stays at one file and then grows to two.
    i_conf_smtp_archive_keep_spam = 0;
    EXPECT_EQ(route("bob@example.test"), kRouteStored);
    EXPECT_EQ(archived().size(), 1u);
    i_conf_smtp_archive_keep_spam = 1;
    EXPECT_EQ(route("bob@example.test"), kRouteStored);
    EXPECT_EQ(archived().size(), 2u);
    // account() makes no SPAM folder, so delivery has to create it.
    EXPECT_EQ(files_in(home("bob") + "/FOLDERS/SPAM").size(), 2u);  // spam goes to the SPAM folder
}

TEST_F(Routing, VanishedSpoolRoutesNothing)
{
    fs::remove(spool);
    s->a_recipients = {"alice@example.test"};
    // The return value is 1 although nothing was routed, so it does not tell whether mail was
    // placed; the empty a_routed leads to the retry reply. Zero is returned below, where the
    // recipient list is empty.
    EXPECT_EQ(s->ESMTP_ZZZZ_Deliver_EML(), 1);
    EXPECT_TRUE(s->a_routed.empty());
    EXPECT_EQ(APP_delivery_reply(*s), kDeliveryRetryReply);
    EXPECT_TRUE(files_in(home("alice") + "/POP3/INBOX").empty());
    s->a_recipients.clear();
    EXPECT_EQ(s->ESMTP_ZZZZ_Deliver_EML(), 0);  // no recipient
}

TEST_F(Routing, ListenersAndAccountSwitchesChooseTheCopies)
{
    // A copy that is not wanted is no failure: the outcome is still kRouteStored, not
    // kRouteStoredPartly.
    i_running_pop3 = 0;  // POP3 listeners stopped: no POP3 copy
    EXPECT_EQ(route("alice@example.test"), kRouteStored);
    EXPECT_TRUE(files_in(home("alice") + "/POP3/INBOX").empty());
    EXPECT_EQ(files_in(home("alice") + "/FOLDERS/INBOX").size(), 1u);
    i_running_pop3 = 1;
    // No index rebuild follows, so the test relies on delivery seeing the switch in the rewritten
    // record.
    AccountsTestRoot::write_record(home("bob"), "DOMAIN=example.test\r\nUIDNEXT=7\r\nIMAPENABLED=0\r\n");
    EXPECT_EQ(route("bob@example.test"), kRouteStored);
    EXPECT_EQ(files_in(home("bob") + "/POP3/INBOX").size(), 1u);
    EXPECT_TRUE(files_in(home("bob") + "/FOLDERS/INBOX").empty());
}

}  // namespace
