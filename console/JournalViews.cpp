/*
 * Shows mail journal records on the console page as spam, failed or sent reports. A view is opened
 * and emptied first, then a journal is chosen, its tail read, the matching lines turned into rows
 * and the rows queued in batches. The outgoing-failure report remembers its journal, and the two
 * other failure reports reuse it, so all three describe the same file. A journal that cannot be
 * read leads to an empty view, not an error.
 */
#include "console/JournalViews.h"

#include "console/Dialogs.h"
#include "console/QorInputDlg.h"
#include "console/QorMsrvDlgb.h"
#include "core/AppState.h"
#include "core/Journal.h"
#include "core/Sanitize.h"
#include "core/Text.h"
#include "core/TextFile.h"
#include "core/Time.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>

namespace qor::console {

namespace {

namespace fs = std::filesystem;

// The journal the failed-mail report last showed (loop thread only).
std::string m_strJournalPath;

// What a line must hold to belong to a report: an ACTION value and one further key with its value.
// The kind travels with the rows to tell the page how to show them.
struct Selection {
    const char* action;
    const char* key2;
    const char* value2;
    const char* kind;  // row kind of the page
};

Selection selection_of(JournalReport r)
{
    switch (r) {
    case JournalReport::spam: return {"send/local", "SPAM", "1", "spam"};
    case JournalReport::failed_outgoing: return {"send/external", "RESULT", "fail", "failed"};
    case JournalReport::failed_incoming: return {"send/local", "RESULT", "fail", "failed"};
    case JournalReport::failed_unknown: return {"send/unknown", "RESULT", "fail", "failed"};
    case JournalReport::sent: break;
    }
    // Serves the sent report and is also the fallback for a value outside the enumeration, so the
    // function returns on every path.
    return {"send/*", "RESULT", "success", "sent"};
}

std::size_t tail_of(JournalReport r)
{
    return r == JournalReport::spam || r == JournalReport::sent ? kSpamSentTailBytes : kFailedTailBytes;
}

std::string field(const std::map<std::string, std::string>& f, const char* key)
{
    auto it = f.find(key);
    // Looks up without inserting: a field that the line lacks reads as empty.
    return it == f.end() ? std::string() : it->second;
}

bool contains_ignoring_case(std::string_view text, std::string_view word)
{
    auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
        // The casts matter because std::tolower is undefined for negative values, which plain char
        // can hold for bytes above 127.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != text.end();
}

bool is_smtp_journal_name(const std::string& name)
{
    // The length test demands at least one character between prefix and extension: "SMTP.log" has
    // 8 and is refused, "SMTP1.log" has 9 and is accepted.
    return name.size() > 8 && name.compare(0, 4, "SMTP") == 0 && name.compare(name.size() - 4, 4, ".log") == 0 &&
           name.find('/') == std::string::npos;
}

// The administrator picks one of the log folder's SMTP journals; a name the
// listing does not hold is never used.
std::string pick_journal()
{
    const std::string folder = cmap_folders.value("LOG");
    if (folder.empty()) return {};
    std::map<std::string, std::string> names;
    std::error_code ec;
    // The error code form keeps the listing from throwing on file system errors. A failing step
    // ends the loop, and the names found so far are still offered.
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (is_smtp_journal_name(name) && it->is_regular_file(ec)) names[name] = name;
    }
    if (names.empty()) {
        AfxMessageBox("No SMTP journal (SMTP*.log) in " + folder, MB_OK);
        return {};
    }
    QorInputDlg pick;
    pick.FillChoices(names);
    if (pick.DoModal() != IDOK) return {};
    const std::string chosen = UTL_str_trim_a(pick.m_strSelected);
    if (!names.count(chosen)) return {};
    return folder + "/" + chosen;
}

void show_report(CQorMsrvDlgb& dlg, JournalReport report, const std::string& path)
{
    std::string text = APP_journal_read_tail(path, tail_of(report));
    if (!text.empty()) {
        const std::string kind = selection_of(report).kind;
        const nlohmann::json rows = APP_journal_rows(report, text);
        text.clear();
        nlohmann::json batch = nlohmann::json::array();
        std::size_t chars = 0;
        for (const auto& row : rows) {
            chars += row.dump().size();
            batch.push_back(row);
            // Tested after the row is added, so a row is never split and a batch may exceed the
            // limit by part of its last row. With a limit of 100 and rows of 60 characters, two
            // rows leave together at 120.
            if (chars > kJournalBatchChars) {
                dlg.QueueJS("MON_newMailItemMulti", {kind, batch});
                batch = nlohmann::json::array();
                chars = 0;
            }
        }
        // Sends the rows left below the limit; without this a short report would show nothing.
        if (!batch.empty()) dlg.QueueJS("MON_newMailItemMulti", {kind, batch});
    }
    // Sent for an empty or unreadable journal too. choose sends the same call when the pick is
    // cancelled, so the page is released in both cases.
    dlg.QueueJS("MON_set_default_curosr");
}

// Has to run before rows are queued, because its last call empties the list. The views are 1 for
// failed, 2 for sent and 3 for spam mail.
void open_view(CQorMsrvDlgb& dlg, int view)
{
    dlg.QueueJS("openEmailDisplay", {"on"});
    dlg.QueueJS("MON_alter_header", {view});
    dlg.QueueJS("MON_remove_all", {"IDH_RTMON_MAIL_LOGS"});
}

// Mode 0: the current month's journal; mode 1: a picked one ("" when the
// pick was cancelled).
std::string choose(CQorMsrvDlgb& dlg, int mode)
{
    if (mode == 0) return APP_journal_current_path();
    std::string path = pick_journal();
    if (path.empty()) {
        dlg.QueueJS("MON_set_default_curosr");
        return {};
    }
    dlg.SetHtmlLocked("IDH_LOG_NAME", UTL_str_html_escape(path));
    return path;
}

void show_failed_selection(CQorMsrvDlgb& dlg, JournalReport report)
{
    open_view(dlg, 1);
    const std::string path = m_strJournalPath.empty() ? APP_journal_current_path() : m_strJournalPath;
    // The name is written only when the remembered journal is not the current one.
    if (!ascii_iequals(path, APP_journal_current_path())) dlg.SetHtmlLocked("IDH_LOG_NAME", UTL_str_html_escape(path));
    show_report(dlg, report, path);
}

}  // namespace

