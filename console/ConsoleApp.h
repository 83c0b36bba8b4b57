#pragma once
// The console role of the executable (started without a switch): the
// single-instance guard, the start-up, the service registration, the page
// server and the main window's loop.
//
// Environment: QOR_CONSOLE_PORT, QOR_CONSOLE_HOSTS (see console/PageServer.h).
// Standard output gets the console's address without a token, the path of
// its launcher file and the command that opens it ("xdg-open <launcher>"):
// nothing printed opens a page. A one-time address with its token stands only
// in files of mode 0600: "<common>/QorMailServer/QOR-Mail-Server-console.url"
// (the first page) and the launcher "QOR-Mail-Server-console.html" (each
// further page; renewed after each use), which lies in the common folder, or
// under sudo in the calling user's runtime folder "/run/user/<uid>/".

#include <string>

// The console process; its exit code.
int APP_console_main();
// Plugs the console role into the process entry (called from main).
void APP_register_console_role();

// After the data root moved: once this console has ended, its instance lock
// and status socket are given up and a new console process is started (a
// new address and launcher, printed on the same standard output).
void APP_console_request_restart();
// The file that holds the console's first one-time address.
std::string APP_console_url_file();
// The launcher file a console of this process's user writes.
std::string APP_console_launcher_file();
