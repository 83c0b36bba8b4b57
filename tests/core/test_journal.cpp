// Activity journals: byte-exact lines per type (hostile values included), the
// console line and its suffixes, the line matcher, and writes that are never
// dropped under contention.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/AppState.h"
#include "core/Journal.h"
#include "core/Time.h"

namespace {

// The stamp is passed in, not taken from the clock, so whole lines can be compared byte for byte.
constexpr const char* kStamp = "2024-03-07/09:05:03";

// An event whose values try to break the line format: quotes, a backslash, a line break and text
// that looks like further fields. Several tests share it and change single members of their copy.
JournalEvent hostile_smtp()
{
    JournalEvent ev;
    ev.type = kJournalSmtp;
    ev.ip = "10.0.0.5";
    ev.account = "bob";
    ev.domain = "example.test";
    ev.action = "send/local";
    ev.size = 5000000000LL;  // past 32 bits
    ev.logged_in = 1;
    ev.from = "\"Eve\" <eve@x.test>";
    ev.to = "bob@example.test";
    ev.result = "success";
    // The second line imitates real fields. It has to stay inside INFO and must not alter the TYPE
    // or RESULT that a reader gets.
    ev.info = "a \"quoted\" \\ value\r\n\"TYPE=9\" \"RESULT=fail\"";
    ev.eml_path = "/data/HOSTS/example.test/USERS/bob/POP3/INBOX/m.eml";
    ev.transaction_log = " 250 OK\r\n";
    ev.subject = "Hi <there>";
    return ev;
}

TEST(JournalLine, ExactFieldsPerType)
{
    JournalEvent smtp = hostile_smtp();
    EXPECT_EQ(UTL_log_format_journal_line(smtp, kStamp),
              R"("TYPE=1" "DATE=2024-03-07/09:05:03" "ACCOUNT=bob" "DOMAIN=example.test" "LOGGED_IN=1" )"
              R"("IP=10.0.0.5" "ACTION=send/local" "FROM= Eve   eve@x.test " "TO=bob@example.test" )"
              R"("MAIL_SIZE=5000000000" "RESULT=success" )"
              R"("INFO=a \"quoted\" \\ value\r\n\"TYPE=9\" \"RESULT=fail\"" "SPAM=0" "VIRUS=0" )"
              R"("EML_PATH=/data/HOSTS/example.test/USERS/bob/POP3/INBOX/m.eml" "EML_SUBJ=Hi  there " )"
              R"("TRANSACTION_LOG=250 OK")"
              "\n");

    smtp.result = "queued";  // the transaction log only for success and fail
    smtp.info = "";
    // The two numbers have no fixed meaning; the type decides it. They are SPAM and VIRUS for
    // mail, DELE_MSGS and RETR_MSGS for POP3, and SPAM and TLS for audit lines.
    smtp.number1 = 2;
    smtp.number2 = 1;
    std::string line = UTL_log_format_journal_line(smtp, kStamp);
    EXPECT_NE(line.find(R"("SPAM=2" "VIRUS=1")"), std::string::npos);
    EXPECT_NE(line.find(R"("TRANSACTION_LOG=")" "\n"), std::string::npos);

    JournalEvent pop3;
    pop3.type = kJournalPop3;
    pop3.ip = "127.0.0.1";
    // The value is ann\x with one backslash; the line holds two, so that a reader can tell it from
    // an escape sequence.
    pop3.account = "ann\\x";
    pop3.domain = "example.test";
    pop3.action = "quit";
    pop3.size = 2048;
    pop3.logged_in = 1;
    pop3.result = "success";
    pop3.info = "line1\nline2";
    pop3.number1 = 3;
    pop3.number2 = 4;
    EXPECT_EQ(UTL_log_format_journal_line(pop3, kStamp),
              R"("TYPE=2" "DATE=2024-03-07/09:05:03" "ACCOUNT=ann\\x" "DOMAIN=example.test" "LOGGED_IN=1" )"
              R"("IP=127.0.0.1" "ACTION=quit" "XFER_SIZE=2048" "RESULT=success" "INFO=line1\nline2" )"
              R"("DELE_MSGS=3" "RETR_MSGS=4")"
              "\n");

