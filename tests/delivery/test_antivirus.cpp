// Antivirus hand-off: scanner choice from the settings, argument order and
// exit codes of both profiles, scanners that fail or cannot start, the
// time-out, the limit of 8 scans.
#include "core/AppState.h"
#include "delivery/Antivirus.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& text, bool executable = false)
{
    std::ofstream(p, std::ios::binary) << text;
    if (executable) ::chmod(p.c_str(), 0755);
}

// Waits for `done` with a bounded deadline.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class Antivirus : public ::testing::Test {
protected:
    fs::path dir;
    std::string saved_nod32, saved_nod32_params, saved_avast, saved_avast_params;

    void SetUp() override
    {
        char tmpl[] = "/tmp/qor-av-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        saved_nod32 = s_av_nod32_cmdline.get();
        saved_nod32_params = s_av_nod32_params.get();
        saved_avast = s_av_avast_cmdline.get();
        saved_avast_params = s_av_avast_params.get();
        // The scanner: the message names the exit code; every argument is
        // written to args.txt, one a line.
        write_file(dir / "scanner.sh",
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do echo \"$a\"; done > \"" + (dir / "args.txt").string() + "\"\n"
                   "for a in \"$@\"; do case \"$a\" in *.eml) f=\"$a\";; esac; done\n"
                   "exit $(cat \"$f\")\n",
                   true);
        qor::antivirus_set_scan_timeout(std::chrono::seconds(30));
    }
    void TearDown() override
    {
        cmap_config.clear();
        APP_load_antivirus_settings();
        s_av_nod32_cmdline.set(saved_nod32);
        s_av_nod32_params.set(saved_nod32_params);
        s_av_avast_cmdline.set(saved_avast);
        s_av_avast_params.set(saved_avast_params);
        s_log_dir.set("");
        qor::antivirus_set_scan_timeout(std::chrono::seconds(30));
        qor::antivirus_set_slot_wait(std::chrono::seconds(60));
        fs::remove_all(dir);
    }

    void use(const std::string& profile, const std::string& params = "DEFAULT")
    {
        cmap_config.replace({{"ANTIVIRUS_ENABLED", profile},
                             {"ANTIVIRUS_" + profile + "_CMDLINE", (dir / "scanner.sh").string()},
                             {"ANTIVIRUS_" + profile + "_PARAMETER", params}});
        APP_load_antivirus_settings();
    }

    std::string message(const std::string& name, int exit_code)
    {
        fs::path p = dir / name;
        write_file(p, std::to_string(exit_code));
        return p.string();
    }
};

TEST_F(Antivirus, SettingsChooseOneScanner)
{
    // Both scanners present: AVAST chosen, the other flag is off.
    cmap_config.replace({{"ANTIVIRUS_ENABLED", "avast"},
                         {"ANTIVIRUS_AVAST_CMDLINE", (dir / "scanner.sh").string()},
                         {"ANTIVIRUS_NOD32_CMDLINE", (dir / "scanner.sh").string()},
                         {"ANTIVIRUS_NOD32_PARAMETER", "default"}});
    APP_load_antivirus_settings();
    EXPECT_EQ(i_antivirus_active.load(), 1);
    EXPECT_EQ(i_antivirus_avast.load(), 1);
    EXPECT_EQ(i_antivirus_nod32.load(), 0);
    EXPECT_EQ(s_av_nod32_params.get(), saved_nod32_params);  // "default" keeps the built-in switches

    // Any other value: scanning off.
    cmap_config.set("ANTIVIRUS_ENABLED", "NO");
    APP_load_antivirus_settings();
    EXPECT_EQ(i_antivirus_active.load(), 0);
    EXPECT_EQ(UTL_is_infected_by_virus(message("a.eml", 1)), 0);

    // A chosen scanner that cannot be found: off, with a SYSTEM journal line.
    s_log_dir.set(dir.string());
    cmap_config.replace({{"ANTIVIRUS_ENABLED", "NOD32"}, {"ANTIVIRUS_NOD32_CMDLINE", (dir / "missing").string()}});
    APP_load_antivirus_settings();
    EXPECT_EQ(i_antivirus_active.load(), 0);
    EXPECT_EQ(i_antivirus_nod32.load(), 0);
    std::string journal;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("SYSTEM_", 0) == 0) journal += read_file(e.path());
    EXPECT_NE(journal.find("NOD32 command line scanner could not be found"), std::string::npos) << journal;
}

