#pragma once
// System helpers shared by several parts: the text of the last system error,
// the console's error box, opening a document or folder, the folder picker,
// the browser version the console pages are told, and the two TCP
// high-load values.
//
// Here a document is "opened" by the console: a text file is shown as a
// read-only text view over the page, anything else is offered as a download,
// a folder is listed in a text view. The console registers how
// (UTL_sys_register_shell); without a console, opening prints a reminder and
// fails. There is no elevation: UTL_sys_run_elevated fails with the
// administrator text. The TCP high-load values are registry values of
// another system and are not available here.
#include <functional>
#include <string>

// The browser-engine major version the console tells its pages (any current
// engine counts as new).
inline constexpr unsigned kBrowserMajorVersion = 11;

// Text of the calling thread's errno (strerror), trimmed at both ends; empty
// when errno is 0. Take it before any other system call.
std::string UTL_sys_get_last_error_text();
// The same text untrimmed, ending with CR LF as the system's messages do
// (`context` is not used); empty when errno is 0.
std::string UTL_sys_get_last_error_text_for(const std::string& context);
// Outside the service role, when errno is set: a reminder
// "<context>: <error text>\n<detail>". Nothing otherwise.
void UTL_sys_show_last_error(const std::string& context, const std::string& detail);

// There is no elevation: prints the administrator text naming the program
// and returns 0; nothing is started.
int UTL_sys_run_elevated(const std::string& file, const std::string& parameters);

// Opens a document, folder or web address through the registered console
// handler (parameters are not used). 1 when it was shown or offered, 0 when
// it could not be (missing file, no console); the reminder says why.
int UTL_sys_shell_open(const std::string& file, const std::string& parameters);

// Asks for a folder with the title "Choose a target folder for data storage"
// (the owner is not used). 1 and the folder in `path` when one was given,
// 0 otherwise (cancelled, or no console).
int UTL_sys_browse_for_folder(void* owner, std::string& path);

// 0 (S_OK) with `out` = kBrowserMajorVersion; -1 (E_FAIL) when out is null.
int UTL_sys_get_ie_version(unsigned* out);

// The TCP high-load values have no counterpart here: 0, nothing changed.
int UTL_sys_add_highload();
int UTL_sys_delete_highload();
// The reminder the --add_highload and --delete_highload switches give.
inline constexpr const char* kHighloadNotAvailable =
    "the TCP high-load settings (MaxUserPort, TcpTimedWaitDelay) are not available on this system; nothing was changed";

// What the console puts in place of the shell: `open` shows or offers a
// file or folder (1 / 0), `pick_folder` asks for a folder (1 / 0).
struct ShellHandlers {
    std::function<int(const std::string& path)> open;
    std::function<int(const std::string& title, std::string& path)> pick_folder;
};
void UTL_sys_register_shell(ShellHandlers handlers);
