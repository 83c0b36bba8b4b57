#include "core/TextFile.h"

#include "core/AppState.h"
#include "core/FileSystem.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Rewrites the file in place (same inode, same size) and puts its
// modification time back to the whole second it had: the way another program
// could change a file without the second-resolution time moving.
void rewrite_in_place_same_second(const std::string& path, const std::string& data)
{
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), ssize_t(data.size()));
    struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec, 0}};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
}

class TextFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qor-tf-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        cmap_folders.clear();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string p(const std::string& rel) const { return dir_ + "/" + rel; }
    SmallFileCache& cache() { return UTL_fs_small_file_cache(); }

    std::string dir_;
};

TEST_F(TextFileTest, SmallFileIsCachedAndRewritesAreSeenAtOnce)
{
    const std::string path = p("alias.ini");
    const std::string v1(100, '1');
    put(path, v1);
    std::string out;
    EXPECT_EQ(UTL_fs_read_text_file(path, out, 65536), 100);
    EXPECT_EQ(out, v1);
    EXPECT_TRUE(cache().contains(path));
    EXPECT_EQ(UTL_fs_read_text_file(path, out, 65536), 100);  // served from the cache
    EXPECT_EQ(out, v1);

    // The file writer evicts what it replaces.
    const std::string v2(100, '2');
    ASSERT_EQ(UTL_fs_write_to_file(v2, path), 1);
    EXPECT_FALSE(cache().contains(path));
    EXPECT_EQ(UTL_fs_read_text_file(path, out, 65536), 100);
    EXPECT_EQ(out, v2);

    // Another program rewrites it in place within the same second, same size:
    // the cached copy must not be served.
    ASSERT_TRUE(cache().contains(path));
    const std::string v3(100, '3');
    rewrite_in_place_same_second(path, v3);
    EXPECT_EQ(UTL_fs_read_text_file(path, out, 65536), 100);
    EXPECT_EQ(out, v3);

    // Replaced by rename from outside (new inode, same size and second).
    const std::string v4(100, '4');
    put(p("alias.ini.new"), v4);
    ASSERT_EQ(::rename(p("alias.ini.new").c_str(), path.c_str()), 0);
    EXPECT_EQ(UTL_fs_read_text_file(path, out, 65536), 100);
    EXPECT_EQ(out, v4);

    // A vanished file is evicted and gives 0 with empty output.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_EQ(UTL_fs_read_text_file(path, out, 65536), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(cache().contains(path));
}