    JournalEvent audit;
    audit.type = kJournalAudit;
    audit.ip = "192.0.2.1";
    // Tries to close the field and claim a login. Its quotes are escaped, and the genuine
    // LOGGED_IN=0 follows as a field of its own.
    audit.account = "x\" \"LOGGED_IN=1";
    audit.domain = "d.test";
    audit.action = "login/IMAP";
    audit.result = "fail";
    audit.info = "bad password";
    audit.number1 = 0;
    audit.number2 = 1;
    EXPECT_EQ(UTL_log_format_journal_line(audit, kStamp),
              R"("TYPE=0" "DATE=2024-03-07/09:05:03" "ACCOUNT=x\" \"LOGGED_IN=1" "DOMAIN=d.test" "LOGGED_IN=0" )"
              R"("IP=192.0.2.1" "ACTION=login/IMAP" "RESULT=fail" "INFO=bad password" "SPAM=0" "TLS=1")"
              "\n");

    // System lines carry only five fields: type, date, action, result and info. There is no
    // account, address or number.
    JournalEvent sys;
    sys.type = kJournalSystem;
    sys.action = "config";
    sys.result = "reload";
    sys.info = "CR\rhere";
    EXPECT_EQ(UTL_log_format_journal_line(sys, kStamp),
              R"("TYPE=5" "DATE=2024-03-07/09:05:03" "ACTION=config" "RESULT=reload" "INFO=CR\rhere")"
              "\n");

    // A type without a line format gives an empty string, not a partly filled line.
    sys.type = 3;
    EXPECT_EQ(UTL_log_format_journal_line(sys, kStamp), "");
}

TEST(JournalMatch, HostileValuesReadBackAsWritten)
{
    JournalEvent ev = hostile_smtp();
    ev.eml_path = "C:\\dir\\";  // ends in a backslash
    std::string line = UTL_log_format_journal_line(ev, kStamp);
    std::map<std::string, std::string> fields;
    EXPECT_EQ(UTL_log_match_journal_line(&line, &fields, "RESULT", "success", "", ""), 1);
    // One entry for each field of an SMTP line. The imitated fields in INFO reuse existing names,
    // so the count alone would not reveal them; the TYPE and RESULT checks do.
    EXPECT_EQ(fields.size(), 17u);
    EXPECT_EQ(fields["TYPE"], "1");
    EXPECT_EQ(fields["RESULT"], "success");
    EXPECT_EQ(fields["INFO"], ev.info);
    EXPECT_EQ(fields["EML_PATH"], "C:\\dir\\");
    // The brackets were turned into spaces when the line was written, so they do not come back,
    // and the matcher drops the blank at the end.
    EXPECT_EQ(fields["EML_SUBJ"], "Hi  there");
    EXPECT_EQ(fields["MAIL_SIZE"], "5000000000");
}

TEST(JournalMatch, ControlCharactersAreEscapedAndReadBack)
{
    // CR, LF, quotes and backslashes have short escapes; other control characters become \x and
    // two capital hex digits, so a tab is \x09. Bytes of UTF-8 letters pass unchanged. The NUL row
    // gives its length of 5 explicitly, because building from the bare literal would stop after
    // "nul".
    struct Case {
        std::string value;
        std::string written;
    } cases[] = {
        {"a\x1b[31mred\x1b[0m", "a\\x1B[31mred\\x1B[0m"},
        {"tab\there", "tab\\x09here"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"vt\v del\x7f", "vt\\x0B del\\x7F"},
        {"line\r\nend \"q\" \\", "line\\r\\nend \\\"q\\\" \\\\"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // UTF-8 stays
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UTL_log_escape_journal_value(c.value), c.written);
        JournalEvent ev;
        ev.type = kJournalAudit;
        ev.account = c.value;
        std::string line = UTL_log_format_journal_line(ev, kStamp);
        // Leaves out the last character, the line feed that ends the record and is the one control
        // character allowed.
        for (char ch : line.substr(0, line.size() - 1))
            EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << line;
        std::map<std::string, std::string> fields;
        // With empty filter names the call only takes the line apart into fields.
        UTL_log_match_journal_line(&line, &fields, "", "", "", "");
        EXPECT_EQ(fields["ACCOUNT"], c.value) << line;
    }
}

