/*
 * Checks how relative paths are resolved below a base directory without regard to letter case, and
 * which of them are refused. Each test gets its own real directory tree under /tmp, since the
 * answers depend on what exists on disk. Tests that need folders differing only in case, or
 * symlinks, add them to that tree before asking, and the whole tree is removed afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/PathResolver.h"

namespace fs = std::filesystem;
using namespace qor;

namespace {

class PathResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place with the unique
        // name.
        char tmpl[] = "/tmp/qor-pathresolver-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        base_ = root_ + "/base";
        fs::create_directories(base_ + "/Folder/Sub");
        fs::create_directories(base_ + "/\xC3\x84rger");  // Ärger
        std::ofstream(base_ + "/Folder/Sub/file.txt") << "x";
        fs::create_directories(root_ + "/outside");
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string root_, base_;
};

}  // namespace

TEST_F(PathResolverTest, ResolvesComponentsIgnoringCase) {
    struct Case { std::string rel, expect; } cases[] = {
        {"Folder/Sub/file.txt", "/Folder/Sub/file.txt"},
        {"FOLDER/sub/FILE.TXT", "/Folder/Sub/file.txt"},
        {"\xC3\xA4RGER", "/\xC3\x84rger"},
        {"folder/New/x", "/Folder/New/x"},  // missing parts kept as given
    };
    // Only the part below base_ takes its spelling from disk; the base comes back as it was passed
    // in.
    for (const auto& c : cases) EXPECT_EQ(resolve_path_ci(base_, c.rel), base_ + c.expect) << c.rel;
}

TEST_F(PathResolverTest, ExactMatchComesFirst) {
    fs::create_directories(base_ + "/Inbox");
    fs::create_directories(base_ + "/INBOX");
    EXPECT_EQ(find_component_ci(base_, "Inbox"), "Inbox");
    EXPECT_EQ(find_component_ci(base_, "INBOX"), "INBOX");
    EXPECT_EQ(find_component_ci(base_, "inbox"), "INBOX");  // stable choice among folds
    EXPECT_EQ(find_component_ci(base_, "nothing"), std::nullopt);
}

TEST_F(PathResolverTest, RefusesUnsafeRelativePaths) {
    // The explicit length of 3 keeps the NUL inside the string; without it the string would end at
    // "a", which is a harmless name.
    const std::string bad[] = {"", ".", "..", "a/../b", "../base", "/etc/passwd", "a//b", "a/",
                               std::string("a\0b", 3), "a\x01", "tab\there", "del\x7F"};
    for (const auto& rel : bad) {
        EXPECT_FALSE(relative_path_is_safe(rel)) << rel;
        // The join has to refuse these by itself, so a caller need not ask relative_path_is_safe
        // first.
        EXPECT_EQ(safe_path_join(base_, rel), std::nullopt) << rel;
    }
    EXPECT_EQ(safe_path_join(base_, "folder/sub"), base_ + "/Folder/Sub");
    EXPECT_EQ(safe_path_join(base_, "new name \xC3\xA9"), base_ + "/new name \xC3\xA9");
}

TEST_F(PathResolverTest, SymlinkEscapeIsRefused) {
    fs::create_directory_symlink(root_ + "/outside", base_ + "/out");
    fs::create_directory_symlink(base_ + "/Folder", base_ + "/alias");
    fs::create_symlink(root_ + "/missing", base_ + "/dangling");

    EXPECT_EQ(safe_path_join(base_, "out/x"), std::nullopt);
    EXPECT_EQ(safe_path_join(base_, "OUT"), std::nullopt);
    // The target does not exist, but it would lie in root_, outside the base, so the link is
    // refused rather than treated as a missing name.
    EXPECT_EQ(safe_path_join(base_, "dangling"), std::nullopt);
    EXPECT_EQ(safe_path_join(base_, "alias/sub"), base_ + "/alias/Sub");  // link staying inside

    // A base reached through a link of its own: what lies below it is under it.
    fs::create_directory_symlink(base_, root_ + "/base-link");
    const std::string via = root_ + "/base-link";
    EXPECT_EQ(safe_path_join(via, "folder/sub"), via + "/Folder/Sub");
    EXPECT_EQ(safe_path_join(via, "folder/new/x"), via + "/Folder/new/x");
    EXPECT_EQ(safe_path_join(via, "out/x"), std::nullopt);
    // A trailing slash on the base must not end up doubled in the result.
    EXPECT_EQ(safe_path_join(via + "/", "folder"), via + "/Folder");

    EXPECT_TRUE(path_is_under(base_, base_));
    EXPECT_FALSE(path_is_under(base_, base_ + "x"));  // sibling sharing a prefix
    // The text starts with base_ and a slash, yet the ".." leads to root_/outside, so comparing
    // strings alone would give the wrong answer.
    EXPECT_FALSE(path_is_under(base_, base_ + "/../outside"));
}
