// The server-side checks of the lists and rules tabs: the file texts built
// from what the page sends (the writers trim the end), the rule names accepted, and the address of a
// published rule file.
#include "console/ListsTab.h"
#include "console/RuleEditor.h"
#include "console/RulesTab.h"
#include "core/AppState.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace qor::console;

// lists_ip_body turns the page's text, with a br tag after each line, into file text with CRLF
// after each line. The whole line is upper-cased, comments included, so "white=192.168.*.*
// #office" becomes "WHITE=192.168.*.* #OFFICE". The tag is found in either case, as the "<Br>" row
// shows, and blanks around the whole text are dropped.
TEST(ListsTab, IpAccessTextFromThePage)
{
    // One text as sent. The last member holds the expected file text when ok is true and the
    // expected error message when it is false.
    struct Case {
        const char* sent;
        bool ok;
        const char* body_or_error;
    };
    // The refusals differ in cause. "10.0.0" has only three parts, so it fails as an address,
    // while SMTP_ENABLED is a setting rather than a list key and fails as syntax. A raw CRLF
    // inside one sent line is refused although both halves would pass alone, because it would
    // smuggle a second line into the file. "BLACK= #only a comment" has nothing left as its
    // keyword once the comment is set aside.
    const Case cases[] = {
        {"ALLOW_SMTP_OPEN_RELAY=10.0.0.1<br>white=192.168.*.* #office<br>BLACK=spam<br>DENY=*.*.*.*<br>"
         "ALLOW=127.0.0.1<br>",
         true,
         "ALLOW_SMTP_OPEN_RELAY=10.0.0.1\r\nWHITE=192.168.*.* #OFFICE\r\nBLACK=SPAM\r\nDENY=*.*.*.*\r\nALLOW=127.0.0.1\r\n"},
        {"  ALLOW=*.*.*.*<Br>DENY=10.0.0.0/8<br>  ", true, "ALLOW=*.*.*.*\r\nDENY=10.0.0.0/8\r\n"},
        {"ALLOW=*.*.*.*<br>DENY=10.0.0<br>", false, "Illegal IP address or IP range"},
        {"ALLOW=*.*.*.*<br>DENY=1.2.3.4\r\nWHITE=5.6.7.8<br>", false, "Incorrect syntax"},
        {"ALLOW=*.*.*.*<br>SMTP_ENABLED=NO<br>", false, "Incorrect syntax"},
        {"BLACK= #only a comment<br>ALLOW=*.*.*.*", false, "Keyword must not be blank"},
        {"ALLOW=*.*.*.*<br>junk", false, "Incorrect syntax"},
    };
    for (const Case& c : cases) {
        std::string body, error;
        EXPECT_EQ(lists_ip_body(c.sent, body, error), c.ok) << c.sent;
        EXPECT_EQ(c.ok ? body : error, c.body_or_error) << c.sent;
    }
}

// lists_keep_entries takes the text about to be written, the key whose entries must survive, and
// the entries loaded from the file: exact addresses, patterns, and comments looked up by address.
// What the text lacks is appended as further lines under that key, exact ones before patterns.
TEST(ListsTab, FileWithoutDefaultLineKeepsItsAllowEntries)
{
    // The "*.*.*.*" entry among the exact ones stands for the default line. None of the results
    // below gains it as an appended line, not even where the page's text lacks it.
    const qor::TextMap exact{{"10.1.1.1", "1"}, {"*.*.*.*", "1"}}, patterns{{"192.168.*.*", "1"}},
        comments{{"10.1.1.1", "lab"}};
    // The page's write: "allow all" with the DENY entries it showed.
    const std::string page = "ALLOW=*.*.*.*\r\nDENY=1.2.3.4\r\n";
    // The page text already ends in CRLF, so no second break is put in before the first kept line,
    // and the last line gets none. The comment "lab" comes back upper-cased, in the form the
    // page's own writer gives it.
    EXPECT_EQ(lists_keep_entries(page, "ALLOW", exact, patterns, comments),
              page + "ALLOW=10.1.1.1 #LAB\r\nALLOW=192.168.*.*");
    // An entry the page already wrote (a prefix of another does not count).
    EXPECT_EQ(lists_keep_entries("ALLOW=10.1.1.1 #LAB\r\nALLOW=192.168.*.*", "ALLOW", exact, patterns, comments),
              "ALLOW=10.1.1.1 #LAB\r\nALLOW=192.168.*.*");
    EXPECT_EQ(lists_keep_entries("ALLOW=10.1.1.10", "ALLOW", exact, {}, {}), "ALLOW=10.1.1.10\r\nALLOW=10.1.1.1");
    // The key is a parameter: the same merge keeps DENY entries when the page's default is to
    // deny.
    EXPECT_EQ(lists_keep_entries("DENY=*.*.*.*", "DENY", {{"5.5.5.5", "1"}}, {}, {}), "DENY=*.*.*.*\r\nDENY=5.5.5.5");
    // With nothing loaded there is nothing to append, and the text comes back unchanged.
    EXPECT_EQ(lists_keep_entries("DENY=*.*.*.*", "ALLOW", {}, {}, {}), "DENY=*.*.*.*");
}

