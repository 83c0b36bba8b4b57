// InstanceLock: one holder at a time, the lock test, the pid file contents.
#include "platform/InstanceLock.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

// Takes the lock with one object, checks that a second object and a forked child both find it
// taken, then rewrites the contents and passes the lock from the first object to the second. The
// steps depend on their order, as each starts from the holder the one before left behind.
TEST(InstanceLock, OneHolderAtATime)
{
    std::string tmpl = (fs::temp_directory_path() / "qor_lock_XXXXXX").string();
    // mkdtemp fills in the X characters in place, so tmpl names the new directory from here on.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::string path = tmpl + "/QOR-Mail-Server-instance.lock";

    EXPECT_FALSE(InstanceLock::is_held(path));  // no file: nobody
    InstanceLock first, second;
    std::error_code ec;
    ASSERT_EQ(first.acquire(path, ec), InstanceLockResult::acquired);
    EXPECT_TRUE(InstanceLock::is_held(path));
    EXPECT_EQ(second.acquire(path, ec), InstanceLockResult::held_elsewhere);
    EXPECT_FALSE(second.held());

    // Another process sees the holder too.
    pid_t child = ::fork();
    // The child must leave through _exit: returning would run the rest of the test twice and
    // destroy its copies of the lock objects. The exit status carries the answer, 0 for held.
    if (child == 0)
        ::_exit(InstanceLock::is_held(path) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ASSERT_TRUE(first.write_contents("12345\n", ec));
    ASSERT_TRUE(first.write_contents("42\n", ec));  // replaced, not appended
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "42\n");

    first.release();
    EXPECT_FALSE(InstanceLock::is_held(path));
    EXPECT_EQ(second.acquire(path, ec), InstanceLockResult::acquired);
    // A released object must refuse to write, or it would replace the contents of the new holder,
    // here second.
    EXPECT_FALSE(first.write_contents("x", ec));

    InstanceLock bad;
    EXPECT_EQ(bad.acquire(tmpl + "/no/such/dir/lock", ec), InstanceLockResult::failed);
    EXPECT_TRUE(ec);
    second.release();
    fs::remove_all(tmpl);
}
