// Generated mail: the message file, the subject header, the skip list, the
// queue entry with its control file, the limit of three notices per outside
// address, local storage by listener and account switches, and the test for
// messages that must not be answered automatically.
#include "delivery/Notices.h"

#include <gtest/gtest.h>


#include "delivery/test_localdelivery_root.h"
#include "mailbox/MessageIndex.h"
#include "message/Charset.h"
#include "server/AppSrvListener.h"

namespace {

// Adds to the delivery root what notices need: a postmaster address to send from, empty notice
// counts and an empty list of undeliverable addresses. The counts are process-wide, and without
// the reset the limit of three would reach across tests.
struct NoticeRoot : DeliveryTestRoot {
    NoticeRoot()
    {
        s_conf_smtp_postmaster.set("postmaster@example.test");
        cmap_notice_count.clear();
        cmap_undeliverable.clear();
        s_log_dir.set("");
    }
    // Runs before the base class's destructor, so the listeners are gone while the folder map and
    // files still exist.
    ~NoticeRoot() { APP_listeners_reset_for_tests(); }

    // Every queue entry: message path -> control-file path.
    std::vector<std::string> queued() const
    {
        // Returns message paths only; a caller gets the control file by adding ".cmd" to a path.
        std::vector<std::string> out;
        for (int n = 1; n <= 95; ++n) {
            for (const auto& name : names_in(slot(n))) {
                // Only names ending in .eml count. A control file ends in .eml.cmd and is passed
                // over, so one entry gives one path.
                if (name.size() > 4 && name.substr(name.size() - 4) == ".eml") out.push_back(slot(n) + "/" + name);
            }
        }
        return out;
    }
    static void listening(int kind)
    {
        auto l = APP_listener_make(kind);
        // A fatal assertion leaves only this function, and it requires a void return type, so a
        // caller continues even if no listener was made.
        ASSERT_TRUE(l);
        l->i_listening = 1;
    }
};

// Keeps the line break of the last header but not the blank line after it. Without a blank line,
// npos plus 2 wraps round to 1 and the result is a single character, which fails the comparisons
// made with it.
std::string header_block(const std::string& text) { return text.substr(0, text.find("\r\n\r\n") + 2); }

}  // namespace

TEST(NoticeFile, HeadersInOrderAndBodyAsWritten)
{
    NoticeRoot r;
    const std::string path = r.root + "/TEMP/n.eml";
    // The body holds a lone dot, a line that begins with a dot and an unfinished last line: the
    // three things that SMTP transfer would treat specially and the file must keep as they are.
    const std::string body = "line one\r\n.\r\n.dot line\r\nend";
    std::string error;
    int n = UTL_email_write_notice_file("Post \"Master\"", "pm@example.test", "bob@x.test", "Hello", body, "id-1@h",
                                        &error, path, kNoticeKindNotice);
    const std::string text = NoticeRoot::read(path);
    // The return value is the size of the whole file in bytes, headers included, not just that of
    // the body.
    EXPECT_EQ(n, static_cast<int>(text.size()));
    const std::string head = header_block(text);
    // The quotes inside the display name are dropped, since the name is itself written in quotes
    // and they would end it early.
    const std::string before_date =
        "Message-ID: <id-1@h>\r\n"
        "From: \"Post Master\" <pm@example.test>\r\n"
        "To: <bob@x.test>\r\n"
        "Subject: Hello\r\n"
        "Date: ";
    const std::string after_date =
        "\r\nAuto-Submitted: auto-generated\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/plain;\r\n"
        "\tformat=flowed;\r\n"
        "\tcharset=\"utf-8\";\r\n"
        "\treply-type=response\r\n"
        "Content-Transfer-Encoding: 8bit\r\n";
    // rfind with position 0 looks only at the start of the text, so this is a prefix test. The
    // date after the prefix changes from run to run and is cut out to be checked by its form.
    ASSERT_EQ(head.rfind(before_date, 0), 0u) << text;
    const std::size_t date_end = head.find("\r\n", before_date.size());
    EXPECT_EQ(head.substr(date_end), after_date) << text;
    // "Thu, 7 Mar 2024 09:05:00 +0100"
    const std::string date = head.substr(before_date.size(), date_end - before_date.size());
    // The sample above has 30 characters with a one-digit day, and a two-digit day makes 31. The
    // zone takes the last five, so its sign is the fifth character from the end.
    EXPECT_GE(date.size(), 30u) << date;
    EXPECT_EQ(date[3], ',') << date;
    EXPECT_TRUE(date[date.size() - 5] == '+' || date[date.size() - 5] == '-') << date;
    // Stored as written: dots are stuffed on the wire only.
    EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), body);

    // Bare line breaks (an automatic reply typed with LF alone) become CR LF.
    UTL_email_write_notice_file("", "pm@example.test", "bob@x.test", "S", "one\ntwo\rthree\r\n\nfour\n", "",
                                &error, path, kNoticeKindAutoReply);
    const std::string lines = NoticeRoot::read(path);
    // Each break is converted once. The CR LF after "three" stays a single break and the LF behind
    // it becomes a second one, giving one blank line; nothing is added after the last break.
    EXPECT_EQ(lines.substr(lines.find("\r\n\r\n") + 4), "one\r\ntwo\r\nthree\r\n\r\nfour\r\n");

    // No name, no id, the reply kind.
    UTL_email_write_notice_file("", "pm@example.test", "bob@x.test", "S", "b", "", &error, path, kNoticeKindAutoReply);
    const std::string second = NoticeRoot::read(path);
    // An empty id leaves out the Message-ID line altogether, so From comes first, and an empty
    // name leaves the bare address without quotes.
    EXPECT_EQ(second.rfind("From: <pm@example.test>\r\nTo: <bob@x.test>\r\n", 0), 0u) << second;
    EXPECT_NE(second.find("\r\nAuto-Submitted: auto-replied\r\n"), std::string::npos);
}

