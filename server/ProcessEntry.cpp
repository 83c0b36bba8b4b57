// Process entry: the switch table and the one-shot switch actions. The
// service entry is in server/ServiceHost.cpp.
#include "server/ProcessEntry.h"

#include "core/AppState.h"
#include "config/KeyValueFile.h"
#include "core/FileSystem.h"
#include "core/SystemHelpers.h"
#include "server/AppStartup.h"
#include "server/ServiceControl.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <unistd.h>

// Turns the command line into one role of the process and runs it. The arguments are joined into
// one string and looked up in the switch table, and the action found leads to the service, the
// registered console or a one-shot action. One-shot actions run after the global startup and
// return their result as the exit code. The console function must be registered before the entry
// runs.
std::atomic<int> i_switch_mode{0};

namespace {

std::function<int()> g_console_main;

// The array size must match the number of rows. A spare element would have an empty literal and
// the first action, service, so a start without arguments would run the service instead of the
// console.
constexpr std::array<SwitchEntry, 13> kSwitches{{
    {"--svc", ProcessSwitch::service, false},
    {"--install", ProcessSwitch::install, true},
    {"--uninstall", ProcessSwitch::uninstall, true},
    {"--start_service", ProcessSwitch::start_service, true},
    {"--start_service_rizezuv", ProcessSwitch::start_service_addon, true},
    {"--stop_service", ProcessSwitch::stop_service, true},
    {"--stop_service_rizezuv", ProcessSwitch::stop_service_addon, true},
    {"--delete_service", ProcessSwitch::delete_service, true},
    {"--delete_service_lumo", ProcessSwitch::delete_service_addon, true},
    {"--add_highload", ProcessSwitch::add_highload, true},
    {"--delete_highload", ProcessSwitch::delete_highload, true},
    {"--add_firewall_ports", ProcessSwitch::add_firewall_ports, false},
    {"--add_firewall_exception", ProcessSwitch::add_firewall_exception, false},
}};

std::string service_name()
{
    return APP_service_name_of(0);
}

// A stop or delete of a service that is not there has nothing to do.
int exit_code(const qor::ServiceOutcome& o)
{
    return (o.ok() || o.kind == qor::ServiceOutcome::Kind::not_installed) ? 0 : 1;
}

// Clears away an earlier installation first. The results of the stop and the delete are ignored,
// since there may be nothing to remove; the install alone decides the exit code.
int run_install()
{
    APP_stop_service(0, 0);
    APP_delete_service(0);
    qor::ServiceOutcome o;
    if (APP_install_service(s_exe_path.get(), 1, &o) == 1) {
        APP_show_reminder("Installed as " + service_name() +
                          " system service, it will be removed upon software uninstallation");
        return 0;
    }
    APP_show_reminder("Unable to install as " + service_name() +
                      " system service, please install software by system administrator account");
    return 1;
}

// Stops and deletes the service before touching its data, and fixes the exit code at that point:
// declining a question or removing folders does not change it. Data goes only after two yes
// answers.
int run_uninstall()
{
    const std::string root = APP_folder("ROOT");
    APP_stop_service(0, 0);
    qor::ServiceOutcome o;
    APP_delete_service(0, &o);
    int code = exit_code(o);
    // Without a loaded folder map there is no data root to offer for removal;
    // everything stays.
    if (root.empty())
        return code;
    const std::string tail =
        " folder?\n\nattention: if you are updating mail server software, please select \"No\"";
    if (!APP_ask_yes_no("Mail server uninstallation in progress, removing settings and user accounts? "
                        "\nincluding all files and sub-folders under " + root + tail))
        return code;
    if (!APP_ask_yes_no("Are you sure again? removing settings and user accounts? "
                        "\nincluding all files and sub-folders under " + root + tail))
        return code;
    // Just these three folders under the root are deleted here, each only if it exists.
    for (const char* sub : {"/CONFIGS", "/HOSTS", "/LOGS"}) {
        std::string folder = root + sub;
        if (UTL_fs_folder_exists(folder))
            UTL_fs_delete_folder_tree(folder);
    }
    const std::string appdata = s_appdata_dir.get();
    // The empty test keeps an unset path from reaching the tree deletion.
    if (!appdata.empty() && UTL_fs_folder_exists(appdata))
        UTL_fs_delete_folder_tree(appdata);
    return code;
}

int run_one_shot(ProcessSwitch action)
{
    qor::ServiceOutcome o;
    switch (action) {
    case ProcessSwitch::install:
        return run_install();
    case ProcessSwitch::uninstall:
        return run_uninstall();
    case ProcessSwitch::start_service:
        APP_start_service(0, &o);
        // Unlike a stop, starting a service that is not installed counts as a failure, so
        // exit_code is not used here.
        return o.ok() ? 0 : 1;
    case ProcessSwitch::start_service_addon:
        APP_start_service(1, &o);
        return o.ok() ? 0 : 1;
    case ProcessSwitch::stop_service:
        APP_stop_service(0, 0, &o);
        return exit_code(o);
    case ProcessSwitch::stop_service_addon:
        APP_stop_service(1, 0, &o);
        return exit_code(o);
    case ProcessSwitch::delete_service:
        return APP_delete_service(0, &o) == 1 ? 0 : 1;
    case ProcessSwitch::delete_service_addon:
        return APP_delete_service(1, &o) == 1 ? 0 : 1;
    case ProcessSwitch::add_highload:
    case ProcessSwitch::delete_highload:
        // Both cases share this line; the action picks the call, and a return of 1 means success
        // for either.
        if ((action == ProcessSwitch::add_highload ? UTL_sys_add_highload() : UTL_sys_delete_highload()) == 1) return 0;
        APP_show_reminder(kHighloadNotAvailable);
        return 1;
    case ProcessSwitch::add_firewall_ports:
        // No firewall profile of the kind these entries go to exists here:
        // every profile counts as disabled, so no port is added.
        APP_show_reminder("1. Allowed " + s_exe_path.get() + " through firewall\n2. Added 0 port to firewall exception list");
        return 0;
    case ProcessSwitch::add_firewall_exception:
        // A disabled firewall produces no text and no message.
        return 0;
    case ProcessSwitch::service:
    case ProcessSwitch::console:
        break;
    }
    return 1;
}

} // namespace