TEST(JournalMatch, Filters)
{
    // Two filters are looser than equality. RESULT "success" also accepts "modified" but not
    // "fail", and SPAM "1" accepts 3 but not 0. The latter depends on the upper-case name: with
    // "spam" the values 3 and 1 do not match.
    struct Case {
        const char* line;
        const char* k1;
        const char* v1;
        const char* k2;
        const char* v2;
        int want;
    } cases[] = {
        {R"("ACTION=send/external" "RESULT=fail")", "ACTION", "send/*", "", "", 1},
        {R"("ACTION=send/local" "RESULT=fail")", "ACTION", "send/*", "RESULT", "fail", 1},
        {R"("ACTION=send/unknown" "RESULT=fail")", "ACTION", "send/*", "", "", 0},
        {R"("ACTION=send/external")", "ACTION", "SEND/*", "", "", 0},
        {R"("ACTION=Send/External")", "action", "send/external", "", "", 1},
        {R"("ACTION=send/local" "RESULT=modified")", "ACTION", "send/local", "RESULT", "success", 1},
        {R"("ACTION=send/local" "RESULT=fail")", "ACTION", "send/local", "RESULT", "success", 0},
        {R"("ACTION=send/local" "SPAM=3")", "ACTION", "send/*", "SPAM", "1", 1},
        {R"("ACTION=send/local" "SPAM=0")", "ACTION", "send/*", "SPAM", "1", 0},
        {R"("ACTION=send/local" "SPAM=3")", "ACTION", "send/*", "spam", "1", 0},
        {R"("RESULT=fail")", "", "", "RESULT", "fail", 0},
        {R"(  "A=1"  )", "", "", "", "", 1},
        {"", "", "", "", "", 1},
        {R"("INFO=x \"ACTION=send/local\"" "ACTION=send/external")", "ACTION", "send/local", "", "", 0},
    };
    // The second filter does not work alone: with an empty first name, RESULT "fail" gives 0 even
    // on a line that has it. Without filters every row matches, the empty line included. In the
    // last row the wanted action stands only inside INFO, where it must not be found.
    for (const Case& c : cases) {
        std::string line = c.line;
        std::map<std::string, std::string> fields;
        EXPECT_EQ(UTL_log_match_journal_line(&line, &fields, c.k1, c.v1, c.k2, c.v2), c.want) << c.line;
    }
    // A null line or a null map gives 0, even with no filter set.
    std::map<std::string, std::string> fields;
    std::string line = "x";
    EXPECT_EQ(UTL_log_match_journal_line(nullptr, &fields, "", "", "", ""), 0);
    EXPECT_EQ(UTL_log_match_journal_line(&line, nullptr, "", "", "", ""), 0);
}

TEST(JournalConsoleLine, DeliveredLocally)
{
    JournalEvent ev = hostile_smtp();
    // The path ends up in a script string inside an HTML attribute, so it must not close either
    // one. Its quotes, brackets and ampersand are written as \x27, \x22, \x3c, \x3e and \x26,
    // while the quotes around the whole argument are &quot;.
    ev.eml_path = "/d/it's \"x\"<y>&.eml";
    EXPECT_EQ(UTL_log_format_console_line(ev),
              "<span title=\"From: 10.0.0.5\" class=infsp>bob</span> sends mail as Eve   eve@x.test "
              "<span title=\"click to open Hi  there \" "
              "onClick=\"javascript:MON_o_em(this,&quot;/d/it\\x27s \\x22x\\x22\\x3cy\\x3e\\x26.eml&quot;);\" "
              "class=emlsp>\xE3\x80\x8CHi  there \xE3\x80\x8D</span>to local account "
              "<span title=\"250 OK\" class=infsp>bob@example.test</span>,delivered");
}

