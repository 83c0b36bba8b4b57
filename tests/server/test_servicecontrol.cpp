// Service control: unit text, the systemd back end against a recorded
// systemctl, and the pid-file supervisor with real processes.
#include "server/ServiceControl.h"

#include "platform/InstanceLock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using qor::ServiceOutcome;
using qor::ServiceState;

namespace {

// Exercises service control from the text of a unit file up to running processes. The systemd back
// end and the pid-file supervisor are driven through the same interface, where actions return a
// ServiceOutcome and query returns a ServiceStatus. A service has to be installed before it can be
// started, and under the supervisor the lock on its pid file decides whether it is running. Tests
// that need files get a temporary directory of their own, which is removed when the object goes
// out of scope.
struct TempDir {
    fs::path path;
    TempDir()
    {
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/qor-svc-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir()
    {
        // With an error_code a failed removal is not thrown; an exception leaving a destructor
        // would end the whole test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string read_file(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(UnitText, WordsSurviveQuotingAndSplitting)
{
    // The words cover what quoting has to preserve: a space, a quote and a backslash, the % and $
    // that unit files expand, a semicolon, and an empty word that would vanish if it were written
    // without quotes.
    const std::vector<std::vector<std::string>> cases = {
        {"/usr/sbin/QorMailServer", "--svc"},
        {"/opt/Qor Mail/QorMailServer", "--svc"},
        {"/opt/a\"b\\c", "100%", "$HOME", "it's;"},
        {"/bin/x", ""},
    };
    for (const auto& words : cases) {
        std::string line = qor::quote_unit_words(words, true);
        ASSERT_FALSE(line.empty());
        std::vector<std::string> back;
        ASSERT_TRUE(qor::split_unit_words(line, back, true)) << line;
        EXPECT_EQ(back, words) << line;
    }
    // With the flag true both % and $ are doubled, and only the word with a space is quoted. With
    // it false, as in the next check, % is still doubled but $ stays single.
    EXPECT_EQ(qor::quote_unit_words({"/a", "%n $X"}, true), "/a \"%%n $$X\"");
    EXPECT_EQ(qor::quote_unit_words({"K=%h$"}, false), "K=%%h$");
    // A line break would start a new unit line.
    EXPECT_EQ(qor::quote_unit_words({"/bin/x", "a\nExecStartPre=/bin/evil"}, true), "");
    std::vector<std::string> w;
    // A quote that is never closed makes the split fail instead of yielding a partial word.
    EXPECT_FALSE(qor::split_unit_words("/bin/x \"open", w, true));
}

TEST(UnitText, MailServiceUnitRoundTrips)
{
    // Both the program path and the environment value contain a space, so they only come back
    // equal if the parser undoes the quoting that the writer applied.
    qor::ServiceDefinition def{"QorMailServer", "Mail server", {"/opt/q m/QorMailServer", "--svc"},
                               {"QOR_COMMON_APPDATA=/tmp/a b"}};
    std::string text = qor::make_unit_text(def);
    EXPECT_NE(text.find("ExecStart=\"/opt/q m/QorMailServer\" --svc\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos);
    EXPECT_NE(text.find("RestartSec=2\n"), std::string::npos);
    EXPECT_NE(text.find("LimitNOFILE=65536\n"), std::string::npos);
    qor::ServiceDefinition back;
    ASSERT_TRUE(qor::parse_unit_text(text, back));
    EXPECT_EQ(back.command, def.command);
    EXPECT_EQ(back.environment, def.environment);
    EXPECT_EQ(back.description, def.description);
    // A unit whose program is not an absolute path is refused by the parser.
    EXPECT_FALSE(qor::parse_unit_text("[Service]\nExecStart=relative --svc\n", back));
}

TEST(UnitText, ServiceNamesBecomeUnitNames)
{
    // The result has to work as a single file name. Slashes become hyphens, so "../etc/x" stays
    // one path component, and the closing parenthesis of "Apache(DAV)" leaves no hyphen at the
    // end.
    EXPECT_EQ(APP_service_unit_name("QorMailServer"), "QorMailServer");
    EXPECT_EQ(APP_service_unit_name("Apache(DAV)"), "Apache-DAV");
    EXPECT_EQ(APP_service_unit_name("../etc/x"), "..-etc-x");
    EXPECT_EQ(APP_service_name_of(1), "Apache(DAV)");
}

// systemd, with systemctl replaced by a recorder that answers like it.
struct FakeSystemctl {
    std::vector<std::vector<std::string>> calls;
    std::string show = "LoadState=not-found\nActiveState=inactive\nFragmentPath=\n";
    int fail_rc = 0;
    std::string fail_text;
    // The returned function keeps a pointer to this object, so the recorder has to outlive the
    // service control using it; the tests declare it first for that reason. It also means that a
    // later change to show or fail_rc affects the next call.
    qor::CommandRunner runner()
    {
        return [this](const std::vector<std::string>& argv, std::string& out) {
            calls.push_back(argv);
            // Queries carry their verb at index 1 and always succeed here. Calls such as
            // daemon-reload and enable have --no-ask-password in that place, so they fall through
            // to the configurable failure.
            if (argv.size() > 1 && argv[1] == "show") {
                out = show;
                return 0;
            }
            out = fail_text;
            return fail_rc;
        };
    }
};

TEST(SystemdBackend, InstallWritesTheUnitAndEnablesIt)
{
    TempDir dir;
    FakeSystemctl fake;
    auto sc = qor::make_systemd_service_control(dir.path.string(), fake.runner());
    EXPECT_FALSE(sc->query("QorMailServer").exists);
    ServiceOutcome r = sc->install({"QorMailServer", "Mail", {"/usr/sbin/QorMailServer", "--svc"}, {}});
    ASSERT_TRUE(r.ok()) << r.text;
    std::string unit = read_file(dir.path / "QorMailServer.service");
    EXPECT_NE(unit.find("ExecStart=/usr/sbin/QorMailServer --svc\n"), std::string::npos);
    // One call for the query and two for the install are the minimum. Only the last two are
    // pinned: systemd has to reload its units before it can enable the file just written.
    ASSERT_GE(fake.calls.size(), 3u);
    const std::vector<std::string> reload{"systemctl", "--no-ask-password", "daemon-reload"};
    // The "--" ends the options, so a unit name that begins with a hyphen would still be taken as
    // a name.
    const std::vector<std::string> enable{"systemctl", "--no-ask-password", "enable", "--", "QorMailServer.service"};
    EXPECT_EQ(fake.calls[fake.calls.size() - 2], reload);
    EXPECT_EQ(fake.calls.back(), enable);
}

TEST(SystemdBackend, QueryReadsStateAndCommand)
{
    TempDir dir;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the first query reads it.
    std::ofstream(dir.path / "u.service") << "[Service]\nExecStart=/usr/sbin/QorMailServer --svc\n";
    FakeSystemctl fake;
    auto sc = qor::make_systemd_service_control(dir.path.string(), fake.runner());
    // The unit counts as absent only when it is both not found and inactive; a failed unit counts
    // as stopped.
    struct Case {
        const char* load;
        const char* active;
        bool exists;
        ServiceState state;
    } cases[] = {
        {"loaded", "active", true, ServiceState::running},
        {"loaded", "inactive", true, ServiceState::stopped},
        {"loaded", "failed", true, ServiceState::stopped},
        {"loaded", "deactivating", true, ServiceState::stop_pending},
        {"loaded", "activating", true, ServiceState::start_pending},
        {"not-found", "inactive", false, ServiceState::stopped},
        // Removed while running: still there until it stops.
        {"not-found", "active", true, ServiceState::running},
    };
    for (const Case& c : cases) {
        // FragmentPath names the real file in each row, which is why the command is expected even
        // where the unit is not found.
        fake.show = std::string("LoadState=") + c.load + "\nActiveState=" + c.active +
                    "\nFragmentPath=" + (dir.path / "u.service").string() + "\n";
        qor::ServiceStatus st = sc->query("QorMailServer");
        EXPECT_EQ(st.exists, c.exists) << c.load << "/" << c.active;
        EXPECT_EQ(st.state, c.state) << c.load << "/" << c.active;
        EXPECT_EQ(st.command, (std::vector<std::string>{"/usr/sbin/QorMailServer", "--svc"}));
    }
}

TEST(SystemdBackend, RefusalsAreReported)
{
    TempDir dir;
    FakeSystemctl fake;
    fake.show = "LoadState=loaded\nActiveState=active\nFragmentPath=\n";
    fake.fail_rc = 1;
    fake.fail_text = "Failed to stop QorMailServer.service: Access denied\n";
    auto sc = qor::make_systemd_service_control(dir.path.string(), fake.runner());
    ServiceOutcome r = sc->stop("QorMailServer", std::chrono::seconds(1));
    // The refusal is recognised although systemctl only returns 1, and its message is passed on
    // without the final newline.
    EXPECT_EQ(r.kind, ServiceOutcome::Kind::no_rights);
    EXPECT_EQ(r.text, "Failed to stop QorMailServer.service: Access denied");
    fake.show = "LoadState=not-found\nActiveState=inactive\n";
    // The fake would still answer "Access denied" to a start, so this result has to come from the
    // load state.
    EXPECT_EQ(sc->start("QorMailServer").kind, ServiceOutcome::Kind::not_installed);
    // Without a usable command line nothing is written.
    EXPECT_FALSE(sc->install({"QorMailServer", "Mail", {"QorMailServer", "--svc"}, {}}).ok());
    // The program was given without a leading slash, and the install has to refuse it before the
    // unit file is created.
    EXPECT_FALSE(fs::exists(dir.path / "QorMailServer.service"));
}

TEST(RunCommand, CapturesOutputAndStatusAndKeepsItsDeadline)
{
    std::string out;
    // Standard error goes into the same string as standard output, and the exit status of the
    // child is the return value.
    EXPECT_EQ(qor::run_command({"/bin/sh", "-c", "echo hello; echo oops >&2; exit 3"}, out), 3);
    EXPECT_EQ(out, "hello\noops\n");
    // A program that cannot be found gives 127, the status a shell uses for the same case.
    EXPECT_EQ(qor::run_command({"qor-no-such-program-here"}, out), 127);
    auto t0 = std::chrono::steady_clock::now();
    // The child would sleep for 30 seconds. Returning -1 within 10 shows that the 200 ms deadline
    // ended the wait.
    EXPECT_EQ(qor::run_command({"/bin/sleep", "30"}, out, std::chrono::milliseconds(200)), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// The supervisor with real processes. /bin/sleep stands for a service that
// knows nothing of the pid file: the lock handed over at spawn is what
// makes it count as running.
class Supervisor : public ::testing::Test {
protected:
    // Members are initialised in the order of their declaration: the directory first, then the
    // path inside it, then the control that uses that path.
    TempDir dir;
    std::string program_dir = (dir.path / "QorMailServer").string();
    std::unique_ptr<qor::ServiceControl> sc = qor::make_supervisor_service_control(program_dir);

    void TearDown() override
    {
        // This runs before the temporary directory is destroyed, while the pid file needed to find
        // a leftover process still exists. Having nothing to stop is not an error.
        sc->stop("sleeper", std::chrono::seconds(5));
    }
};

TEST_F(Supervisor, InstallStartQueryStopRemove)
{
    EXPECT_FALSE(sc->query("sleeper").exists);
    EXPECT_EQ(sc->start("sleeper").kind, ServiceOutcome::Kind::not_installed);
    ASSERT_TRUE(sc->install({"sleeper", "test", {"/bin/sleep", "60"}, {}}).ok());

    qor::ServiceStatus st = sc->query("sleeper");
    EXPECT_TRUE(st.exists);
    EXPECT_EQ(st.state, ServiceState::stopped);
    EXPECT_EQ(st.command, (std::vector<std::string>{"/bin/sleep", "60"}));

    ASSERT_TRUE(sc->start("sleeper").ok());
    EXPECT_EQ(sc->query("sleeper").state, ServiceState::running);
    std::string pid_text = read_file(fs::path(program_dir) / "sleeper.pid");
    pid_t pid = static_cast<pid_t>(std::atol(pid_text.c_str()));
    // atol gives 0 for an empty or unreadable file, so this also catches a missing pid.
    ASSERT_GT(pid, 1);
    // A second start finds it running and starts nothing.
    ASSERT_TRUE(sc->start("sleeper").ok());
    // The same pid in the file shows that the first process was kept.
    EXPECT_EQ(read_file(fs::path(program_dir) / "sleeper.pid"), pid_text);

    // Removed while running: it stays until stopped.
    ASSERT_TRUE(sc->remove("sleeper").ok());
    EXPECT_TRUE(sc->query("sleeper").exists);
    ASSERT_TRUE(sc->stop("sleeper", std::chrono::seconds(10)).ok());
    // The stop completes the pending removal, so the next remove finds nothing installed.
    EXPECT_FALSE(sc->query("sleeper").exists);
    EXPECT_EQ(sc->remove("sleeper").kind, ServiceOutcome::Kind::not_installed);
    // Stopping what is not running has nothing to do.
    EXPECT_TRUE(sc->stop("sleeper", std::chrono::seconds(1)).ok());
}

TEST_F(Supervisor, StartReportsAProgramThatCannotRun)
{
    ASSERT_TRUE(sc->install({"sleeper", "test", {"/nonexistent/qor-program", "--svc"}, {}}).ok());
    ServiceOutcome r = sc->start("sleeper");
    EXPECT_EQ(r.kind, ServiceOutcome::Kind::failed);
    // The program fails only when it is to be executed, yet the start has to report it together
    // with the path, and no lock may remain that would make the service look running.
    EXPECT_NE(r.text.find("/nonexistent/qor-program"), std::string::npos) << r.text;
    EXPECT_EQ(sc->query("sleeper").state, ServiceState::stopped);
}

TEST_F(Supervisor, RegistrationWritableByOthersIsNotRun)
{
    ASSERT_TRUE(sc->install({"sleeper", "test", {"/bin/sleep", "60"}, {}}).ok());
    // The registration holds the command to run, so a file that any user can change must not be
    // started from.
    fs::permissions(fs::path(program_dir) / "sleeper.service", fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(sc->start("sleeper").kind, ServiceOutcome::Kind::failed);
    EXPECT_EQ(sc->query("sleeper").state, ServiceState::stopped);
}

TEST_F(Supervisor, StopGivesUpAtItsDeadline)
{
    // A service that ignores SIGTERM keeps running; the stop says so in time.
    const fs::path ready = dir.path / "ready";
    // The word after the script becomes $0, here the path of the ready file. That file is created
    // after the trap is set, so once it exists SIGTERM is certainly ignored, also by the sleep
    // child, which inherits the setting.
    ASSERT_TRUE(sc->install({"sleeper", "test", {"/bin/sh", "-c", "trap '' TERM; : > \"$0\"; sleep 30", ready.string()}, {}}).ok());
    ASSERT_TRUE(sc->start("sleeper").ok());
    // Waits at most 250 times 20 ms, which is 5 seconds.
    for (int i = 0; i < 250 && !fs::exists(ready); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(ready));
    auto t0 = std::chrono::steady_clock::now();
    ServiceOutcome r = sc->stop("sleeper", std::chrono::milliseconds(300));
    EXPECT_EQ(r.kind, ServiceOutcome::Kind::failed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // Clean up: the shell's sleep child holds the lock too; end the group.
    std::string pid_text = read_file(fs::path(program_dir) / "sleeper.pid");
    pid_t pid = static_cast<pid_t>(std::atol(pid_text.c_str()));
    ASSERT_GT(pid, 1);
    pid_t group = ::getpgid(pid);  // the service runs in a session and group of its own
    // The group is negated for kill. A value of 1 would become -1, which signals every process the
    // user may reach, and a failed getpgid would turn into pid 1.
    ASSERT_GT(group, 1);
    ::kill(-group, SIGKILL);
    // The kill is asynchronous, and the state changes only when the last process holding the lock
    // is gone, so this polls for up to 2 seconds.
    for (int i = 0; i < 100 && sc->query("sleeper").state != ServiceState::stopped; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sc->query("sleeper").state, ServiceState::stopped);
}

TEST(PidFile, ServiceHoldsItUntilRelease)
{
    TempDir dir;
    ::setenv("QOR_COMMON_APPDATA", dir.path.c_str(), 1);
    // The test does not create the QorMailServer directory itself; taking the pid file has to do
    // that.
    const std::string pid_path = (dir.path / "QorMailServer" / "QorMailServer.pid").string();
    std::string error;
    ASSERT_EQ(APP_service_hold_pid_file(error), 1) << error;
    EXPECT_TRUE(InstanceLock::is_held(pid_path));
    EXPECT_EQ(std::atol(read_file(pid_path).c_str()), static_cast<long>(::getpid()));
    int running = 0;
    ::setenv("QOR_SERVICE_BACKEND", "supervisor", 1);
    // Running though never installed: a copy started by hand counts.
    EXPECT_EQ(APP_query_service_running("QorMailServer", running), 1);
    EXPECT_EQ(running, 1);
    APP_service_release_pid_file();
    EXPECT_FALSE(InstanceLock::is_held(pid_path));
    // Once the lock is released, both the return value and the output parameter fall back to 0.
    EXPECT_EQ(APP_query_service_running("QorMailServer", running), 0);
    EXPECT_EQ(running, 0);
    ::unsetenv("QOR_COMMON_APPDATA");
    ::unsetenv("QOR_SERVICE_BACKEND");
}

} // namespace
