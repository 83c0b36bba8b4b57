// Crash reports of sessions (see CrashReport.h).
#include "server/CrashReport.h"

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "core/AppState.h"
#include "core/FileSystem.h"
#include "message/MailDate.h"
#include "server/AppCmdProcessor.h"

namespace {

// Limits and writes the text reports of failing sessions. WriteCrashReport checks the debug level
// and the DEBUG folder, takes a place in the current time window, then builds the text and the
// file name from the session and writes the file. The window's start and count are shared by the
// whole process and change only under the mutex.
std::mutex g_report_rate_mu;
int64_t g_report_window_start = 0;
int g_reports_in_window = 0;

}  // namespace

// Counts in fixed windows that open with the first report. With the window opened at 1000, twenty
// reports pass, one at 30000 is refused as the 21st, and one at 61000 opens a new window because
// 61000 - 1000 reaches 60000. A clock value before the start also opens a new one.
bool APP_crash_report_allowed(int64_t now_ms)
{
    std::lock_guard<std::mutex> g(g_report_rate_mu);
    if (g_reports_in_window == 0 || now_ms - g_report_window_start >= kCrashReportWindowMs ||
        now_ms < g_report_window_start) {
        g_report_window_start = now_ms;
        g_reports_in_window = 0;
    }
    // A refusal changes neither count nor start, so a steady stream of failures cannot prolong the
    // window.
    if (g_reports_in_window >= kCrashReportsPerWindow) return false;
    ++g_reports_in_window;
    return true;
}

std::string APP_crash_report_path(const std::string& debug_folder, const AppCmdProcessor& session,
                                  unsigned long tick)
{
    char name[64];
    // The session's address cut to 32 bits serves as the object number. With a 20-digit tick the
    // name needs at most 36 bytes, so 64 cannot truncate it.
    auto object = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&session));
    std::snprintf(name, sizeof name, "%lu-%lu.log", static_cast<unsigned long>(object), tick);
    std::string path = debug_folder;
    if (!path.empty() && path.back() != '/') path += '/';
    return path + name;
}

std::string APP_format_crash_report(const AppCmdProcessor& s, const std::string& label, const std::string& date)
{
    auto num = [](long long v) { return std::to_string(v); };
    std::string t;
    t += "DATE: " + date + "\n";
    t += "CRASH LOCATION: " + label + "\n";
    t += "CLIENT IP: " + s.s_client_ip + "\n";
    // A command word is shown as it is; anything else in s_command is an
    // SMTP SASL continuation line (a password in base64) and is masked.
    const bool command_word = s.s_command.empty() || s.cmap_commands.count(s.s_command) != 0;
    t += "LAST CMD: " + (command_word ? s.s_command : std::string("********")) + " RUNNING:" +
         num(s.i_running.load()) + "\n";
    t += "PATH-V: " + s.s_current_path + "\n";
    // Looked up with find because the session is const; without a root mount the line is left out.
    auto root = s.MountMap.find("/");
    if (root != s.MountMap.end()) t += "PATH-P: " + root->second + "\n";
    t += "DELETE GIVE UP COUNT: " + num(s.n_delete_give_up) + "\n";
    t += "DELIVERING EML: " + num(s.i_delivering.load()) + "\n";
    t += "DESTRUCTED: " + num(s.i_destructed.load()) + "\n";
    t += "EXPECTING MAIL DATA: " + num(s.i_expecting_data.load()) + "\n";
    t += "FORWARD PATH: " + s.s_forward_path + "\n";
    t += "MAIL DATA SIZE: " + num(s.n_data_size) + "," + num(static_cast<long long>(s.s_data_buffer.size())) + "\n";
    t += "MAX MAIL SIZE: " + num(s.n_max_message_size) + "\n";
    t += "PROTOCOL: " + num(s.i_protocol) + "\n";
    t += "REVERSE PATH ALTERNATIVE: " + s.s_reverse_path_alt + "\n";
    t += "REVERSE PATH: " + s.s_reverse_path + "\n";
    t += "STOP RECEIVING CMD: " + num(s.i_give_up.load()) + "\n";
    t += "THREADS: " + num(s.i_threads.load()) + "\n";
    t += "USERNAME: " + s.s_user_name + "\n";
    // The mask has a fixed length: it tells that a password was set, not how long it is.
    t += std::string("PASSWORD: ") + (s.s_password.empty() ? "" : "********") + "\n";
    t += "HOST: " + s.s_host + "\n";
    t += "UTF8FTP: " + num(s.i_utf8_replies) + "\n";
    t += "UTF8SMTPbis: " + num(s.i_utf8_smtp) + "\n";
    t += "SSL_ON: " + num(s.i_tls_on.load()) + "\n";
    t += "COMMAND LOG:\n" + s.s_command_log + "\n";
    t += "MAIL DATA:\n" + s.s_data_buffer + "\n";
    return t;
}

void AppCmdProcessor::WriteCrashReport(const std::string& label)
{
    try {
        if (i_conf_debug_level.load() <= 1) return;
        auto folder = cmap_folders.get("DEBUG");
        if (!folder) return;
        const int64_t now = APP_tick_ms();
        // Asked after the level and folder checks, so a call that would write nothing for those
        // reasons uses up no place.
        if (!APP_crash_report_allowed(now)) return;
        std::string date;
        if (!UTL_email_format_date(nullptr, &date)) return;
        auto tick = static_cast<unsigned long>(static_cast<uint32_t>(now));
        // Only the service's own user reads a report.
        UTL_fs_write_to_file(APP_format_crash_report(*this, label, date), APP_crash_report_path(*folder, *this, tick),
                             0600);
    } catch (...) {
        // A report that cannot be made is lost; the caller goes on.
    }
}
