// Virtual path resolution, mapping through a session's mounts, and the file
// finder of a mounted folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/AppState.h"
#include "message/MountMap.h"

namespace fs = std::filesystem;

// Each row joins an argument to the current folder and checks both the result code and the path
// written. A ".." is accepted only when it is the whole argument: from "/INBOX/Sub" it gives
// "/INBOX", while "../Sent" and "a..b" are refused.
TEST(VfsResolve, Table)
{
    // The expect text of a row with ok 0 is never compared, because a refusal must leave the
    // output alone.
    struct Case {
        const char* current;
        const char* arg;
        int mode;
        int ok;
        const char* expect;
    } cases[] = {
        {"/INBOX", "Sent", 0, 1, "/INBOX/Sent"},
        {"/INBOX", "/Sent", 0, 1, "/Sent"},
        {"/INBOX", ".", 0, 1, "/INBOX"},
        {"/INBOX", "./", 0, 1, "/INBOX"},
        {"/INBOX", "..", 0, 1, "/"},
        {"/INBOX/Sub", "..", 0, 1, "/INBOX"},
        {"/INBOX/Sub/", "..", 0, 1, "/INBOX"},
        {"/INBOX", "../Sent", 0, 0, ""},
        {"/INBOX", "a..b", 0, 0, ""},
        {"/", "..", 0, 0, ""},
        {"/", "/a//b", 0, 0, ""},
        {"/", "/", 0, 1, "/"},
        {"/", "Box", 0, 1, "/Box"},
        {"/", "Box/", 0, 1, "/Box"},
        {"", "Box", 0, 1, "/Box"},
        {"/A/", "b", 0, 1, "/A/b"},
        {"/", "Box*", 0, 1, "/Box*"},
        {"/", "Box*", 1, 0, ""},
        {"/", "Box?", 1, 0, ""},
        {"/", "a:b", 0, 0, ""},
        {"/", "a\\b", 0, 0, ""},
        {"/", "a\"b", 1, 0, ""},
        {"/", "a|b", 2, 1, "/a|b"},   // other modes check no characters
        {"INBOX", "..", 0, 0, ""},    // no "/" at all
        {"x", "Box", 0, 0, ""},       // a result not beginning with "/"
    };
    for (const Case& c : cases) {
        // The seed shows whether a refused call wrote to its output.
        std::string out = "unchanged";
        int r = UTL_vfs_resolve_path(c.current, c.arg, out, c.mode);
        EXPECT_EQ(r, c.ok) << c.current << " + " << c.arg << " mode " << c.mode;
        if (c.ok) EXPECT_EQ(out, c.expect) << c.current << " + " << c.arg;
        else EXPECT_EQ(out, "unchanged") << c.current << " + " << c.arg;
    }
}

// A failed call here clears its output, unlike UTL_vfs_resolve_path, which leaves it. The "junk"
// seed must therefore become an empty string for "/", "" and "ab".
TEST(VfsParent, Table)
{
    struct Case {
        const char* path;
        int ok;
        const char* parent;
    } cases[] = {
        {"/x", 1, "/"}, {"/a/b", 1, "/a"}, {"/a/b/", 1, "/a"}, {"/", 0, ""}, {"", 0, ""}, {"ab", 0, ""},
    };
    for (const Case& c : cases) {
        std::string parent = "junk";
        EXPECT_EQ(UTL_vfs_parent_path(c.path, parent), c.ok) << c.path;
        EXPECT_EQ(parent, c.parent) << c.path;
    }
}

// Gives each test its own directory tree and puts the process-wide folder map back afterwards, so
// a test may change cmap_folders freely.
class VfsMapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qor-mountmap-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // Only "a" holds "Archive/Sub", spelled with capitals, which gives the case-insensitive
        // lookup something to find. "outside" is a sibling of "a", so it lies beyond any mount of
        // "a".
        fs::create_directories(root_ + "/a/Archive/Sub");
        fs::create_directories(root_ + "/b");
        fs::create_directories(root_ + "/null");
        fs::create_directories(root_ + "/outside");
        // Keeps a copy of the map's contents, since a test may set or erase entries before
        // TearDown restores them.
        saved_folders_ = *cmap_folders.snapshot();
    }
    void TearDown() override
    {
        cmap_folders.replace(saved_folders_);
        fs::remove_all(root_);
    }
    std::string root_;
    qor::ConfigMap saved_folders_;
};

// "/ARCHIVE/2023/Jan" falls under both "/" and "/archive". The longer key wins, and the rest of
// the request, "2023/Jan", is joined to "b" with its own spelling.
TEST_F(VfsMapTest, LongestMountWinsAndTailKeepsRequestCase)
{
    std::map<std::string, std::string> mounts = {
        {"/", root_ + "/a"},
        {"/archive", root_ + "/b/"},  // keys are stored case-folded; a trailing "/" is harmless
    };
    // With no tail left, as in "/Archive", the target comes back exactly as configured, trailing
    // "/" included. Paths with ".", ".." or an empty component, and paths not starting with "/",
    // give 0 and no targets.
    struct Case {
        const char* vpath;
        int ok;
        std::vector<std::string> expect;
    } cases[] = {
        {"/", 1, {root_ + "/a"}},
        {"/INBOX", 1, {root_ + "/a/INBOX"}},
        {"/INBOX/Sent/", 1, {root_ + "/a/INBOX/Sent"}},
        {"/Archive", 1, {root_ + "/b/"}},
        {"/ARCHIVE/2023/Jan", 1, {root_ + "/b/2023/Jan"}},
        {"/x/./y", 0, {}},
        {"/x/../../outside", 0, {}},
        {"/x//y", 0, {}},
        {"INBOX", 0, {}},
        {"", 0, {}},
    };
    for (const Case& c : cases) {
        // The mapper appends to its output, so each row needs an empty vector.
        std::vector<std::string> out;
        EXPECT_EQ(UTL_vfs_map_to_real_paths(c.vpath, mounts, out, 0), c.ok) << c.vpath;
        EXPECT_EQ(out, c.expect) << c.vpath;
    }
}

