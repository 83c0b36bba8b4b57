/*
 * Checks the system helpers through their results: the text built from errno, and the shell
 * actions, which depend on handlers registered at run time. The registration is shared state, so
 * each test that uses it sets it first, and an empty one turns the actions off.
 */
#include "core/SystemHelpers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

TEST(SystemHelpers, LastErrorTexts)
{
    errno = ENOENT;
    EXPECT_EQ(UTL_sys_get_last_error_text(), "No such file or directory");
    // Set again because the call and check above may themselves change errno.
    errno = ENOENT;
    EXPECT_EQ(UTL_sys_get_last_error_text_for("ctx"), "No such file or directory\r\n");
    errno = 0;
    EXPECT_EQ(UTL_sys_get_last_error_text(), "");
    // With no error the result is wholly empty, without the "\r\n" that ends a real message.
    EXPECT_EQ(UTL_sys_get_last_error_text_for("ctx"), "");
}

// Nothing is started, opened or changed without a handler, and every such
// call says so by its result.
TEST(SystemHelpers, UnavailableActionsFail)
{
    UTL_sys_register_shell({});
    EXPECT_EQ(UTL_sys_run_elevated("/usr/bin/true", "--x"), 0);
    EXPECT_EQ(UTL_sys_shell_open("/etc/hostname", ""), 0);
    std::string path = "unchanged";
    EXPECT_EQ(UTL_sys_browse_for_folder(nullptr, path), 0);
    EXPECT_EQ(path, "unchanged");
    EXPECT_EQ(UTL_sys_add_highload(), 0);
    EXPECT_EQ(UTL_sys_delete_highload(), 0);
    // Result 0 comes with a filled output here; only the null pointer gives nonzero.
    unsigned v = 0;
    EXPECT_EQ(UTL_sys_get_ie_version(&v), 0);
    EXPECT_EQ(v, kBrowserMajorVersion);
    EXPECT_NE(UTL_sys_get_ie_version(nullptr), 0);
}

TEST(SystemHelpers, RegisteredShellIsUsed)
{
    std::string opened, title;
    UTL_sys_register_shell({[&](const std::string& p) { opened = p; return 1; },
                            [&](const std::string& t, std::string& p) { title = t; p = "/srv/new"; return 1; }});
    EXPECT_EQ(UTL_sys_shell_open("/srv/qor/LOGS", ""), 1);
    EXPECT_EQ(opened, "/srv/qor/LOGS");
    std::string path;
    EXPECT_EQ(UTL_sys_browse_for_folder(nullptr, path), 1);
    EXPECT_EQ(path, "/srv/new");
    EXPECT_EQ(title, "Choose a target folder for data storage");
    // The handlers hold references to this test's locals, so they must be dropped before it
    // returns.
    UTL_sys_register_shell({});
}

}  // namespace
