// The pid-file supervisor: service control on a machine without systemd.
//
// In the program folder each service has
//   <name>.service  its registration (the unit text, see make_unit_text),
//   <name>.pid      the pid file; whoever holds its flock is the running copy,
//   <name>.log      the standard output and error of the spawned copy.
// Start spawns the registered command detached from the caller (new session,
// reparented to init) with the pid file's lock already taken and handed over
// in QOR_SERVICE_LOCK_FD, so the lock is held from the first instant of the
// service's life and two starts can never run two copies. The service keeps
// that descriptor open until it ends; the lock disappears with the process
// however it ends.
#include "server/ServiceControl.h"

#include "core/FileSystem.h"
#include "platform/ChildFds.h"
#include "platform/InstanceLock.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qor {
namespace {

using Kind = ServiceOutcome::Kind;

ServiceOutcome from_errno(int e, const std::string& what)
{
    Kind k = (e == EACCES || e == EPERM || e == EROFS) ? Kind::no_rights : Kind::failed;
    return {k, what + ": " + std::strerror(e)};
}

bool valid_name(const std::string& name)
{
    return !name.empty() && name[0] != '.' && name == APP_service_unit_name(name);
}

bool read_small_file(const std::string& path, std::string& text, int& err)
{
    text.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        err = errno;
        return false;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || text.size() > 65536)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    err = 0;
    return true;
}

// A descriptor moved to 10 or above, so that the child's dup2 onto 0, 1 and 2
// never overwrites one of the others.
int high_fd(int fd)
{
    if (fd < 0 || fd >= 10)
        return fd;
    int h = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return h;
}

// Async-signal-safe report from the spawned child: one stage letter and errno.
void report(int fd, char stage, int err)
{
    char msg[1 + sizeof(int)];
    msg[0] = stage;
    std::memcpy(msg + 1, &err, sizeof(int));
    ssize_t r = ::write(fd, msg, sizeof msg);
    (void)r;
}

class SupervisorServiceControl final : public ServiceControl {
public:
    explicit SupervisorServiceControl(std::string dir) : dir_(std::move(dir)) {}

    const char* backend() const override { return "supervisor"; }

    ServiceStatus query(const std::string& name) override
    {
        ServiceStatus st;
        if (!valid_name(name))
            return st;
        std::string text;
        int err = 0;
        bool registered = read_small_file(path(name, ".service"), text, err);
        if (registered) {
            ServiceDefinition def;
            if (parse_unit_text(text, def))
                st.command = def.command;
        }
        bool running = InstanceLock::is_held(path(name, ".pid"));
        st.exists = registered || running;
        st.state = running ? ServiceState::running : ServiceState::stopped;
        return st;
    }

    ServiceOutcome install(const ServiceDefinition& def) override
    {
        if (!valid_name(def.name))
            return {Kind::failed, "unusable service name \"" + def.name + "\""};
        if (def.command.empty() || def.command[0].empty() || def.command[0][0] != '/')
            return {Kind::failed, "the service's program path is not absolute"};
        std::string text = make_unit_text(def);
        if (text.empty())
            return {Kind::failed, "the service's command line holds a control character"};
        if (ServiceOutcome r = ensure_dir(); !r.ok())
            return r;
        if (UTL_fs_write_to_file(text, path(def.name, ".service"), 0640) != 1)
            return from_errno(errno ? errno : EIO, path(def.name, ".service"));
        return {};
    }

