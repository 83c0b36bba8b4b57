// The service operations over the ServiceControl back ends, the unit text
// both back ends share, and the service side of the pid file.
#include "server/ServiceControl.h"

#include "core/AppState.h"
#include "config/KeyValueFile.h"
#include "core/FileSystem.h"
#include "core/Status.h"
#include "platform/InstanceLock.h"
#include "server/ProcessEntry.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Carries out requests to install, query, start, stop, restart or delete a service, and holds the
// lock that marks the mail service as running. An operation creates a back end, turns the service
// name into a unit name, and translates the returned ServiceOutcome into an int result, an
// activity notice or a printed reminder; restart is built from stop and start. The two atomics
// carry what was last seen between calls, so restart acts on a recorded value and not on a new
// query. Unit text written by make_unit_text must survive parse_unit_text unchanged, because
// install compares command lines word by word.
std::atomic<int> i_service_running{0};
std::atomic<int> i_service_keepalive{0};

namespace {

constexpr std::string_view kAddonServiceName = "Apache(DAV)";
constexpr std::string_view kDefaultServiceName = "QorMailServer";
constexpr std::string_view kServiceDescription =
    "Mail server service used to provide POP3, SMTP and IMAP functionalities";
constexpr std::string_view kNoManager =
    "unable to open Service Control Manager, user account type may not be system administrator";
constexpr std::string_view kAdministratorDetail =
    "Administrator's right required, please answer \"YES\" in the following UAC confirmation "
    "dialogue box. \n(If you would like to avoid this UAC confirmation dialogue box at all, "
    "please run this program as administrator)";

// How long a stop waits for the service to be gone: the service's own stop
// waits up to 10 s per busy session and 2 s more for its threads.
constexpr std::chrono::seconds kStopWait{30};

// A server-activity notice. A switch process has no console channel, so
// there errors and warnings are printed as well instead of being lost.
void service_notice(int level, std::string_view text)
{
    UTL_gui_send_server_activity(level, std::string(text), 0);
    if (i_service_mode.load() == 0 && i_switch_mode.load() != 0 && (level == 1 || level == 2))
        APP_show_reminder(text);
}

// "%s: %s\n%s": context, the system's reason, detail; outside the service only.
void show_error(std::string_view context, const std::string& reason, std::string_view detail)
{
    if (i_service_mode.load() != 0 || reason.empty())
        return;
    std::string text(context);
    text += ": ";
    text += reason;
    if (!detail.empty()) {
        text += "\n";
        text += detail;
    }
    APP_show_reminder(text);
}

// Callers may pass null when they only need the int result, so results are stored through this
// helper.
void set_outcome(qor::ServiceOutcome* out, const qor::ServiceOutcome& value)
{
    if (out)
        *out = value;
}

// Every operation builds its own back end, so QOR_SERVICE_BACKEND and the systemd test are
// evaluated again each time and no back-end state is carried between operations.
std::unique_ptr<qor::ServiceControl> backend()
{
    return qor::make_service_control();
}

// A stopping service still counts as running because its process is not gone yet; one in
// start_pending does not count.
bool is_running(qor::ServiceState s)
{
    return s == qor::ServiceState::running || s == qor::ServiceState::stop_pending;
}

} // namespace

// ---------------------------------------------------------------------------
// Names and folders.
// ---------------------------------------------------------------------------

std::string APP_read_exe_path()
{
    char buf[4096];
    // readlink adds no terminator and cuts a long path without an error. A result that fills all
    // 4096 bytes may therefore be cut and is treated as unreadable; the longest path accepted is
    // 4095 bytes.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf)
        return {};
    return std::string(buf, static_cast<size_t>(n));
}