TEST(NoticeFile, EmptyAddressesAndLineBreaksInValues)
{
    NoticeRoot r;
    const std::string path = r.root + "/TEMP/e.eml";
    std::string error;
    // Returns 0 and creates no file when an address is missing, so nothing half-written is left
    // behind for a caller to queue.
    EXPECT_EQ(UTL_email_write_notice_file("", "", "bob@x.test", "S", "b", "", &error, path), 0);
    EXPECT_EQ(error, "From or To is empty.");
    EXPECT_FALSE(std::filesystem::exists(path));
    // Both failures give the same message, so it is cleared first; otherwise the second check
    // could pass on the old text.
    error.clear();
    EXPECT_EQ(UTL_email_write_notice_file("", "a@x", "", "S", "b", "", &error, path), 0);
    EXPECT_EQ(error, "From or To is empty.");

    // A subject cannot add a header of its own.
    UTL_email_write_notice_file("", "a@x", "b@y", "Hi\r\nBcc: evil@z", "b", "", &error, path);
    const std::string text = NoticeRoot::read(path);
    // CR and LF each turn into one space, hence the two spaces after Hi. The rest stays as plain
    // text within the subject.
    EXPECT_NE(text.find("Subject: Hi  Bcc: evil@z\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\r\nBcc:"), std::string::npos);
}

TEST(NoticeSubject, DefaultPlainAndEncodedWords)
{
    EXPECT_EQ(qor::notice_subject_header("", 512), "Notification of delivery status");
    EXPECT_EQ(qor::notice_subject_header("Plain text", 512), "Plain text");

    // Non-ASCII: encoded words of at most 75 characters, folded CR LF SP,
    // decoding back to the subject.
    std::string subject;
    for (int i = 0; i < 40; ++i) subject += "Grüße ";  // 280 bytes: more than one encoder call
    // "Grüße" with its space takes eight bytes in UTF-8, so forty of them make 320. A word of 75
    // characters has room for 60 of base64 text, which is 45 bytes, so the subject needs at least
    // eight words.
    const std::string header = qor::notice_subject_header(subject, 1024);
    std::string decoded;
    std::size_t pos = 0;
    int words = 0;
    while (pos < header.size()) {
        // Words are separated by CR LF and a space. The last word has no separator, so it runs to
        // the end of the header and ends the loop.
        std::size_t end = header.find("\r\n ", pos);
        std::string word = header.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        ++words;
        EXPECT_LE(word.size(), 75u) << word;
        ASSERT_EQ(word.rfind("=?UTF-8?B?", 0), 0u) << word;
        ASSERT_EQ(word.substr(word.size() - 2), "?=") << word;
        EXPECT_EQ(word.find_first_of("\r\n"), std::string::npos);
        // The opening mark has ten characters and the closing one two, so twelve come off the
        // word's length to leave the base64 text. Each word is decoded by itself and the pieces
        // are joined as bytes.
        decoded += UTL_email_base64_decode(word.substr(10, word.size() - 12));
        pos = end == std::string::npos ? header.size() : end + 3;
    }
    EXPECT_GT(words, 4);
    EXPECT_EQ(decoded, subject);

    // 700 bytes of non-ASCII text: encoded for a reply, left unencoded for a
    // notice (its base64 text does not fit in 512).
    std::string long_subject;
    while (long_subject.size() < 700) long_subject += "é";
    // 700 bytes need 936 characters of base64, more than 512 but less than 1024, so the same
    // subject falls on different sides of the two limits.
    EXPECT_EQ(qor::notice_subject_header(long_subject, 512), long_subject);
    EXPECT_EQ(qor::notice_subject_header(long_subject, 1024).rfind("=?UTF-8?B?", 0), 0u);
}