std::string APP_journal_current_path()
{
    return UTL_log_journal_file_path(kJournalSmtp, i_today_year.load(), i_today_month.load());
}

std::string APP_journal_failed_path() { return m_strJournalPath; }

std::string APP_journal_read_tail(const std::string& path, std::size_t tail)
{
    if (path.empty()) return {};
    // The log folder is the installation's own (it may be reached through a
    // link); the journal in it is read only when it is no link itself.
    std::error_code ec;
    const fs::path folder = fs::canonical(fs::path(path).parent_path(), ec);
    if (ec) return {};
    const int fd = UTL_fs_open_regular_no_links((folder / fs::path(path).filename()).string());
    if (fd < 0) return {};
    struct stat st{};
    std::string text;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // Only the end of a large file is read: with 1000 bytes and a tail of 300, reading starts
        // at offset 700. A file no longer than the tail is read from 0.
        const std::uint64_t start = size > tail ? size - tail : 0;
        text.resize(static_cast<std::size_t>(size - start));
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(start + done));
            // pread may deliver less than requested, hence the loop. An error or the end of the
            // file stops it, and the resize below drops the bytes that were not filled.
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        text.resize(done);
        if (start > 0) {
            // A start inside the file may fall in the middle of a record. The text is cut to the
            // first "TYPE= marker, so parsing begins at a record's start; without a marker it
            // stays whole.
            const std::size_t first = text.find("\"TYPE=");
            if (first != std::string::npos) text.erase(0, first);
        }
    }
    ::close(fd);
    return text;
}