// Mapping an already mapped name changes nothing, and the supervisor's valid_name relies on that
// to recognise usable names. Different service names can share a unit: "My Mail" and "My-Mail"
// both give "My-Mail". A name with no usable character gives an empty string, which the supervisor
// rejects.
std::string APP_service_unit_name(std::string_view service_name)
{
    std::string unit;
    for (char c : service_name) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == ':' || c == '-' || c == '_' || c == '.';
        unit += keep ? c : '-';
    }
    size_t b = unit.find_first_not_of('-');
    if (b == std::string::npos)
        return {};
    size_t e = unit.find_last_not_of('-');
    return unit.substr(b, e - b + 1);
}

// Returns the plain service name, not the unit name; callers pass it through APP_service_unit_name
// before handing it to a back end or building a file name.
std::string APP_service_name_of(int addon)
{
    if (addon)
        return std::string(kAddonServiceName);
    std::string name = s_service_name.get();
    return name.empty() ? std::string(kDefaultServiceName) : name;
}

// ---------------------------------------------------------------------------
// Unit text.
// ---------------------------------------------------------------------------

namespace qor {

// Inverse of split_unit_words for the same `exec` value. With exec true, the words `/opt/my app/x`
// and `5%$` become `"/opt/my app/x" 5%%$$`: the space forces quotes, while doubling alone does
// not. An empty list also gives an empty string, so callers cannot tell it from a refused word.
std::string quote_unit_words(const std::vector<std::string>& words, bool exec)
{
    std::string line;
    for (const std::string& w : words) {
        std::string q;
        // An empty word must be written as a quoted pair, or it would vanish when the line is
        // split again.
        bool needs_quotes = w.empty();
        for (unsigned char c : w) {
            // A line break inside a word would end the unit line and turn the rest into a line of
            // its own, so one control character rejects the whole list.
            if (c < 0x20 || c == 0x7f)
                return {};
            if (c == ' ' || c == '"' || c == '\'' || c == '\\' || c == ';')
                needs_quotes = true;
            if (c == '"' || c == '\\')
                q += '\\';
            if (c == '%')
                q += '%';
            if (exec && c == '$')
                q += '$';
            q += static_cast<char>(c);
        }
        if (!line.empty())
            line += ' ';
        line += needs_quotes ? "\"" + q + "\"" : q;
    }
    return line;
}

// Undoes the quoting and doubling of quote_unit_words. A quote has meaning only at the start of a
// word; further in it is an ordinary character. On false, `words` may still hold those read before
// the unterminated quote, so the caller has to discard them.
bool split_unit_words(std::string_view line, std::vector<std::string>& words, bool exec)
{
    words.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size())
            break;
        std::string w;
        char quote = 0;
        if (line[i] == '"' || line[i] == '\'')
            quote = line[i++];
        // An unquoted word counts as closed from the start, since a blank or the end of the line
        // may finish it. A quoted word needs its matching quote.
        bool closed = quote == 0;
        while (i < line.size()) {
            char c = line[i];
            if (quote ? c == quote : (c == ' ' || c == '\t')) {
                if (quote) {
                    closed = true;
                    ++i;
                }
                break;
            }
            // A backslash makes the next character literal, whatever it is, so an escaped quote
            // does not end the word. As the last character of the line it has nothing to escape
            // and is kept.
            if (c == '\\' && i + 1 < line.size()) {
                w += line[i + 1];
                i += 2;
                continue;
            }
            // Only a doubled sign is reduced to one; a single "%" or "$" stays as written. `5%%`
            // gives `5%`, and with exec false `$$` stays `$$`.
            if ((c == '%' || (exec && c == '$')) && i + 1 < line.size() && line[i + 1] == c) {
                w += c;
                i += 2;
                continue;
            }
            w += c;
            ++i;
        }
        if (!closed)
            return false;
        words.push_back(std::move(w));
    }
    return true;
}

