// Watchers: configuration folder (one reload per burst, nothing lost while
// reloading), account folders of every domain, network changes.
#include "server/Watchers.h"

#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Status.h"
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Polls `pred` every 10 ms for at most `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30000ms)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qor-watch-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override
    {
        quit_.set();
        if (result_.valid()) {
            EXPECT_EQ(result_.wait_for(30s), std::future_status::ready);
        }
        cmap_folders.clear();
        cmap_domains.clear();
        APP_watchers_register_services([](qor::WatcherServices& s) { s = {}; });
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void write(const fs::path& p, const std::string& text = "X=1\r\n")
    {
        ASSERT_EQ(UTL_fs_write_to_file(text, p.string()), 1);
    }

    fs::path root_;
    ManualResetEvent quit_;
    std::future<int> result_;
    std::atomic<bool> watching_{false};
};

class ConfigWatchTest : public WatcherTest {
protected:
    void SetUp() override
    {
        WatcherTest::SetUp();
        fs::create_directories(root_ / "CONFIGS" / "FILTER");
        cmap_folders.replace({{"CONF", (root_ / "CONFIGS").string()}, {"FILTER", (root_ / "CONFIGS/FILTER").string()}});
    }
    void start(std::optional<std::chrono::system_clock::time_point> read_since = std::nullopt)
    {
        qor::WatcherTimings t;
        t.read_since = read_since;
        // Long enough that writes a few milliseconds apart stay one burst
        // however busy the machine is.
        t.config_settle = 1000ms;
        t.config_burst_max = 5000ms;
        t.watching = [this] { watching_ = true; };
        result_ = std::async(std::launch::async, [this, t] {
            return qor::watch_config_folder(quit_, [this] {
                int n = ++bursts_;
                if (on_burst_)
                    on_burst_(n);
            }, t);
        });
        // The watch is in place before the test changes anything.
        ASSERT_TRUE(eventually([&] { return watching_.load(); }));
    }
    // The count once nothing more comes for a while.
    int settled_count()
    {
        std::this_thread::sleep_for(1500ms);
        return bursts_.load();
    }

    std::atomic<int> bursts_{0};
    std::function<void(int)> on_burst_;
};

TEST_F(ConfigWatchTest, OneReloadPerBurst)
{
    cmap_gui_last_notice.set("k", "old notice");
    start();
    write(root_ / "CONFIGS/config.ini");
    ASSERT_TRUE(eventually([&] { return bursts_.load() == 1; }));
    EXPECT_EQ(settled_count(), 1);
    // A repeated condition is reported again after a configuration change.
    EXPECT_TRUE(cmap_gui_last_notice.empty());

    // The console rewrites several files in a row: one reload.
    for (const char* name : {"config.ini", "alias.ini", "ipaccess.ini", "limitsmtp.ini"}) {
        write(root_ / "CONFIGS" / name);
        std::this_thread::sleep_for(40ms);
    }
    EXPECT_TRUE(eventually([&] { return bursts_.load() >= 2; }));
    EXPECT_EQ(settled_count(), 2);

    // Filter-rule files count; temporary files, new folders and files in
    // sub-folders other than FILTER do not.
    write(root_ / "CONFIGS/FILTER/rule1.ini");
    EXPECT_TRUE(eventually([&] { return bursts_.load() == 3; }));
    fs::create_directories(root_ / "CONFIGS/CERTSTORE");
    std::ofstream((root_ / "CONFIGS/.config.ini.abc.tmp").string()) << "x";
    write(root_ / "CONFIGS/CERTSTORE/a.crt");
    EXPECT_EQ(settled_count(), 3);
}

TEST_F(ConfigWatchTest, AChangeDuringTheReloadIsNotLost)
{
    on_burst_ = [&](int n) {
        if (n == 1) {
            // The reload runs; meanwhile the console saves again.
            write(root_ / "CONFIGS/config.ini", "DEBUG_LEVEL=1\r\n");
            std::this_thread::sleep_for(300ms);
        }
    };
    start();
    write(root_ / "CONFIGS/config.ini");
    EXPECT_TRUE(eventually([&] { return bursts_.load() == 2; }));
    EXPECT_EQ(settled_count(), 2);
}

TEST_F(ConfigWatchTest, ChangesMadeBeforeTheWatchOpenedAreNotLost)
{
    // The settings were read, then a rule file came before the watcher ran:
    // one reload as soon as the watches are open.
    write(root_ / "CONFIGS/config.ini");
    const auto read_at = std::chrono::system_clock::now();
    write(root_ / "CONFIGS/FILTER/rule1.ini");
    start(read_at);
    EXPECT_TRUE(eventually([&] { return bursts_.load() == 1; }));
    EXPECT_EQ(settled_count(), 1);
    // ... and the watch works on from there.
    write(root_ / "CONFIGS/FILTER/rule2.ini");
    EXPECT_TRUE(eventually([&] { return bursts_.load() == 2; }));
}

TEST_F(ConfigWatchTest, NothingChangedSinceTheSettingsWereReadGivesNoReload)
{
    write(root_ / "CONFIGS/config.ini");
    write(root_ / "CONFIGS/FILTER/rule1.ini");
    start(std::chrono::system_clock::now() + 1s);
    EXPECT_EQ(settled_count(), 0);
}

TEST_F(ConfigWatchTest, AFilterFolderMadeLaterIsWatched)
{
    fs::remove(root_ / "CONFIGS/FILTER");
    start();
    // The console makes the folder and saves a rule into it at once: its
    // appearance is one change, the rule inside is seen by that reload.
    fs::create_directory(root_ / "CONFIGS/FILTER");
    write(root_ / "CONFIGS/FILTER/rule1.ini");
    EXPECT_TRUE(eventually([&] { return bursts_.load() == 1; }));
    EXPECT_EQ(settled_count(), 1);
    // From now on its files are watched like the others.
    write(root_ / "CONFIGS/FILTER/rule2.ini");
    EXPECT_TRUE(eventually([&] { return bursts_.load() == 2; }));
}

TEST_F(ConfigWatchTest, EndsOnQuitOrWithoutAFolder)
{
    start();
    quit_.set();
    ASSERT_EQ(result_.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result_.get(), 1);

    ManualResetEvent quit;
    cmap_folders.clear();
    EXPECT_EQ(qor::watch_config_folder(quit, [] {}), 0);
    cmap_folders.replace({{"CONF", (root_ / "missing").string()}});
    EXPECT_EQ(qor::watch_config_folder(quit, [] {}), 0);
}

class UsersWatchTest : public WatcherTest {
protected:
    // `count` served domains, each with its own host folder and USERS.
    void serve(int count)
    {
        qor::TextMap table;
        for (int i = 0; i < count; ++i) {
            std::string name = "d" + std::to_string(i) + ".test";
            fs::create_directories(root_ / "HOSTS" / name / "USERS");
            table[name] = (root_ / "HOSTS" / name).string();
        }
        cmap_domains.replace(table);
    }
    void start()
    {
        qor::WatcherTimings t;
        t.users_settle = 100ms;
        t.users_after = 50ms;
        t.users_busy_wait = 50ms;
        t.watching = [this] { watching_ = true; };
        result_ = std::async(std::launch::async, [this, t] {
            return qor::watch_users_folders(quit_, [this] { ++rebuilds_; }, t);
        });
        ASSERT_TRUE(eventually([&] { return watching_.load(); }));
    }
    fs::path users(int i) { return root_ / "HOSTS" / ("d" + std::to_string(i) + ".test") / "USERS"; }

    std::atomic<int> rebuilds_{0};
};

TEST_F(UsersWatchTest, EveryDomainIsWatchedHoweverMany)
{
    serve(40);
    EXPECT_EQ(qor::users_watch_list().size(), 40u);
    start();
    fs::create_directories(users(39) / "alice");
    ASSERT_TRUE(eventually([&] { return rebuilds_.load() == 1; }));
    fs::create_directories(users(0) / "bob");
    ASSERT_TRUE(eventually([&] { return rebuilds_.load() == 2; }));
    fs::rename(users(0) / "bob", users(0) / "robert");
    ASSERT_TRUE(eventually([&] { return rebuilds_.load() == 3; }));
    fs::remove(users(0) / "robert");
    ASSERT_TRUE(eventually([&] { return rebuilds_.load() == 4; }));
    // A file is not an account folder.
    write(users(5) / "notes.txt");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rebuilds_.load(), 4);
}

TEST_F(UsersWatchTest, FollowsTheDomainTableAndTheConsole)
{
    serve(2);
    start();
    // A domain added by a configuration reload is indexed at once (its
    // folder may already hold accounts) and watched from then on, without
    // waiting for a change elsewhere.
    fs::create_directories(root_ / "HOSTS" / "d2.test" / "USERS" / "bea");
    serve(3);
    ASSERT_TRUE(eventually([&] { return rebuilds_.load() == 1; }));
    fs::create_directories(users(2) / "carol");
    ASSERT_TRUE(eventually([&] { return rebuilds_.load() == 2; }));

    // While the console edits accounts it rebuilds the index itself.
    std::atomic<bool> busy{true};
    APP_watchers_register_services([&](qor::WatcherServices& s) { s.console_users_busy = [&] { return busy.load(); }; });
    fs::create_directories(users(1) / "dave");
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(rebuilds_.load(), 2);
    busy = false;
    fs::create_directories(users(1) / "erin");
    EXPECT_TRUE(eventually([&] { return rebuilds_.load() == 3; }));

    quit_.set();
    ASSERT_EQ(result_.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result_.get(), 1);
}

TEST_F(UsersWatchTest, AFolderThatCannotBeWatchedEndsTheWatcher)
{
    serve(1);
    cmap_domains.update([&](qor::TextMap& m) { m["gone.test"] = (root_ / "HOSTS/gone.test").string(); });
    EXPECT_EQ(qor::watch_users_folders(quit_, [] {}), 0);
}

TEST(NetChangeTest, OutageAndReturnRestartTheServiceOnce)
{
    std::vector<std::string> page;
    UTL_gui_set_console_script_sink([&](const std::string& script) { page.push_back(script); });
    int restarts = 0;
    APP_watchers_register_services([&](qor::WatcherServices& s) { s.restart_service = [&] { ++restarts; }; });
    i_net_was_down = 0;

    qor::net_change_checked(true);
    EXPECT_TRUE(page.empty());
    qor::net_change_checked(false);
    qor::net_change_checked(false);
    EXPECT_EQ(i_net_was_down.load(), 1);
    qor::net_change_checked(true);
    qor::net_change_checked(true);
    EXPECT_EQ(i_net_was_down.load(), 0);
    EXPECT_EQ(restarts, 1);
    ASSERT_EQ(page.size(), 3u);
    EXPECT_NE(page[0].find("Internet connection detected to be disconnected"), std::string::npos);
    EXPECT_NE(page[2].find("Internet connection detected to be resumed, service will be restarted"),
              std::string::npos);

    UTL_gui_set_console_script_sink(nullptr);
    APP_watchers_register_services([](qor::WatcherServices& s) { s = {}; });
}

TEST(NetChangeTest, NetlinkWatchWakesOnAddressChangesAndQuit)
{
    qor::NetChangeWatch watch;
    ASSERT_TRUE(watch.open());
    ManualResetEvent quit;
    auto waited = std::async(std::launch::async, [&] { return watch.wait(quit); });
    // An address change needs the right to change addresses; without it only
    // the quit path is tested.
    if (std::system("ip addr add 127.0.0.77/8 dev lo 2>/dev/null") == 0) {
        ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(waited.get(), 1);
        EXPECT_EQ(std::system("ip addr del 127.0.0.77/8 dev lo 2>/dev/null"), 0);
        waited = std::async(std::launch::async, [&] { return watch.wait(quit); });
        ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(waited.get(), 1);
        waited = std::async(std::launch::async, [&] { return watch.wait(quit); });
    }
    std::this_thread::sleep_for(50ms);
    quit.set();
    ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waited.get(), 0);
}

} // namespace