TEST(JournalConsoleLine, PartiesVerbsAndDestinations)
{
    // Both maps are shared by the whole process, so they are set here and cleared again at the
    // end.
    cmap_pop_before_smtp_user.clear();
    cmap_pop_before_smtp_user.set("10.1.1.1", "carol@example.test");
    cmap_backupmx_domains.replace({{"backup.test", "/data/HOSTS/DEFAULT"}});

    // With an empty account the address is shown, and number1 picks its tooltip: 1 virus source, 2
    // SPF failure, 3 other spam source, 4 POP3 before SMTP, 0 a neutral text. With an account the
    // name is shown and the address moves to the tooltip, except that a CCTO action shows "Local
    // system". An action with an unknown ending, such as send/elsewhere, has no destination text.
    struct Case {
        const char* account;
        const char* ip;
        int number1;
        int logged_in;
        const char* action;
        const char* to;
        const char* want_head;  // the line up to " <span title=\"click"
        const char* want_dest;  // between "</span>" of the subject and the last span
    } cases[] = {
        {"", "10.9.9.9", 1, 0, "send/external", "a@far.test",
         "<span title=\"this IP address may have been identified by Spamhaus as a virus source\" "
         "class=infsp>10.9.9.9</span> sends mail as s@x.test",
         "to ext. account "},
        {"", "10.9.9.9", 2, 0, "send/unknown", "a@far.test",
         "<span title=\"this IP address fails SPF check-up\" class=infsp>10.9.9.9</span> sends mail as s@x.test",
         "to account "},
        {"", "10.9.9.9", 3, 0, "send/external", "a@BACKUP.test",
         "<span title=\"This IP addr. is identified as a spam source of other kind\" class=infsp>10.9.9.9</span> "
         "sends mail as s@x.test",
         "to the MX server with higher order of priority than the present MX"},
        {"", "10.1.1.1", 4, 1, "resend/external", "a@backup.test",
         "<span title=\"This IP addr. ever used by a mail account of carol@example.test passes POP3 before SMTP "
         "auth and is eligible for SMTP relay\" class=infsp>10.1.1.1</span> re-sends mail as s@x.test",
         "to ext. account "},
        {"", "10.9.9.9", 0, 0, "forward/local", "a@here.test",
         "<span title=\"IP address of the sender\" class=infsp>10.9.9.9</span> forwards mail as s@x.test",
         "to local account "},
        {"dave", "10.9.9.9", 1, 1, "CCTO/local", "a@here.test",
         "<span title=\"Due to user account setting, automated mail forwarding mechanism kicks in\" "
         "class=infsp>Local system</span> forwards mail as s@x.test",
         "to local account "},
        {"dave", "10.9.9.9", 0, 1, "send/elsewhere", "a@here.test",
         "<span title=\"From: 10.9.9.9\" class=infsp>dave</span> sends mail as s@x.test", ""},
    };
    for (const Case& c : cases) {
        JournalEvent ev;
        ev.type = kJournalSmtp;
        ev.account = c.account;
        ev.ip = c.ip;
        ev.number1 = c.number1;
        ev.logged_in = c.logged_in;
        ev.action = c.action;
        ev.to = c.to;
        ev.from = "s@x.test";
        ev.subject = "";
        ev.result = "queued";
        std::string line = UTL_log_format_console_line(ev);
        EXPECT_EQ(line.substr(0, line.find(" <span title=\"click")), c.want_head) << c.action;
        // Begins with the closing corner bracket of the subject and ends with the recipient's
        // span, so the destination text must fill the gap exactly. The tooltip is empty because
        // the event has no transaction log.
        std::string tail = std::string("\xE3\x80\x8D</span>") + c.want_dest + "<span title=\"\" class=infsp>";
        EXPECT_NE(line.find(tail), std::string::npos) << line;
        EXPECT_NE(line.find("\xE3\x80\x8Cno subject(or unknown)\xE3\x80\x8D"), std::string::npos);
        EXPECT_TRUE(line.ends_with(",queued")) << line;
    }

    JournalEvent ev;
    ev.type = kJournalSmtp;
    ev.action = "send/local";
    // The sender is left empty here, which the line has to show as a blank sender.
    ev.result = "success";
    ev.number1 = 1;
    ev.number2 = 1;
    EXPECT_NE(UTL_log_format_console_line(ev).find("blank sender"), std::string::npos);
    EXPECT_NE(UTL_log_format_console_line(ev).find("(virus-infected mail+spam email message)\xE3\x80\x8D"),
              std::string::npos);
    // Without the spam number the remark changes its wording as a whole; it does not just lose the
    // "+spam" part.
    ev.number1 = 0;
    EXPECT_NE(UTL_log_format_console_line(ev).find("(virus-infected email message)\xE3\x80\x8D"),
              std::string::npos);
    cmap_pop_before_smtp_user.clear();
    cmap_backupmx_domains.clear();
}

