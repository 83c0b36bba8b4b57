// The filter-rule run on a small data root: order and selection of rules,
// targets, how conditions combine, event permissions, the continuation, the
// regular-expression notice, and the temporary copies of modifying actions
// (only the one handed back survives a run; on the write-to-folder event a
// changed message replaces the stored file).
#include "config/test_accountlookup_root.h"

#include "config/AccountIndex.h"
#include "config/FilterFiles.h"
#include "core/StatusWriter.h"
#include "delivery/LocalDelivery.h"
#include "server/AppCmdProcessor.h"
#include "smtp/FilterRules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

struct NullListener : SessionListener {
    int RetireSession(AppCmdProcessor*) override { return 1; }
};

const char kMessage[] =
    "From: <sender@outside.test>\r\n"
    "To: <alice@example.test>\r\n"
    "Subject: Quarterly REPORT\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "body text\r\n"
    "--b1\r\n"
    "Content-Type: application/octet-stream; name=\"notes.DOC\"\r\n"
    "Content-Disposition: attachment; filename=\"notes.DOC\"\r\n"
    "\r\n"
    "xxxx\r\n"
    "--b1\r\n"
    "Content-Type: application/zip; name=\"archive.ZIP\"\r\n"
    "Content-Disposition: attachment; filename=\"archive.ZIP\"\r\n"
    "\r\n"
    "yyyy\r\n"
    "--b1--\r\n";

struct FilterRules : ::testing::Test {
    AccountsTestRoot t;
    // The session is given this object's address, so the listener has to outlive it. TearDown
    // drops s first, and the listener goes only with the fixture.
    NullListener listener;
    std::shared_ptr<AppCmdProcessor> s;
    std::string filter_dir;
    std::string message;

    // The domain is configured before the domain table is built, and alice's record is on disk
    // before the account index is rebuilt. If that last check fails, googletest skips the test
    // body but still calls TearDown.
    void SetUp() override
    {
        filter_dir = t.root + "/CONFIGS/FILTER";
        fs::create_directories(filter_dir);
        cmap_folders.update([&](qor::ConfigMap& m) { m["FILTER"] = filter_dir; });
        cmap_config.replace({{"SMTP_PRIMARY_DOMAIN", "example.test"}});
        APP_build_domain_table();
        const std::string home = t.users("example.test") + "/alice";
        fs::create_directories(home + "/FOLDERS/INBOX");
        AccountsTestRoot::write_record(home, "DOMAIN=example.test\r\nDEPARTMENT=Sales\r\nUIDNEXT=7\r\n");
        i_service_mode = 0;
        ASSERT_EQ(APP_rebuild_account_index(0), 1);
        s = std::make_shared<AppCmdProcessor>(kProtocolSmtp, &listener);
        s->s_client_ip = "127.0.0.1";
        message = t.root + "/INCOMING/20261214100000000-000000-00000001.eml";
        AccountsTestRoot::write(message, kMessage);
    }
    void TearDown() override
    {
        s.reset();
        // The filter list is shared by the whole process, so rules left in it would carry over
        // into the next test.
        cmap_filters.clear();
    }

    // A rule file: the given KEY=VALUE lines (CR LF added).
    void rule(const std::string& file, const std::map<std::string, std::string>& keys)
    {
        std::string text = "# THIS FILE IS STORED IN UTF8 NO BOM\r\n# MAX 1000 CONDITIONS PER FILE\r\n";
        // The map hands out its keys sorted, so ACTION1 is written before CONDITION1_ON, in
        // whatever order the test listed them.
        for (const auto& [k, v] : keys) text += k + "=" + v + "\r\n";
        AccountsTestRoot::write(filter_dir + "/" + file, text);
        // A test that only deletes a rule file does not pass through here and has to reload the
        // list itself.
        APP_load_filter_list();
    }
    // Builds a rule whose one condition is meant to hold for any message, so that a test sees the
    // action alone. The map is returned by value, and callers add RULEENABLED, RULECONTINUE or
    // targets to it before passing it to rule().
    static std::map<std::string, std::string> always(const std::string& action, const std::string& p1 = "",
                                                      const std::string& on = "MSG_BI")
    {
        return {{"CONDITION1_ON", on}, {"CONDITION1_IF", "Z-ALWAYS"}, {"CONDITION1_HAS", "EQUAL"},
                {"CONDITION1_KEY", ""}, {"ACTION1", action}, {"ACTION1_P1", p1}};
    }

