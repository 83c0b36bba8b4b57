#pragma once
// The console role of the executable (started without a switch): the
// single-instance guard, the start-up, the service registration, the page
// server and the main window's loop.
//
// Environment: QOR_CONSOLE_PORT, QOR_CONSOLE_HOSTS (see console/PageServer.h).
// The console's address (with its token) is printed on standard output and
// written, mode 0600, to "<common>/QorMailServer/QOR-Mail-Server-console.url".

// The console process; its exit code.
int APP_console_main();
// Plugs the console role into the process entry (called from main).
void APP_register_console_role();