// lists_pair_body takes name=value lines, each closed by a br tag, and lower-cases both sides. One
// bad line refuses the whole text, so a list is not saved in part.
TEST(ListsTab, AliasAndLimitTextFromThePage)
{
    struct Case {
        const char* sent;
        bool ok;
        const char* body;
    };
    const Case cases[] = {
        {"Sales@Example.test=Bob@example.test<br>*@old.test=*@new.test<br>", true,
         "sales@example.test=bob@example.test\r\n*@old.test=*@new.test\r\n"},
        {"", true, ""},
        {"foo<br>", false, ""},
        {"a=b=c<br>", false, ""},
        {"=b<br>", false, ""},
        {"a= <br>", false, ""},
        {"a=b<br>c=d\ne=f<br>", false, ""},
        {"a=b<br>c<BR>d=e", false, ""},  // "c" alone, after the tag in either case
        // What the loader would cut or skip: a value from "#" on, a line
        // that begins with "#".
        {"a=#b<br>", false, ""},
        {"a=b#c<br>", false, ""},
        {"a=b #note<br>", false, ""},
        {"#a=b<br>", false, ""},
        {" #a=b<br>", false, ""},
        {"a#x@example.test=b@example.test<br>", true, "a#x@example.test=b@example.test\r\n"},
    };
    for (const Case& c : cases) {
        std::string body, error;
        EXPECT_EQ(lists_pair_body(c.sent, body, error), c.ok) << c.sent;
        // Each refusal here carries the same message, so the table needs no error column.
        EXPECT_EQ(c.ok ? body : error, c.ok ? c.body : "Incorrect syntax") << c.sent;
    }
}

TEST(RulesTab, RuleNames)
{
    // The last name has 32 characters, the longest accepted here; the last bad name below has 33.
    // A single dot and non-ASCII letters pass.
    for (const char* good : {"Spam", "Default SPAM Filter", "Untitled 20240305070809", "règle-1", "a.b",
                             "12345678901234567890123456789012"})
        EXPECT_TRUE(rule_name_is_valid(good)) << good;
    // Path separators and ".." would let a name point outside the rules folder. The dots are
    // refused even in the middle, as in "a..b".
    for (const char* bad : {"", "a/b", "a\\b", "..", "a..b", "a:b", "a;b", "a=b", "a|b", "a*b", "a?b", "a\"b",
                            "a'b", "a%b", "a<b", "a>b", "tab\there", "123456789012345678901234567890123"})
        EXPECT_FALSE(rule_name_is_valid(bad)) << bad;
    // The explicit length keeps the NUL in the string. Built from the bare literal it would stop
    // at "a", which is a valid name, and the test would check nothing.
    EXPECT_FALSE(rule_name_is_valid(std::string("a\0b", 3)));
    // The extension is matched in either case, and what stands before it must itself be a valid
    // rule name, so ".ini" alone fails.
    EXPECT_TRUE(rule_file_name_is_valid("Spam.INI"));
    EXPECT_FALSE(rule_file_name_is_valid("Spam.txt"));
    EXPECT_FALSE(rule_file_name_is_valid(".ini"));
    EXPECT_FALSE(rule_file_name_is_valid("../config.ini"));
}

TEST(RulesTab, DownloadAddress)
{
    // Port 443 is the https default and is left out of the address; another port is written after
    // the host. Spaces become %20. An unescaped "#" would start the fragment and cut the file name
    // short.
    EXPECT_EQ(rule_download_address("rules.example.test", 443, "Default SPAM Filter.ini"),
              "https://rules.example.test/download/Default%20SPAM%20Filter.ini");
    EXPECT_EQ(rule_download_address("localhost", 8443, "a#b&c+d.ini"), "https://localhost:8443/download/a%23b%26c%2Bd.ini");
}

