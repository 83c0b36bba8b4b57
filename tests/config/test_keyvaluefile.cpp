// KeyValueFile layout, value escaping and the single-key writer of config.ini.
#include "ConfigTestDir.h"

#include <gtest/gtest.h>

#include <filesystem>

using qor::KeyValueFlavor;

// Lines end at LF alone. The CR of a CR LF pair disappears by trimming, while one in mid-line
// stays in the text. Comment lines are returned too; leaving them out is the job of
// kvf_parse_line.
TEST(KeyValueFile, LinesAreSplitAtLfTrimmedAndBlankOnesSkipped)
{
    auto lines = qor::kvf_lines("  A = 1 \r\n\n\n\t# note\r\nB=2\rC\n   \n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "A = 1");
    EXPECT_EQ(lines[1], "# note");
    EXPECT_EQ(lines[2], "B=2\rC");  // a lone CR does not end a line
}

// The first equals sign splits key from value, so a=b=c stays whole as a value. A line without one
// is a key with an empty value under config but no entry under list. Only list cuts a comment off
// at #; config and record keep it in the value.
TEST(KeyValueFile, EntriesByFlavour)
{
    struct Case {
        const char* line;
        KeyValueFlavor flavor;
        bool entry;
        const char* key;
        const char* value;
        const char* comment;
    };
    const Case cases[] = {
        {"KEY = a=b=c", KeyValueFlavor::config, true, "KEY", "a=b=c", ""},
        {"KEY=v # not a comment", KeyValueFlavor::config, true, "KEY", "v # not a comment", ""},
        {"LONELY", KeyValueFlavor::config, true, "LONELY", "", ""},
        {"# X=1", KeyValueFlavor::config, false, "", "", ""},
        {" = v", KeyValueFlavor::config, true, "", "v", ""},
        {"DENY=10.0.0.1 # spammer", KeyValueFlavor::list, true, "DENY", "10.0.0.1", "spammer"},
        {"LONELY", KeyValueFlavor::list, false, "", "", ""},
        {"RULENAME=a#b", KeyValueFlavor::record, true, "RULENAME", "a#b", ""},
        {"\xEF\xBB\xBFKEY=1", KeyValueFlavor::config, true, "\xEF\xBB\xBFKEY", "1", ""},  // a BOM is not skipped
    };
    for (const Case& c : cases) {
        qor::KeyValueEntry e;
        bool got = qor::kvf_parse_line(c.line, c.flavor, e);
        EXPECT_EQ(got, c.entry) << c.line;
        // The fields are compared only for real entries, since nothing is expected of them when
        // the parser returns false.
        if (got && c.entry) {
            EXPECT_EQ(e.key, c.key) << c.line;
            EXPECT_EQ(e.value, c.value) << c.line;
            EXPECT_EQ(e.comment, c.comment) << c.line;
        }
    }
}

TEST(KeyValueFile, FormatWritesHeaderAndCrLf)
{
    // The flag adds the header line. A key with an empty value is still written, as B=, so it is
    // not lost when the file is read back.
    EXPECT_EQ(qor::kvf_format({{"A", "1", {}}, {"B", "", {}}}, true),
              "# THIS FILE IS STORED IN UTF8 NO BOM\r\nA=1\r\nB=\r\n");
    EXPECT_EQ(qor::kvf_format({{"A", "1", {}}}, false), "A=1\r\n");
}

TEST(KeyValueFile, IniEscapeRoundTrip)
{
    // Escaping trims the outer blanks first, so the round trip returns the trimmed text and not
    // the original. The equals sign becomes %3D and each line break a backslash with a letter,
    // which keeps the value on one line.
    std::string t = "  a=b\r\nc  ";
    UTL_str_ini_escape(t);
    EXPECT_EQ(t, "a%3Db\\r\\nc");
    UTL_str_ini_unescape(&t);
    EXPECT_EQ(t, "a=b\r\nc");
    UTL_str_ini_unescape(nullptr);  // ignored
    std::string typed = "C:\\new";  // a typed backslash-n comes back as a line break
    UTL_str_ini_unescape(&typed);
    // In this literal the \n is a real LF, so the expected text is C: followed by a line break and
    // ew.
    EXPECT_EQ(typed, "C:\new");
}

TEST(WriteConfigKey, ReplacesEveryMatchingLineAndNormalisesTheFile)
{
    ConfigTestDir dir;
    // The key is found in any case and with blanks around it, so both smtp_port lines are
    // rewritten in their places. The rewrite also drops blank lines and turns LF into CR LF, while
    // comment lines keep their inner blanks.
    dir.write_config("# THIS FILE IS STORED IN UTF8 NO BOM\n\n  smtp_port = 26\nA=1\n\nSMTP_PORT=27\n#  kept comment\n");
    EXPECT_EQ(APP_write_config_key("SMTP_PORT", "2525"), 1);
    EXPECT_EQ(dir.read_config(),
              "# THIS FILE IS STORED IN UTF8 NO BOM\r\nSMTP_PORT=2525\r\nA=1\r\nSMTP_PORT=2525\r\n#  kept comment\r\n");
    EXPECT_EQ(cmap_config.value("SMTP_PORT"), "2525");
}

TEST(WriteConfigKey, AbsentKeyIsAppended)
{
    ConfigTestDir dir;
    dir.write_config("A=1\r\n");
    EXPECT_EQ(APP_write_config_key("DEBUG_PIPE", "KICKUSER:bob"), 1);
    // The new key goes to the end, and a file that had no header line does not gain one.
    EXPECT_EQ(dir.read_config(), "A=1\r\nDEBUG_PIPE=KICKUSER:bob\r\n");
}

TEST(WriteConfigKey, MissingFileIsNotCreatedButTheMapIsSet)
{
    ConfigTestDir dir;
    // An absent file still counts as success, and the value lives in memory only.
    EXPECT_EQ(APP_write_config_key("ACCOUNT_CAPTURE", "YES"), 1);
    EXPECT_FALSE(std::filesystem::exists(dir.config_path()));
    EXPECT_EQ(cmap_config.value("ACCOUNT_CAPTURE"), "YES");
}

TEST(WriteConfigKey, NoConfigFolderChangesNothing)
{
    ConfigTestDir dir;
    cmap_folders.clear();
    // A missing folder, unlike a missing file, is a failure: the call returns 0 before it touches
    // the map.
    EXPECT_EQ(APP_write_config_key("A", "1"), 0);
    EXPECT_FALSE(cmap_config.contains("A"));
}

TEST(WriteConfigKey, LineBreaksAndNulAreRefused)
{
    // Neither the file nor the map changes: a key or value holding CR, LF
    // or NUL would add lines (keys) of its own.
    struct Case {
        // These are strings and not character pointers because some cases hold a NUL, which would
        // end a C string early. The explicit lengths serve the same purpose: 14 is twelve
        // characters, the NUL and the x.
        std::string key, value;
    };
    const Case cases[] = {
        {"DEBUG_PIPE", "KICKUSER:bob\r\nDEBUG_LEVEL=9"},
        {"DEBUG_PIPE", "KICKUSER:bob\nDEBUG_LEVEL=9"},
        {"DEBUG_PIPE", "KICKUSER:bob\rDEBUG_LEVEL=9"},
        {"DEBUG_PIPE", std::string("KICKUSER:bob\0x", 14)},
        {"DEBUG_PIPE", "\n"},
        {"DEBUG_LEVEL=9\r\nDEBUG_PIPE", "SMTP"},
        {std::string("DEBUG_PIPE\0", 11), "SMTP"},
    };
    for (const Case& c : cases) {
        ConfigTestDir dir;
        dir.write_config("A=1\r\nDEBUG_PIPE=\r\n");
        // The map starts out equal to the file, so a refused call that changed either of them
        // shows up below.
        cmap_config.set("DEBUG_PIPE", "");
        EXPECT_EQ(APP_write_config_key(c.key, c.value), 0) << c.key << "=" << c.value;
        EXPECT_EQ(dir.read_config(), "A=1\r\nDEBUG_PIPE=\r\n") << c.key << "=" << c.value;
        EXPECT_EQ(cmap_config.value("DEBUG_PIPE"), "");
        EXPECT_FALSE(cmap_config.contains("DEBUG_LEVEL"));
    }
    EXPECT_TRUE(qor::kvf_config_text_breaks_line(std::string_view("a\0", 2)));
    // Bytes above 127, blanks, tabs and equals signs do not break a line and must be accepted.
    EXPECT_FALSE(qor::kvf_config_text_breaks_line("KICKUSER:b\xC3\xB6 \t="));
}

TEST(WriteConfigKey, LongFileIsNotCutAtTheReadLimit)
{
    ConfigTestDir dir;
    std::string text;
    // The text grows to at least 70,000 bytes. The writer puts back what it has read, so a read
    // that stopped early would delete the remaining keys, LAST first of all. Lines already end in
    // CR LF, so rewriting leaves them unchanged and the comparison can be exact.
    for (int i = 0; text.size() < 70000; ++i) text += "KEY_" + std::to_string(i) + "=" + std::string(40, 'x') + "\r\n";
    text += "LAST=1\r\n";
    dir.write_config(text);
    APP_write_config_key("NEW", "2");
    EXPECT_EQ(dir.read_config(), text + "NEW=2\r\n");
}
