#pragma once
// Saving the monitor tab's activity lists, the console's own logs written at
// quit (gui-mails-Y-M-D.log and gui-events-Y-M-D.log in the log folder, one
// append per console run) and the export of the failed-mail report.
#include <string>

namespace qor::console {

class CQorMsrvDlgb;

// The export text of the outgoing failures of a journal text: one line
// "'DATE','FROM','TO','EML_SUBJ'\n" each, "'" in the subject written "\'".
std::string APP_failed_export_text(const std::string& journal_text);

// The list text the page sent, one "time text" line per item, offered as a
// download named "Y-M-D-<word>.txt".
void SaveMonitorList(CQorMsrvDlgb& dlg, const std::string& lines, const std::string& word);
// Appends the accumulated mail and event texts to the day's console logs.
void SaveGuiLogs();
void OnExportFailedList(CQorMsrvDlgb& dlg);

void APP_register_console_logs();

}  // namespace qor::console
