#pragma once
// The console role of the executable (started without a switch): the
// single-instance guard, the start-up, the service registration, the page
// server and the main window's loop.
//
// Environment: QOR_CONSOLE_PORT, QOR_CONSOLE_HOSTS (see console/PageServer.h).
// The console's address (with its token) is printed on standard output and
// written, mode 0600, to "<common>/QorMailServer/QOR-Mail-Server-console.url".

#include <string>

// The console process; its exit code.
int APP_console_main();
// Plugs the console role into the process entry (called from main).
void APP_register_console_role();

// After the data root moved: once this console has ended, its instance lock
// and status socket are given up and a new console process is started (a
// new address and token, printed on the same standard output).
void APP_console_request_restart();
// The file that holds the console's address.
std::string APP_console_url_file();
