// Filter-rule files: reader defaults, writer order, round trip, listing,
// rule paths, and rebuilds racing engine passes.
#include "config/FilterFiles.h"

#include "config/ConfigTestDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace {

// Gives each test its own FILTER folder. The list of rules is shared by the process, so it is
// emptied again at the end.
struct FilterTest : ::testing::Test {
    ConfigTestDir dir;
    std::string filter = dir.root + "/FILTER";

    FilterTest()
    {
        std::filesystem::create_directories(filter);
        // The list loader finds its folder through this entry; without the entry the list comes
        // out empty.
        cmap_folders.update([&](qor::ConfigMap& m) { m["FILTER"] = filter; });
    }
    ~FilterTest() override { cmap_filters.clear(); }
    void put(const std::string& name, const std::string& text) const
    {
        // Binary mode keeps the line ends exactly as the test gives them.
        std::ofstream(filter + "/" + name, std::ios::binary | std::ios::trunc) << text;
    }
};

TEST_F(FilterTest, ReaderKeepsHashAndEqualsAndFillsDefaults)
{
    // The lines that begin with # are skipped, but a # inside a value is kept. The first = splits
    // the line, so the value is "a=b#c" after trimming. A line without = becomes a key with an
    // empty value, a line without a key is dropped, and the later of two equal keys wins.
    put("a.ini", "# THIS FILE IS STORED IN UTF8 NO BOM\r\n# MAX 1000 CONDITIONS PER FILE\r\n"
                 "CONDITION1_KEY = a=b#c \r\n"
                 "EMPTY=\r\n"
                 "BARE\r\n"
                 "=novalue\r\n"
                 "ACTION1=ACT_DELE_MSG\r\nACTION1=ACT_SPAM_MSG\r\n");
    // KEPT must survive: the reader adds to the map it is given and does not clear it.
    qor::TextMap rule{{"KEPT", "1"}};
    ASSERT_EQ(APP_load_filter_rule(filter + "/a.ini", &rule), 1);
    qor::TextMap want{{"KEPT", "1"},          {"CONDITION1_KEY", "a=b#c"},   {"EMPTY", ""},
                      {"BARE", ""},           {"ACTION1", "ACT_SPAM_MSG"}, {"CONDITION_SELECTOR", "AND"},
                      {"RULEENABLED", "YES"}, {"RULECONTINUE", "YES"}};
    EXPECT_EQ(rule, want);

    struct Case {
        const char* selector;
        const char* want;
    } cases[] = {{"XOR", "AND"}, {"or", "or"}, {"OR", "OR"}, {"", "AND"}};
    // An unknown or empty selector becomes AND, while a valid one keeps its spelling, so "or"
    // stays in lower case. An empty RULECONTINUE counts as missing and becomes YES; a given NO
    // stays.
    for (const Case& c : cases) {
        put("s.ini", std::string("CONDITION_SELECTOR=") + c.selector + "\r\nRULEENABLED=NO\r\nRULECONTINUE=\r\n");
        qor::TextMap r;
        ASSERT_EQ(APP_load_filter_rule(filter + "/s.ini", &r), 1);
        EXPECT_EQ(r["CONDITION_SELECTOR"], c.want) << c.selector;
        EXPECT_EQ(r["RULEENABLED"], "NO");
        EXPECT_EQ(r["RULECONTINUE"], "YES");
    }

    // A failed read must leave the map alone, without even the defaults.
    qor::TextMap untouched{{"X", "1"}};
    EXPECT_EQ(APP_load_filter_rule(filter + "/missing.ini", &untouched), 0);
    EXPECT_EQ(untouched, (qor::TextMap{{"X", "1"}}));
    EXPECT_EQ(APP_load_filter_rule(filter + "/a.ini", nullptr), 0);
}