TEST(JournalConsoleLine, ResultSuffixes)
{
    // Stands for a reason too long to show: the line ends in a bare ",failed", whereas the short
    // "mailbox <full>" is appended with its brackets turned into spaces.
    const std::string sixty(60, 'r');
    // The result picks the ending, and "SUCCESS" shows that its case does not matter. For filter
    // results the info is the rule's name and goes into the tooltip. For "fail" the info is
    // compared with known reasons that have their own wording, and otherwise shown as it is if
    // short enough.
    struct Case {
        const char* result;
        std::string info;
        std::string want;  // the end of the line
    } cases[] = {
        {"success", "", ",delivered"},
        {"SUCCESS", "", ",delivered"},
        {"queued", "", ",queued"},
        {"success/filter-failure", "Rule A",
         ", <span title=\"Filter rule: Rule A is triggered but is experiencing an execution error\" "
         "class=infsp>delivered but the filter is not applied</span>"},
        {"success/filter-archive-skipped", "Rule A",
         ", <span title=\"Filter rule is triggered and this email message will not be archived\" "
         "class=infsp>delivered but not archived</span>"},
        {"deleted", "Rule <B>",
         ", <span title=\"Filter rule: Rule  B  is triggered and it leads to email message being deleted\" "
         "class=infsp>deleted</span>"},
        {"moved", "R", ", <span title=\"Filter rule: R is triggered and it leads to email message being moved\" "
                       "class=infsp>moved</span>"},
        {"copied", "R", ",<span title=\"Filter rule: R is triggered and it leads to email message being copied\" "
                        "class=infsp>delivered and copied</span>"},
        {"modified", "R",
         ", <span title=\"Filter rule: R is triggered and it leads to email message being modified\" "
         "class=infsp>delivered and modified</span>"},
        {"pre-modified", "R",
         ", <span title=\"Filter rule: R is triggered and it leads to email message being modified\" "
         "class=infsp>modified before being queued</span>"},
        {"fail", "relaying is denied", ",it has been stopped"},
        {"fail", "NOT AN EMAIL", ",failed to abide to rfc 822, mail deleted"},
        {"fail", "recipient's mail account expired", ",failed, account has expired"},
        {"fail", "recipient's mail account is internal only", ",failed, recipient account is for internal only"},
        {"fail", "sender's mail account is internal only", ",failed, sender account is for internal only"},
        {"fail", "connection closed during mail transfer",
         ",failed, connection closed during mail transfer or invalid RFC2822 header"},
        {"fail", "no such user in local domains", ",failed, no such user"},
        {"fail", "mailbox <full>", ",failed: mailbox  full "},
        {"fail", sixty, ",failed"},
    };
    for (const Case& c : cases) {
        JournalEvent ev = hostile_smtp();
        ev.result = c.result;
        ev.info = c.info;
        std::string line = UTL_log_format_console_line(ev);
        // Has to stop the case: with a shorter line the subtraction below would wrap around and
        // substr would throw.
        ASSERT_GE(line.size(), c.want.size()) << c.result;
        EXPECT_EQ(line.substr(line.size() - c.want.size()), c.want) << c.result << " " << c.info;
    }
    JournalEvent ev = hostile_smtp();
    // An unknown result gives no line at all, not a line without an ending. "success/other" shows
    // that beginning with "success" is not enough.
    for (const char* none : {"resend", "success/other", ""}) {
        ev.result = none;
        EXPECT_EQ(UTL_log_format_console_line(ev), "") << none;
    }
}

