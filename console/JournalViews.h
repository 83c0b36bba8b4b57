#pragma once
// The journal reports of the monitor overlay: spam, failed (outgoing,
// incoming, unknown) and sent mail, read from the monthly SMTP journal or
// from an older SMTP journal picked from the log folder.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace qor::console {

class CQorMsrvDlgb;

inline constexpr std::size_t kSpamSentTailBytes = 5000000;
inline constexpr std::size_t kFailedTailBytes = 10000000;
inline constexpr std::size_t kJournalBatchChars = 50000;

// The last `tail` bytes of a journal, starting at its first record that
// begins inside them (the first double quote followed by "TYPE="); the
// whole file when it is not longer. Read from the file's end, so a journal
// of any size costs at most `tail` bytes. "" when it cannot be read.
std::string APP_journal_read_tail(const std::string& path, std::size_t tail);

// The current month's SMTP journal.
std::string APP_journal_current_path();

// The report kinds.
enum class JournalReport { spam, failed_outgoing, failed_incoming, failed_unknown, sent };

// The rows of a report from the journal text, oldest first.
nlohmann::json APP_journal_rows(JournalReport report, const std::string& text);

// The journal the failed-mail report shows (used by its export).
std::string APP_journal_failed_path();

void ShowSpamLog(CQorMsrvDlgb& dlg, int mode);
void ShowFailedExternalLog(CQorMsrvDlgb& dlg, int mode);
void ShowFailedLocalLog(CQorMsrvDlgb& dlg);
void ShowFailedUnknownLog(CQorMsrvDlgb& dlg);
void ShowSentLog(CQorMsrvDlgb& dlg, int mode);

void APP_register_journal_views();

}  // namespace qor::console
