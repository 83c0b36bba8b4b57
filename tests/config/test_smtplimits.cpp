// limitsmtp.ini: default file, writer, loader and the reset of hourly counts.
#include "config/SmtpLimits.h"

#include "config/ConfigTestDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// The path is built from __FILE__, so a fixture is looked up in fixtures/lists beside this source
// and not in the data folder the test writes to.
std::string fixture(const std::string& name)
{
    return (std::filesystem::path(__FILE__).parent_path() / "fixtures" / "lists" / name).string();
}

struct LimitTest : ::testing::Test {
    ConfigTestDir dir;
    std::string path() const { return dir.conf + "/limitsmtp.ini"; }
};

TEST_F(LimitTest, MissingFileIsWrittenWithoutAFinalLineBreak)
{
    EXPECT_EQ(APP_load_limit_smtp(), 1);
    // Whole texts are compared, so even a line break added at the end of the written default would
    // fail here.
    EXPECT_EQ(dir.read(path()), dir.read(fixture("limitsmtp.ini")));
    EXPECT_TRUE(cmap_domain_hour_limit.empty());
}

TEST_F(LimitTest, WriterLoaderAndParsing)
{
    // Five lines go in and three entries come out: the line without a value is dropped, and the
    // second small.example replaces the first, so 7 wins over 5.
    EXPECT_EQ(APP_write_limit_smtp("Big.Example=30 # slow down\r\nsmall.example = 5\r\n"
                                   "bad.example=lots\r\nnovalue.example=\r\n"
                                   "small.example=7\r\n"),
              1);
    EXPECT_EQ(dir.read(path()).substr(0, qor::limit_smtp_header().size()), qor::limit_smtp_header());
    EXPECT_EQ(APP_load_limit_smtp(), 1);
    EXPECT_EQ(cmap_domain_hour_limit.value("big.example"), "30");
    EXPECT_EQ(cmap_domain_hour_limit.value("small.example"), "7");
    EXPECT_EQ(cmap_domain_hour_limit.value("bad.example"), "lots");  // kept as text
    EXPECT_FALSE(cmap_domain_hour_limit.contains("novalue.example"));
    EXPECT_EQ(cmap_domain_hour_limit.size(), 3u);
}

TEST_F(LimitTest, ReloadRestartsHourlyCounts)
{
    APP_write_limit_smtp("big.example=30");
    APP_load_limit_smtp();
    // The count is planted by hand, so the empty map after the reload can come from the loader
    // alone.
    cmap_domain_hour_count.set("big.example", "2024/03/05 1400:30");
    EXPECT_EQ(APP_load_limit_smtp(), 1);
    EXPECT_TRUE(cmap_domain_hour_count.empty());
    EXPECT_EQ(cmap_domain_hour_limit.value("big.example"), "30");
}

TEST_F(LimitTest, NoConfigurationFolderEmptiesTheMap)
{
    APP_write_limit_smtp("big.example=30");
    APP_load_limit_smtp();
    // With no folder known, both calls return 0. The limit loaded just before must go too, or an
    // old value would stay in force after a failed load.
    cmap_folders.clear();
    EXPECT_EQ(APP_write_limit_smtp("x=1"), 0);
    EXPECT_EQ(APP_load_limit_smtp(), 0);
    EXPECT_TRUE(cmap_domain_hour_limit.empty());
}

}  // namespace
