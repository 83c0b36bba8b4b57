// Application start-up: datapath.ini, the folder tree and map, the files
// start-up writes, the SYSTEM journal, and shutdown.
#include "server/AppStartup.h"

#include "core/AppState.h"
#include "config/KeyValueFile.h"
#include "config/PasswordCipher.h"
#include "core/Time.h"

#include <gtest/gtest.h>

#include <tuple>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qor-startup-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        common_ = base_ / "common";
        program_ = common_ / "QorMailServer";
        fs::create_directories(program_);
        ::setenv("QOR_COMMON_APPDATA", common_.c_str(), 1);
        APP_init_program_names();
        qor::reset_startup_for_tests();
    }
    void TearDown() override
    {
        qor::reset_startup_for_tests();
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    // A data root with CONFIGS, named by datapath.ini.
    fs::path make_root(const std::string& extra_lines = {})
    {
        fs::path root = base_ / "data";
        fs::create_directories(root / "CONFIGS");
        write_file(program_ / "datapath.ini", "# data root\r\nDATA_PATH = " + root.string() + "/\r\n" + extra_lines);
        return root;
    }

    fs::path base_, common_, program_;
};

TEST_F(StartupTest, DatapathLinesAreAcceptedOnlyWhenUsable)
{
    fs::path good = base_ / "good", bare = base_ / "bare", arch = base_ / "arch" / "new";
    fs::create_directories(good / "CONFIGS");
    fs::create_directories(bare);
    struct Case {
        std::string text;
        std::string data_path;
        std::string archive_path;
    } cases[] = {
        {"", "", ""},
        // A root without CONFIGS is skipped; a later valid line is used.
        {"DATA_PATH=" + bare.string() + "\nDATA_PATH=" + good.string() + "\n", good.string(), ""},
        // The last accepted line wins; a later unusable one does not undo it.
        {"DATA_PATH=" + good.string() + "\ndata_path=" + bare.string() + "\n", good.string(), ""},
        // Keys ignore case; blanks, CR and comments are ignored.
        {"  # DATA_PATH=" + good.string() + "\r\n  Data_Path  =  " + good.string() + "//  \r\n", good.string(), ""},
        // A relative path would depend on the working folder of each process.
        {"DATA_PATH=data\n", "", ""},
        // ARCHIVE_PATH: the folder and its ARCHIVE are created.
        {"ARCHIVE_PATH=" + arch.string() + "\nOTHER=1\n", "", arch.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(program_ / "datapath.ini", c.text);
        auto got = qor::read_datapath_ini((program_ / "datapath.ini").string());
        EXPECT_EQ(got.data_path, c.data_path);
        EXPECT_EQ(got.archive_path, c.archive_path);
    }
    EXPECT_TRUE(fs::is_directory(arch / "ARCHIVE"));
    EXPECT_EQ(qor::read_datapath_ini((base_ / "missing.ini").string()).data_path, "");
}

TEST_F(StartupTest, DatapathListsEachDataPathLineNotTakenWithItsReason)
{
    fs::path good = base_ / "good", bare = base_ / "bare", gone = base_ / "gone";
    fs::create_directories(good / "CONFIGS");
    fs::create_directories(bare);
    write_file(program_ / "datapath.ini", "DATA_PATH=" + gone.string() + "\nDATA_PATH=" + bare.string() +
                                              "/\nDATA_PATH=data\nDATA_PATH=" + good.string() +
                                              "\nARCHIVE_PATH=elsewhere\n");
    auto got = qor::read_datapath_ini((program_ / "datapath.ini").string());
    // A later line that is taken wins; the ones before it are still listed.
    EXPECT_EQ(got.data_path, good.string());
    std::vector<std::pair<std::string, std::string>> refused;
    for (const auto& r : got.data_path_refused)
        refused.emplace_back(r.folder, r.reason);
    EXPECT_EQ(refused, (std::vector<std::pair<std::string, std::string>>{
                           {gone.string(), "the folder does not exist"},
                           {bare.string(), "the folder holds no CONFIGS folder"},
                           {"data", "the path is not absolute"},
                       }));
}

TEST_F(StartupTest, DatapathReadsOnlyTheFirst8192Bytes)
{
    fs::path good = base_ / "good";
    fs::create_directories(good / "CONFIGS");
    std::string text = "# " + std::string(8200, 'x') + "\nDATA_PATH=" + good.string() + "\n";
    write_file(program_ / "datapath.ini", text);
    EXPECT_EQ(qor::read_datapath_ini((program_ / "datapath.ini").string()).data_path, "");
}

TEST_F(StartupTest, DatapathSkipsAByteOrderMarkAtItsStartAndNamesLinesItDoesNotRead)
{
    fs::path good = base_ / "good", other = base_ / "other";
    fs::create_directories(good / "CONFIGS");
    fs::create_directories(other / "CONFIGS");
    const std::string bom = "\xEF\xBB\xBF";
    // A path that fits only partly in the first 8,192 bytes: cut short it
    // would name another folder that exists.
    const std::string cut = "# " + std::string(8192 - 2 - 1 - 10 - other.string().size(), 'x') + "\n";
    ASSERT_EQ(cut.size() + 10 + other.string().size(), 8192u);
    struct Case {
        std::string text;
        std::string data_path;
        std::vector<std::tuple<std::string, std::string, std::string>> refused;  // key, folder, reason
    } cases[] = {
        // An editor's mark at the start of the file: the line is read.
        {bom + "DATA_PATH=" + good.string() + "\r\n", good.string(), {}},
        // A mark at the start of a later line: that line is named.
        {"DATA_PATH=" + good.string() + "\n" + bom + "DATA_PATH=" + other.string() + "\n", good.string(),
         {{"DATA_PATH", other.string(), "the line begins with a byte-order mark"}}},
        // The same for a later ARCHIVE_PATH line: named, not used.
        {"DATA_PATH=" + good.string() + "\n" + bom + "ARCHIVE_PATH=" + other.string() + "\n", good.string(),
         {{"ARCHIVE_PATH", other.string(), "the line begins with a byte-order mark"}}},
        // Lines past the first 8,192 bytes are named, the one running past
        // them included; other keys past them are ignored as anywhere.
        {cut + "DATA_PATH=" + other.string() + "2\nARCHIVE_PATH=/a\nOTHER=1\n", "",
         {{"DATA_PATH", other.string() + "2", "the line is past the first 8,192 bytes of the file, which are all that is read"},
          {"ARCHIVE_PATH", "/a", "the line is past the first 8,192 bytes of the file, which are all that is read"}}},
        // A line that ends exactly at the limit is read whole.
        {cut + "DATA_PATH=" + other.string() + "\n", other.string(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(c.text.size() > 200 ? c.text.size() - 200 : 0));
        write_file(program_ / "datapath.ini", c.text);
        auto got = qor::read_datapath_ini((program_ / "datapath.ini").string());
        EXPECT_EQ(got.data_path, c.data_path);
        std::vector<std::tuple<std::string, std::string, std::string>> refused;
        for (const auto& r : got.data_path_refused)
            refused.emplace_back(r.key, r.folder, r.reason);
        EXPECT_EQ(refused, c.refused);
    }
}

TEST_F(StartupTest, BuildsTheWholeTreeAndFolderMap)
{
    fs::path root = make_root();
    APP_global_startup();
    ASSERT_EQ(APP_startup_done(), 1);

    const std::string r = root.string();
    const std::string def = r + "/HOSTS/DEFAULT";
    const std::pair<const char*, std::string> keys[] = {
        {"ROOT", r},
        {"CONF", r + "/CONFIGS"},
        {"FILTER", r + "/CONFIGS/FILTER"},
        {"TEMPLATE", r + "/CONFIGS/TEMPLATE"},
        {"CERTSTORE", r + "/CONFIGS/CERTSTORE"},
        {"LOG", r + "/LOGS"},
        {"DEBUG", r + "/LOGS/DEBUG"},
        {"ARCHIVE", def + "/ARCHIVE"},
        {"ARCHIVE-IN", def + "/ARCHIVE/INBOUND"},
        {"ARCHIVE-OUT", def + "/ARCHIVE/OUTBOUND"},
        {"TEMP", def + "/TEMP"},
        {"NULL", def + "/NULL"},
        {"USER", def + "/USERS"},
        {"CARD", def + "/CARD"},
        {"INCOMING", def + "/INCOMING"},
        {"OUTBOX", def + "/OUTBOX"},
        {"HOST", r + "/HOSTS"},
    };
    for (const auto& [key, folder] : keys) {
        SCOPED_TRACE(key);
        EXPECT_EQ(APP_folder(key), folder);
        EXPECT_TRUE(fs::is_directory(folder));
    }
    // No other key, except the working folder of a non-service process.
    EXPECT_EQ(cmap_folders.size(), std::size(keys) + 1);
    EXPECT_FALSE(APP_folder("EXEROOT").empty());
    EXPECT_EQ(APP_folder("NOSUCH"), "");

    for (int i = 1; i <= 95; ++i) {
        char slot[4];
        std::snprintf(slot, sizeof slot, "%02d", i);
        EXPECT_TRUE(fs::is_directory(def + "/OUTBOX/" + slot)) << slot;
    }
    EXPECT_FALSE(fs::exists(def + "/OUTBOX/96"));
    EXPECT_TRUE(fs::is_directory(def + "/ARCHIVE/INBOX"));
    EXPECT_TRUE(fs::is_directory(def + "/MAILINGLIST"));
    EXPECT_TRUE(fs::is_directory(def + "/USERS/postmaster/FOLDERS/INBOX"));
    EXPECT_TRUE(fs::is_directory(def + "/USERS/postmaster/POP3/INBOX"));

    EXPECT_EQ(s_log_dir.get(), r + "/LOGS");
    EXPECT_EQ(s_appdata_dir.get(), program_.string());
    EXPECT_EQ(s_root_dir_a.get(), r);
    // The executable's own path, not one built from the working folder.
    EXPECT_EQ(s_exe_path.get(), fs::read_symlink("/proc/self/exe").string());

    // Folders the program makes are not readable by others.
    struct stat st {};
    ASSERT_EQ(::stat((r + "/LOGS/DEBUG").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);

    // Installation secrets made here, private to the owner; no built-in key.
    fs::path secrets = root / "CONFIGS" / qor::kInstallationSecretsFile;
    ASSERT_TRUE(fs::exists(secrets));
    ASSERT_EQ(::stat(secrets.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(s_cipher_key.get().size(), 32u);

    // The archive pseudo-account and its UIDNEXT.
    EXPECT_TRUE(fs::exists(def + "/ARCHIVE/user.ini"));
    EXPECT_EQ(s_archive_account_ini.get(), def + "/ARCHIVE/user.ini");
    EXPECT_EQ(i_archive_uidnext.load(), 1);

    // The client-certificate template: a MIME message with CRLF lines.
    std::string tmpl = read_file(root / "CONFIGS/TEMPLATE/issue-client-certificate.eml");
    EXPECT_EQ(tmpl, qor::client_certificate_template_text());
    EXPECT_EQ(tmpl.rfind("Subject: QOR TLS Certificate to be installed within your email client software\r\n", 0), 0u);
    for (const char* part : {"%FULLNAME%", "%CERTSN%", "%AUTHWITH%", "%AUTHDETAIL%", "%EXPLAINURL%", "%CERTBASE64%",
                             "boundary=\"------------060706030906070605010805\"",
                             "boundary=\"------------040100080104060604090008\"",
                             "Content-Type: text/plain; charset=UTF-8; format=flowed\r\n",
                             " filename=\"info.p12\"\r\n", "--------------060706030906070605010805--\r\n"})
        EXPECT_NE(tmpl.find(part), std::string::npos) << part;
    EXPECT_EQ(tmpl.find("\n\n"), std::string::npos);

    // The SYSTEM journal of this month.
    char name[32];
    std::snprintf(name, sizeof name, "SYSTEM_%04d-%02d.log", i_today_year.load(), i_today_month.load());
    std::string journal = read_file(root / "LOGS" / name);
    EXPECT_NE(journal.find("\"ACTION=system\" \"RESULT=information\" \"INFO=starting up application\""),
              std::string::npos)
        << journal;

    // Process tables.
    EXPECT_EQ(cmap_ip_private.size(), 3u);
    EXPECT_TRUE(cmap_ip_private.contains("172.16-31.*.*"));
    EXPECT_EQ(cmap_search_keys.size(), 36u);
    EXPECT_TRUE(cmap_search_keys.contains("sentsince"));
    EXPECT_EQ(cmap_text_headers.size(), 9u);
    EXPECT_EQ(s_month_names_a[1], "Jan");
    EXPECT_EQ(s_month_names_a[12], "Dec");
    EXPECT_EQ(s_day_names[0], "Sun");
    EXPECT_FALSE(cmap_config.empty());
    EXPECT_FALSE(cmap_domains.empty());
    EXPECT_FALSE(h_quit_event.is_set());
    EXPECT_EQ(i_quit.load(), 0);
}

TEST_F(StartupTest, WithoutDatapathTheProgramFolderIsTheRoot)
{
    APP_global_startup();
    EXPECT_EQ(APP_folder("ROOT"), program_.string());
    EXPECT_TRUE(fs::is_directory(program_ / "CONFIGS" / "FILTER"));
    EXPECT_TRUE(fs::is_directory(program_ / "HOSTS" / "DEFAULT" / "OUTBOX" / "95"));
    EXPECT_TRUE(fs::exists(program_ / "CONFIGS" / "config.ini"));
}

TEST_F(StartupTest, ArchivePathMovesOnlyTheArchiveFolder)
{
    fs::path other = base_ / "volume2";
    fs::path root = make_root("ARCHIVE_PATH=" + other.string() + "\r\n");
    APP_global_startup();
    EXPECT_EQ(APP_folder("ARCHIVE"), (other / "ARCHIVE").string());
    EXPECT_TRUE(fs::exists(other / "ARCHIVE" / "user.ini"));
    EXPECT_EQ(APP_folder("ARCHIVE-IN"), (root / "HOSTS/DEFAULT/ARCHIVE/INBOUND").string());
    EXPECT_TRUE(fs::is_directory(root / "HOSTS/DEFAULT/ARCHIVE/OUTBOUND"));
}

TEST_F(StartupTest, ExistingFilesAreKeptAndASecondCallOnlyRebuildsTheIndex)
{
    fs::path root = make_root();
    write_file(root / "CONFIGS/TEMPLATE/issue-client-certificate.eml", "mine\r\n");
    // An archive record without UIDNEXT is kept as it is (the notice tells
    // the administrator).
    write_file(root / "HOSTS/DEFAULT/ARCHIVE/user.ini", "# THIS FILE IS STORED IN UTF8 NO BOM\r\nX=1\r\n");
    APP_global_startup();
    EXPECT_EQ(read_file(root / "CONFIGS/TEMPLATE/issue-client-certificate.eml"), "mine\r\n");
    const std::string secrets = read_file(root / "CONFIGS" / qor::kInstallationSecretsFile);

    fs::remove_all(root / "HOSTS/DEFAULT/OUTBOX/42");
    fs::remove(root / "CONFIGS/TEMPLATE/issue-client-certificate.eml");
    APP_global_startup();
    EXPECT_FALSE(fs::exists(root / "HOSTS/DEFAULT/OUTBOX/42"));
    EXPECT_FALSE(fs::exists(root / "CONFIGS/TEMPLATE/issue-client-certificate.eml"));

    // A fresh process on the same root keeps the installation's secrets.
    qor::reset_startup_for_tests();
    APP_global_startup();
    EXPECT_EQ(read_file(root / "CONFIGS" / qor::kInstallationSecretsFile), secrets);
    EXPECT_TRUE(fs::exists(root / "HOSTS/DEFAULT/OUTBOX/42"));
}

TEST_F(StartupTest, CertificateAuthorityAndRegisteredSteps)
{
    fs::path root = make_root();
    std::vector<std::string> seen;
    APP_startup_register_services([&](qor::StartupServices& s) {
        s.choose_ehlo_name = [&] { seen.push_back("ehlo:" + std::to_string(cmap_domains.empty())); };
    });
    APP_global_startup();
    APP_startup_register_services([](qor::StartupServices& s) { s = {}; });
    // The EHLO name is chosen once the domain table is built.
    EXPECT_EQ(seen, std::vector<std::string>{"ehlo:0"});
    // The installation's own certificate authority, made at the first start.
    EXPECT_TRUE(fs::exists(root / "CONFIGS" / "MASTER-CA.cer"));
    EXPECT_TRUE(fs::exists(root / "CONFIGS" / "MASTER-CA.key"));
}

TEST_F(StartupTest, ShutdownEndsTheJournalAndRaisesTheFlag)
{
    fs::path root = make_root();
    APP_global_startup();
    write_file(root / "HOSTS/DEFAULT/TEMP/users_report.txt", "x");
    i_outbox_started = 1;

    APP_global_begin_shutdown_pre();
    EXPECT_EQ(i_quit.load(), 1);
    EXPECT_TRUE(h_quit_event.is_set());
    EXPECT_EQ(i_outbox_started.load(), 0);

    EXPECT_EQ(APP_global_shutdown(), 1);
    EXPECT_FALSE(fs::exists(root / "HOSTS/DEFAULT/TEMP/users_report.txt"));
    char name[32];
    std::snprintf(name, sizeof name, "SYSTEM_%04d-%02d.log", i_today_year.load(), i_today_month.load());
    std::string journal = read_file(root / "LOGS" / name);
    auto up = journal.find("INFO=starting up application");
    auto down = journal.find("INFO=shutting down application");
    EXPECT_NE(up, std::string::npos);
    EXPECT_NE(down, std::string::npos);
    EXPECT_LT(up, down);
}

} // namespace