void APP_process_register_console(std::function<int()> console_main)
{
    // Replaces a console registered earlier.
    g_console_main = std::move(console_main);
}

std::span<const SwitchEntry> APP_switch_table()
{
    return kSwitches;
}

// Joining loses the argument borders: one quoted argument containing a blank gives the same tail
// as two arguments. No arguments give an empty tail, which selects the console.
std::string APP_command_tail(int argc, char** argv)
{
    std::string tail;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            tail += ' ';
        tail += argv[i] ? argv[i] : "";
    }
    return tail;
}

// Compares whole strings, so "--start_service" does not catch "--start_service_rizezuv" although
// it is its beginning, and the order of the rows does not affect the result.
ProcessSwitch APP_parse_switch(std::string_view tail)
{
    for (const SwitchEntry& e : kSwitches)
        if (tail == e.literal)
            return e.action;
    return ProcessSwitch::console;
}

// Service and console return before the global startup below, which runs here for the one-shot
// switches alone. Each mode flag is set before the code that may read it starts.
int APP_run_switch(ProcessSwitch action, int argc, char** argv)
{
    if (action == ProcessSwitch::service) {
        i_service_mode = 1;
        return APP_service_main(argc, argv);
    }
    if (action == ProcessSwitch::console) {
        // An empty std::function throws when called, so an unregistered console is answered with a
        // message and exit code 1.
        if (!g_console_main) {
            APP_show_reminder("this executable was built without its administration console");
            return 1;
        }
        return g_console_main();
    }
    for (const SwitchEntry& e : kSwitches)
        if (e.action == action && e.switch_mode)
            i_switch_mode = 1;
    // Every one-shot switch acts on a loaded installation: data root,
    // folder map and config.ini.
    APP_global_startup();
    return run_one_shot(action);
}

int APP_process_entry(int argc, char** argv)
{
    APP_init_program_names();
    // Filled before the switch runs, because the install action passes this path on; a path
    // already set is kept.
    if (s_exe_path.empty())
        s_exe_path = APP_read_exe_path();
    return APP_run_switch(APP_parse_switch(APP_command_tail(argc, argv)), argc, argv);
}
