/*
 * Three of these paths build a text in memory and the fourth copies running texts to disk. The two
 * monitor lists and the failed-mail export end as a download offered to the page; the console's
 * own logs are appended to files in the log folder. Nothing here runs until the registration at
 * the end has put its entries into the shared console services, and each entry catches whatever
 * its work throws. The file names take their date from the shared i_today_ values.
 */
#include "console/ConsoleLogs.h"

#include "console/Dialogs.h"
#include "console/JournalViews.h"
#include "console/QorMsrvDlgb.h"
#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Journal.h"
#include "core/Time.h"

#include <cstdio>
#include <map>

namespace qor::console {

namespace {

std::string day_name(const char* format_tail)
{
    // The tail goes in as an argument of %s, so a percent sign in it is harmless. Month and day
    // are not padded: 7 March 2031 with "mails" gives "2031-3-7-mails". A longer name is cut at 95
    // characters.
    char b[96];
    std::snprintf(b, sizeof b, "%d-%d-%d-%s", i_today_year.load(), i_today_month.load(), i_today_day.load(),
                  format_tail);
    return b;
}

std::string escape_quotes(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\'') out += "\\'";
        else out += c;
    }
    return out;
}

}  // namespace

std::string APP_failed_export_text(const std::string& journal_text)
{
    std::string out;
    std::map<std::string, std::string> f;
    std::size_t pos = 0;
    // A key the line lacks gives an empty text, so a row keeps its four columns.
    auto get = [&](const char* key) {
        auto it = f.find(key);
        return it == f.end() ? std::string() : it->second;
    };
    while (pos < journal_text.size()) {
        std::size_t end = journal_text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = journal_text.size();
        // Either line-break character ends a line, and empty pieces are skipped. In "a\r\nb" the
        // first line ends at 1, the search from 2 stops at once on "\n", and "b" starts at 3.
        if (end > pos) {
            const std::string line = journal_text.substr(pos, end - pos);
            // Emptied for each line, so no field of the line before can end up in this row.
            f.clear();
            if (UTL_log_match_journal_line(&line, &f, "ACTION", "send/external", "RESULT", "fail") == 1)
                out += "'" + get("DATE") + "','" + get("FROM") + "','" + get("TO") + "','" +
                       escape_quotes(get("EML_SUBJ")) + "'\n";
        }
        pos = end + 1;
    }
    return out;
}

void SaveMonitorList(CQorMsrvDlgb&, const std::string& lines, const std::string& word)
{
    std::string text = lines;
    // Whatever line breaks the page used, the file has CRLF.
    std::string out;
    out.reserve(text.size() + 64);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') continue;
        if (text[i] == '\n') out += "\r\n";
        else out += text[i];
    }
    // Closes the last line: "a\nb" becomes "a\r\nb\r\n". An empty list stays empty but is still
    // offered.
    if (!out.empty()) out += "\r\n";
    APP_gui_offer_download(day_name(word.c_str()) + ".txt", std::move(out));
}

void SaveGuiLogs()
{
    const std::string folder = cmap_folders.value("LOG");
    // The names below start with a slash, so without a folder they would point at the root
    // directory.
    if (folder.empty()) return;
    char mails[96], events[96];
    std::snprintf(mails, sizeof mails, "/gui-mails-%d-%d-%d.log", i_today_year.load(), i_today_month.load(),
                  i_today_day.load());
    std::snprintf(events, sizeof events, "/gui-events-%d-%d-%d.log", i_today_year.load(), i_today_month.load(),
                  i_today_day.load());
    // Each text is one snapshot: the reader replaces it whole after each
    // appended line, under its own lock.
    UTL_fs_append_to_file(s_gui_mails_text.get(), folder + mails);
    UTL_fs_append_to_file(s_gui_events_text.get(), folder + events);
}

void OnExportFailedList(CQorMsrvDlgb&)
{
    const std::string path = APP_journal_failed_path();
    if (path.empty()) return;
    std::string text = APP_failed_export_text(APP_journal_read_tail(path, kFailedTailBytes));
    // With no matching failure no download is offered, unlike the monitor lists.
    if (text.empty()) return;
    APP_gui_offer_download(day_name("export-failed") + ".txt", std::move(text));
}

void APP_register_console_logs()
{
    APP_console_register_services([](ConsoleServices& s) {
        s.save_logs.push_back([](CQorMsrvDlgb&) {
            try {
                SaveGuiLogs();
            } catch (...) {
            }
        });
        s.events.push_back({"IDH_MON_MAIL", [](CQorMsrvDlgb& dlg, const PageClick& c) {
                                try {
                                    SaveMonitorList(dlg, c.data, "mails");
                                } catch (...) {
                                }
                            }});
        s.events.push_back({"IDH_MON_EVENT", [](CQorMsrvDlgb& dlg, const PageClick& c) {
                                try {
                                    SaveMonitorList(dlg, c.data, "events");
                                } catch (...) {
                                }
                            }});
        s.events.push_back({"IDH_R_SMTP_MAIL_FAIL_EXPORT_A", [](CQorMsrvDlgb& dlg, const PageClick&) {
                                try {
                                    OnExportFailedList(dlg);
                                } catch (...) {
                                }
                            }});
    });
}

}  // namespace qor::console
