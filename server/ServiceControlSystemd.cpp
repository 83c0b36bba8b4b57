// The systemd back end: a unit file per service, driven by systemctl, which
// is started without a shell. Also the program runner it uses.
#include "server/ServiceControl.h"

#include "core/FileSystem.h"
#include "platform/ChildFds.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qor {

// Runs argv_in[0] with its arguments and collects standard output and standard error together in
// output. The result is the program's exit code, 0 to 255, or -1 when it could not be started, ran
// past the deadline or was ended by a signal. A program that cannot be executed gives 127, with
// the reason in output.
int run_command(const std::vector<std::string>& argv_in, std::string& output, std::chrono::milliseconds deadline)
{
    output.clear();
    if (argv_in.empty() || argv_in[0].empty()) {
        output = "no program given";
        return -1;
    }
    // execvp wants writable, null-terminated pointers. They point into args, so args must not
    // change from here on. Both vectors are built before the fork, which leaves the child nothing
    // to allocate.
    std::vector<std::string> args = argv_in;
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        output = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (null_fd >= 0)
            ::dup2(null_fd, 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        // The signal mask and ignored signals survive exec. Without this reset, a program started
        // from a thread that blocks SIGTERM would have it blocked too.
        sigset_t none;
        ::sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        qor::mark_inherited_close_on_exec();
        ::execvp(argv[0], argv.data());
        // Reached only when execvp fails. The reason goes through the pipe into the parent's
        // output, and _exit skips the exit handlers and stdio buffers copied from the parent.
        const char* why = std::strerror(errno);
        ssize_t r = ::write(2, why, std::strlen(why));
        (void)r;
        ::_exit(127);
    }
    // Saved first, because the closes below may overwrite errno. The parent must also close its
    // write end, or the read loop would never see the end of the output.
    int fork_err = errno;
    ::close(out[1]);
    if (null_fd >= 0)
        ::close(null_fd);
    if (pid < 0) {
        ::close(out[0]);
        output = std::string("fork: ") + std::strerror(fork_err);
        return -1;
    }

    const auto until = std::chrono::steady_clock::now() + deadline;
    bool timed_out = false;
    char buf[4096];
    for (;;) {
        // The deadline covers the whole run, not each read: with 5000 ms given and 1200 ms gone,
        // poll may wait 3800 ms. A remainder under one millisecond is cut to 0 and counts as timed
        // out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        int pr = ::poll(&p, 1, static_cast<int>(left.count()));
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr < 0)
            break;
        if (pr == 0) {
            timed_out = true;
            break;
        }
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Once 65536 bytes are held, further output is still read but dropped, so the program does
        // not block on a full pipe.
        if (output.size() < 65536)
            output.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // The kill must come before waitpid, which would otherwise wait for a program that is still
    // running.
    if (timed_out)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Replaces whatever partial output was collected.
    if (timed_out) {
        output = argv_in[0] + " did not finish in time";
        return -1;
    }
    if (!WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

namespace {

using Kind = ServiceOutcome::Kind;

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

class SystemdServiceControl final : public ServiceControl {
public:
    SystemdServiceControl(std::string unit_dir, CommandRunner runner)
        : unit_dir_(std::move(unit_dir)), runner_(std::move(runner))
    {
    }

    const char* backend() const override { return "systemd"; }

    // An empty name or a failing systemctl returns the default status. The "--" keeps a name that
    // begins with a dash from being read as an option.
    ServiceStatus query(const std::string& name) override
    {
        ServiceStatus st;
        std::string out;
        if (name.empty() ||
            runner_({"systemctl", "show", "--property=LoadState,ActiveState,FragmentPath", "--", unit(name)}, out) != 0)
            return st;
        std::string load, active, fragment;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t nl = out.find('\n', pos);
            std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? out.size() : nl + 1;
            // Stores the rest of the line if it starts with key: "ActiveState=active" matches the
            // 12 characters of its key and yields "active". Lines shorter than the key never
            // match.
            auto take = [&](const char* key, std::string& into) {
                size_t k = std::strlen(key);
                if (line.compare(0, k, key) == 0)
                    into = trimmed(line.substr(k));
            };
            take("LoadState=", load);
            take("ActiveState=", active);
            take("FragmentPath=", fragment);
        }
        if (active == "active" || active == "reloading")
            st.state = ServiceState::running;
        else if (active == "deactivating")
            st.state = ServiceState::stop_pending;
        else if (active == "activating")
            st.state = ServiceState::start_pending;
        // systemctl show succeeds even for an unknown unit and reports it as "not-found", so the
        // exit code alone proves nothing. A unit whose file is gone but which is still active
        // counts as existing.
        bool loaded = !load.empty() && load != "not-found";
        st.exists = loaded || st.state != ServiceState::stopped;
        if (!fragment.empty()) {
            std::string text;
            if (read_unit(fragment, text)) {
                ServiceDefinition def;
                if (parse_unit_text(text, def))
                    st.command = def.command;
            }
        }
        return st;
    }

    // Checks everything before writing, then reloads and enables; it does not start the service.
    // If a systemctl step fails, the unit file stays in place.
    ServiceOutcome install(const ServiceDefinition& def) override
    {
        if (def.name.empty() || def.name != APP_service_unit_name(def.name))
            return {Kind::failed, "unusable service name \"" + def.name + "\""};
        // The empty checks must precede the look at the first character.
        if (def.command.empty() || def.command[0].empty() || def.command[0][0] != '/')
            return {Kind::failed, "the service's program path is not absolute"};
        std::string text = make_unit_text(def);
        if (text.empty())
            return {Kind::failed, "the service's command line holds a control character"};
        if (::access(unit_dir_.c_str(), W_OK | X_OK) != 0)
            return from_errno(errno, unit_dir_);
        const std::string file = unit_dir_ + "/" + unit(def.name);
        // errno may be 0 after a failed write; EIO then keeps the message from reporting success.
        if (UTL_fs_write_to_file(text, file, 0644) != 1)
            return from_errno(errno ? errno : EIO, file);
        // systemd has to read the new file before the unit can be enabled.
        if (ServiceOutcome r = systemctl({"daemon-reload"}); !r.ok())
            return r;
        // Started with the machine, as the service was.
        return systemctl({"enable", "--", unit(def.name)});
    }

    ServiceOutcome start(const std::string& name) override
    {
        if (!query(name).exists)
            return {Kind::not_installed, "service " + name + " is not installed"};
        return systemctl({"start", "--", unit(name)});
    }

    ServiceOutcome stop(const std::string& name, std::chrono::milliseconds) override
    {
        // systemctl waits for the stop job itself.
        return systemctl({"stop", "--", unit(name)});
    }

    // Does not stop a running service. Disabling comes before the unlink because it reads the
    // unit's install section; its result is ignored so that a failure there does not block
    // removal. A file already gone is accepted, and the last reload makes systemd forget it.
    ServiceOutcome remove(const std::string& name) override
    {
        if (!query(name).exists)
            return {Kind::not_installed, "service " + name + " is not installed"};
        systemctl({"disable", "--", unit(name)});
        const std::string file = unit_dir_ + "/" + unit(name);
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            return from_errno(errno, file);
        return systemctl({"daemon-reload"});
    }

private:
    static std::string unit(const std::string& name) { return name + ".service"; }

    static ServiceOutcome from_errno(int e, const std::string& what)
    {
        // A read-only file system is reported as missing rights as well.
        Kind k = (e == EACCES || e == EPERM || e == EROFS) ? Kind::no_rights : Kind::failed;
        return {k, what + ": " + std::strerror(e)};
    }

    static bool read_unit(const std::string& path, std::string& text)
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536)
            text.append(buf, static_cast<size_t>(n));
        ::close(fd);
        return true;
    }

    // Expects at least one argument, since args[0] names the command in the fallback text, such as
    // "systemctl start failed". For a caller other than root every failure becomes no_rights; for
    // root the text decides.
    ServiceOutcome systemctl(std::vector<std::string> args)
    {
        std::vector<std::string> argv{"systemctl", "--no-ask-password"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        int rc = runner_(argv, out);
        if (rc == 0)
            return {};
        std::string why = trimmed(out);
        if (why.empty())
            why = "systemctl " + args[0] + " failed";
        // systemd refuses unprivileged callers with "Access denied" or asks
        // for interactive authentication, which --no-ask-password turns off.
        bool denied = ::geteuid() != 0 || why.find("Access denied") != std::string::npos ||
                      why.find("authentication required") != std::string::npos;
        return {denied ? Kind::no_rights : Kind::failed, why};
    }

    std::string unit_dir_;
    CommandRunner runner_;
};

} // namespace

// Nothing is run or checked here; systemctl is first called by the methods.
std::unique_ptr<ServiceControl> make_systemd_service_control(std::string unit_dir, CommandRunner runner)
{
    return std::make_unique<SystemdServiceControl>(std::move(unit_dir), std::move(runner));
}

} // namespace qor