std::string make_unit_text(const ServiceDefinition& def)
{
    // An empty result covers both a missing command and a control character in a word. It makes
    // the whole text empty, which the supervisor's install reports as a failure instead of writing
    // a registration.
    std::string exec = quote_unit_words(def.command, true);
    if (exec.empty())
        return {};
    std::string text;
    text += "[Unit]\n";
    text += "Description=" + def.description + "\n";
    text += "After=network-online.target\n";
    text += "Wants=network-online.target\n";
    // Restart after every failure (the rate limit would stop that).
    text += "StartLimitIntervalSec=0\n";
    text += "\n[Service]\n";
    text += "Type=simple\n";
    for (const std::string& e : def.environment) {
        // The whole KEY=value entry is quoted as one word, so a folder name with spaces does not
        // fall apart into several entries. "$" is not doubled here, and parse_unit_text reads the
        // line back with the same setting.
        std::string q = quote_unit_words({e}, false);
        if (q.empty())
            return {};
        text += "Environment=" + q + "\n";
    }
    text += "ExecStart=" + exec + "\n";
    text += "Restart=on-failure\n";
    text += "RestartSec=2\n";
    // One descriptor per connection, listener and open mail file.
    text += "LimitNOFILE=65536\n";
    text += "\n[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

// Section headers and unknown keys are skipped, and a key must begin the line with "=" directly
// after it. `def.name` is left untouched because the text does not hold it.
bool parse_unit_text(std::string_view text, ServiceDefinition& def)
{
    def.description.clear();
    def.command.clear();
    def.environment.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        // Accepts CRLF line ends. Trimming cannot damage a command word that ends in a space,
        // since such a word is quoted and the line ends with the quote.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.remove_suffix(1);
        auto value_of = [&](std::string_view key) -> std::optional<std::string_view> {
            if (line.size() >= key.size() && line.substr(0, key.size()) == key)
                return line.substr(key.size());
            return std::nullopt;
        };
        if (auto v = value_of("Description=")) {
            def.description = std::string(*v);
        } else if (auto v = value_of("ExecStart=")) {
            // Splitting clears the list first, so the last ExecStart line decides, and a malformed
            // one leaves no command at all. Environment lines add up instead.
            if (!split_unit_words(*v, def.command, true))
                def.command.clear();
        } else if (auto v = value_of("Environment=")) {
            std::vector<std::string> env;
            if (split_unit_words(*v, env, false))
                def.environment.insert(def.environment.end(), env.begin(), env.end());
        }
    }
    // The path must be absolute because the supervisor passes it to execve, which does no PATH
    // search.
    return !def.command.empty() && !def.command[0].empty() && def.command[0][0] == '/';
}

std::unique_ptr<ServiceControl> make_service_control()
{
    const char* env = std::getenv("QOR_SERVICE_BACKEND");
    std::string choice = env ? env : "";
    bool systemd;
    if (choice == "systemd")
        systemd = true;
    else if (choice == "supervisor")
        systemd = false;
    else {
        // Any other value of the variable, or none, leads to this test. lstat does not follow a
        // symbolic link, so only a real directory selects systemd.
        struct stat st {};
        systemd = ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (systemd) {
        // The lambda is needed because run_command takes a third parameter, and its default value
        // is lost when a function is stored in a CommandRunner. Each command thus runs with the
        // default deadline of 120 s.
        return make_systemd_service_control(
            "/etc/systemd/system",
            [](const std::vector<std::string>& argv, std::string& out) { return run_command(argv, out); });
    }
    return make_supervisor_service_control(APP_program_data_folder());
}

} // namespace qor

// ---------------------------------------------------------------------------
// The service operations.
// ---------------------------------------------------------------------------

namespace {

qor::ServiceDefinition mail_service_definition(const std::string& exe)
{
    qor::ServiceDefinition def;
    def.name = APP_service_unit_name(APP_service_name_of(0));
    def.description = std::string(kServiceDescription);
    def.command = {exe, "--svc"};
    // A service started by the service manager must find the same program
    // folder as the process that installed it.
    if (const char* env = std::getenv("QOR_COMMON_APPDATA"); env && *env)
        def.environment.push_back(std::string("QOR_COMMON_APPDATA=") + env);
    return def;
}

} // namespace