TEST_F(TextFileTest, CacheLimitsAndReadLimits)
{
    std::string out;
    put(p("8192.ini"), std::string(8192, 'x'));
    put(p("8193.ini"), std::string(8193, 'x'));
    EXPECT_EQ(UTL_fs_read_text_file(p("8192.ini"), out, 65536), 8192);
    EXPECT_TRUE(cache().contains(p("8192.ini")));
    EXPECT_EQ(UTL_fs_read_text_file(p("8193.ini"), out, 65536), 8193);
    EXPECT_FALSE(cache().contains(p("8193.ini")));

    put(p("6000.ini"), std::string(6000, 'y'));
    EXPECT_EQ(UTL_fs_read_text_file(p("6000.ini"), out, 4096), 4096);
    EXPECT_EQ(out.size(), 4096u);
    EXPECT_FALSE(cache().contains(p("6000.ini")));  // not read whole
    EXPECT_EQ(UTL_fs_read_text_file(p("6000.ini"), out, 65536), 6000);
    EXPECT_TRUE(cache().contains(p("6000.ini")));
    EXPECT_EQ(UTL_fs_read_text_file(p("6000.ini"), out, 4096), 4096);  // cut from the cache
    EXPECT_EQ(out, std::string(4096, 'y'));

    put(p("empty.ini"), "");
    out = "stale";
    EXPECT_EQ(UTL_fs_read_text_file(p("empty.ini"), out, 65536), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(cache().contains(p("empty.ini")));

    EXPECT_EQ(UTL_fs_read_text_file(p("missing.ini"), out, 65536), 0);
    EXPECT_EQ(UTL_fs_read_text_file(dir_, out, 65536), 0);  // a folder

    // Messages are never kept whole.
    put(p("m.eml"), "Subject: x\r\n\r\nbody");
    EXPECT_EQ(UTL_fs_read_text_file(p("m.eml"), out, 65536), 18);
    EXPECT_FALSE(cache().contains(p("m.eml")));
}

TEST_F(TextFileTest, ZeroBytesAreKept)
{
    const std::string data("A=1\0B=2\0\r\n\0", 11);
    put(p("nul.ini"), data);
    std::string out;
    EXPECT_EQ(UTL_fs_read_text_file(p("nul.ini"), out, 65536), 11);
    EXPECT_EQ(out, data);
    EXPECT_EQ(UTL_fs_read_text_file(p("nul.ini"), out, 65536), 11);  // cached copy too
    EXPECT_EQ(out, data);
    EXPECT_EQ(UTL_fs_read_text_file(p("nul.ini"), out, 5), 5);
    EXPECT_EQ(out, std::string("A=1\0B", 5));

    std::string raw;
    EXPECT_EQ(UTL_fs_read_text_file_uncached(p("nul.ini"), raw), 11);
    EXPECT_EQ(raw, data);

    const std::string msg("Subject: a\0b\r\n\r\nbo\0dy", 21);
    put(p("nul.eml"), msg);
    std::string header, whole;
    EXPECT_EQ(UTL_email_read_header(p("nul.eml"), &header, &whole), 21);
    EXPECT_EQ(header, std::string("Subject: a\0b\r\n\r\n", 16));
    EXPECT_EQ(whole, msg);
}

TEST_F(TextFileTest, MessageHeaderBlock)
{
    const std::string path = p("20240101120000000-7-afdstRxv.eml");
    const std::string head = "From: a@b\r\nSubject: hi\r\n\r\n";
    put(path, head + "body line\r\n");
    std::string header, whole;
    EXPECT_EQ(UTL_email_read_header(path, &header, nullptr), std::int64_t(head.size() + 11));
    EXPECT_EQ(header, head);
    EXPECT_TRUE(cache().contains(path));
    header.clear();
    EXPECT_EQ(UTL_email_read_header(path, &header, nullptr), std::int64_t(head.size()));  // cached
    EXPECT_EQ(header, head);

    // The writer evicts; with the whole text asked for, the cache is not used.
    ASSERT_EQ(UTL_fs_write_to_file("Subject: new\r\n\r\nx", path), 1);
    EXPECT_FALSE(cache().contains(path));
    EXPECT_EQ(UTL_email_read_header(path, &header, &whole), 17);
    EXPECT_EQ(header, "Subject: new\r\n\r\n");
    EXPECT_EQ(whole, "Subject: new\r\n\r\nx");
    EXPECT_FALSE(cache().contains(path));

    // No blank line within 8192 bytes: read on up to 65,536, not cached.
    const std::string long_path = p("long.eml");
    const std::string long_head = "X-Long: " + std::string(9000, 'h') + "\r\n\r\n";
    put(long_path, long_head + std::string(70000, 'b'));
    EXPECT_EQ(UTL_email_read_header(long_path, &header, nullptr), 65536);
    EXPECT_EQ(header, long_head);
    EXPECT_FALSE(cache().contains(long_path));

    // No blank line at all: everything read is the header.
    put(p("nohead.eml"), std::string(100, 'z'));
    EXPECT_EQ(UTL_email_read_header(p("nohead.eml"), &header, nullptr), 100);
    EXPECT_EQ(header, std::string(100, 'z'));

    header = "untouched";
    EXPECT_EQ(UTL_email_read_header(p("missing.eml"), &header, nullptr), 0);
    EXPECT_EQ(header, "untouched");
}

TEST_F(TextFileTest, AccountRecordTimesAreRecordedOnDiskReads)
{
    ASSERT_EQ(UTL_fs_create_folder(p("USERS/ann")), 1);
    const std::string record = p("USERS/ann/info.ini");
    put(record, "PASSWORD=x\r\n");
    cmap_file_time.erase(record);
    std::string out;
    EXPECT_GT(UTL_fs_read_text_file(record, out, 65536), 0);
    ASSERT_TRUE(cmap_file_time.get(record).has_value());
    EXPECT_EQ(*cmap_file_time.get(record), UTL_fs_last_write_time_text(record));

    // A cache hit does not touch the map.
    cmap_file_time.erase(record);
    EXPECT_GT(UTL_fs_read_text_file(record, out, 65536), 0);
    EXPECT_FALSE(cmap_file_time.get(record).has_value());

    const std::size_t before = cmap_file_time.size();
    put(p("USERS/ann/rules.ini"), "x");
    UTL_fs_read_text_file(p("USERS/ann/rules.ini"), out, 65536);
    EXPECT_EQ(cmap_file_time.size(), before);
}

TEST_F(TextFileTest, UncachedReadAndFreeSpace)
{
    put(p("big.ini"), std::string(70000, 'q'));
    std::string out = "untouched";
    EXPECT_EQ(UTL_fs_read_text_file_uncached(p("missing.ini"), out), 0);
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(UTL_fs_read_text_file_uncached(p("big.ini"), out), 65536);
    EXPECT_EQ(out.size(), 65536u);
    EXPECT_FALSE(cache().contains(p("big.ini")));

    cmap_folders.set("ROOT", p("no-such-root"));
    EXPECT_EQ(UTL_fs_get_root_free_space(), 0u);
    cmap_folders.set("ROOT", dir_);
    EXPECT_GT(UTL_fs_get_root_free_space(), 0u);
}

// What is opened is what was named, with no link anywhere on the way; the
// descriptor then tells where the file is now.
TEST_F(TextFileTest, OpenRegularFileWithoutLinks)
{
    const std::string d = fs::canonical(dir_).string();
    fs::create_directories(d + "/box/in");
    put(d + "/box/in/m.eml", "Subject: m\r\n\r\nbody\r\n");
    put(d + "/box/n.eml", "Subject: n\r\n\r\n");
    put(d + "/secret.ini", "KEY=1\n");
    fs::create_symlink(d + "/secret.ini", d + "/box/in/link.eml");
    fs::create_directory_symlink(d + "/box", d + "/via");
    ASSERT_EQ(::mkfifo((d + "/box/in/fifo.eml").c_str(), 0600), 0);

    const int fd = UTL_fs_open_regular_no_links(d + "/box/in/m.eml");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(UTL_fs_path_of_open_file(fd), d + "/box/in/m.eml");
    std::string out;
    EXPECT_EQ(UTL_fs_read_open_file(fd, out, 9), 9);
    EXPECT_EQ(out, "Subject: ");
    // Moved and then replaced by a link: the descriptor still reads the
    // message, and names where it is now.
    fs::rename(d + "/box/in/m.eml", d + "/box/m.eml");
    fs::create_symlink(d + "/secret.ini", d + "/box/in/m.eml");
    EXPECT_EQ(UTL_fs_path_of_open_file(fd), d + "/box/m.eml");
    EXPECT_EQ(UTL_fs_read_open_file(fd, out, 1u << 20), 20);
    EXPECT_EQ(out, "Subject: m\r\n\r\nbody\r\n");
    fs::remove(d + "/box/m.eml");
    EXPECT_EQ(UTL_fs_path_of_open_file(fd), "");  // no name any more
    ::close(fd);

    for (const std::string& refused :
         {d + "/box/in/m.eml" /* now a link */, d + "/box/in/link.eml", d + "/via/in/link.eml",
          d + "/via/n.eml", d + "/box/in/fifo.eml", d + "/box/in", d + "/box/in/missing.eml",
          d + "/box/in/../../secret.ini", d + "/box/./in/link.eml", d + "/secret.ini/", std::string("secret.ini"),
          std::string()}) {
        const int got = UTL_fs_open_regular_no_links(refused);
        EXPECT_LT(got, 0) << refused;
        if (got >= 0) ::close(got);
    }
    const int again = UTL_fs_open_regular_no_links(d + "//secret.ini");
    EXPECT_GE(again, 0);
    if (again >= 0) ::close(again);
    EXPECT_EQ(UTL_fs_path_of_open_file(-1), "");
    EXPECT_EQ(UTL_fs_read_open_file(-1, out, 10), -1);
}

} // namespace
