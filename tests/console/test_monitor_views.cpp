// The monitor tab's row making, journal windows, exports and the path checks
// of the queue views.
#include "console/ConsoleLogs.h"
#include "console/JournalViews.h"
#include "console/LiveMonitors.h"
#include "console/QueueViews.h"
#include "core/AppState.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace qor::console;
namespace fs = std::filesystem;

namespace {

std::string journal(const std::string& action, const std::string& result, const std::string& subj,
                    const std::string& from = "a@x.test", const std::string& log = "")
{
    return "\"TYPE=1\" \"DATE=2026-12-01 10:00:00\" \"ACCOUNT=a\" \"DOMAIN=default\" \"LOGGED_IN=1\" "
           "\"IP=192.0.2.1\" \"ACTION=" + action + "\" \"FROM=" + from + "\" \"TO=b@y.test\" \"MAIL_SIZE=1\" "
           "\"RESULT=" + result + "\" \"INFO=short\" \"SPAM=0\" \"VIRUS=0\" \"EML_PATH=\" \"EML_SUBJ=" + subj +
           "\" \"TRANSACTION_LOG=" + log + "\"\n";
}

struct TempDir {
    fs::path path;
    TempDir()
    {
        char tmpl[] = "/tmp/qor-monitor-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    void write(const fs::path& p, const std::string& text) const
    {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
};

}  // namespace

TEST(ProtocolRow, WordsMarkersAndSecrets)
{
    struct Case {
        std::string line;
        bool ok, received;
        std::string origin, user, text;
    } cases[] = {
        {"R 10:00:00 10.0.0.1 mx.test - EHLO a.test", true, true, "10.0.0.1", "-", "EHLO a.test"},
        {"S 10:00:00 mx.test 10.0.0.1 bob 250 Ok", true, false, "mx.test", "bob", "250 Ok"},
        {"r 10:00:00 10.0.0.1 mx.test - QUIT", true, false, "10.0.0.1", "-", "QUIT"},  // only "R" is received
        {"R  10:00:00   10.0.0.1 mx.test bob", true, true, "10.0.0.1", "bob", ""},       // blank runs, no text
        {"R 10:00:00 10.0.0.1 mx.test", false, false, "", "", ""},                   // four words
        {"R t 10.0.0.1 mx.test - AUTH PLAIN AGJvYgBzZWNyZXQ=", true, true, "10.0.0.1", "-", "AUTH PLAIN ****"},
        {"R t 10.0.0.1 mx.test - PASS secret", true, true, "10.0.0.1", "-", "PASS ****"},
        {"R t 10.0.0.1 mx.test - a1 LOGIN bob secret", true, true, "10.0.0.1", "-", "a1 LOGIN ****"},
        {"S t mx.test 10.0.0.1 - 250-AUTH LOGIN PLAIN", true, false, "mx.test", "-", "250-AUTH LOGIN PLAIN"},
    };
    for (const Case& c : cases) {
        bool received = false;
        nlohmann::json cells;
        ASSERT_EQ(APP_monitor_protocol_row(c.line, received, cells), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(received, c.received) << c.line;
        EXPECT_EQ(cells[1], c.origin) << c.line;
        EXPECT_EQ(cells[3], c.user) << c.line;
        EXPECT_EQ(cells[4], c.text) << c.line;
    }
}

TEST(JournalViews, WindowStartsAtARecordAndRowsFollowTheSelection)
{
    TempDir dir;
    const fs::path small = dir.path / "SMTP_2026-12.log";
    dir.write(small, journal("send/external", "success", "one") + journal("send/local", "modified", "two"));
    std::string text = APP_journal_read_tail(small, kSpamSentTailBytes);
    EXPECT_EQ(APP_journal_rows(JournalReport::sent, text).size(), 2u);  // a small journal is read whole

    // A journal larger than the window: only records that begin inside it.
    std::string big = journal("send/external", "success", "OLD");
    const std::string pad = journal("receive", "success", std::string(200, 'p'));
    while (big.size() < 3000) big += pad;
    big += journal("send/external", "fail", "NEW", "a@x.test", "452 full");
    dir.write(dir.path / "big.log", big);
    text = APP_journal_read_tail(dir.path / "big.log", 2000);
    ASSERT_EQ(text.rfind("\"TYPE=", 0), 0u);
    EXPECT_EQ(APP_journal_rows(JournalReport::sent, text).size(), 0u);
    const nlohmann::json failed = APP_journal_rows(JournalReport::failed_outgoing, text);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0][1], "452 full");  // the transaction log before the short info
    EXPECT_EQ(failed[0][2], "NEW");
    EXPECT_EQ(APP_journal_rows(JournalReport::failed_incoming, text).size(), 0u);
    EXPECT_EQ(APP_journal_read_tail((dir.path / "missing.log").string(), 10), "");
}

TEST(ConsoleLogs, FailedExportEscapesOnlyTheSubject)
{
    const std::string text = journal("send/external", "fail", "it's", "o'neil@x.test") +
                             journal("send/local", "fail", "local") + journal("send/external", "success", "sent");
    EXPECT_EQ(APP_failed_export_text(text), "'2026-12-01 10:00:00','o'neil@x.test','b@y.test','it\\'s'\n");
    EXPECT_EQ(APP_failed_export_text(""), "");
}

TEST(QueueViews, AccountShownAndPathsFromThePageChecked)
{
    EXPECT_EQ(APP_queue_row_account("postmaster", "default"), "postmaster");
    EXPECT_EQ(APP_queue_row_account("bob", "DEFAULT"), "bob");
    EXPECT_EQ(APP_queue_row_account("bob", ""), "bob");
    EXPECT_EQ(APP_queue_row_account("bob", "x.test"), "bob@x.test");

    TempDir dir;
    const fs::path outbox = dir.path / "HOSTS" / "DEFAULT" / "OUTBOX";
    cmap_folders.set("ROOT", dir.path.string());
    cmap_folders.set("OUTBOX", outbox.string());
    const fs::path eml = outbox / "07" / "m.eml";
    dir.write(eml, "x");
    dir.write(outbox / "07" / "m.eml.cmd", "ACCT=a\r\n");
    dir.write(outbox / "96" / "m.eml", "x");
    dir.write(dir.path / "CONFIGS" / "config.ini", "A=1\r\n");
    fs::create_symlink(eml, outbox / "08.eml");
    fs::create_directories(outbox / "09");
    fs::create_symlink(eml, outbox / "09" / "link.eml");

    EXPECT_EQ(APP_queue_checked_message_path(eml.string()), eml.string());
    EXPECT_EQ(APP_queue_checked_message_path(" " + eml.string() + " "), eml.string());
    for (const std::string& bad : {(outbox / "07" / "m.eml.cmd").string(), (outbox / "96" / "m.eml").string(),
                                  (outbox / "07" / ".." / ".." / "OUTBOX" / "96" / "m.eml").string(),
                                  (outbox / "09" / "link.eml").string(), (dir.path / "CONFIGS" / "config.ini").string(),
                                  std::string("07/m.eml"), std::string()})
        EXPECT_EQ(APP_queue_checked_message_path(bad), "") << bad;

    EXPECT_EQ(APP_queue_checked_view_path((dir.path / "CONFIGS" / "config.ini").string()),
              (dir.path / "CONFIGS" / "config.ini").string());
    EXPECT_EQ(APP_queue_checked_view_path("/etc/passwd"), "");
    EXPECT_EQ(APP_queue_checked_view_path((dir.path / ".." / "etc" / "passwd").string()), "");
    cmap_folders.set("ROOT", "");
    cmap_folders.set("OUTBOX", "");
}