nlohmann::json APP_journal_rows(JournalReport report, const std::string& text)
{
    const Selection sel = selection_of(report);
    nlohmann::json rows = nlohmann::json::array();
    std::size_t pos = 0;
    std::map<std::string, std::string> f;
    while (pos < text.size()) {
        // Either character ends a line. A CR LF pair therefore gives an empty piece between the
        // two, which the length test below skips. A last line without an ending runs to the end of
        // the text.
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        // Only send records can match; the full field parse is for those.
        if (end > pos && contains_ignoring_case(std::string_view(text).substr(pos, end - pos), "\"ACTION=send/")) {
            const std::string line = text.substr(pos, end - pos);
            // The map is reused for each candidate line, so fields of the previous one must be
            // removed first.
            f.clear();
            if (UTL_log_match_journal_line(&line, &f, "ACTION", sel.action, sel.key2, sel.value2) == 1) {
                const std::string subj = UTL_str_make_gui_safe_w(field(f, "EML_SUBJ"));
                const std::string from = UTL_str_make_gui_safe_w(field(f, "FROM"));
                const std::string to = UTL_str_make_gui_safe_w(field(f, "TO"));
                const std::string ip = field(f, "IP");
                // Each row has seven texts whose order the page relies on. Date, subject, sender
                // and recipient keep their places. The second is the reason or the mail's path,
                // and the fifth is the account, or the address again for spam.
                if (report == JournalReport::spam) {
                    rows.push_back({field(f, "DATE"), UTL_str_make_gui_safe_w(field(f, "INFO")), subj, ip, ip, from, to});
                } else if (report == JournalReport::sent) {
                    rows.push_back({field(f, "DATE"), field(f, "EML_PATH"), subj, ip, field(f, "ACCOUNT"), from, to});
                } else {
                    const std::string log = field(f, "TRANSACTION_LOG");
                    // The transaction log is preferred as the reason; INFO stands in when it is
                    // absent or empty.
                    const std::string why = UTL_str_make_gui_safe_w(log.empty() ? field(f, "INFO") : log);
                    rows.push_back({field(f, "DATE"), why, subj, ip, field(f, "ACCOUNT"), from, to});
                }
            }
        }
        pos = end + 1;
    }
    return rows;
}

void ShowSpamLog(CQorMsrvDlgb& dlg, int mode)
{
    open_view(dlg, 3);
    const std::string path = choose(dlg, mode);
    if (!path.empty()) show_report(dlg, JournalReport::spam, path);
}

void ShowFailedExternalLog(CQorMsrvDlgb& dlg, int mode)
{
    open_view(dlg, 1);
    const std::string path = choose(dlg, mode);
    if (path.empty()) return;
    // Stored only after a journal was chosen, so a cancelled pick keeps the earlier one for the
    // incoming and unknown failure reports. The spam and sent reports do not change it.
    m_strJournalPath = path;
    show_report(dlg, JournalReport::failed_outgoing, path);
}

void ShowFailedLocalLog(CQorMsrvDlgb& dlg) { show_failed_selection(dlg, JournalReport::failed_incoming); }
void ShowFailedUnknownLog(CQorMsrvDlgb& dlg) { show_failed_selection(dlg, JournalReport::failed_unknown); }

void ShowSentLog(CQorMsrvDlgb& dlg, int mode)
{
    open_view(dlg, 2);
    const std::string path = choose(dlg, mode);
    if (!path.empty()) show_report(dlg, JournalReport::sent, path);
}

void APP_register_journal_views()
{
    APP_console_register_services([](ConsoleServices& s) {
        // Wraps a report as a click handler. The function is captured by value because it must
        // outlive this call, and exceptions end here so that a failing report does not reach the
        // event dispatcher.
        auto on = [](std::function<void(CQorMsrvDlgb&)> f) {
            return [f](CQorMsrvDlgb& dlg, const PageClick&) {
                try {
                    f(dlg);
                } catch (...) {
                }
            };
        };
        // Mode 0 entries open the current month's journal, while the mode 1 entries let the
        // administrator pick a file. The incoming and unknown failure reports take no mode, as
        // they follow the remembered journal.
        s.events.push_back({"IDH_GARBAGE_COUNT_A", on([](CQorMsrvDlgb& d) { ShowSpamLog(d, 0); })});
        s.events.push_back({"IDH_R_SMTP_LOG_OTHER3", on([](CQorMsrvDlgb& d) { ShowSpamLog(d, 1); })});
        s.events.push_back({"IDH_R_SMTP_MAIL_FAIL_A", on([](CQorMsrvDlgb& d) { ShowFailedExternalLog(d, 0); })});
        s.events.push_back({"IDH_R_SMTP_LOG_OTHER1", on([](CQorMsrvDlgb& d) { ShowFailedExternalLog(d, 1); })});
        s.events.push_back({"IDH_R_SMTP_MAIL_FAIL_A_IN", on(ShowFailedLocalLog)});
        s.events.push_back({"IDH_R_SMTP_MAIL_FAIL_A_UN", on(ShowFailedUnknownLog)});
        s.events.push_back({"IDH_R_SMTP_MAIL_SENT_A", on([](CQorMsrvDlgb& d) { ShowSentLog(d, 0); })});
        s.events.push_back({"IDH_R_SMTP_LOG_OTHER2", on([](CQorMsrvDlgb& d) { ShowSentLog(d, 1); })});
    });
}

}  // namespace qor::console