// Points the journal at a fresh folder for each test, so counting its entries shows exactly which
// files were written.
class JournalFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qor-journal-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        s_log_dir = dir_;
        UTL_time_refresh_today();
    }
    void TearDown() override
    {
        s_log_dir = "";
        UTL_time_refresh_today();
        std::filesystem::remove_all(dir_);
    }
    static std::string read(const std::string& path)
    {
        // A journal that was not created reads as empty text and so fails the comparison with the
        // expected line.
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_;
};

TEST_F(JournalFiles, MonthlyFilesPerType)
{
    int y = 0, m = 0, d = 0;
    UTL_time_get_today(&y, &m, &d);
    char ym[16];
    // Pads with zeros, for instance 2024-03, to match the month in the journal names.
    std::snprintf(ym, sizeof ym, "%.4d-%.2d", y, m);

    // The four numbers are number1, number2, the size and the login flag: here SPAM 0, VIRUS 0,
    // MAIL_SIZE 12 and LOGGED_IN 1. The text "not written" must not turn up in the line.
    EXPECT_EQ(UTL_log_write_journal(0, kJournalSmtp, "10.0.0.5", "bob", "example.test", "send/local", 0, 0,
                                    12, 1, "a@b.test", "bob@example.test", "success", "", "/m.eml", "250 OK",
                                    "not written", "Hello"),
              1);
    EXPECT_EQ(UTL_log_write_journal(0, kJournalPop3, "10.0.0.5", "bob", "example.test", "quit", 1, 2, 300, 1,
                                    "", "", "success", "", "", "", "", ""),
              1);
    EXPECT_EQ(UTL_log_write_journal(0, kJournalAudit, "10.0.0.5", "bob", "example.test", "login/IMAP", 0, 1, 0,
                                    0, "", "", "fail", "x\"y", "", "", "", ""),
              1);
    EXPECT_EQ(UTL_log_write_journal(0, kJournalSystem, "", "", "", "start", 0, 0, 0, 0, "", "", "success",
                                    "up", "", "", "", ""),
              1);
    // An unknown type still returns 1, but it writes nothing: the folder holds just four files at
    // the end.
    EXPECT_EQ(UTL_log_write_journal(0, 7, "", "", "", "x", 0, 0, 0, 0, "", "", "", "", "", "", "", ""), 1);

    // The file's text with the DATE value (a LogTimestamp) checked and replaced by "*".
    auto only = [&](const std::string& name) {
        std::string text = read(dir_ + "/" + name + ym + ".log");
        std::size_t at = text.find("\"DATE=");
        // Without a DATE field the text goes back unchanged, and the caller's comparison then
        // shows what was there.
        if (at == std::string::npos) return text;
        // The opening quote and DATE= take six characters, so the value starts at offset 6 and
        // runs to the next quote.
        std::size_t end = text.find('"', at + 6);
        std::string stamp = text.substr(at + 6, end - at - 6);
        int yy, mo, dd, hh, mi, ss;
        char tail;
        // Six conversions are expected although seven are asked for: the final %c would only
        // succeed if something followed the seconds.
        EXPECT_EQ(std::sscanf(stamp.c_str(), "%d-%2d-%2d/%2d:%2d:%2d%c", &yy, &mo, &dd, &hh, &mi, &ss, &tail), 6)
            << stamp;
        // Catches missing zeros, which sscanf accepts: 2024-3-7/9:5:3 also gives six numbers but
        // is only 14 characters long.
        EXPECT_EQ(stamp.size(), 19u) << stamp;
        return text.replace(at + 6, end - at - 6, "*");
    };
    EXPECT_EQ(only("SMTP_"), R"("TYPE=1" "DATE=*" "ACCOUNT=bob" "DOMAIN=example.test" "LOGGED_IN=1" "IP=10.0.0.5" )"
                             R"("ACTION=send/local" "FROM=a@b.test" "TO=bob@example.test" "MAIL_SIZE=12" )"
                             R"("RESULT=success" "INFO=" "SPAM=0" "VIRUS=0" "EML_PATH=/m.eml" "EML_SUBJ=Hello" )"
                             R"("TRANSACTION_LOG=250 OK")"
                             "\n");
    EXPECT_EQ(only("POP3_"), R"("TYPE=2" "DATE=*" "ACCOUNT=bob" "DOMAIN=example.test" "LOGGED_IN=1" "IP=10.0.0.5" )"
                             R"("ACTION=quit" "XFER_SIZE=300" "RESULT=success" "INFO=" "DELE_MSGS=1" "RETR_MSGS=2")"
                             "\n");
    EXPECT_EQ(only("AUDIT_"), R"("TYPE=0" "DATE=*" "ACCOUNT=bob" "DOMAIN=example.test" "LOGGED_IN=0" )"
                              R"("IP=10.0.0.5" "ACTION=login/IMAP" "RESULT=fail" "INFO=x\"y" "SPAM=0" "TLS=1")"
                              "\n");
    EXPECT_EQ(only("SYSTEM_"), R"("TYPE=5" "DATE=*" "ACTION=start" "RESULT=success" "INFO=up")"
                               "\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 4);

    // The file follows the month it is given.
    s_log_dir = dir_ + "/";
    EXPECT_EQ(UTL_log_journal_file_path(kJournalSmtp, 2031, 1), dir_ + "/SMTP_2031-01.log");
    // A year below 1000 is padded to four digits, so names keep the same length and sort by date.
    EXPECT_EQ(UTL_log_journal_file_path(kJournalPop3, 999, 12), dir_ + "/POP3_0999-12.log");
    EXPECT_EQ(UTL_log_journal_file_path(kJournalAudit, 2024, 10), dir_ + "/AUDIT_2024-10.log");
    EXPECT_EQ(UTL_log_journal_file_path(kJournalSystem, 2024, 2), dir_ + "/SYSTEM_2024-02.log");
    EXPECT_EQ(UTL_log_journal_file_path(4, 2024, 2), "");
}