namespace {

// A FILTER folder of its own for the editor's saves.
struct FilterFolder {
    std::filesystem::path dir;
    // The process id keeps test runs going on at the same time apart, and the first remove_all
    // clears what an earlier process with the same id may have left. The editor finds the folder
    // through the shared cmap_folders, so only one of these may live at a time.
    FilterFolder()
    {
        dir = std::filesystem::path(testing::TempDir()) / ("qor-rules-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        cmap_folders.set("FILTER", dir.string());
    }
    // The entry goes before the folder does, so later tests do not find a FILTER path that no
    // longer exists.
    ~FilterFolder()
    {
        cmap_folders.erase("FILTER");
        std::filesystem::remove_all(dir);
    }
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // editor can read the whole file at once.
    void write(const std::string& name, const std::string& text) const { std::ofstream(dir / name) << text; }
    // A file that cannot be opened reads as empty text.
    std::string read(const std::string& name) const
    {
        std::ifstream f(dir / name);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // The order of directory_iterator is unspecified, so the names are sorted before they are
    // compared with a fixed list.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

// Without a page the editor's questions answer No (the console's rule for
// message boxes asked off its loop).
TEST(RuleEditor, SaveRefusesLineBreaksAndKeepsUnknownKeys)
{
    FilterFolder f;
    // X-LOCAL is a key the editor has no field for. It is followed through a rewrite and then a
    // rename.
    f.write("a.ini", "# THIS FILE IS STORED IN UTF8 NO BOM\r\nACTION1=ACT_DELE_MSG\r\nX-LOCAL=keep\r\n");
    f.write("b.ini", "# THIS FILE IS STORED IN UTF8 NO BOM\r\nACTION1=ACT_SPAM_MSG\r\n");
    {
        RuleEdit edit("a.ini");
        EXPECT_EQ(edit.m_values["IDH_RULENAME"], "a");
        EXPECT_EQ(edit.m_values["IDH_ACTION"], "ACT_DELE_MSG");
        // Written as it stands, this keyword would add a second ACTION1 line and change what the
        // rule does. SaveRule returns 0 when it refuses and 1 when it has saved.
        edit.m_values["IDH_RULE_KEYWORD1"] = "x\r\nACTION1=ACT_FORW_MSG";
        EXPECT_EQ(edit.SaveRule(), 0);
        EXPECT_EQ(f.read("a.ini").find("ACT_FORW_MSG"), std::string::npos);
        // Onto another rule: asked, and No keeps both.
        edit.m_values["IDH_RULE_KEYWORD1"] = "weekly";
        // "B" differs from b.ini only in case, and that is enough to count as the other rule's
        // file.
        edit.m_values["IDH_RULENAME"] = "B";
        EXPECT_EQ(edit.SaveRule(), 0);
        EXPECT_EQ(f.names(), (std::vector<std::string>{"a.ini", "b.ini"}));
        // Case only: the same file, rewritten.
        edit.m_values["IDH_RULENAME"] = "A";
        EXPECT_EQ(edit.SaveRule(), 1);
        EXPECT_EQ(f.names(), (std::vector<std::string>{"a.ini", "b.ini"}));
        // The field IDH_RULE_KEYWORD1 is stored under the key CONDITION1_KEY.
        EXPECT_NE(f.read("a.ini").find("CONDITION1_KEY=weekly\r\n"), std::string::npos);
        EXPECT_NE(f.read("a.ini").find("X-LOCAL=keep\r\n"), std::string::npos);
    }
    {
        // A rename: the new file first (with the unknown key), then the old one goes.
        RuleEdit edit("A.INI");
        // The rule is found although the file on disk is a.ini, and the name shown is the one
        // asked for, without its extension.
        EXPECT_EQ(edit.m_values["IDH_RULENAME"], "A");
        edit.m_values["IDH_RULENAME"] = "c";
        EXPECT_EQ(edit.SaveRule(), 1);
        EXPECT_EQ(f.names(), (std::vector<std::string>{"b.ini", "c.ini"}));
        EXPECT_NE(f.read("c.ini").find("X-LOCAL=keep\r\n"), std::string::npos);
    }
    {
        // An empty file name starts a new rule with a generated name. Only the prefix and the
        // length are compared, so the digits may differ from the sample.
        RuleEdit fresh("");
        EXPECT_EQ(fresh.m_values["IDH_RULENAME"].rfind("Untitled ", 0), 0u);
        EXPECT_EQ(fresh.m_values["IDH_RULENAME"].size(), std::string("Untitled 20240305070809").size());
        fresh.m_values["IDH_RULENAME"] = "../escape";
        EXPECT_EQ(fresh.SaveRule(), 0);
        EXPECT_EQ(f.names(), (std::vector<std::string>{"b.ini", "c.ini"}));
    }
}
