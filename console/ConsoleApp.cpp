#include "console/ConsoleApp.h"

#include "config/KeyValueFile.h"
#include "console/ConsoleLoop.h"
#include "console/ConsoleParts.h"
#include "console/Dialogs.h"
#include "console/PageServer.h"
#include "console/QorMsrvDlgb.h"
#include "console/ServiceThreads.h"
#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Reminder.h"
#include "core/Status.h"
#include "core/StatusWriter.h"
#include "platform/InstanceLock.h"
#include "platform/SignalThread.h"
#include "server/AppStartup.h"
#include "server/ProcessEntry.h"
#include "server/ServiceControl.h"
#include "server/Watchers.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <spawn.h>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string url_file_path() { return APP_program_data_folder() + "/QOR-Mail-Server-console.url"; }

std::atomic<bool> g_restart_requested{false};

// A new console: this executable without arguments, in its own session,
// standard input from /dev/null, standard output and error shared.
void start_new_console()
{
    const std::string exe = s_exe_path.get();
    if (exe.empty()) return;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // None of this console's sockets (its page port above all) goes with it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, environ) != 0)
        APP_show_reminder("unable to start the console again: " + exe);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
}

// The address file holds a one-time address with its token: only this user
// may read it. Nothing the console prints carries a token, since anything
// given to a browser on a command line can be read by every user of the
// machine in the process list.
void write_url_file(const std::string& url)
{
    const std::string path = url_file_path();
    const std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const std::string line = url + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

// Who opens the console's pages: the user who started it, or under sudo the
// user who called sudo.
struct LauncherOwner {
    uid_t uid;
    gid_t gid;
};

LauncherOwner launcher_owner()
{
    LauncherOwner o{::geteuid(), ::getegid()};
    if (o.uid != 0) return o;
    const char* u = std::getenv("SUDO_UID");
    const char* g = std::getenv("SUDO_GID");
    char* end = nullptr;
    if (!u || !*u || !g || !*g) return o;
    const unsigned long uid = std::strtoul(u, &end, 10);
    if (*end) return o;
    const unsigned long gid = std::strtoul(g, &end, 10);
    if (*end || uid == 0) return o;
    return {static_cast<uid_t>(uid), static_cast<gid_t>(gid)};
}

// The launcher lives where only its owner reaches it: that user's runtime
// folder when the console was started through sudo (the program's folder is
// root's), else the program's folder.
std::string launcher_file_path(const LauncherOwner& owner)
{
    if (owner.uid != ::geteuid()) {
        const std::string run = "/run/user/" + std::to_string(owner.uid);
        struct stat st {};
        if (::lstat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner.uid &&
            (st.st_mode & 077) == 0)
            return run + "/QOR-Mail-Server-console.html";
    }
    return APP_program_data_folder() + "/QOR-Mail-Server-console.html";
}

// A page that opens the console with a one-time address: a browser given
// this file's path opens the console without the token ever standing on a
// command line. Written beside its old copy and renamed over it, never
// following a link, mode 0600 for its owner.
bool write_launcher_file(const std::string& path, const LauncherOwner& owner, const std::string& address)
{
    const std::size_t slash = path.rfind('/');
    const std::string folder = path.substr(0, slash), name = path.substr(slash + 1), tmp = name + ".tmp";
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return false;
    ::unlinkat(dir, tmp.c_str(), 0);
    int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        ::close(dir);
        return false;
    }
    const std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
                             "<meta name=\"referrer\" content=\"no-referrer\">\n"
                             "<meta http-equiv=\"refresh\" content=\"0;url=" + address + "\">\n"
                             "<title>QOR Mail Server console</title></head>\n"
                             "<body><p><a href=\"" + address + "\">Open the QOR Mail Server console</a></p></body></html>\n";
    bool ok = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
    if (owner.uid != ::geteuid()) ok = ::fchown(fd, owner.uid, owner.gid) == 0 && ok;
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    ok = ok && ::renameat(dir, tmp.c_str(), dir, name.c_str()) == 0;
    if (!ok) ::unlinkat(dir, tmp.c_str(), 0);
    ::close(dir);
    return ok;
}