TEST(NoticeSkipList, WordsAreMatchedWithCaseRespected)
{
    struct Case {
        const char* address;
        int skipped;
    } cases[] = {
        {"NoReply@outside.test", 0},      {"info-noreply@outside.test", 1}, {"no-reply@outside.test", 1},
        {"do-not-reply@outside.test", 1}, {"dontreply@outside.test", 1},    {"postmaster@outside.test", 1},
        {"newsletter@outside.test", 1},   {"x@webmaster.test", 1},          {"carol@outside.test", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(qor::notice_recipient_skipped(c.address), c.skipped) << c.address;
}

TEST(NoticeQueue, EntryWithItsControlFileAndTheLimitOfThree)
{
    NoticeRoot r;
    // The recipient's domain isn't served here, so the notice goes to the outgoing queue: a
    // message file in one of the slot folders with a control file beside it.
    EXPECT_EQ(APP_send_delivery_notice("carol@outside.test", "Delivery to x failed.", ""), 1);
    auto entries = r.queued();
    ASSERT_EQ(entries.size(), 1u);
    const std::string message = NoticeRoot::read(entries[0]);
    const std::string cmd = NoticeRoot::read(entries[0] + ".cmd");
    // The control file is compared as a whole, so a missing, additional or moved line fails. SIZE
    // must be the byte count of the message file as stored, and SUBJ is the default text used for
    // an empty subject.
    EXPECT_EQ(cmd,
              "RTRY=1\r\nMAIL=postmaster@example.test\r\nMALT=\r\nRCPT=carol@outside.test\r\nRALT=\r\n"
              "ACCT=postmaster\r\nDOMN=default\r\nIADR=mx.example.test\r\nSIZE=" +
                  std::to_string(message.size()) +
                  "\r\nSPAM=0\r\nVIRU=0\r\nNOTI=0\r\nCCTO=0\r\nSUBJ=Notification of delivery status\r\nEMSG=\r\n"
                  "ARCH=1\r\nBIND=\r\nEHLO=\r\n");
    // The leading line break shows that From isn't the first header; the Message-ID stands before
    // it.
    EXPECT_NE(message.find("\r\nFrom: <postmaster@example.test>\r\nTo: <carol@outside.test>\r\n"), std::string::npos);
    EXPECT_NE(message.find("\r\nAuto-Submitted: auto-generated\r\n"), std::string::npos);
    EXPECT_EQ(message.rfind("Message-ID: <", 0), 0u);
    // Nothing but the entry is left in the slot folders.
    std::size_t files = 0;
    // Counts every name in all 95 slots, not just messages, so a temporary file left over from
    // writing would make it more than two.
    for (int n = 1; n <= 95; ++n) files += NoticeRoot::names_in(r.slot(n)).size();
    EXPECT_EQ(files, 2u);

    EXPECT_EQ(APP_send_delivery_notice("carol@outside.test", "b", ""), 1);
    EXPECT_EQ(APP_send_delivery_notice("carol@outside.test", "b", ""), 1);
    // Three notices to one address have been accepted by now, so the fourth returns 0 and adds no
    // entry.
    EXPECT_EQ(APP_send_delivery_notice("carol@outside.test", "b", ""), 0) << "the fourth notice";
    EXPECT_EQ(r.queued().size(), 3u);
    // Automatic replies have no such limit.
    EXPECT_EQ(APP_send_auto_reply("bob@example.test", "carol@outside.test", "away", "Out"), 1);
    EXPECT_EQ(r.queued().size(), 4u);
}

TEST(NoticeQueue, SkippedAddressesAndAddressLiterals)
{
    NoticeRoot r;
    // An address already known as undeliverable gets no notice, which would itself fail to arrive.
    cmap_undeliverable.set("dead@outside.test", "1");
    EXPECT_EQ(APP_send_delivery_notice("dead@outside.test", "b", ""), 0);
    EXPECT_EQ(APP_send_delivery_notice("info-noreply@outside.test", "b", ""), 0);
    EXPECT_EQ(APP_send_delivery_notice("qor_white_list@outside.test", "b", ""), 0);
    // An address needs something on both sides of the @; either side left empty means that nothing
    // is sent.
    EXPECT_EQ(APP_send_delivery_notice("@outside.test", "b", ""), 0);
    EXPECT_EQ(APP_send_delivery_notice("nobody@", "b", ""), 0);
    EXPECT_EQ(APP_send_auto_reply("bob@example.test", "", "b", ""), 0) << "empty sender";
    EXPECT_TRUE(r.queued().empty());

    // Capitals keep this name off the skip list, so it reaches the queue. The brackets round the
    // IP address are removed, and the control file and the To header must show the same form.
    EXPECT_EQ(APP_send_delivery_notice("NoReply@[10.1.2.3]", "b", ""), 1);
    auto entries = r.queued();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(NoticeRoot::read(entries[0] + ".cmd").find("\r\nRCPT=NoReply@10.1.2.3\r\n"), std::string::npos);
    EXPECT_NE(NoticeRoot::read(entries[0]).find("\r\nTo: <NoReply@10.1.2.3>\r\n"), std::string::npos);
}

TEST(NoticeLocal, CopiesFollowListenersAndAccountSwitches)
{
    NoticeRoot r;
    // POP3 is switched off and IMAP on, so once the listeners run the two kinds of local copy must
    // behave differently for this one account.
    r.add_account("bob", {{"POP3ENABLED", "0"}, {"IMAPENABLED", "1"}});
    const int sent_before = i_mail_sent.load();

    // No listener runs: nothing stored, still counted as sent.
    EXPECT_EQ(APP_send_delivery_notice("bob@example.test", "b", ""), 1);
    EXPECT_TRUE(NoticeRoot::names_in(r.home("bob") + "/FOLDERS/INBOX").empty());
    EXPECT_TRUE(NoticeRoot::names_in(r.home("bob") + "/POP3/INBOX").empty());
    // Whether copies are stored depends on the listeners, but the notice counts as handled either
    // way, so the sent counter moves by one.
    EXPECT_EQ(i_mail_sent.load(), sent_before + 1);

    // Both listeners are marked as running, so a copy that is still missing afterwards can only be
    // due to the account's own switch.
    NoticeRoot::listening(4);
    NoticeRoot::listening(6);
    // A session looking at the INBOX sees the change even within the file
    // system's time-stamp granularity (the folder's change counter moves).
    const std::string inbox_time = APP_folder_time_text(r.home("bob") + "/FOLDERS/INBOX");
    EXPECT_EQ(APP_send_auto_reply("alice@example.test", "bob@example.test", "away\r\n.\r\n", "Out of office"), 1);
    auto imap = NoticeRoot::names_in(r.home("bob") + "/FOLDERS/INBOX");
    ASSERT_EQ(imap.size(), 1u);
    EXPECT_TRUE(NoticeRoot::names_in(r.home("bob") + "/POP3/INBOX").empty()) << "POP3ENABLED is 0";
    // The part after the last hyphen is the change counter. It is compared by itself because the
    // time in front may be the same for two changes close together.
    const std::string counter_before = inbox_time.substr(inbox_time.rfind('-') + 1);
    const std::string inbox_after = APP_folder_time_text(r.home("bob") + "/FOLDERS/INBOX");
    EXPECT_NE(inbox_after.substr(inbox_after.rfind('-') + 1), counter_before) << inbox_time << " " << inbox_after;
    const std::string text = NoticeRoot::read(r.home("bob") + "/FOLDERS/INBOX/" + imap[0]);
    EXPECT_NE(text.find("\r\nFrom: <alice@example.test>\r\nTo: <bob@example.test>\r\nSubject: Out of office\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\r\nAuto-Submitted: auto-replied\r\n"), std::string::npos);
    // The last eleven characters are the break before the body and the body itself. The lone dot
    // is stored as one dot, since no SMTP transfer takes place.
    EXPECT_EQ(text.substr(text.size() - 11), "\r\naway\r\n.\r\n");
    // The stored copy begins with the replying account as Return-Path; the
    // Message-ID is the one local delivery gave (UIDVALIDITY, UID, host).
    const std::string return_path = "Return-Path: <alice@example.test>\r\n";
    ASSERT_EQ(text.rfind(return_path, 0), 0u) << text;
    const std::size_t id_end = text.find("@mx.example.test>\r\n");
    ASSERT_NE(id_end, std::string::npos) << text;
    // "Message-ID: <" has thirteen characters, so the id starts that far behind the Return-Path
    // line.
    const std::size_t id_at = return_path.size() + 13;
    ASSERT_EQ(text.compare(return_path.size(), 13, "Message-ID: <"), 0) << text;
    EXPECT_FALSE(text.substr(id_at, id_end - id_at).empty());
    // UIDVALIDITY and UID run together without a separator, so digits alone may stand before the
    // @.
    EXPECT_EQ(text.substr(id_at, id_end - id_at).find_first_not_of("0123456789"), std::string::npos);
    // A recipient on a served domain is stored directly and leaves no entry for outgoing mail.
    EXPECT_TRUE(r.queued().empty());

    // One stored copy of two delivers the notice; with no copy stored it is
    // not reported as sent.
    r.add_account("dora");
    std::filesystem::remove_all(r.home("dora") + "/POP3/INBOX");
    // A plain file in the folder's place makes storing fail for any user. Taking away permissions
    // wouldn't stop tests run as root.
    NoticeRoot::write(r.home("dora") + "/POP3/INBOX", "not a folder");
    int sent_now = i_mail_sent.load();
    EXPECT_EQ(APP_send_delivery_notice("dora@example.test", "b", ""), 1);
    EXPECT_EQ(i_mail_sent.load(), sent_now + 1);
    EXPECT_EQ(NoticeRoot::names_in(r.home("dora") + "/FOLDERS/INBOX").size(), 1u);
    std::filesystem::remove_all(r.home("dora") + "/FOLDERS/INBOX");
    // Now both places are blocked, so no copy can be stored at all.
    NoticeRoot::write(r.home("dora") + "/FOLDERS/INBOX", "not a folder");
    sent_now = i_mail_sent.load();
    // With nothing stored the result is 0 and the sent counter stands still, and the notice isn't
    // put in the outgoing queue as a substitute.
    EXPECT_EQ(APP_send_delivery_notice("dora@example.test", "b", ""), 0);
    EXPECT_EQ(i_mail_sent.load(), sent_now);
    EXPECT_TRUE(r.queued().empty());
}

TEST(NoticeAutomatic, MessagesThatAreNotAnswered)
{
    // Answering such messages could start two programs replying to each other, or send replies to
    // a whole list. Header names and values match in any case, a value may be followed by
    // parameters or continue on a folded line, and "no" counts as an ordinary message.
    struct Case {
        const char* headers;
        int automatic;
    } cases[] = {
        {"From: a@b\r\nSubject: hi\r\n\r\n", 0},
        {"Auto-Submitted: auto-replied\r\n\r\n", 1},
        {"auto-submitted: auto-generated; owner-email=\"x@y\"\r\n\r\n", 1},
        {"Auto-Submitted: no\r\n\r\n", 0},
        {"Auto-Submitted:\r\n  auto-replied\r\n\r\n", 1},
        {"Precedence: bulk\r\n\r\n", 1},
        {"Precedence: LIST\r\n\r\n", 1},
        {"Precedence: junk\r\n\r\n", 1},
        {"Precedence: first-class\r\n\r\n", 0},
        {"Subject: x\r\n\r\nPrecedence: bulk\r\n", 0},  // in the body
    };
    for (const auto& c : cases) EXPECT_EQ(qor::message_is_automatic(c.headers), c.automatic) << c.headers;

    NoticeRoot r;
    const std::string answered = r.root + "/TEMP/in.eml";
    NoticeRoot::write(answered, "From: list@outside.test\r\nPrecedence: list\r\n\r\nbody\r\n");
    // The last argument is the path of the message being answered. Its own headers decide here,
    // although the sender's address would be acceptable.
    EXPECT_EQ(APP_send_auto_reply("bob@example.test", "list@outside.test", "away", "", answered), 0);
    NoticeRoot::write(answered, "From: carol@outside.test\r\n\r\nbody\r\n");
    // The file now has no such header, and a call of the same form goes through, so the refusal
    // before came from the Precedence line.
    EXPECT_EQ(APP_send_auto_reply("bob@example.test", "carol@outside.test", "away", "", answered), 1);
    // One entry in total: the refused reply left nothing in the queue.
    EXPECT_EQ(r.queued().size(), 1u);
}
