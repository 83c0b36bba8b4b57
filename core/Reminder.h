#pragma once
// Message boxes of processes without a window.

#include <string_view>

// A message box of a process without a window: "Reminder: <text>" on stderr.
void APP_show_reminder(std::string_view text);
// A Yes/No question. The answer is read only when `in_fd` is a terminal
// ("y" or "yes", any case, is Yes); otherwise, and on end of input, No.
bool APP_ask_yes_no(std::string_view question, int in_fd = 0);