    struct Outcome {
        int result;
        std::string rule, modified, bind, ehlo;
    };
    // The strings start out empty on every call, so an empty field afterwards means that this run
    // left nothing there. An empty path stands for the fixture's message.
    Outcome run(int event, const std::string& recipient = "alice@example.test", const std::string& path = "")
    {
        Outcome o{};
        o.result = s->RunFilters(event, path.empty() ? message : path, "", "", recipient, "", &o.rule, &o.modified,
                                 &o.bind, &o.ehlo, "", 1);
        return o;
    }
    // Lists what lies beside the message in its folder, where modifying actions put their copies.
    // directory_iterator gives no fixed order, so comparing more than one name would need a sort.
    std::vector<std::string> temp_files() const
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(fs::path(message).parent_path()))
            if (e.path().string() != message) out.push_back(e.path().string());
        return out;
    }
};

TEST_F(FilterRules, NoRulesNoResult)
{
    APP_load_filter_list();
    EXPECT_EQ(run(EVENT_ON_RECEIVE).result, kFilterNothingFired);
}

TEST_F(FilterRules, RulesRunInTheOrderOfTheirLowerCaseNamesAndOnlyNoDisables)
{
    rule("b.ini", always("ACT_SMTP_ROUTING", "b"));
    rule("Apple.ini", always("ACT_SMTP_ROUTING", "a"));
    auto disabled = always("ACT_SMTP_ROUTING", "c");
    // Capital NO switches the rule off, while the small no of d.ini does not. Apple, b and d run
    // in that order, each replacing the result of the one before, so the reported name and the
    // bind value come from d.ini.
    disabled["RULEENABLED"] = "NO";
    rule("c.ini", disabled);
    auto lower = always("ACT_SMTP_ROUTING", "d");
    lower["RULEENABLED"] = "no";
    rule("d.ini", lower);
    s->i_logged_in = 1;
    s->s_user_name = "alice";
    const Outcome o = run(EVENT_ON_SEND);
    EXPECT_EQ(o.result, kFilterRerouted);
    EXPECT_EQ(o.rule, "d.ini");
    EXPECT_EQ(o.bind, "d");

    // The same rules on the receiving event are refused (ACT_SMTP_ROUTING):
    // every rule still runs, the last result is the refusal.
    const Outcome r = run(EVENT_ON_RECEIVE);
    EXPECT_EQ(r.result, kFilterActionFailed);
    EXPECT_EQ(r.bind, "");
}

TEST_F(FilterRules, TargetsAndScopes)
{
    struct Case {
        std::map<std::string, std::string> target;
        int event;
        bool logged_in;
        std::string account_domain;
        int expected;
    };
    // On receiving, a target is compared with the recipient's account; on sending, with the
    // account logged in. Case is ignored: ALICE meets alice, and sales meets the Sales of the
    // account record.
    const std::vector<Case> cases = {
        {{{"TARGET_NAME", "ALICE"}}, EVENT_ON_RECEIVE, false, "", kFilterNoArchive},
        {{{"TARGET_NAME", "bob"}}, EVENT_ON_RECEIVE, false, "", kFilterNothingFired},
        {{{"TARGET_DEPARTMENT", "sales"}}, EVENT_ON_RECEIVE, false, "", kFilterNoArchive},
        {{{"TARGET_DEPARTMENT", "it"}}, EVENT_ON_RECEIVE, false, "", kFilterNothingFired},
        {{{"TARGET_DOMAIN", "EXAMPLE.test"}}, EVENT_ON_RECEIVE, false, "", kFilterNoArchive},
        {{{"TARGET_DOMAIN", "other.test"}}, EVENT_ON_SEND, true, "example.test", kFilterNothingFired},
        // An account without DOMAIN matches any target domain on sending.
        {{{"TARGET_DOMAIN", "other.test"}}, EVENT_ON_SEND, true, "", kFilterNoArchive},
        // Sending-event targets need a login.
        {{{"TARGET_NAME", "alice"}}, EVENT_ON_SEND, false, "", kFilterNothingFired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.target) + " event " + std::to_string(c.event));
        // The default scope MSG_BI covers both events, so the target alone decides whether the
        // rule fires.
        auto keys = always("ACT_DISABLE_ARCHIVE");
        keys.insert(c.target.begin(), c.target.end());
        rule("target.ini", keys);
        // The session lives through all rows, so login, user and account are set again each time,
        // also when they are empty.
        s->i_logged_in = c.logged_in ? 1 : 0;
        s->s_user_name = c.logged_in ? "alice" : "";
        s->cmap_account = {{"DOMAIN", c.account_domain}};
        EXPECT_EQ(run(c.event).result, c.expected);
    }
}