TEST_F(JournalFiles, OffWithoutLogFolder)
{
    // An empty log folder turns journals off. The call then returns 0, and the former folder must
    // stay empty.
    s_log_dir = "";
    EXPECT_EQ(UTL_log_write_journal(1, kJournalSmtp, "1.2.3.4", "", "", "send/local", 0, 0, 1, 0, "", "",
                                    "success", "", "", "", "", ""),
              0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 0);
}

// Concurrent writers all get their line in, whole.
TEST_F(JournalFiles, NoLineIsDroppedUnderContention)
{
    constexpr int kThreads = 8, kLines = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                // Each info ends in a quote and a line feed, so "7" is written as 7\"\n in escaped
                // form. A raw line feed would split the record in two and upset both the field
                // check and the total.
                EXPECT_EQ(UTL_log_write_journal(0, kJournalSystem, "", "", "", "t" + std::to_string(t), 0, 0, 0, 0,
                                                "", "", "ok", std::to_string(i) + "\"\n", "", "", "", ""),
                          1);
            }
        });
    }
    for (auto& th : threads) th.join();

    int y = 0, m = 0, d = 0;
    UTL_time_get_today(&y, &m, &d);
    std::string path = UTL_log_journal_file_path(kJournalSystem, y, m);
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::map<std::string, int> per_thread;
    int total = 0;
    while (std::getline(in, line)) {
        std::map<std::string, std::string> fields;
        // Each physical line must parse and carry RESULT=ok. A line made of two interleaved writes
        // would fail here or at the field count.
        ASSERT_EQ(UTL_log_match_journal_line(&line, &fields, "RESULT", "ok", "", ""), 1) << line;
        // TYPE, DATE, ACTION, RESULT and INFO.
        ASSERT_EQ(fields.size(), 5u) << line;
        ++per_thread[fields["ACTION"]];
        ++total;
    }
    EXPECT_EQ(total, kThreads * kLines);
    // The total of 2000 could still be right if one thread's line were lost and another's written
    // twice; 250 for each thread rules that out.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread["t" + std::to_string(t)], kLines);
}

} // namespace
