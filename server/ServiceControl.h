#pragma once
// Service control: install, query, start, stop, restart and delete the mail
// service and the add-on's web service.
//
// Two back ends sit behind one `qor::ServiceControl` interface:
//  - systemd, when /run/systemd/system exists: a unit "<name>.service" in
//    /etc/systemd/system with `ExecStart=<exe> --svc`, restarted on failure
//    after 2 s, driven by `systemctl` started without a shell;
//  - otherwise a pid-file supervisor: the registration is the same unit text
//    kept in the program folder `<common>/QorMailServer/`; start spawns the
//    command detached (setsid) with an flock already taken on
//    "<name>.pid", which the service keeps for its whole life; query is the
//    lock test; stop is SIGTERM and a bounded wait for the lock to go.
// `QOR_SERVICE_BACKEND` ("systemd" or "supervisor") overrides the choice, so
// tests never touch the machine's real units.
//
// The APP_* routines keep the results their callers rely on (see each one)
// and report what happened in an optional `ServiceOutcome`. There is no
// elevation: without the rights they print the administrator text and fail.
// Messages of a process that is not the service print to standard error as
// "Reminder: <text>".

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

enum class ServiceState {
    stopped,
    start_pending,
    running,
    stop_pending,
};

struct ServiceStatus {
    bool exists = false;                // registered, or still running after removal
    ServiceState state = ServiceState::stopped;
    std::vector<std::string> command;   // the registered command line (empty when unknown)
};

struct ServiceOutcome {
    enum class Kind {
        done,            // the action happened, or there was nothing to do
        not_installed,   // no such service
        no_rights,       // the caller may not do this
        failed,          // anything else; `text` says why
    };
    Kind kind = Kind::done;
    std::string text;    // the system's reason, for messages
    bool ok() const { return kind == Kind::done; }
};

// What a service runs. `command[0]` must be an absolute path.
struct ServiceDefinition {
    std::string name;                   // unit name without ".service"
    std::string description;
    std::vector<std::string> command;
    std::vector<std::string> environment;  // "KEY=value" entries
};

class ServiceControl {
public:
    virtual ~ServiceControl() = default;
    virtual const char* backend() const = 0;
    virtual ServiceStatus query(const std::string& name) = 0;
    // Registers the service (replacing a registration of the same name).
    virtual ServiceOutcome install(const ServiceDefinition& def) = 0;
    // Starts it; a running service counts as done.
    virtual ServiceOutcome start(const std::string& name) = 0;
    // Asks it to stop and waits up to `wait` for it to be gone; a stopped
    // service counts as done.
    virtual ServiceOutcome stop(const std::string& name, std::chrono::milliseconds wait) = 0;
    // Unregisters it. A running copy keeps running until it is stopped.
    virtual ServiceOutcome remove(const std::string& name) = 0;
};

// Runs a program (argv[0] looked up in PATH, no shell) with stdin from
// /dev/null and stdout+stderr captured into `output`. Returns its exit status,
// or -1 when it could not be run, was killed, or passed `deadline` (it is then
// killed and reaped; `output` tells why).
using CommandRunner = std::function<int(const std::vector<std::string>& argv, std::string& output)>;
int run_command(const std::vector<std::string>& argv, std::string& output,
                std::chrono::milliseconds deadline = std::chrono::seconds(120));

std::unique_ptr<ServiceControl> make_systemd_service_control(std::string unit_dir, CommandRunner runner);
std::unique_ptr<ServiceControl> make_supervisor_service_control(std::string program_dir);
// The back end for this machine (see the file comment).
std::unique_ptr<ServiceControl> make_service_control();

// Unit text shared by both back ends.
std::string make_unit_text(const ServiceDefinition& def);
// Reads Description=, ExecStart= and Environment= back; false when the text
// has no usable ExecStart.
bool parse_unit_text(std::string_view text, ServiceDefinition& def);
// ExecStart words: quoted where needed, "%" doubled, and "$" doubled when
// `exec` is true. Empty when a word holds a control character.
std::string quote_unit_words(const std::vector<std::string>& words, bool exec);
bool split_unit_words(std::string_view line, std::vector<std::string>& words, bool exec);

} // namespace qor

// ---------------------------------------------------------------------------
// Program folders and names.
// ---------------------------------------------------------------------------

// The program folder "<common>/QorMailServer" (pid files, the supervisor's
// registrations) is APP_program_data_folder() of config/KeyValueFile.h.
// This executable's absolute path from /proc/self/exe ("" when unreadable).
std::string APP_read_exe_path();
// The unit name of a service name: characters other than letters, digits and
// ":-_." become "-", and "-" at either end is dropped ("Apache(DAV)" ->
// "Apache-DAV").
std::string APP_service_unit_name(std::string_view service_name);
// The service names: the mail service (`s_service_name`, "QorMailServer"
// before it is set) and the add-on's web service "Apache(DAV)".
std::string APP_service_name_of(int addon);

// ---------------------------------------------------------------------------
// Process values of the service operations.
// ---------------------------------------------------------------------------
extern std::atomic<int> i_service_running;    // the mail service was last seen running
extern std::atomic<int> i_service_keepalive;  // console's watch state; -1 after a start or stop here

// ---------------------------------------------------------------------------
// The service operations.
// ---------------------------------------------------------------------------

// Installs the mail service with the command line "<exe> --svc" (`exe_name` is
// the executable's absolute path; `use_registry` has no meaning here: there is
// no installer's registry value, so the running executable's path is used).
// An installed service with another command line is removed and created
// again ("EXE file path has changed, previously installed system service
// removed"). 1 when the service was created now, else 0.
int APP_install_service(const std::string& exe_name, int use_registry,
                        qor::ServiceOutcome* outcome = nullptr);
// 1 when the service exists; running = 1 while it runs or is stopping.
int APP_query_service_running(const std::string& service_name, int& running);
// Starts the mail service (addon 0) or the add-on's web service (1). 0.
int APP_start_service(int addon, qor::ServiceOutcome* outcome = nullptr);
// Stops it and waits for it to be gone (bounded). 1 when it is not installed,
// else 0 (see `outcome` for the result).
int APP_stop_service(int addon, int silent, qor::ServiceOutcome* outcome = nullptr);
// Stops the mail service when it was last seen running and starts it. 1.
int APP_restart_service();
// 1 when the service was deleted or is not installed, else 0.
int APP_delete_service(int addon, qor::ServiceOutcome* outcome = nullptr);

// The service side of the pid file "<program folder>/<unit>.pid" of the mail
// service: takes (or, when the supervisor started this process with the lock
// already taken, keeps) the exclusive flock and writes "<pid>\n". Held until
// APP_service_release_pid_file or the process ends. 1 when held; 0 when
// another live process holds it or it cannot be taken (`error` says why).
int APP_service_hold_pid_file(std::string& error);
void APP_service_release_pid_file();
