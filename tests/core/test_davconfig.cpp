/*
 * Generates php.ini and httpd.conf from numbered-placeholder templates and compares them with
 * golden files, then checks refused input, failed writes and single-pass substitution. The fixture
 * first fills the process-wide configuration and folder maps, so a test that needs other values
 * replaces the map before it calls the generator. Output goes to a scratch folder that is emptied
 * before and removed after each test.
 */
#include "core/DavConfig.h"

#include "core/AppState.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name)
{
    // Resolved from the source path the compiler recorded, so the fixtures must still lie beside
    // this source when the test runs.
    return (fs::path(__FILE__).parent_path() / "fixtures" / "dav" / name).string();
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class DavConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test programs running at the same time apart; remove_all clears
        // what an earlier run with the same id left.
        dir_ = fs::temp_directory_path() / ("qor-dav-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        cmap_config.replace({{"RIZEZUV_BASE_PATH", "/opt/lumo"},
                             {"RIZEZUV_TIMEZONE", "Asia/Taipei"},
                             {"RIZEZUV_DAV_PORT", "8008"},
                             {"RIZEZUV_CALDAVS_PORT", "8443"},
                             {"RIZEZUV_CARDDAVS_PORT", "8843"},
                             {"SMTP_POSTMASTER", "postmaster@example.com"}});
        cmap_folders.replace({{"ROOT", "/srv/qor"},
                              {"TEMP", "/srv/qor/HOSTS/DEFAULT/TEMP"},
                              {"CONF", "/srv/qor/CONFIGS"}});
        s_ehlo_name.set("mail.example.com");
        s_log_dir.set("/srv/qor/LOGS");
    }
    void TearDown() override
    {
        fs::remove_all(dir_);
        cmap_config.clear();
        cmap_folders.clear();
    }
    std::string out(const char* name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

// Both files byte for byte, with and without the chain line.
TEST_F(DavConfigTest, GeneratedFilesMatchGolden)
{
    struct Case {
        const char* tmpl;
        const char* kind;
        int flag;
        const char* golden;
    } cases[] = {
        {"php.ini.qorms", "php.ini", 0, "php.ini.golden"},
        {"php.ini.qorms", "php.ini", 1, "php.ini.golden"},  // the flag is for httpd.conf only
        {"httpd.conf.qorms", "httpd.conf", 0, "httpd.conf.golden"},
        {"httpd.conf.qorms", "httpd.conf", 1, "httpd-chain.conf.golden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " flag " + std::to_string(c.flag));
        // All four cases share one target, so each generation must replace the previous result
        // completely.
        const std::string target = out("result");
        ASSERT_EQ(UTL_dav_make_config_file(fixture(c.tmpl), target, c.kind, c.flag), 1);
        EXPECT_EQ(read_all(target), read_all(fixture(c.golden)));
    }
}

TEST_F(DavConfigTest, RefusalsWriteNothing)
{
    const std::string target = out("refused");
    EXPECT_EQ(UTL_dav_make_config_file("", target, "php.ini", 0), 0);
    EXPECT_EQ(UTL_dav_make_config_file(fixture("php.ini.qorms"), "", "php.ini", 0), 0);
    EXPECT_EQ(UTL_dav_make_config_file(fixture("missing.qorms"), target, "php.ini", 0), 0);
    // The kind is matched by exact case.
    EXPECT_EQ(UTL_dav_make_config_file(fixture("php.ini.qorms"), target, "PHP.INI", 0), 0);
    // Replaces the whole map, so the configuration alone causes this refusal: template, target and
    // kind are good.
    cmap_config.replace({{"RIZEZUV_BASE_PATH", "/o"}});
    EXPECT_EQ(UTL_dav_make_config_file(fixture("php.ini.qorms"), target, "php.ini", 0), 0);
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(DavConfigTest, FailedWriteGivesZero)
{
    if (::geteuid() == 0) {
        // root writes into a read-only folder: a missing folder fails for everybody.
        EXPECT_EQ(UTL_dav_make_config_file(fixture("php.ini.qorms"), out("no-such-folder/php.ini"), "php.ini", 0), 0);
        return;
    }
    fs::create_directories(dir_ / "ro");
    ::chmod((dir_ / "ro").c_str(), 0500);
    // Mode 0500 allows listing and entering but not creating files.
    EXPECT_EQ(UTL_dav_make_config_file(fixture("php.ini.qorms"), out("ro/php.ini"), "php.ini", 0), 0);
    ::chmod((dir_ / "ro").c_str(), 0700);
}

// One pass: a value holding a placeholder is put in as it is.
TEST_F(DavConfigTest, ValuesAreNotExpandedAgain)
{
    cmap_config.replace({{"RIZEZUV_BASE_PATH", "/opt/$[3]/"}, {"RIZEZUV_TIMEZONE", "$[1]"}, {"SMTP_POSTMASTER", ""}});
    const auto values = DAV_placeholders("php.ini");
    // The base path goes in for $[1] with its inner $[3] untouched, and an empty postmaster turns
    // $[4] into root@localhost.
    EXPECT_EQ(DAV_fill_template("a=$[1] b=$[3] c=$[4] d=$[1]$[1]", values),
              "a=/opt/$[3]/ b=$[1] c=root@localhost d=/opt/$[3]//opt/$[3]/");
    EXPECT_EQ(DAV_fill_template("$[", values), "$[");
    // The outer "$[" has no number after it and stays; scanning goes on and replaces the inner
    // $[3] with the text $[1].
    EXPECT_EQ(DAV_fill_template("$[$[3]]", values), "$[$[1]]");
}

}  // namespace