// `running` is cleared first, so a service that does not exist never leaves the caller with an old
// value. This query does not update i_service_running.
int APP_query_service_running(const std::string& service_name, int& running)
{
    running = 0;
    auto sc = backend();
    qor::ServiceStatus st = sc->query(APP_service_unit_name(service_name));
    if (!st.exists)
        return 0;
    running = is_running(st.state) ? 1 : 0;
    return 1;
}

int APP_install_service(const std::string& exe_name, int /*use_registry*/, qor::ServiceOutcome* outcome)
{
    // Preset so that a return which sets nothing else reports a failure without text.
    set_outcome(outcome, {qor::ServiceOutcome::Kind::failed, {}});
    auto sc = backend();
    const std::string unit = APP_service_unit_name(APP_service_name_of(0));

    qor::ServiceStatus st = sc->query(unit);
    if (st.exists) {
        i_service_running = is_running(st.state) ? 1 : 0;
        // An empty exe_name asks for a look only: for an existing service the running flag is
        // refreshed and nothing is changed.
        if (exe_name.empty()) {
            set_outcome(outcome, {qor::ServiceOutcome::Kind::done, {}});
            return 0;
        }
    }

    // The command line runs this executable (s_exe_path, from /proc/self/exe).
    const std::string exe = s_exe_path.empty() ? exe_name : s_exe_path.get();
    qor::ServiceDefinition def = mail_service_definition(exe);

    if (st.exists) {
        // Only the command words decide whether the registration is replaced; a different
        // description or environment alone leaves it as it is.
        s_service_binary_path = qor::quote_unit_words(st.command, true);
        // Linux paths are case-sensitive: the command lines compare exactly.
        if (st.command == def.command) {
            set_outcome(outcome, {qor::ServiceOutcome::Kind::done, {}});
            return 0;
        }
        qor::ServiceOutcome r = sc->remove(unit);
        if (r.kind == qor::ServiceOutcome::Kind::no_rights) {
            service_notice(1, kNoManager);
            set_outcome(outcome, r);
            return 0;
        }
        // A service that runs without a registration (started by hand with
        // "--svc") has nothing to remove: it is registered below and keeps
        // running.
        if (!r.ok() && r.kind != qor::ServiceOutcome::Kind::not_installed) {
            set_outcome(outcome, r);
            return 0;
        }
        if (r.ok())
            service_notice(2, "EXE file path has changed, previously installed system service removed");
    }

    // An empty exe_name gets this far only when no service exists. Nothing is installed, and the
    // outcome keeps the failure set at the top.
    if (exe_name.empty() || exe.empty())
        return 0;
    qor::ServiceOutcome r = sc->install(def);
    set_outcome(outcome, r);
    if (r.kind == qor::ServiceOutcome::Kind::no_rights) {
        service_notice(1, kNoManager);
        return 0;
    }
    if (!r.ok()) {
        service_notice(1, r.text);
        return 0;
    }
    service_notice(4, "Installed as system service");
    s_service_binary_path = qor::quote_unit_words(def.command, true);
    // The supervisor's install only writes the registration and starts nothing, so a 1 here means
    // that a copy started earlier still holds the pid file.
    st = sc->query(unit);
    i_service_running = is_running(st.state) ? 1 : 0;
    return 1;
}