TEST_F(FilterRules, ConditionsCombine)
{
    auto cond = [](int n, const std::string& on, const std::string& field, const std::string& op,
                   const std::string& key) {
        const std::string p = "CONDITION" + std::to_string(n);
        return std::map<std::string, std::string>{
            {p + "_ON", on}, {p + "_IF", field}, {p + "_HAS", op}, {p + "_KEY", key}};
    };
    struct Case {
        const char* note;
        std::vector<std::map<std::string, std::string>> conditions;
        const char* selector;
        int event;
        bool fires;
    };
    // A condition whose scope does not fit the event is left out, not counted as false. In the
    // first row only the MSG_IN condition counts on receiving, and it is true, so AND holds; on
    // sending only the MSG_OUT one counts, and nope is not in the subject. NEQUAL on extensions
    // wants no attachment to match: archive.ZIP makes it false although notes.DOC differs.
    const std::vector<Case> cases = {
        {"scope MSG_IN true, MSG_OUT false, receiving",
         {cond(1, "MSG_IN", "SUBJECT", "CONTAIN", "report"), cond(2, "MSG_OUT", "SUBJECT", "CONTAIN", "nope")},
         "AND", EVENT_ON_RECEIVE, true},
        {"scope MSG_IN true, MSG_OUT false, sending",
         {cond(1, "MSG_IN", "SUBJECT", "CONTAIN", "report"), cond(2, "MSG_OUT", "SUBJECT", "CONTAIN", "nope")},
         "AND", EVENT_ON_SEND, false},
        {"mixed-case key against capitals", {cond(1, "MSG_IN", "SUBJECT", "CONTAIN", "RePoRt")}, "AND",
         EVENT_ON_RECEIVE, true},
        {"GREATER with letters is not applicable", {cond(1, "MSG_IN", "Z-LOOP-COUNTER", "GREATER", "abc")}, "AND",
         EVENT_ON_RECEIVE, false},
        {"GREATER numbers", {cond(1, "MSG_IN", "Z-LOOP-COUNTER", "GREATER", "0.5")}, "AND", EVENT_ON_RECEIVE, true},
        {"attachment extensions, any case",
         {cond(1, "MSG_IN", "ATTACHMENTEXTS", "EQUAL", "pdf, zip")}, "AND", EVENT_ON_RECEIVE, true},
        {"no attachment has the extension: one has",
         {cond(1, "MSG_IN", "ATTACHMENTEXTS", "NEQUAL", "zip")}, "AND", EVENT_ON_RECEIVE, false},
        {"attachment names", {cond(1, "MSG_IN", "ATTACHMENTS", "CONTAIN", "notes.doc")}, "AND", EVENT_ON_RECEIVE,
         true},
        {"body text", {cond(1, "MSG_IN", "BODYTEXT", "CONTAIN", "body text")}, "AND", EVENT_ON_RECEIVE, true},
        {"REMATCH anchored on a capital subject", {cond(1, "MSG_IN", "SUBJECT", "REMATCH", "^quarterly")}, "AND",
         EVENT_ON_RECEIVE, true},
        {"six under AND, the sixth false",
         {cond(1, "MSG_IN", "Z-ALWAYS", "", ""), cond(2, "MSG_IN", "Z-ALWAYS", "", ""),
          cond(3, "MSG_IN", "Z-ALWAYS", "", ""), cond(4, "MSG_IN", "Z-ALWAYS", "", ""),
          cond(5, "MSG_IN", "Z-ALWAYS", "", ""), cond(6, "MSG_IN", "SUBJECT", "EQUAL", "x")},
         "AND", EVENT_ON_RECEIVE, false},
        {"OR: one true", {cond(1, "MSG_IN", "SUBJECT", "EQUAL", "x"), cond(2, "MSG_IN", "IP", "EQUAL", "127.0.0.1")},
         "OR", EVENT_ON_RECEIVE, true},
        {"OR: none true", {cond(1, "MSG_IN", "SUBJECT", "EQUAL", "x"), cond(2, "MSG_IN", "IP", "EQUAL", "10.0.0.1")},
         "OR", EVENT_ON_RECEIVE, false},
        {"unknown operator", {cond(1, "MSG_IN", "SUBJECT", "LIKE", "report")}, "AND", EVENT_ON_RECEIVE, false},
    };
    s->i_logged_in = 1;
    s->s_user_name = "alice";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        std::map<std::string, std::string> keys{{"ACTION1", "ACT_DISABLE_ARCHIVE"},
                                                {"CONDITION_SELECTOR", c.selector}};
        // insert keeps a key that is already there, so the conditions of one row need different
        // numbers; a repeated number would lose the later one without notice.
        for (const auto& m : c.conditions) keys.insert(m.begin(), m.end());
        rule("cond.ini", keys);
        EXPECT_EQ(run(c.event).result, c.fires ? kFilterNoArchive : kFilterNothingFired);
    }
}

