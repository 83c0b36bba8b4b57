// The monitor tab's row making, journal windows, exports and the path checks
// of the queue views.
#include "console/ConsoleLogs.h"
#include "console/JournalViews.h"
#include "console/LiveMonitors.h"
#include "console/QueueViews.h"
#include "core/AppState.h"
#include "core/Text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace qor::console;
namespace fs = std::filesystem;

namespace {

// Builds one journal record of quoted KEY=value fields, closed by a line feed. The action and the
// result decide which report a record belongs to; INFO is fixed to "short" so a test can tell it
// from the transaction log. Values go in unescaped, so they must not hold a double quote.
std::string journal(const std::string& action, const std::string& result, const std::string& subj,
                    const std::string& from = "a@x.test", const std::string& log = "")
{
    return "\"TYPE=1\" \"DATE=2026-12-01 10:00:00\" \"ACCOUNT=a\" \"DOMAIN=default\" \"LOGGED_IN=1\" "
           "\"IP=192.0.2.1\" \"ACTION=" + action + "\" \"FROM=" + from + "\" \"TO=b@y.test\" \"MAIL_SIZE=1\" "
           "\"RESULT=" + result + "\" \"INFO=short\" \"SPAM=0\" \"VIRUS=0\" \"EML_PATH=\" \"EML_SUBJ=" + subj +
           "\" \"TRANSACTION_LOG=" + log + "\"\n";
}

// A folder of its own for each object, removed with it. mkdtemp picks a unique name, so one test
// can hold two at once.
struct TempDir {
    fs::path path;
    TempDir()
    {
        // This must be a writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/qor-monitor-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    // Missing parent folders are made first, so a test can name a deep path in one call.
    void write(const fs::path& p, const std::string& text) const
    {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
};

}  // namespace

// A line is a direction, a time, the origin, the other side, the user and then free text. The
// first five are required and the text may be empty. The time is not checked here, which is why
// "t" will do in the later rows.
TEST(ProtocolRow, WordsMarkersAndSecrets)
{
    struct Case {
        std::string line;
        bool ok, received;
        // What a client sends after AUTH PLAIN, PASS or a tagged LOGIN is replaced by "****", so
        // passwords do not reach the page. The server's "250-AUTH LOGIN PLAIN" only lists its
        // methods and stays as it is.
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
        // A refused line has no cells to look at, so the checks below would index an empty value.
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
    // Both records belong to the sent report: an external send that succeeded and a local one
    // whose result is "modified".
    dir.write(small, journal("send/external", "success", "one") + journal("send/local", "modified", "two"));
    std::string text = APP_journal_read_tail(small, kSpamSentTailBytes);
    EXPECT_EQ(APP_journal_rows(JournalReport::sent, text).size(), 2u);  // a small journal is read whole

    // A journal larger than the window: only records that begin inside it.
    std::string big = journal("send/external", "success", "OLD");
    // Padding of another action, which the sent report leaves out. It pushes the OLD record more
    // than 1000 bytes ahead of a 2000-byte window at the end of the file.
    const std::string pad = journal("receive", "success", std::string(200, 'p'));
    while (big.size() < 3000) big += pad;
    big += journal("send/external", "fail", "NEW", "a@x.test", "452 full");
    dir.write(dir.path / "big.log", big);
    text = APP_journal_read_tail(dir.path / "big.log", 2000);
    // Wherever the cut falls, the text must begin with a whole record. Half a record at the front
    // would otherwise be read with fields missing.
    ASSERT_EQ(text.rfind("\"TYPE=", 0), 0u);
    // OLD lies before the window, the padding is received mail and NEW failed, so no row is left.
    EXPECT_EQ(APP_journal_rows(JournalReport::sent, text).size(), 0u);
    const nlohmann::json failed = APP_journal_rows(JournalReport::failed_outgoing, text);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0][1], "452 full");  // the transaction log before the short info
    EXPECT_EQ(failed[0][2], "NEW");
    // NEW was sent to an external host, so it counts as outgoing only.
    EXPECT_EQ(APP_journal_rows(JournalReport::failed_incoming, text).size(), 0u);
    // A journal that does not exist reads as empty text and not as an error.
    EXPECT_EQ(APP_journal_read_tail((dir.path / "missing.log").string(), 10), "");
}

// Of three records only the failed external send is exported; the local failure and the successful
// send are left out. The line holds date, sender, recipient and subject in single quotes, and the
// quote in "it's" gets a backslash.
TEST(ConsoleLogs, FailedExportEscapesOnlyTheSubject)
{
    const std::string text = journal("send/external", "fail", "it's", "o'neil@x.test") +
                             journal("send/local", "fail", "local") + journal("send/external", "success", "sent");
    EXPECT_EQ(APP_failed_export_text(text), "'2026-12-01 10:00:00','o'neil@x.test','b@y.test','it\\'s'\n");
    EXPECT_EQ(APP_failed_export_text(""), "");
}

// The domain is added only when it says something: an empty one and "default" in any case leave
// the account name bare.
TEST(QueueViews, AccountShown)
{
    EXPECT_EQ(APP_queue_row_account("postmaster", "default"), "postmaster");
    EXPECT_EQ(APP_queue_row_account("bob", "DEFAULT"), "bob");
    EXPECT_EQ(APP_queue_row_account("bob", ""), "bob");
    EXPECT_EQ(APP_queue_row_account("bob", "x.test"), "bob@x.test");
}

// Delete takes only a queued message; open takes any message file where
// messages are kept, and nothing else the data root holds.
TEST(QueueViews, MessagePathsFromThePageChecked)
{
    // The archive is put in a second folder outside the root, so its acceptance cannot come from
    // lying under the root.
    TempDir dir, elsewhere;
    const fs::path root = dir.path;
    const fs::path outbox = root / "HOSTS" / "DEFAULT" / "OUTBOX";
    const fs::path home = root / "HOSTS" / "x.test" / "USERS" / "ann";
    const fs::path archive = elsewhere.path / "ARCHIVE";
    // The checks read the permitted places from these shared entries, so they must be set before
    // the first call.
    cmap_folders.set("ROOT", root.string());
    cmap_folders.set("OUTBOX", outbox.string());
    cmap_folders.set("ARCHIVE", archive.string());
    cmap_folders.set("ARCHIVE-IN", (root / "HOSTS" / "DEFAULT" / "ARCHIVE" / "INBOUND").string());

    // These six are real messages in the places where messages are kept: queue, mailbox folders
    // (one of them nested), POP3 inbox and both archives. Only the first may be deleted.
    const fs::path queued = outbox / "07" / "m.eml";
    const fs::path inbox = home / "FOLDERS" / "INBOX" / "1-2-N.eml";
    const fs::path pop3 = home / "POP3" / "INBOX" / "3-4-N.eml";
    const fs::path nested = home / "FOLDERS" / "Work" / "Old" / "5-6-S.eml";
    const fs::path archived = archive / "2026-12" / "1" / "7-8-N.eml";
    const fs::path archived_in = root / "HOSTS" / "DEFAULT" / "ARCHIVE" / "INBOUND" / "2026-12" / "1" / "9.eml";
    for (const fs::path& p : {queued, inbox, pop3, nested, archived, archived_in}) dir.write(p, "Subject: x\r\n\r\n");
    // From here on, the files must be refused. Several have the right extension in the wrong
    // place, such as x.eml beside the keys or y.eml directly under FOLDERS, so neither the
    // extension nor the root folder alone is enough.
    dir.write(outbox / "07" / "m.eml.cmd", "ACCT=a\r\n");
    // This folder lies in the outbox like 07, yet its messages may be neither deleted nor opened.
    dir.write(outbox / "96" / "m.eml", "x");
    dir.write(root / "CONFIGS" / "installation-secrets.ini", "KEY=k\r\n");
    dir.write(root / "CONFIGS" / "MASTER-CA.key", "k");
    dir.write(root / "CONFIGS" / "CERTSTORE" / "x.test.key", "k");
    dir.write(root / "CONFIGS" / "CERTSTORE" / "x.eml", "k");
    dir.write(home / "info.ini", "PASSWORD=p\r\n");
    dir.write(home / "x.eml", "x");
    dir.write(home / "FOLDERS" / "y.eml", "x");
    dir.write(root / "HOSTS" / "DEFAULT" / "TEMP" / "upload-1-x.eml", "x");
    dir.write(root / "m.eml", "x");
    // The links have names that would pass. Two lead to the queued message, which is itself
    // allowed, and are still refused; the others lead to secrets or out of the root. One is a
    // folder in the middle of a path, so checking the last part alone would miss it.
    fs::create_symlink(queued, outbox / "08.eml");
    fs::create_directories(outbox / "09");
    fs::create_symlink(queued, outbox / "09" / "link.eml");
    fs::create_symlink(root / "CONFIGS" / "installation-secrets.ini", home / "FOLDERS" / "INBOX" / "s.eml");
    fs::create_symlink(root / "CONFIGS", home / "FOLDERS" / "Linked");
    fs::create_symlink("/etc/passwd", archive / "p.eml");

    struct Case {
        std::string given;
        bool deleted, opened;
    };
    // Blanks around a path are trimmed before the check. Paths with ".." are judged by where they
    // end, so the one that leaves 07 and comes back into 96 is refused, and so is a relative path,
    // even to a message that exists.
    const Case cases[] = {
        {queued.string(), true, true},
        {" " + queued.string() + " ", true, true},
        {inbox.string(), false, true},
        {pop3.string(), false, true},
        {nested.string(), false, true},
        {archived.string(), false, true},
        {archived_in.string(), false, true},
        {(outbox / "07" / "m.eml.cmd").string(), false, false},
        {(outbox / "96" / "m.eml").string(), false, false},
        {(outbox / "07" / ".." / ".." / "OUTBOX" / "96" / "m.eml").string(), false, false},
        {(outbox / "09" / "link.eml").string(), false, false},
        {(outbox / "08.eml").string(), false, false},
        {(root / "CONFIGS" / "installation-secrets.ini").string(), false, false},
        {(root / "CONFIGS" / "MASTER-CA.key").string(), false, false},
        {(root / "CONFIGS" / "CERTSTORE" / "x.test.key").string(), false, false},
        {(root / "CONFIGS" / "CERTSTORE" / "x.eml").string(), false, false},
        {(home / "info.ini").string(), false, false},
        {(home / "x.eml").string(), false, false},
        {(home / "FOLDERS" / "y.eml").string(), false, false},
        {(home / "FOLDERS" / "INBOX" / "s.eml").string(), false, false},
        {(home / "FOLDERS" / "Linked" / "CERTSTORE" / "x.eml").string(), false, false},
        {(home / "FOLDERS" / "INBOX" / ".." / ".." / ".." / ".." / ".." / ".." / "m.eml").string(), false, false},
        {(root / "HOSTS" / "DEFAULT" / "TEMP" / "upload-1-x.eml").string(), false, false},
        {(root / "m.eml").string(), false, false},
        {(archive / "p.eml").string(), false, false},
        {"/etc/passwd", false, false},
        {(root / ".." / "etc" / "passwd").string(), false, false},
        {"07/m.eml", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        // An accepted path comes back resolved, so the expected value is made the same way; this
        // also holds where the temporary folder is itself reached through a link. weakly_canonical
        // works for the rows that name no existing file. A refusal is an empty string.
        const std::string canonical = fs::weakly_canonical(UTL_str_trim_a(c.given)).string();
        EXPECT_EQ(APP_queue_checked_message_path(c.given, MessagePlaces::queue), c.deleted ? canonical : "")
            << c.given;
        EXPECT_EQ(APP_queue_checked_message_path(c.given, MessagePlaces::stored), c.opened ? canonical : "")
            << c.given;
    }
    // The folder map outlives this test while its folders do not, so the entries are emptied
    // again.
    for (const char* key : {"ROOT", "OUTBOX", "ARCHIVE", "ARCHIVE-IN"}) cmap_folders.set(key, "");
}