TEST_F(FilterTest, WriterOrderAndRoundTrip)
{
    qor::TextMap rule;
    // Filled from the highest number down and with the names out of order, so the sorted file
    // below cannot come from the order of insertion. The values contain # and = to test the round
    // trip.
    for (int n = 2; n >= 1; --n)
        for (const char* k : {"ON", "KEY", "IF", "HAS"})
            rule["CONDITION" + std::to_string(n) + "_" + k] = std::string(k) + " #=" + std::to_string(n);
    rule["CONDITION_SELECTOR"] = "OR";
    rule["ACTION1"] = "ACT_MOVE_MSG";
    rule["ACTION1_P1"] = "Spam Folder";
    rule["RULECONTINUE"] = "NO";
    rule["RULEENABLED"] = "YES";
    rule["TARGET_NAME"] = "bob";
    rule["TARGET_DOMAIN"] = "example.org";
    rule["TARGET_DEPARTMENT"] = "Sales";
    rule[""] = "dropped";

    const std::string path = filter + "/Rule.ini";
    ASSERT_EQ(APP_write_filter_rule(path, &rule), 1);
    // After the two header lines the keys are in byte order. Digits come before the underscore,
    // which puts CONDITION1 and CONDITION2 ahead of CONDITION_SELECTOR.
    EXPECT_EQ(dir.read(path),
              "# THIS FILE IS STORED IN UTF8 NO BOM\r\n# MAX 1000 CONDITIONS PER FILE\r\n"
              "ACTION1=ACT_MOVE_MSG\r\nACTION1_P1=Spam Folder\r\n"
              "CONDITION1_HAS=HAS #=1\r\nCONDITION1_IF=IF #=1\r\nCONDITION1_KEY=KEY #=1\r\nCONDITION1_ON=ON #=1\r\n"
              "CONDITION2_HAS=HAS #=2\r\nCONDITION2_IF=IF #=2\r\nCONDITION2_KEY=KEY #=2\r\nCONDITION2_ON=ON #=2\r\n"
              "CONDITION_SELECTOR=OR\r\nRULECONTINUE=NO\r\nRULEENABLED=YES\r\n"
              "TARGET_DEPARTMENT=Sales\r\nTARGET_DOMAIN=example.org\r\nTARGET_NAME=bob\r\n");

    qor::TextMap back;
    ASSERT_EQ(APP_load_filter_rule(path, &back), 1);
    // The empty key was never written, so it must go before the maps can be equal.
    rule.erase("");
    EXPECT_EQ(back, rule);

    // A line break in a value cannot start a key of its own.
    qor::TextMap hostile{{"ACTION1_P1", "x\r\nACTION1=ACT_DELE_MSG"}};
    ASSERT_EQ(APP_write_filter_rule(path, &hostile), 1);
    qor::TextMap read;
    APP_load_filter_rule(path, &read);
    EXPECT_FALSE(read.count("ACTION1"));
    // The two line-break characters each became a space, so the text stays one value on one line.
    EXPECT_EQ(read["ACTION1_P1"], "x  ACTION1=ACT_DELE_MSG");

    EXPECT_EQ(APP_write_filter_rule("", &rule), 0);
    EXPECT_EQ(APP_write_filter_rule(path, nullptr), 0);
    // The writer does not create missing folders.
    EXPECT_EQ(APP_write_filter_rule(filter + "/no/such/folder/r.ini", &rule), 0);
}

TEST_F(FilterTest, ListingTakesIniFilesUnderFoldedNames)
{
    put("Spam.ini", "A=1\r\n");
    put("b.INI", "A=1\r\n");
    put("notes.txt", "x");
    // A file named just "ini" has no extension, and folder.ini below is a directory. Neither may
    // be listed.
    put("ini", "x");
    std::filesystem::create_directories(filter + "/folder.ini");
    APP_load_filter_list();
    // The key is the folded name used for lookups; the value keeps the spelling on disk, which is
    // needed to open the file.
    EXPECT_EQ(*cmap_filters.snapshot(), (qor::TextMap{{"b.ini", "b.INI"}, {"spam.ini", "Spam.ini"}}));

    // Names equal but for case give one entry.
    put("SPAM.ini", "A=1\r\n");
    APP_load_filter_list();
    EXPECT_EQ(cmap_filters.size(), 2u);

    // A rebuild requested while one runs does nothing.
    std::filesystem::remove(filter + "/b.INI");
    // Setting the flag by hand stands in for a rebuild in progress. The call must return without
    // touching the list, so the deleted b.INI is still there until the flag is cleared and the
    // list is loaded again.
    i_filter_list_busy = 1;
    APP_load_filter_list();
    EXPECT_TRUE(cmap_filters.contains("b.ini"));
    i_filter_list_busy = 0;
    APP_load_filter_list();
    EXPECT_FALSE(cmap_filters.contains("b.ini"));

    // No folder: no rules.
    cmap_folders.update([](qor::ConfigMap& m) { m.erase("FILTER"); });
    APP_load_filter_list();
    EXPECT_TRUE(cmap_filters.empty());
}

TEST_F(FilterTest, RulePathsAreResolvedAndChecked)
{
    put("Spam.ini", "A=1\r\n");
    std::string path;
    // Found in another letter case and returned as it is spelled on disk, although this test never
    // loads the list.
    ASSERT_EQ(APP_get_filter_rule_path("spam.INI", path), 1);
    EXPECT_EQ(path, filter + "/Spam.ini");
    // A name without a file is accepted too, so a new rule can be saved under it.
    ASSERT_EQ(APP_get_filter_rule_path("New rule.ini", path), 1);
    EXPECT_EQ(path, filter + "/New rule.ini");
    // Names that are empty, point to a folder, leave the folder or hold a line break are refused.
    for (const char* bad : {"", ".", "..", "../config.ini", "a/b.ini", "x\ny.ini"})
        EXPECT_EQ(APP_get_filter_rule_path(bad, path), 0) << bad;
}

TEST_F(FilterTest, EnginePassesNeverSeeAnEmptyListDuringRebuilds)
{
    for (int i = 0; i < 20; ++i) put("rule" + std::to_string(i) + ".ini", "RULEENABLED=YES\r\n");
    // Must run before the threads start, or they would count the still empty list as bad.
    APP_load_filter_list();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> passes;
    for (int t = 0; t < 3; ++t)
        passes.emplace_back([&] {
            while (!stop.load()) {
                auto list = cmap_filters.snapshot();  // one pass holds its list
                // A list that is not complete shows as a size other than 20. The loading flag must
                // not be visible to a pass either.
                if (list->size() != 20 || i_filters_loading.load()) ++bad;
            }
        });
    for (int i = 0; i < 300; ++i) APP_load_filter_list();
    stop = true;
    for (auto& t : passes) t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