TEST_F(FilterRules, ContinuationAndRefusals)
{
    // Delay ends the run; RULECONTINUE NO ends it after the rule.
    rule("1.ini", always("ACT_DISABLE_ARCHIVE"));
    auto stop = always("ACT_SPAM_TAG");
    // The tag rule ends the run, so 3.ini is not reached. Its own result, nothing fired, replaces
    // the kFilterNoArchive of 1.ini, and the tag shows only in the session's spam code and text.
    stop["RULECONTINUE"] = "NO";
    rule("2.ini", stop);
    rule("3.ini", always("ACT_DELAY_SEND"));
    Outcome o = run(EVENT_ON_RECEIVE);
    EXPECT_EQ(o.rule, "2.ini");
    EXPECT_EQ(o.result, kFilterNothingFired);
    EXPECT_EQ(s->i_spam_code, 3);
    EXPECT_EQ(s->s_spam_tag, "Spam-Mordanex ");

    // A refused action passes on to the next rule, whatever RULECONTINUE says.
    fs::remove(filter_dir + "/1.ini");
    fs::remove(filter_dir + "/2.ini");
    auto refused = always("ACT_MAIL_MSG");
    refused["RULECONTINUE"] = "NO";
    rule("1.ini", refused);
    o = run(EVENT_ON_RECEIVE);
    EXPECT_EQ(o.result, kFilterActionFailed);  // ACT_DELAY_SEND is refused on receiving too
    s->i_logged_in = 1;
    s->s_user_name = "alice";
    // 1.ini is refused here too, but the run goes on in spite of its NO, and the result of 3.ini
    // takes the place of the refusal.
    o = run(EVENT_ON_SEND);
    EXPECT_EQ(o.result, kFilterDelaySending);
    EXPECT_EQ(o.rule, "3.ini");

    // A 65-character tag does nothing: -1, and the next rule runs.
    fs::remove(filter_dir + "/1.ini");
    rule("1.ini", always("ACT_TAGS_MSG", std::string(65, 't')));
    o = run(EVENT_ON_SEND);
    EXPECT_EQ(o.result, kFilterDelaySending);
    // With 3.ini gone, no later result hides that of 1.ini, and the refusal of the long tag
    // becomes visible.
    fs::remove(filter_dir + "/3.ini");
    APP_load_filter_list();
    o = run(EVENT_ON_SEND);
    EXPECT_EQ(o.result, kFilterActionFailed);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(FilterRules, DeleteLeavesTheFileToTheCallerExceptOnTheFolderEvent)
{
    rule("del.ini", always("ACT_DELE_MSG", "", "MSG_IN"));
    EXPECT_EQ(run(EVENT_ON_RECEIVE).result, kFilterDeleted);
    // The run only reports the deletion; removing the file is left to whoever called RunFilters.
    EXPECT_TRUE(fs::exists(message));
    fs::remove(filter_dir + "/del.ini");
    rule("del.ini", always("ACT_DELE_MSG", "", "MSG_MV_SPECIFIC"));
    s->i_logged_in = 1;
    s->s_user_name = "alice";
    // Refused on the folder event: the message stays.
    EXPECT_EQ(run(EVENT_ON_WRITE_TO_IMAP_FOLDER).result, kFilterActionFailed);
    EXPECT_TRUE(fs::exists(message));
}

TEST_F(FilterRules, OnlyTheLastModificationSurvivesTheRun)
{
    rule("1.ini", always("ACT_TAGS_MSG", "[T]"));
    rule("2.ini", always("ACT_INST_HEADER", "X-Filtered: yes"));
    Outcome o = run(EVENT_ON_RECEIVE);
    ASSERT_EQ(o.result, kFilterModified);
    ASSERT_FALSE(o.modified.empty());
    // The copy made by 1.ini must be gone by now: 2.ini made its own from the unchanged message,
    // and only that path is handed back.
    EXPECT_EQ(temp_files(), std::vector<std::string>{o.modified});
    const std::string changed = AccountsTestRoot::read(o.modified);
    EXPECT_EQ(changed.rfind("X-Filtered: yes\r\n", 0), 0u);
    EXPECT_EQ(changed.find("[T]"), std::string::npos);  // each action starts from the message file
    EXPECT_EQ(AccountsTestRoot::read(message), kMessage);
    // The copy handed back belongs to the caller. Left in place, it would make the temp_files()
    // check below fail.
    fs::remove(o.modified);

    // A modification followed by a rule that does not modify: nothing is handed back.
    rule("3.ini", always("ACT_DISABLE_ARCHIVE"));
    // The last rule decides what is returned: 3.ini gives kFilterNoArchive, so the copies made by
    // the first two rules are dropped within the run.
    o = run(EVENT_ON_RECEIVE);
    EXPECT_EQ(o.result, kFilterNoArchive);
    EXPECT_TRUE(o.modified.empty());
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(FilterRules, BodyTextOnTheFolderEventReplacesTheStoredFile)
{
    rule("1.ini", always("ACT_APPE_BODY", "-- checked", "MSG_MV_SPECIFIC"));
    s->i_logged_in = 1;
    s->s_user_name = "alice";
    s->s_host = "example.test";
    // No recipient is passed on this event; the session's user and host name the account. The
    // stored file itself takes the changed text, which is why no path comes back.
    const Outcome o = run(EVENT_ON_WRITE_TO_IMAP_FOLDER, "");
    EXPECT_EQ(o.result, kFilterModified);
    EXPECT_TRUE(o.modified.empty());
    EXPECT_TRUE(temp_files().empty());
    EXPECT_NE(AccountsTestRoot::read(message), kMessage);
}

TEST_F(FilterRules, InvalidExpressionSendsItsNoticeOnce)
{
    rule("re.ini", {{"CONDITION1_ON", "MSG_IN"}, {"CONDITION1_IF", "SUBJECT"}, {"CONDITION1_HAS", "REMATCH"},
                    {"CONDITION1_KEY", "[abc"}, {"ACTION1", "ACT_DISABLE_ARCHIVE"}});
    // The notice map outlives a test. Erasing the entry first means that the text read afterwards
    // was written by this run.
    cmap_gui_last_notice.erase("37");
    EXPECT_EQ(run(EVENT_ON_RECEIVE).result, kFilterNothingFired);
    EXPECT_EQ(cmap_gui_last_notice.value("37"),
              "RegEx syntax error has occurred while analyzing : A closing bracket was expected, this syntax [abc "
              "can not be applied.");
}

TEST_F(FilterRules, MoveToAnotherAccountRefusesUnsafeFolders)
{
    // The refused names climb with .., hold a backslash or a colon, or are a lone dot. In
    // a/../../x the first .. cancels a and the second leaves the base folder.
    for (const char* folder : {"../escape", "a/../../x", "a\\b", ".", "x:y"}) {
        SCOPED_TRACE(folder);
        rule("mv.ini", {{"CONDITION1_ON", "MSG_IN"}, {"CONDITION1_IF", "Z-ALWAYS"}, {"CONDITION1_HAS", "EQUAL"},
                        {"CONDITION1_KEY", ""}, {"ACTION1", "ACT_MOVE_MSG_TO_OTHER"},
                        {"ACTION1_P1", "alice@example.test"}, {"ACTION1_P2", folder}});
        EXPECT_EQ(run(EVENT_ON_RECEIVE).result, kFilterActionFailed);
    }
    rule("mv.ini", {{"CONDITION1_ON", "MSG_IN"}, {"CONDITION1_IF", "Z-ALWAYS"}, {"CONDITION1_HAS", "EQUAL"},
                    {"CONDITION1_KEY", ""}, {"ACTION1", "ACT_MOVE_MSG_TO_OTHER"},
                    {"ACTION1_P1", "alice@example.test"}, {"ACTION1_P2", "Archive/2026"},
                    {"ACTION1_P3", "[moved]"}});
    // SetUp made only INBOX, so the move itself has to create Archive/2026; the listing below
    // would throw if the folder were missing.
    EXPECT_EQ(run(EVENT_ON_RECEIVE).result, kFilterMoved);
    int stored = 0;
    for (const auto& e : fs::directory_iterator(t.users("example.test") + "/alice/FOLDERS/Archive/2026")) {
        ++stored;
        // The tag in ACTION1_P3 changes the subject, which is then stored as an encoded word;
        // those start with =?.
        EXPECT_NE(AccountsTestRoot::read(e.path().string()).find("Subject: =?"), std::string::npos);
    }
    EXPECT_EQ(stored, 1);
    EXPECT_TRUE(fs::exists(message));
    EXPECT_TRUE(temp_files().empty());
    EXPECT_FALSE(fs::exists(t.root + "/HOSTS/escape"));
}

}  // namespace

namespace {

TEST_F(FilterRules, ForwardToTheOwnAccountIsRefused)
{
    // The list leaves nobody to forward to: the first entry is no address, and the second is
    // alice's own, compared without regard to case.
    rule("fw.ini", always("ACT_FORW_MSG", "not-an-address, ALICE@Example.Test", "MSG_OUT"));
    s->i_logged_in = 1;
    s->s_user_name = "alice";
    s->s_host = "example.test";
    const Outcome o = run(EVENT_ON_SEND, "carol@remote.test");
    EXPECT_EQ(o.result, kFilterNothingFired);
    // The rule's name is reported even though the result says that nothing fired.
    EXPECT_EQ(o.rule, "fw.ini");
    EXPECT_TRUE(s->a_routed.empty());
}

}  // namespace

namespace {

TEST_F(FilterRules, SpamMessageIsTaggedIntoSpamAndThePop3Drop)
{
    rule("spam.ini", always("ACT_SPAM_MSG", "", "MSG_IN"));
    const std::string pop3 = t.users("example.test") + "/alice/POP3/INBOX/20261214100000000000-7-afdstRxv.eml";
    fs::create_directories(fs::path(pop3).parent_path());
    // This switch is global, so it goes back to 0 right after the call, before an ASSERT below
    // could leave the test with it still on.
    i_running_pop3 = 1;
    std::string rule_name, modified;
    // The counter runs on through the whole process, so the test looks at the difference and not
    // at a fixed number.
    const int garbage = i_mail_garbage.load();
    // run() passes an empty POP3 path, so the call is written out here. The bind and EHLO results
    // are not wanted and get null pointers.
    const int r = s->RunFilters(EVENT_ON_RECEIVE, message, "", "", "alice@example.test", "", &rule_name, &modified,
                                nullptr, nullptr, pop3, 1);
    i_running_pop3 = 0;
    EXPECT_EQ(r, kFilterMoved);
    EXPECT_EQ(s->i_spam_code, 3);
    EXPECT_TRUE(modified.empty());
    EXPECT_EQ(i_mail_garbage.load(), garbage + 1);
    std::vector<std::string> spam;
    for (const auto& e : fs::directory_iterator(t.users("example.test") + "/alice/FOLDERS/SPAM"))
        spam.push_back(AccountsTestRoot::read(e.path().string()));
    ASSERT_EQ(spam.size(), 1u);
    EXPECT_NE(spam[0].find("Subject: =?UTF-8?B?U3BhbS1Nb3JkYW5leCA=?="), std::string::npos) << spam[0];  // "Spam-Mordanex "
    // The POP3 file must equal the one in SPAM byte for byte, so it carries the tag as well.
    EXPECT_EQ(AccountsTestRoot::read(pop3), spam[0]);
    EXPECT_TRUE(fs::exists(message));  // the caller drops it
    EXPECT_TRUE(temp_files().empty());

    // Not on the sending event.
    s->i_logged_in = 1;
    s->s_user_name = "alice";
    EXPECT_EQ(run(EVENT_ON_SEND).result, kFilterNothingFired);  // scope MSG_IN: no condition applies
}

}  // namespace
