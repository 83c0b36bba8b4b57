// alias.ini: default file, writer, loader and alias resolution.
#include "config/Aliases.h"

#include "config/ConfigTestDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// The path is built from __FILE__, so the fixtures are found from any working directory as long as
// the source tree stays where it was compiled.
std::string fixture(const std::string& name)
{
    return (std::filesystem::path(__FILE__).parent_path() / "fixtures" / "lists" / name).string();
}

struct AliasTest : ::testing::Test {
    ConfigTestDir dir;
    std::string path() const { return dir.conf + "/alias.ini"; }
    int load(const std::string& body)
    {
        // The temporary stream is closed at the end of this statement, so the loader reads a
        // complete file. Binary mode keeps the CR LF line ends as given.
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << qor::alias_header() << body;
        return APP_load_alias();
    }
};

TEST_F(AliasTest, MissingFileIsWrittenAsTheHeader)
{
    EXPECT_EQ(APP_load_alias(), 1);
    EXPECT_EQ(dir.read(path()), dir.read(fixture("alias.ini")));
    EXPECT_TRUE(cmap_aliases.empty());
}

TEST_F(AliasTest, WriterAndLoader)
{
    EXPECT_EQ(APP_write_alias("info@d1=Boss@D3 # the boss\r\n\r\n"), 1);
    // The writer puts the header in front itself and drops the trailing line ends of the text it
    // is given.
    EXPECT_EQ(dir.read(path()), qor::alias_header() + "info@d1=Boss@D3 # the boss");
    EXPECT_EQ(APP_load_alias(), 1);
    EXPECT_EQ(cmap_aliases.value("info@d1"), "Boss@D3");

    // Keys folded, targets as written; the header's example key is skipped
    // only in its exact spelling; incomplete lines are skipped.
    load("Sales@D1=Team@D2\r\n"
         "*@domain1.tld=*@domain2.tld\r\n"
         "*@Domain1.tld=*@other.tld\r\n"
         "noequals\r\n"
         "=x@d\r\n"
         "empty@d1=\r\n"
         "only@d1=#comment\r\n"
         "dup@d1=a@d\r\n"
         "DUP@d1=b@d\r\n");
    EXPECT_EQ(cmap_aliases.value("sales@d1"), "Team@D2");
    EXPECT_EQ(cmap_aliases.value("*@domain1.tld"), "*@other.tld");
    EXPECT_EQ(cmap_aliases.value("dup@d1"), "b@d");
    // Nine lines leave three keys: the "DUP@d1" line replaces "dup@d1", and four lines are
    // incomplete.
    EXPECT_EQ(cmap_aliases.size(), 3u);
}

TEST_F(AliasTest, NoConfigurationFolderOrUnreadableFile)
{
    load("a@d=b@d\r\n");
    // Without a folder entry both calls return 0, and the loader also drops the alias that load()
    // had just put into the map.
    cmap_folders.clear();
    EXPECT_EQ(APP_write_alias("a@d=b@d"), 0);
    EXPECT_EQ(APP_load_alias(), 0);
    EXPECT_TRUE(cmap_aliases.empty());
}

TEST_F(AliasTest, ResolutionTable)
{
    // Lookup tries "*@domain" before the exact address. For info@d5 it finds "*@d5=nobody", whose
    // target has no "@", and ends with 0 without falling back to "info@d5=boss@d3". The target
    // "*@" has an empty domain and resolves nothing either.
    load("*@d1=*@d2\r\n"
         "info@d1=boss@d3\r\n"
         "*@d4=Boss@D3\r\n"
         "*@d5=nobody\r\n"
         "info@d5=boss@d3\r\n"
         "*@d6=*@\r\n"
         "Sales@D7=Team@Example.COM\r\n"
         "chain@d8=info@d1\r\n");
    struct Case {
        const char* address;
        int want;
        const char* target;
    } cases[] = {
        {"info@d1", 1, "info@d2"},  // the whole-domain alias wins
        {"any@d1", 1, "any@d2"},
        {"x@d4", 1, "Boss@D3"},
        {"info@d5", 0, "unchanged"},  // a target without "@" resolves nothing
        {"x@d6", 0, "unchanged"},
        {"sales@d7", 1, "Team@Example.COM"},
        {"chain@d8", 1, "info@d1"},  // not resolved again
        {"other@d9", 0, "unchanged"},
        {"@d1", 0, "unchanged"},
        {"info@", 0, "unchanged"},
        {"nodomain", 0, "unchanged"},
    };
    for (const Case& c : cases) {
        // The preset text shows that a failed lookup leaves the caller's target untouched.
        std::string target = "unchanged";
        EXPECT_EQ(APP_resolve_alias(c.address, target), c.want) << c.address;
        EXPECT_EQ(target, c.target) << c.address;
    }
}

}  // namespace
