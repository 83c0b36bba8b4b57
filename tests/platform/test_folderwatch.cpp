// FolderWatch: rename-into and write-close are seen, subfolders that appear
// later are watched, quit and time-out end the wait, a removed root is an error.
#include "platform/Event.h"
#include "platform/FolderWatch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Performs real file operations in temporary directories and checks which changes the watch
// reports. A watch has to be open before the operation whose event is expected, because inotify
// does not report the past. Since one wait may return other changes or none, the tests mostly go
// through a helper that repeats the wait until the wanted name and event bit turn up.
struct TempDir {
    std::string path;
    TempDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "qor_fw_XXXXXX").string();
        // If mkdtemp fails, path stays empty and the destructor removes nothing.
        path = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A failed ASSERT returns from this helper only; the calling test is marked as failed but carries
// on.
void write_file(const std::string& path, const std::string& text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// Collects changes until `name` was seen with a bit of `mask` (bounded).
bool saw(FolderWatch& w, const std::string& name, uint32_t mask, std::vector<FolderChange>* all = nullptr)
{
    // Each wait is capped at 1 s, so a change that never comes ends the search after about 11 s at
    // the latest. A time-out just starts another round, while an error gives up at once.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<FolderChange> changes;
        if (w.wait(nullptr, 1s, changes) == FolderWaitResult::error)
            return false;
        bool hit = false;
        // The loop goes on after a hit so that all receives the complete batch.
        for (auto& c : changes) {
            if (all)
                all->push_back(c);
            // Names are relative to the watched root, such as existing/inner/a.eml, and one
            // matching bit of mask is enough.
            if (c.name == name && (c.mask & mask))
                hit = true;
        }
        if (hit)
            return true;
    }
    return false;
}

} // namespace

TEST(FolderWatch, SeesWriteCloseRenameIntoMoveOutAndDelete)
{
    TempDir root, outside;
    FolderWatch w;
    std::error_code ec;
    ASSERT_TRUE(w.open(root.path, false, ec)) << ec.message();

    write_file(root.path + "/config.ini", "A=1\r\n");
    EXPECT_TRUE(saw(w, "config.ini", IN_CLOSE_WRITE));

    // The usual safe write: temporary file elsewhere, renamed into place.
    write_file(outside.path + "/tmp.ini", "B=2\r\n");
    // rename works only within one file system, which holds here because both directories are
    // created under the same temporary path.
    ASSERT_EQ(::rename((outside.path + "/tmp.ini").c_str(), (root.path + "/alias.ini").c_str()), 0);
    EXPECT_TRUE(saw(w, "alias.ini", IN_MOVED_TO));

    // The change carries the old name, alias.ini, as the folder receiving gone.ini is not watched.
    ASSERT_EQ(::rename((root.path + "/alias.ini").c_str(), (outside.path + "/gone.ini").c_str()), 0);
    EXPECT_TRUE(saw(w, "alias.ini", IN_MOVED_FROM));
    ASSERT_EQ(::unlink((root.path + "/config.ini").c_str()), 0);
    EXPECT_TRUE(saw(w, "config.ini", IN_DELETE));
}

TEST(FolderWatch, QuitAndTimeoutEndTheWait)
{
    TempDir root;
    FolderWatch w;
    std::error_code ec;
    ASSERT_TRUE(w.open(root.path, false, ec));
    std::vector<FolderChange> changes;
    EXPECT_EQ(w.wait(nullptr, 30ms, changes), FolderWaitResult::timeout);
    EXPECT_TRUE(changes.empty());

    ManualResetEvent quit;
    quit.set();
    auto t0 = std::chrono::steady_clock::now();
    write_file(root.path + "/x", "1");  // quit wins over waiting changes
    EXPECT_EQ(w.wait(&quit, 10s, changes), FolderWaitResult::quit);
    // The bound is half the 10 s time-out, so a wait that notices quit only when its time is up
    // fails.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(FolderWatch, SubfoldersGetTheirOwnWatchesAsTheyAppear)
{
    TempDir root;
    fs::create_directories(root.path + "/existing/inner");
    FolderWatch w;
    std::error_code ec;
    ASSERT_TRUE(w.open(root.path, true, ec)) << ec.message();
    // Three watches: the root, existing and existing/inner.
    EXPECT_EQ(w.watch_count(), 3u);

    write_file(root.path + "/existing/inner/a.eml", "x");
    EXPECT_TRUE(saw(w, "existing/inner/a.eml", IN_CLOSE_WRITE));

    // A new folder: files in it are seen, also ones made before its watch existed.
    ASSERT_EQ(::mkdir((root.path + "/new").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root.path + "/new/deep").c_str(), 0755), 0);
    write_file(root.path + "/new/deep/b.eml", "y");
    std::vector<FolderChange> all;
    // Either bit will do: if b.eml was closed before its folder had a watch, inotify has no close
    // event to deliver. For c.eml, written once that folder is known, the close itself must be
    // seen.
    EXPECT_TRUE(saw(w, "new/deep/b.eml", IN_CREATE | IN_CLOSE_WRITE, &all));
    write_file(root.path + "/new/deep/c.eml", "z");
    EXPECT_TRUE(saw(w, "new/deep/c.eml", IN_CLOSE_WRITE));

    // A folder moved out is no longer watched.
    TempDir outside;
    ASSERT_EQ(::rename((root.path + "/new").c_str(), (outside.path + "/new").c_str()), 0);
    EXPECT_TRUE(saw(w, "new", IN_MOVED_FROM));
    // The two watches for new and new/deep must be gone, leaving the first three. An inotify watch
    // follows the directory itself, so one left in place would go on reporting from the new
    // location.
    EXPECT_EQ(w.watch_count(), 3u);
}

TEST(FolderWatch, RemovedRootIsAnError)
{
    TempDir parent;
    std::string root = parent.path + "/watched";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    FolderWatch w;
    std::error_code ec;
    ASSERT_TRUE(w.open(root, false, ec));
    ASSERT_EQ(::rmdir(root.c_str()), 0);
    std::vector<FolderChange> changes;
    FolderWaitResult r = FolderWaitResult::timeout;
    // The error need not be the first result, so up to ten waits are allowed for it to arrive.
    for (int i = 0; i < 10 && r != FolderWaitResult::error; ++i)
        r = w.wait(nullptr, 1s, changes);
    EXPECT_EQ(r, FolderWaitResult::error);

    // A root that is missing from the start fails in open and sets ec, unlike one lost later,
    // which shows up in wait.
    FolderWatch missing;
    EXPECT_FALSE(missing.open(parent.path + "/nope", false, ec));
    EXPECT_TRUE(ec);
}
