// Crash report files: when they are written, their shape, that no password
// reaches them, and how many a window of time takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/CrashReport.h"
#include "test_session_harness.h"

namespace {

namespace fs = std::filesystem;

// Has sessions write crash reports into a temporary folder and reads the files back to check them.
// WriteCrashReport depends on two process-wide settings, the debug level and the DEBUG folder,
// which SetUp prepares and TearDown puts back. Two tests go around the files: one formats a report
// directly, the other drives the limiter with times of its own.
class CrashReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running side by side out of each other's folder.
        // Leftovers from an earlier process with the same id are removed first, since the tests
        // count files.
        dir = fs::temp_directory_path() / ("qor-crash-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        cmap_folders.set("DEBUG", dir.string());
        cmap_folders.set("NULL", "/srv/qor/NULL");
        saved_level = i_conf_debug_level.load();
    }
    void TearDown() override
    {
        i_conf_debug_level = saved_level;
        cmap_folders.erase("DEBUG");
        cmap_folders.erase("NULL");
        fs::remove_all(dir);
    }
    // Directory order is unspecified, so callers take the first entry only after asserting that
    // there is exactly one.
    std::vector<std::string> files() const
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().string());
        return out;
    }
    static std::string read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir;
    int saved_level = 0;
    TestListener listener;
};

TEST_F(CrashReportTest, WrittenOnlyAboveLevelOneAndWithADebugFolder)
{
    AppCmdProcessor s(kProtocolSmtp, &listener);
    // Each condition is tried alone before both are met: level 1 with a folder, then level 2
    // without one, then level 2 with one.
    i_conf_debug_level = 1;
    s.WriteCrashReport("AppCmdProcessor::ParseCmd");
    EXPECT_TRUE(files().empty());
    i_conf_debug_level = 2;
    cmap_folders.erase("DEBUG");
    s.WriteCrashReport("AppCmdProcessor::ParseCmd");
    EXPECT_TRUE(files().empty());
    cmap_folders.set("DEBUG", dir.string());
    s.WriteCrashReport("AppCmdProcessor::ParseCmd");
    ASSERT_EQ(files().size(), 1u);
    std::string name = fs::path(files()[0]).filename().string();
    // The name starts with the low 32 bits of the session's address in decimal: an object at
    // 0x7ffd00001000 gives "4096-".
    EXPECT_EQ(name.rfind(std::to_string(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&s))) + "-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".log");
}

TEST_F(CrashReportTest, ImapSessionReportShowsEveryLineInOrderWithoutThePassword)
{
    i_conf_debug_level = 2;
    AppCmdProcessor s(kProtocolImap, &listener);
    s.s_client_ip = "192.0.2.7";
    s.s_user_name = "bob@example.org";
    s.s_password = "hunter2";
    s.s_host = "example.org";
    s.ParseCmd("a1 LOGIN bob hunter2");
    s.ParseCmd("a2 SELECT INBOX");
    s.WriteCrashReport("AppCmdProcessor::IMAP_FETCH()");
    ASSERT_EQ(files().size(), 1u);
    std::string text = read(files()[0]);
    // The password could leak from two places, s_password and the logged LOGIN line. Both show
    // eight asterisks for its seven characters, so the length is hidden too, and the log masks the
    // user name along with it.
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    std::vector<std::string> keys = {"DATE: ", "CRASH LOCATION: AppCmdProcessor::IMAP_FETCH()\n",
                                     "CLIENT IP: 192.0.2.7\n", "LAST CMD: SELECT RUNNING:0\n", "PATH-V: /\n",
                                     "PATH-P: /srv/qor/NULL\n", "DELETE GIVE UP COUNT: 0\n", "DELIVERING EML: 0\n",
                                     "DESTRUCTED: 0\n", "EXPECTING MAIL DATA: 0\n", "FORWARD PATH: \n",
                                     "MAIL DATA SIZE: 0,0\n", "MAX MAIL SIZE: ", "PROTOCOL: 4\n",
                                     "REVERSE PATH ALTERNATIVE: \n", "REVERSE PATH: \n", "STOP RECEIVING CMD: 0\n",
                                     "THREADS: 0\n", "USERNAME: bob@example.org\n", "PASSWORD: ********\n",
                                     "HOST: example.org\n", "UTF8FTP: 0\n", "UTF8SMTPbis: 0\n", "SSL_ON: 0\n",
                                     "COMMAND LOG:\n[C] a1 LOGIN ********\n[C] a2 SELECT INBOX\n\n", "MAIL DATA:\n\n"};
    // `pos` is where the next key must start, so an extra, missing or reordered line fails. A key
    // without a newline has a varying value, and `pos` moves past the end of its line: "MAX MAIL
    // SIZE: 100" found at 300 has its newline at 318, so `pos` becomes 319.
    std::size_t pos = 0;
    for (const std::string& k : keys) {
        std::size_t at = text.find(k, pos);
        ASSERT_NE(at, std::string::npos) << k;
        EXPECT_TRUE(at == pos || k.rfind("DATE", 0) == 0) << k;
        pos = text.find('\n', at + k.size() - 1) + 1;
        if (k.back() == '\n') pos = at + k.size();
    }
    // Nothing may follow the last section.
    EXPECT_EQ(pos, text.size());
    std::istringstream lines(text);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(second, "CRASH LOCATION: AppCmdProcessor::IMAP_FETCH()");
}