int APP_stop_service(int addon, int silent, qor::ServiceOutcome* outcome)
{
    auto sc = backend();
    const std::string unit = APP_service_unit_name(APP_service_name_of(addon));
    qor::ServiceStatus st = sc->query(unit);
    if (!st.exists) {
        set_outcome(outcome, {qor::ServiceOutcome::Kind::not_installed, {}});
        return 1;
    }
    // Blocks the caller for up to 30 s. The wait is converted to 30000 ms, which the supervisor
    // divides by 1000 again for its "did not stop within 30 s" text.
    qor::ServiceOutcome r = sc->stop(unit, kStopWait);
    set_outcome(outcome, r);
    if (r.kind == qor::ServiceOutcome::Kind::no_rights) {
        if (!silent)
            show_error("stopping service", r.text, kAdministratorDetail);
        return 0;
    }
    // A service that was already stopped also counts as done and resets both values. After a
    // failure they stay as they were, which is how APP_restart_service notices that the stop did
    // not work.
    if (r.ok()) {
        if (!addon) {
            i_service_running = 0;
            i_service_keepalive = -1;
        }
        return 0;
    }
    // The console tells only about a service it saw running; a switch
    // process has no one else to tell, so it always does.
    bool was_running = addon ? true : i_service_running.load() != 0;
    if (!silent && (i_switch_mode.load() != 0 || was_running))
        show_error("Action not taken due to returned error from System API call", r.text, {});
    return 0;
}

int APP_start_service(int addon, qor::ServiceOutcome* outcome)
{
    auto sc = backend();
    const std::string unit = APP_service_unit_name(APP_service_name_of(addon));
    qor::ServiceOutcome r = sc->start(unit);
    set_outcome(outcome, r);
    switch (r.kind) {
    case qor::ServiceOutcome::Kind::no_rights:
        show_error("starting service", r.text, kAdministratorDetail);
        return 0;
    case qor::ServiceOutcome::Kind::not_installed:
        show_error("starting service", r.text, {});
        return 0;
    case qor::ServiceOutcome::Kind::failed:
        if (i_switch_mode.load() == 0) {
            // The console's activity list; nothing to show in a service.
            service_notice(1, r.text);
            return 0;
        }
        show_error("starting service", r.text, {});
        break;
    case qor::ServiceOutcome::Kind::done:
        break;
    }
    // Reached after a successful start and, in a switch process, after a failed one; the other
    // paths return earlier and leave the watch state alone. i_service_running is not set here.
    if (!addon)
        i_service_keepalive = -1;
    return 0;
}