    ServiceOutcome start(const std::string& name) override
    {
        if (!valid_name(name))
            return {Kind::not_installed, "service \"" + name + "\" is not installed"};
        const std::string pid_path = path(name, ".pid");
        if (InstanceLock::is_held(pid_path))
            return {};
        std::string text;
        int err = 0;
        if (!read_small_file(path(name, ".service"), text, err)) {
            if (err == ENOENT)
                return {Kind::not_installed, "service " + name + " is not installed"};
            return from_errno(err, path(name, ".service"));
        }
        // The registration names a program to run: only one written by this
        // user or root, and writable by no one else, is trusted.
        struct stat reg {};
        if (::lstat(path(name, ".service").c_str(), &reg) != 0 || !S_ISREG(reg.st_mode) ||
            (reg.st_uid != ::geteuid() && reg.st_uid != 0) || (reg.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return {Kind::failed, path(name, ".service") + ": the registration may be changed by other users"};
        ServiceDefinition def;
        if (!parse_unit_text(text, def))
            return {Kind::failed, path(name, ".service") + ": no usable ExecStart line"};
        if (ServiceOutcome r = ensure_dir(); !r.ok())
            return r;
        return spawn(def, pid_path, path(name, ".log"));
    }

    ServiceOutcome stop(const std::string& name, std::chrono::milliseconds wait) override
    {
        if (!valid_name(name))
            return {Kind::not_installed, "service \"" + name + "\" is not installed"};
        const std::string pid_path = path(name, ".pid");
        const auto deadline = std::chrono::steady_clock::now() + wait;
        bool signalled = false;
        while (InstanceLock::is_held(pid_path)) {
            if (!signalled) {
                // The holder writes its pid right after taking the lock.
                std::string text;
                int err = 0;
                pid_t pid = 0;
                if (read_small_file(pid_path, text, err))
                    pid = static_cast<pid_t>(std::atol(text.c_str()));
                if (pid > 1) {
                    if (::kill(pid, SIGTERM) != 0 && errno != ESRCH)
                        return from_errno(errno, "process " + std::to_string(pid));
                    signalled = true;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return {Kind::failed, signalled ? "the service did not stop within " +
                                                      std::to_string(wait.count() / 1000) + " s"
                                                : "the service's pid file names no process"};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {};
    }

    ServiceOutcome remove(const std::string& name) override
    {
        if (!valid_name(name))
            return {Kind::not_installed, "service \"" + name + "\" is not installed"};
        const std::string reg = path(name, ".service");
        if (::unlink(reg.c_str()) != 0) {
            if (errno == ENOENT)
                return {Kind::not_installed, "service " + name + " is not installed"};
            return from_errno(errno, reg);
        }
        return {};
    }

private:
    std::string path(const std::string& name, const char* suffix) const { return dir_ + "/" + name + suffix; }

    ServiceOutcome ensure_dir() const
    {
        size_t slash = dir_.find_last_of('/');
        if (slash != std::string::npos && slash > 0) {
            std::string parent = dir_.substr(0, slash);
            if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
                return from_errno(errno, parent);
        }
        if (::mkdir(dir_.c_str(), 0750) != 0 && errno != EEXIST)
            return from_errno(errno, dir_);
        if (::access(dir_.c_str(), W_OK | X_OK) != 0)
            return from_errno(errno, dir_);
        return {};
    }

    ServiceOutcome spawn(const ServiceDefinition& def, const std::string& pid_path, const std::string& log_path)
    {
        int pid_fd = high_fd(::open(pid_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640));
        if (pid_fd < 0)
            return from_errno(errno, pid_path);
        int log_fd = high_fd(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640));
        if (log_fd < 0) {
            ServiceOutcome r = from_errno(errno, log_path);
            ::close(pid_fd);
            return r;
        }
        int null_fd = high_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        int pipe_fd[2] = {-1, -1};
        if (null_fd < 0 || ::pipe2(pipe_fd, O_CLOEXEC) != 0) {
            ServiceOutcome r = from_errno(errno, "spawn");
            ::close(pid_fd);
            ::close(log_fd);
            if (null_fd >= 0)
                ::close(null_fd);
            return r;
        }
        pipe_fd[0] = high_fd(pipe_fd[0]);
        pipe_fd[1] = high_fd(pipe_fd[1]);

        // Everything the child needs is built before fork: after it only
        // async-signal-safe calls run.
        std::vector<std::string> env_text;
        auto overridden = [&](const char* entry) {
            std::string_view e(entry);
            std::string_view key = e.substr(0, e.find('='));
            if (key == "QOR_SERVICE_LOCK_FD")
                return true;
            for (const std::string& d : def.environment)
                if (std::string_view(d).substr(0, d.find('=')) == key)
                    return true;
            return false;
        };
        for (char** e = environ; e && *e; ++e)
            if (!overridden(*e))
                env_text.emplace_back(*e);
        for (const std::string& d : def.environment)
            env_text.push_back(d);
        env_text.push_back("QOR_SERVICE_LOCK_FD=" + std::to_string(pid_fd));
        std::vector<char*> envp;
        for (std::string& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = def.command;
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_fd[0]);
            ::setsid();
            pid_t grandchild = ::fork();
            if (grandchild < 0) {
                report(pipe_fd[1], 'F', errno);
                ::_exit(1);
            }
            if (grandchild > 0)
                ::_exit(0);
            if (::flock(pid_fd, LOCK_EX | LOCK_NB) != 0) {
                report(pipe_fd[1], 'L', errno);
                ::_exit(1);
            }
            char digits[24];
            int n = 0;
            char rev[24];
            for (long v = ::getpid(); v > 0 && n < 23; v /= 10)
                rev[n++] = static_cast<char>('0' + v % 10);
            for (int i = 0; i < n; ++i)
                digits[i] = rev[n - 1 - i];
            digits[n++] = '\n';
            if (::ftruncate(pid_fd, 0) != 0 || ::pwrite(pid_fd, digits, static_cast<size_t>(n), 0) != n) {
                int write_err = errno;
                ::close(pid_fd);
                report(pipe_fd[1], 'P', write_err);
                ::_exit(1);
            }
            // The service inherits nothing of this process but its lock
            // (the console's page sockets among what it must not hold).
            qor::mark_inherited_close_on_exec();
            ::fcntl(pid_fd, F_SETFD, 0);  // the service keeps the lock across exec
            ::dup2(null_fd, 0);
            ::dup2(log_fd, 1);
            ::dup2(log_fd, 2);
            if (::chdir("/") != 0) {
                // The service uses absolute paths only.
            }
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            ::sigemptyset(&dfl.sa_mask);
            for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
                ::sigaction(sig, &dfl, nullptr);
            sigset_t none;
            ::sigemptyset(&none);
            ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            // Release the pid lock before reporting, so that the caller
            // never sees a service that failed to start as running.
            int exec_err = errno;
            if (::ftruncate(pid_fd, 0) != 0) {
                // An empty pid file only tidies; the released lock is what counts.
            }
            ::close(pid_fd);
            report(pipe_fd[1], 'E', exec_err);
            ::_exit(127);
        }
        int fork_err = errno;
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        ::close(pipe_fd[1]);
        ::close(pid_fd);
        ::close(log_fd);
        ::close(null_fd);
        if (child < 0) {
            ::close(pipe_fd[0]);
            return from_errno(fork_err, "fork");
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }

        // The report pipe closes on a successful exec; anything read is why
        // the start failed. The wait is bounded in case the service hands
        // the descriptor on.
        char msg[1 + sizeof(int)];
        size_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got < sizeof msg) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{pipe_fd[0], POLLIN, 0};
            int pr = ::poll(&p, 1, static_cast<int>(left.count()));
            if (pr < 0 && errno == EINTR)
                continue;
            if (pr <= 0)
                break;
            ssize_t n = ::read(pipe_fd[0], msg + got, sizeof msg - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        ::close(pipe_fd[0]);
        if (got == 0)
            return {};
        if (got < sizeof msg)
            return {Kind::failed, "the service could not be started"};
        int err = 0;
        std::memcpy(&err, msg + 1, sizeof(int));
        switch (msg[0]) {
        case 'L':
            // Another start won the race: the service runs.
            return {};
        case 'E':
            return from_errno(err, def.command[0]);
        case 'P':
            return from_errno(err, pid_path);
        default:
            return from_errno(err, "fork");
        }
    }

    std::string dir_;
};

} // namespace

std::unique_ptr<ServiceControl> make_supervisor_service_control(std::string program_dir)
{
    return std::make_unique<SupervisorServiceControl>(std::move(program_dir));
}

} // namespace qor
