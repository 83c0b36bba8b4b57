/*
 * Turns the calling thread's errno into text or a reminder, and passes requests to open a file or
 * pick a folder on to handlers registered by the console. The handlers sit in one process-wide
 * ShellHandlers value behind a mutex: registration replaces the value, and a request works on a
 * copy of it. With no handler set, opening prints a reminder and returns 0, while picking a folder
 * just returns 0.
 */
#include "core/SystemHelpers.h"

#include "core/AppState.h"
#include "core/Reminder.h"

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_shell_mu;
ShellHandlers& shell()
{
    static ShellHandlers h;
    return h;
}

ShellHandlers shell_copy()
{
    // The copy lets callers run a handler after the lock is released, so a slow handler holds up
    // nobody and one that registers handlers itself cannot deadlock.
    std::lock_guard<std::mutex> g(g_shell_mu);
    return shell();
}

std::string errno_text(int e)
{
    if (e == 0) return {};
    char buf[256];
    // GNU strerror_r returns the text, which may not be in buf.
    const char* t = ::strerror_r(e, buf, sizeof buf);
    return t ? std::string(t) : std::string();
}

std::string trim(std::string s)
{
    const char* ws = " \t\r\n";
    std::size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::string UTL_sys_get_last_error_text()
{
    return trim(errno_text(errno));
}

std::string UTL_sys_get_last_error_text_for(const std::string&)
{
    std::string t = errno_text(errno);
    return t.empty() ? t : t + "\r\n";
}

void UTL_sys_show_last_error(const std::string& context, const std::string& detail)
{
    // errno is read first, before the calls below can change it.
    const std::string text = UTL_sys_get_last_error_text_for(context);
    if (i_service_mode.load() == 1 || text.empty()) return;
    APP_show_reminder(context + ": " + text + "\n" + detail);
}

int UTL_sys_run_elevated(const std::string& file, const std::string& parameters)
{
    APP_show_reminder("Administrator's right required: \"" + file + (parameters.empty() ? "" : " " + parameters) +
                      "\" was not started, this system does not raise a program's rights. "
                      "Please run it as administrator.");
    return 0;
}

int UTL_sys_shell_open(const std::string& file, const std::string&)
{
    const ShellHandlers h = shell_copy();
    if (!h.open) {
        APP_show_reminder("unable to open " + file + ": there is no console to show it in");
        return 0;
    }
    return h.open(file);
}

int UTL_sys_browse_for_folder(void*, std::string& path)
{
    const ShellHandlers h = shell_copy();
    if (!h.pick_folder) return 0;
    // The picker writes to a local, so path keeps its old value when the choice is cancelled or
    // empty.
    std::string chosen;
    if (h.pick_folder("Choose a target folder for data storage", chosen) != 1 || chosen.empty()) return 0;
    path = chosen;
    return 1;
}

int UTL_sys_get_ie_version(unsigned* out)
{
    if (!out) return -1;
    *out = kBrowserMajorVersion;
    return 0;
}

int UTL_sys_add_highload()
{
    return 0;
}

int UTL_sys_delete_highload()
{
    return 0;
}

void UTL_sys_register_shell(ShellHandlers handlers)
{
    std::lock_guard<std::mutex> g(g_shell_mu);
    shell() = std::move(handlers);
}