TEST_F(Antivirus, ArgumentOrderOfBothProfiles)
{
    use("AVAST", "--no-summary  -d test.ndb");
    const std::string msg = message("m.eml", 0);
    EXPECT_EQ(UTL_is_infected_by_virus(msg), 0);
    EXPECT_EQ(read_file(dir / "args.txt"), "--no-summary\n-d\ntest.ndb\n" + msg + "\n");

    use("NOD32", "/a /b");
    EXPECT_EQ(UTL_is_infected_by_virus(msg), 0);
    EXPECT_EQ(read_file(dir / "args.txt"), msg + "\n/a\n/b\n");
}

TEST_F(Antivirus, ExitCodesOfBothProfiles)
{
    // A failure code is no verdict: not scanned (-1), never clean.
    struct Case {
        const char* profile;
        int code;
        int result;
        unsigned skipped;
        const char* reason;
    };
    const Case cases[] = {
        {"AVAST", 0, 0, 0, ""},
        {"AVAST", 1, 1, 0, ""},
        {"AVAST", 2, -1, 1, "virus scanner failure, exit code 2"},
        {"AVAST", 3, -1, 1, "virus scanner failure, exit code 3"},
        {"NOD32", 0, 0, 0, ""},
        {"NOD32", 1, 1, 0, ""},
        {"NOD32", 50, 1, 0, ""},
        {"NOD32", 10, -1, 1, "virus scanner failure, exit code 10"},
        {"NOD32", 100, -1, 1, "virus scanner failure, exit code 100"},
        {"NOD32", 2, 0, 0, ""},
    };
    for (const Case& c : cases) {
        use(c.profile);
        const unsigned scanned = i_av_scanned.load(), infected = i_av_infected.load(), skipped = i_av_skipped.load();
        std::string reason;
        EXPECT_EQ(UTL_is_infected_by_virus(message("c.eml", c.code), &reason), c.result) << c.profile << " " << c.code;
        EXPECT_EQ(reason, c.reason) << c.profile << " " << c.code;
        EXPECT_EQ(i_av_scanned.load(), scanned + 1);
        EXPECT_EQ(i_av_infected.load(), infected + unsigned(c.result == 1));
        EXPECT_EQ(i_av_skipped.load(), skipped + c.skipped) << c.profile << " " << c.code;
    }
    EXPECT_EQ(i_av_running.load(), 0);
}

TEST_F(Antivirus, ScannerThatCannotStartOrCrashesIsNotScanned)
{
    // Ended by a signal: its exit status is no answer of the scanner, even
    // where the profile would read that number as clean.
    write_file(dir / "scanner.sh", "#!/bin/sh\nkill -KILL $$\n", true);
    for (const char* profile : {"NOD32", "AVAST"}) {
        use(profile);
        std::string reason;
        EXPECT_EQ(UTL_is_infected_by_virus(message("c.eml", 0), &reason), -1) << profile;
        EXPECT_EQ(reason, "virus scanner ended by signal 9") << profile;
    }
    use("AVAST");
    fs::permissions(dir / "scanner.sh", fs::perms::owner_read);  // no longer executable
    const unsigned scanned = i_av_scanned.load();
    std::string reason;
    EXPECT_EQ(UTL_is_infected_by_virus(message("c.eml", 1), &reason), -1);
    EXPECT_EQ(reason, "virus scanner fails to start");
    EXPECT_EQ(i_av_scanned.load(), scanned);
    EXPECT_EQ(i_av_running.load(), 0);
}