int APP_restart_service()
{
    if (i_service_running.load() == 1) {
        APP_stop_service(0, 0);
        // Still 1 means the stop failed. The service gets 3 s more before the start, which is
        // tried in any case; a copy that is still running then counts as done.
        if (i_service_running.load() == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    }
    APP_start_service(0);
    return 1;
}

int APP_delete_service(int addon, qor::ServiceOutcome* outcome)
{
    auto sc = backend();
    const std::string unit = APP_service_unit_name(APP_service_name_of(addon));
    qor::ServiceStatus st = sc->query(unit);
    if (!st.exists) {
        set_outcome(outcome, {qor::ServiceOutcome::Kind::not_installed, {}});
        return 1;
    }
    qor::ServiceOutcome r = sc->remove(unit);
    set_outcome(outcome, r);
    if (r.ok())
        return 1;
    if (r.kind == qor::ServiceOutcome::Kind::no_rights) {
        service_notice(1, kNoManager);
        show_error("deleting service", r.text, kAdministratorDetail);
    } else {
        // This also covers a supervised service that runs without a registration: the query says
        // it exists, remove finds no file and answers not_installed, and the result is 0.
        show_error("deleting service", r.text, {});
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The service side of the pid file.
// ---------------------------------------------------------------------------

namespace {

// Guards the two lock holders below. At most one of them is in use at a time, and both are
// released in APP_service_release_pid_file.
std::mutex g_pid_mutex;
InstanceLock g_pid_lock;   // the lock this process took itself
int g_inherited_fd = -1;   // the lock the supervisor took for this process

// Has to give the same path as the supervisor's own "<folder>/<name>.pid", or its query and stop
// would test a different file from the one locked here.
std::string pid_file_path()
{
    return APP_program_data_folder() + "/" + APP_service_unit_name(APP_service_name_of(0)) + ".pid";
}

// The supervisor starts the service with the pid file already open and
// locked under QOR_SERVICE_LOCK_FD; keep that lock when it is really the
// pid file's.
bool adopt_inherited_lock(const std::string& path)
{
    const char* env = std::getenv("QOR_SERVICE_LOCK_FD");
    if (!env || !*env)
        return false;
    char* end = nullptr;
    long fd = std::strtol(env, &end, 10);
    ::unsetenv("QOR_SERVICE_LOCK_FD");
    // Rejects trailing text such as "12x" and the standard streams 0 to 2. The supervisor hands
    // over a descriptor of 10 or above, so a real one passes.
    if (*end != '\0' || fd < 3 || fd > 65535)
        return false;
    struct stat a {}, b {};
    int ifd = static_cast<int>(fd);
    // Equal device and inode numbers prove that the descriptor refers to the file now at this
    // path. An unrelated descriptor, or a pid file replaced since, is refused and the caller takes
    // the lock itself.
    if (::fstat(ifd, &a) != 0 || ::stat(path.c_str(), &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino)
        return false;
    // On the open file that already holds it this keeps the lock; on any
    // other it takes it or fails.
    if (::flock(ifd, LOCK_EX | LOCK_NB) != 0)
        return false;
    ::fcntl(ifd, F_SETFD, FD_CLOEXEC);
    // Close-on-exec, which the supervisor had cleared for the handover, is set again by now. A
    // copy inherited by a program this service starts would keep the flock alive after the service
    // ends.
    g_inherited_fd = ifd;
    return true;
}

// Emptying the file first removes the tail of a longer pid: "99\n" written over "12345\n" would
// leave "99\n45\n". A supervisor stop that reads the file while it is empty gets pid 0 and simply
// tries again.
bool write_pid(int fd)
{
    std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0)
        return false;
    return ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

} // namespace

int APP_service_hold_pid_file(std::string& error)
{
    std::lock_guard<std::mutex> g(g_pid_mutex);
    error.clear();
    // A repeated call succeeds without touching the file.
    if (g_inherited_fd >= 0 || g_pid_lock.held())
        return 1;
    const std::string dir = APP_program_data_folder();
    const std::string path = pid_file_path();
    if (!UTL_fs_create_folder(dir)) {
        error = dir + ": " + std::strerror(errno);
        return 0;
    }
    if (adopt_inherited_lock(path)) {
        if (!write_pid(g_inherited_fd)) {
            error = path + ": " + std::strerror(errno);
            return 0;
        }
        return 1;
    }
    // A status query holds the lock for an instant; try for a second.
    std::error_code ec;
    for (int attempt = 0; attempt < 50; ++attempt) {
        InstanceLockResult r = g_pid_lock.acquire(path, ec);
        if (r == InstanceLockResult::acquired) {
            if (!g_pid_lock.write_contents(std::to_string(::getpid()) + "\n", ec)) {
                error = path + ": " + ec.message();
                // A lock kept without a pid would make the service look running while stop finds
                // no process to signal, and the next call here would report success.
                g_pid_lock.release();
                return 0;
            }
            return 1;
        }
        // A real error ends the attempts at once; only a lock held by someone else is worth the 50
        // tries 20 ms apart.
        if (r == InstanceLockResult::failed) {
            error = path + ": " + ec.message();
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error = "another " + APP_service_name_of(0) + " service holds " + path;
    return 0;
}

void APP_service_release_pid_file()
{
    std::lock_guard<std::mutex> g(g_pid_mutex);
    if (g_inherited_fd >= 0) {
        // The file is emptied while the lock is still held, so this cannot wipe the pid of a copy
        // that starts next.
        if (::ftruncate(g_inherited_fd, 0) != 0) {
            // The lock goes with the descriptor; a stale pid alone is harmless.
        }
        ::close(g_inherited_fd);
        // Marks the descriptor as gone, so a second release does not close a number that may be in
        // use for something else by then.
        g_inherited_fd = -1;
    }
    if (g_pid_lock.held()) {
        std::error_code ec;
        // Same order as above: contents first, then the lock.
        g_pid_lock.write_contents({}, ec);
        g_pid_lock.release();
    }
}
