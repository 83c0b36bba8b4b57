#pragma once
// The console's tabs and tools each register their fills, timers, window
// messages and event-table entries; this calls every registration once,
// before the main window is made.
void APP_register_console_parts();