TEST_F(VfsMapTest, ExistingComponentsResolveIgnoringCase)
{
    std::map<std::string, std::string> mounts = {{"/", root_ + "/a"}};
    std::vector<std::string> out;
    // "ARCHIVE" and "sub" exist on disk as "Archive" and "Sub" and take that spelling. "New" does
    // not exist, so it stays as requested and the call still succeeds.
    ASSERT_EQ(UTL_vfs_map_to_real_paths("/ARCHIVE/sub/New", mounts, out, 0), 1);
    EXPECT_EQ(out, std::vector<std::string>{root_ + "/a/Archive/Sub/New"});
}

TEST_F(VfsMapTest, MergedTargetsEachGetTheTail)
{
    // One mount can name several folders separated by "*". The doubled "*" at the end leaves empty
    // pieces, which must not become targets.
    std::map<std::string, std::string> mounts = {{"/", root_ + "/a*" + root_ + "/b**"}};
    // The existing entry must survive, which shows that results are added behind what the caller
    // already has.
    std::vector<std::string> out{"kept"};
    ASSERT_EQ(UTL_vfs_map_to_real_paths("/x/y", mounts, out, 0), 1);
    EXPECT_EQ(out, (std::vector<std::string>{"kept", root_ + "/a/x/y", root_ + "/b/x/y"}));
}

TEST_F(VfsMapTest, SymbolicLinkOutOfTheMountIsRefused)
{
    // The requested path contains no "..", so its text looks harmless; only following the link
    // shows that it ends outside "a".
    ASSERT_EQ(::symlink((root_ + "/outside").c_str(), (root_ + "/a/escape").c_str()), 0);
    std::map<std::string, std::string> mounts = {{"/", root_ + "/a"}};
    std::vector<std::string> out;
    EXPECT_EQ(UTL_vfs_map_to_real_paths("/escape/file", mounts, out, 0), 0);
    EXPECT_TRUE(out.empty());
}

TEST_F(VfsMapTest, NoMountAndWipeMode)
{
    // There is no "/" mount to fall back on, so "/Other" matches nothing.
    std::map<std::string, std::string> mounts = {{"/inbox", root_ + "/a"}};
    std::vector<std::string> out;
    EXPECT_EQ(UTL_vfs_map_to_real_paths("/Other", mounts, out, 0), 0);

    cmap_folders.set("NULL", root_ + "/null");
    // The last argument turns wipe mode on. The result is then the NULL folder itself, without the
    // tail "x", even though "/inbox" would match.
    EXPECT_EQ(UTL_vfs_map_to_real_paths("/INBOX/x", mounts, out, 1), 1);
    EXPECT_EQ(out, std::vector<std::string>{root_ + "/null"});
    out.clear();
    EXPECT_EQ(UTL_vfs_map_to_real_paths("/INBOX/x", mounts, out, 0), 1);  // wipe off: the mount
    EXPECT_EQ(out, std::vector<std::string>{root_ + "/a/x"});
    cmap_folders.erase("NULL");
    out.clear();
    EXPECT_EQ(UTL_vfs_map_to_real_paths("/Other", mounts, out, 1), 0);  // no NULL folder: mounts as usual
}

TEST_F(VfsMapTest, FindMountedFilesListsPlainFilesOfAllTargets)
{
    // A directory whose name fits "*.eml" must not be listed.
    fs::create_directories(root_ + "/a/Box/dir.eml");
    fs::create_directories(root_ + "/b/Box");
    std::ofstream(root_ + "/a/Box/1.eml") << "x";
    // The pattern matches regardless of case, but the key in the result keeps the name as it is on
    // disk.
    std::ofstream(root_ + "/a/Box/2.EML") << "x";
    std::ofstream(root_ + "/a/Box/note.txt") << "x";
    std::ofstream(root_ + "/b/Box/1.eml") << "y";
    std::map<std::string, std::string> mounts = {{"/", root_ + "/a*" + root_ + "/b"}};
    std::map<std::string, std::string> found;
    // "/box" has to be found as "Box" in both targets. The empty callback means that nothing
    // interrupts the search.
    UTL_vfs_find_mounted_files("/box", "*.eml", mounts, 0, {}, found);
    std::map<std::string, std::string> expect = {
        {"1.eml", root_ + "/b/Box/1.eml"},  // the later folder's file replaces the earlier one
        {"2.EML", root_ + "/a/Box/2.EML"},
    };
    EXPECT_EQ(found, expect);

    found.clear();
    // A callback that returns true at once stops the search before any file is collected.
    UTL_vfs_find_mounted_files("/box", "*.eml", mounts, 0, [] { return true; }, found);
    EXPECT_TRUE(found.empty());
    // A path the mapper refuses yields no files, even with a pattern that fits every name.
    UTL_vfs_find_mounted_files("/box/../..", "*", mounts, 0, {}, found);
    EXPECT_TRUE(found.empty());
}