TEST_F(Antivirus, HangingScannerIsKilledWithItsGroup)
{
    // The scanner starts a helper, records its pid and hangs.
    write_file(dir / "scanner.sh",
               "#!/bin/sh\nsleep 300 &\necho $! > \"" + (dir / "helper.pid").string() + "\"\nwait\n", true);
    qor::antivirus_set_scan_timeout(std::chrono::milliseconds(500));
    for (const char* profile : {"AVAST", "NOD32"}) {
        use(profile);
        fs::remove(dir / "helper.pid");
        const unsigned skipped = i_av_skipped.load();
        // A run cut off is no verdict: not scanned, never clean, and
        // counted as skipped by both profiles.
        std::string reason;
        EXPECT_EQ(UTL_is_infected_by_virus(message("h.eml", 1), &reason), -1) << profile;
        EXPECT_EQ(reason, "virus scanner time-out");
        EXPECT_EQ(i_av_skipped.load(), skipped + 1u) << profile;
        ASSERT_TRUE(eventually([&] { return fs::exists(dir / "helper.pid") && fs::file_size(dir / "helper.pid") > 0; }));
        const pid_t helper = std::stoi(read_file(dir / "helper.pid"));
        // The helper went with the scanner's process group.
        EXPECT_TRUE(eventually([&] { return ::kill(helper, 0) != 0; })) << profile;
    }
    EXPECT_EQ(i_av_running.load(), 0);
}

TEST_F(Antivirus, NinthScanWaitsForAPlaceAndLongPathIsSkipped)
{
    // Each scanner waits (bounded) until the release file appears.
    write_file(dir / "scanner.sh",
               "#!/bin/sh\ni=0\nwhile [ ! -e \"" + (dir / "release").string() +
                   "\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\nexit 0\n",
               true);
    use("AVAST");
    const std::string msg = message("b.eml", 0);
    const unsigned before = i_av_scanned.load();
    std::vector<std::thread> scans;
    for (int i = 0; i < 8; ++i) scans.emplace_back([&] { UTL_is_infected_by_virus(msg); });
    // A slot is taken before its scanner starts; wait until all eight have started.
    ASSERT_TRUE(eventually([&] { return i_av_running.load() == 8 && i_av_scanned.load() == before + 8; }));
    // A ninth scan waits for a place; when none comes free within the
    // wait it is not scanned (never clean).
    qor::antivirus_set_slot_wait(std::chrono::milliseconds(300));
    const unsigned scanned = i_av_scanned.load(), skipped = i_av_skipped.load();
    std::string reason;
    EXPECT_EQ(UTL_is_infected_by_virus(msg, &reason), -1);
    EXPECT_EQ(reason, "no virus scanner free");
    EXPECT_EQ(i_av_skipped.load(), skipped + 1);
    EXPECT_EQ(i_av_scanned.load(), scanned);
    // With a longer wait it is scanned as soon as a place comes free.
    qor::antivirus_set_slot_wait(std::chrono::seconds(60));
    int ninth = -2;
    std::thread waiting([&] { ninth = UTL_is_infected_by_virus(msg); });
    write_file(dir / "release", "");
    waiting.join();
    EXPECT_EQ(ninth, 0);
    EXPECT_EQ(i_av_scanned.load(), scanned + 1);
    for (auto& t : scans) t.join();
    EXPECT_EQ(i_av_running.load(), 0);

    // A path of 261 characters is neither scanned nor counted.
    const std::string long_path = "/" + std::string(256, 'x') + ".eml";
    ASSERT_EQ(long_path.size(), 261u);
    const unsigned scanned2 = i_av_scanned.load(), skipped2 = i_av_skipped.load();
    EXPECT_EQ(UTL_is_infected_by_virus(long_path), 0);
    EXPECT_EQ(i_av_scanned.load(), scanned2);
    EXPECT_EQ(i_av_skipped.load(), skipped2);
}

}  // namespace