TEST_F(CrashReportTest, SmtpSessionWithoutMountsHasNoPhysicalPathLine)
{
    AppCmdProcessor s(kProtocolSmtp, &listener);
    // Formatting directly needs neither debug level nor folder, and the fixed date makes the
    // opening lines exact. An unset password stays empty instead of being masked.
    std::string text = APP_format_crash_report(s, "APP_WORKER_THREAD", "Thu, 7 Mar 2024 09:05:00 +0100");
    EXPECT_EQ(text.find("PATH-P:"), std::string::npos);
    EXPECT_NE(text.find("\nPASSWORD: \n"), std::string::npos);
    EXPECT_NE(text.find("\nUTF8FTP: 1\n"), std::string::npos);
    EXPECT_EQ(text.rfind("DATE: Thu, 7 Mar 2024 09:05:00 +0100\nCRASH LOCATION: APP_WORKER_THREAD\n", 0), 0u);
}

TEST_F(CrashReportTest, HandlerExceptionLeavesAReportAndTheSessionGoesOn)
{
    i_conf_debug_level = 2;
    // Declared before the harness, so it is destroyed after it and outlasts the session that uses
    // it.
    RowHandler throwing(kProtocolSmtp, "HELO", [](AppCmdProcessor&, const SessionCommand&) -> int {
        throw std::runtime_error("boom");
    });
    SessionHarness h(kProtocolSmtp);
    // Both commands go out in one write, so the 250 reply shows that the session still answers
    // after the exception. Reading it first also makes the test wait before it lists the folder.
    h.write("HELO x\r\nNOOP\r\n");
    EXPECT_EQ(h.read(8), "250 Ok\r\n");
    ASSERT_EQ(files().size(), 1u);
    EXPECT_NE(read(files()[0]).find("CRASH LOCATION: AppCmdProcessor::DispatchCommand\n"), std::string::npos);
}

TEST_F(CrashReportTest, ReportsAreBoundedPerWindow)
{
    // A window of the test's own, far from the real clock.
    const int64_t t0 = int64_t{1} << 50;
    int allowed = 0;
    // Three times the limit is requested at one-millisecond steps, and only the first
    // kCrashReportsPerWindow calls may pass. The window runs from t0, so its last millisecond
    // still refuses and the next one opens a new window.
    for (int i = 0; i < 3 * kCrashReportsPerWindow; ++i) allowed += APP_crash_report_allowed(t0 + i) ? 1 : 0;
    EXPECT_EQ(allowed, kCrashReportsPerWindow);
    EXPECT_FALSE(APP_crash_report_allowed(t0 + kCrashReportWindowMs - 1));
    EXPECT_TRUE(APP_crash_report_allowed(t0 + kCrashReportWindowMs));
    // Back on the real clock a new window begins: reports are written again.
    AppCmdProcessor s(kProtocolSmtp, &listener);
    i_conf_debug_level = 2;
    // The limiter's latest window lies far ahead of the real clock, so a step back in time must
    // open a new window too; otherwise this report would be refused.
    s.WriteCrashReport("AppCmdProcessor::ParseCmd");
    EXPECT_EQ(files().size(), 1u);
}

} // namespace
