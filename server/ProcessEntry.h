#pragma once
#include <functional>

#include "core/Reminder.h"
// Process entry: the command line alone chooses the role of the process.
//
//  - "--svc": the mail service, in the foreground (APP_service_main);
//  - one of twelve one-shot switches: do the action, print at most a message
//    ("Reminder: <text>" on standard error) and end; exit code 0 when the
//    action succeeded, 1 when it failed;
//  - any other command line: the administration console.
//
// The command line is compared whole and exactly: the arguments after the
// program name, joined by single blanks, must equal a switch literal.
// "--svc " (trailing blank), "--SVC" or "--svc --install" start the console.

#include <atomic>
#include <span>
#include <string>
#include <string_view>

enum class ProcessSwitch {
    service,                  // "--svc"
    install,                  // "--install"
    uninstall,                // "--uninstall"
    start_service,            // "--start_service"
    start_service_addon,      // "--start_service_rizezuv"
    stop_service,             // "--stop_service"
    stop_service_addon,       // "--stop_service_rizezuv"
    delete_service,           // "--delete_service"
    delete_service_addon,     // "--delete_service_lumo"
    add_highload,             // "--add_highload"
    delete_highload,          // "--delete_highload"
    add_firewall_ports,       // "--add_firewall_ports"
    add_firewall_exception,   // "--add_firewall_exception"
    console,                  // anything else
};

struct SwitchEntry {
    std::string_view literal;
    ProcessSwitch action;
    bool switch_mode;         // sets i_switch_mode before the action
};

// The table of switches, in the order they are tested.
std::span<const SwitchEntry> APP_switch_table();

// The arguments after the program name joined by single blanks.
std::string APP_command_tail(int argc, char** argv);
// The action of a command tail.
ProcessSwitch APP_parse_switch(std::string_view tail);

// main(): sets the program names, picks the role and runs it; the exit code.
int APP_process_entry(int argc, char** argv);
// The console role (console/, a higher layer) plugs itself in here; its
// exit code is the process's.
void APP_process_register_console(std::function<int()> console_main);
// Runs one role (sets i_service_mode / i_switch_mode first); the exit code.
int APP_run_switch(ProcessSwitch action, int argc, char** argv);

// The service entry. Takes the service's pid file, runs the service until the
// stop request (SIGTERM or SIGINT) and returns the exit code: 0 after a clean
// stop, 1 when the service cannot run (another copy holds the pid file).
int APP_service_main(int argc, char** argv);

// i_service_mode (1 in the service process) is in core/AppState.h.
// 1 in the one-shot switch processes (except the two firewall switches).
extern std::atomic<int> i_switch_mode;