// A path as one word of a shell command line: left as it is when it holds
// only characters no shell treats specially, else in single quotes.
std::string shell_word(const std::string& path)
{
    const bool plain = !path.empty() && path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789/._-+,:@%") == std::string::npos;
    if (plain) return path;
    std::string out = "'";
    for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

int APP_console_main()
{
    using namespace qor::console;
    // Every thread made from here on leaves SIGTERM, SIGINT and SIGHUP to the
    // signal thread.
    SignalThread::block_control_signals();

    // A port the console may not be fixed to ends it before anything starts.
    PageServerSettings settings;
    std::string error;
    if (!page_server_settings_from_environment(settings, error)) {
        APP_show_reminder(error);
        return 1;
    }

    InstanceLock instance;
    std::error_code ec;
    const std::string lock_path = s_instance_mailslot_name.get();
    ::mkdir(APP_program_data_folder().c_str(), 0750);
    InstanceLockResult got = instance.acquire(lock_path, ec);
    if (got == InstanceLockResult::held_elsewhere) {
        const std::string text = "unable to open " + s_service_name.get() +
                                 " GUI more than once, management tool may have already been opened in current "
                                 "session or other user session";
        UTL_gui_send_server_activity(1, text, 0);
        APP_show_reminder(text);
        return 0;
    }
    if (got != InstanceLockResult::acquired) {
        APP_show_reminder("unable to open the console's instance lock " + lock_path + ": " + ec.message());
        return 1;
    }
    UTL_gui_send_server_activity(4, "GUI has already started", 0);

    APP_create_status_writer();
    APP_global_startup();
    // Registers the mail service when it is missing; a running service keeps
    // running, however it was started.
    APP_install_service(s_exe_path.get(), 0);

    // The watchers' news becomes the window's messages.
    APP_watchers_register_services([](qor::WatcherServices& w) {
        w.console_config_changed = [] {
            if (CQorMsrvDlgb* d = p_main_dialog.load()) d->SendMessage(WM_DLG_CONFIG_CHANGED);
        };
        w.console_users_changed = [] {
            if (CQorMsrvDlgb* d = p_main_dialog.load()) d->SendMessage(WM_DLG_USERS_CHANGED);
        };
        w.console_users_busy = [] { return i_gui_users_busy.load() != 0; };
        w.restart_service = [] { APP_begin_thread("TH_RESTART_SERVICE", TH_RESTART_SERVICE); };
    });

    APP_register_console_parts();

    ConsoleLoop loop;
    PageServer server;
    CQorMsrvDlgb dlg(loop, server, s_exe_path.get());
    server.set_document_handler([&](std::uint64_t document) {
        loop.post([&dlg, document] { dlg.OnDocumentComplete(document); });
    });
    server.set_click_handler([&](PageClick click) { loop.post_click(std::move(click)); });
    const LauncherOwner owner = launcher_owner();
    const std::string launcher = launcher_file_path(owner);
    server.set_launcher_handler(
        [&launcher, owner](const std::string& address) { return write_launcher_file(launcher, owner, address); });

    APP_gui_remove_stale_uploads();
    server.set_upload_folder(APP_folder("TEMP"));
    if (!server.start(settings, error)) {
        APP_show_reminder("the console cannot serve its page: " + error);
        APP_global_shutdown();
        APP_destroy_status_writer();
        return 1;
    }
    dlg.OnInitDialog();

    // SIGTERM, SIGINT or SIGHUP end the console in order, without a question.
    SignalThread signals;
    signals.start([&](int) { loop.post([&dlg] { dlg.QuitGUI(1); }); });

    // The printed address opens no page by itself: a page comes in through
    // the launcher file, whose path is all that stands on the browser's
    // command line.
    write_url_file(server.url());
    if (!server.port_warning().empty()) std::fprintf(stderr, "QOR Mail Server console: %s\n", server.port_warning().c_str());
    std::printf("QOR Mail Server console: http://127.0.0.1:%d/\n", server.port());
    std::printf("QOR Mail Server console launcher: %s\n", launcher.c_str());
    std::printf("Open the console with: xdg-open %s\n", shell_word(launcher).c_str());
    std::fflush(stdout);

    dlg.DoModal();

    signals.stop();
    server.stop();
    ::unlink(url_file_path().c_str());
    ::unlink(launcher.c_str());
    UTL_gui_close_mailslot();
    APP_destroy_status_writer();
    if (g_restart_requested.load()) {
        instance.release();
        start_new_console();
    }
    return 0;
}

void APP_console_request_restart()
{
    g_restart_requested = true;
}

std::string APP_console_url_file()
{
    return url_file_path();
}

std::string APP_console_launcher_file()
{
    return launcher_file_path(launcher_owner());
}

void APP_register_console_role()
{
    APP_process_register_console(APP_console_main);
}
