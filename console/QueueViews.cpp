#include "console/QueueViews.h"

#include "console/Dialogs.h"
#include "console/ElementStore.h"
#include "console/QorInputDlg.h"
#include "console/QorMsrvDlgb.h"
#include "config/Domains.h"
#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Sanitize.h"
#include "core/Text.h"
#include "core/TextFile.h"
#include "core/Time.h"
#include "delivery/QueueFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>

namespace qor::console {

namespace {

namespace fs = std::filesystem;

struct QuitToken {};

// The longest part of a message shown in the text view.
constexpr std::size_t kViewLimit = 4u << 20;

const char* const kOpenQuestion =
    "Would you like to open this email message with the default email client application?\n\nemail message:%s\n\n"
    "attention: unless email account owner knows about the email disclosure matter with consent or the email "
    "service provider (which may be your company or yourself) and the users have signed an email disclosure "
    "agreement ahead of time, reading other people's email messages may be an illegal action intruding one's "
    "privacy.\n\nWould you like to continue?";
const char* const kCannotOpen =
    "Unable to open this email message, the possible causes may be:\n1.email messages were in a temp folder during "
    "delivery and no longer exist as of now\n2.email message backup function is started, unable to read email "
    "messages from email backup";

std::string format_count(const char* format, int n)
{
    char b[160];
    std::snprintf(b, sizeof b, format, n);
    return b;
}

std::string value_of(const TextMap& m, const char* key)
{
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

// Each "*.eml" of slot `slot`, in the folder's order; false when the folder
// cannot be listed.
bool for_each_message(int slot, const std::function<void(const std::string& eml)>& visit)
{
    const std::string folder = APP_outbox_slot_folder(slot);
    if (folder.empty()) return false;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".eml") == 0) names.push_back(name);
    }
    for (const std::string& name : names) {
        if (i_quit.load()) throw QuitToken{};
        visit(folder + "/" + name);
    }
    return true;
}

bool read_cmd(const std::string& eml, TextMap& cmd) { return APP_read_queue_cmd_file(eml + ".cmd", cmd) == 1; }

nlohmann::json unsent_row(int slot, const std::string& eml, const TextMap& cmd)
{
    char n[8];
    std::snprintf(n, sizeof n, "%02d", slot);
    return nlohmann::json::array({n, eml, UTL_str_make_gui_safe_w(value_of(cmd, "SUBJ")), value_of(cmd, "IADR"),
                                  APP_queue_row_account(value_of(cmd, "ACCT"), value_of(cmd, "DOMN")),
                                  UTL_str_make_gui_safe_w(value_of(cmd, "MAIL")),
                                  UTL_str_make_gui_safe_w(value_of(cmd, "RCPT")),
                                  UTL_str_make_gui_safe_w(value_of(cmd, "EMSG"))});
}

// Deletes the control file, then the message; true when the message went.
bool delete_message(const std::string& eml)
{
    UTL_fs_delete_file(eml + ".cmd");
    return UTL_fs_delete_file(eml) == 1;
}

std::string escape_quotes(std::string text)
{
    std::string out;
    for (char c : text) {
        if (c == '\'') out += "\\'";
        else out += c;
    }
    return out;
}

// `given` made canonical (no symbolic link anywhere) when it names a regular
// file; "" otherwise.
std::string canonical_regular_file(const std::string& given)
{
    if (given.empty() || given.find('\0') != std::string::npos || given.front() != '/') return {};
    std::error_code ec;
    const fs::path p = fs::canonical(given, ec);
    if (ec || p.string() != fs::path(given).lexically_normal().string()) return {};
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return p.string();
}

std::string canonical_folder(const std::string& folder)
{
    if (folder.empty()) return {};
    std::error_code ec;
    const fs::path p = fs::canonical(folder, ec);
    return ec ? std::string() : p.string();
}

// True when `file` lies strictly below `folder` (both canonical).
bool lies_under(const std::string& file, const std::string& folder)
{
    return !folder.empty() && file.size() > folder.size() + 1 && file.compare(0, folder.size(), folder) == 0 &&
           file[folder.size()] == '/';
}

// The unsent counter of the monitor tab. The service sums the tallies its
// slot workers keep, and a worker learns of a message the console deleted
// only at its slot's next scan (a retry slot's can be hours away): until
// then every sum the service sends still holds the deleted messages. So
// once the console has deleted queued messages itself, it shows its own
// count of the slot folders, also in place of each count the service sends
// later, until the service starts afresh. The lock keeps the count and its
// display together: of two counts, the later one is shown last.
std::mutex g_unsent_mu;
bool g_unsent_counted_here = false;  // under g_unsent_mu

void show_own_unsent_count()
{
    int count = 0;
    for (int slot = 1; slot <= kOutboxSlotCount; ++slot)
        for_each_message(slot, [&](const std::string&) { ++count; });
    UTL_gui_set_element("IDH_R_SMTP_MAIL_UNSENT",
                        "<span id=\"IDH_R_SMTP_MAIL_UNSENT_A\">" + std::to_string(count) + "</span>");
}

// An open file, closed on scope exit.
struct OpenFile {
    int fd = -1;
    explicit OpenFile(int f) : fd(f) {}
    ~OpenFile()
    {
        if (fd >= 0) ::close(fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
};

// The checked message file `path` opened for reading: no link on the way,
// and the file open is still a message file where messages are kept (it
// may have been moved since the path was checked). -1 otherwise.
int open_checked_message(const std::string& path)
{
    if (path.empty()) return -1;
    const int fd = UTL_fs_open_regular_no_links(path);
    if (fd < 0) return -1;
    const std::string now = UTL_fs_path_of_open_file(fd);
    if (now.empty() || APP_queue_checked_message_path(now, MessagePlaces::stored) != now) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// After the console deleted queued messages.
void show_unsent_count()
{
    std::lock_guard<std::mutex> g(g_unsent_mu);
    g_unsent_counted_here = true;
    show_own_unsent_count();
}

void guarded(const std::function<void()>& work)
{
    try {
        work();
    } catch (...) {
    }
}

}  // namespace

void APP_queue_show_unsent_record(const std::string& html)
{
    try {
        std::lock_guard<std::mutex> g(g_unsent_mu);
        if (g_unsent_counted_here) show_own_unsent_count();
        else UTL_gui_set_record_element("IDH_R_SMTP_MAIL_UNSENT", html);
    } catch (...) {
    }
}

void APP_queue_service_started()
{
    std::lock_guard<std::mutex> g(g_unsent_mu);
    g_unsent_counted_here = false;
}

std::string APP_queue_row_account(const std::string& acct, const std::string& domn)
{
    if (!domn.empty() && !ascii_iequals(domn, "default")) return acct + "@" + domn;
    return acct;
}

std::string APP_queue_checked_message_path(const std::string& given, MessagePlaces places)
{
    const std::string file = canonical_regular_file(UTL_str_trim_a(given));
    if (file.empty()) return {};
    const fs::path p(file);
    const std::string name = p.filename().string();
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".eml") != 0) return {};
    const std::string parent = p.parent_path().string();
    for (int slot = 1; slot <= kOutboxSlotCount; ++slot)
        if (parent == canonical_folder(APP_outbox_slot_folder(slot))) return file;
    if (places == MessagePlaces::queue) return {};

    // A mailbox folder: HOSTS/<domain>/USERS/<account>/FOLDERS/<folder>/...
    // or .../POP3/INBOX/...; nothing else of an account (its record, its
    // rule files) is a message.
    const std::string hosts = canonical_folder(qor::hosts_folder());
    if (lies_under(file, hosts)) {
        std::vector<std::string> parts;
        for (const fs::path& part : fs::path(file.substr(hosts.size() + 1))) parts.push_back(part.string());
        if (parts.size() >= 6 && ascii_iequals(parts[1], "USERS") &&
            (ascii_iequals(parts[3], "FOLDERS") || ascii_iequals(parts[3], "POP3")))
            return file;
    }
    // The archive, which may lie outside the data root.
    for (const char* key : {"ARCHIVE", "ARCHIVE-IN", "ARCHIVE-OUT"})
        if (lies_under(file, canonical_folder(cmap_folders.value(key)))) return file;
    return {};
}

int APP_queue_delete_all()
{
    int count = 0;
    for (int slot = 1; slot <= kOutboxSlotCount; ++slot)
        for_each_message(slot, [&](const std::string& eml) {
            if (delete_message(eml)) ++count;
        });
    return count;
}

int APP_queue_delete_account(const std::string& picked, const std::function<void(const nlohmann::json&)>& kept)
{
    std::string name, domain;
    if (picked.find('@') != std::string::npos) {
        UTL_str_split_first_w("@", picked, name, domain);
    } else {
        name = picked;
    }
    name = UTL_str_trim_a(name);
    domain = UTL_str_trim_a(domain);
    int count = 0;
    for (int slot = 1; slot <= kOutboxSlotCount; ++slot)
        for_each_message(slot, [&](const std::string& eml) {
            TextMap cmd;
            if (!read_cmd(eml, cmd)) return;
            const std::string domn = value_of(cmd, "DOMN");
            const bool mine = ascii_iequals(value_of(cmd, "ACCT"), name) &&
                              (domain.empty() ? ascii_iequals(domn, "DEFAULT") : ascii_iequals(domn, domain));
            if (mine) {
                if (delete_message(eml)) ++count;
            } else if (kept) {
                kept(unsent_row(slot, eml, cmd));
            }
        });
    return count;
}

std::string APP_queue_export_text()
{
    std::string text;
    for (int slot = 91; slot <= kOutboxSlotCount; ++slot)
        for_each_message(slot, [&](const std::string& eml) {
            TextMap cmd;
            if (!read_cmd(eml, cmd)) return;
            text += "'" + escape_quotes(value_of(cmd, "MAIL")) + "','" + escape_quotes(value_of(cmd, "RCPT")) + "','" +
                    escape_quotes(value_of(cmd, "SUBJ")) + "'\n";
        });
    return text;
}

void OnShowUnsentMails(CQorMsrvDlgb& dlg)
{
    dlg.QueueJS("openEmailDisplay", {"on"});
    dlg.QueueJS("MON_alter_header", {0});
    dlg.QueueJS("MON_remove_all", {"IDH_RTMON_MAIL_LOGS"});
    for (int slot = 1; slot <= kOutboxSlotCount; ++slot) {
        nlohmann::json batch = nlohmann::json::array();
        std::size_t chars = 0;
        const bool listed = for_each_message(slot, [&](const std::string& eml) {
            TextMap cmd;
            if (!read_cmd(eml, cmd)) return;
            nlohmann::json row = unsent_row(slot, eml, cmd);
            chars += row.dump().size();
            batch.push_back(std::move(row));
            if (chars > kUnsentBatchChars) {
                dlg.QueueJS("MON_newMailItemMulti", {"unsent", batch});
                batch = nlohmann::json::array();
                chars = 0;
            }
        });
        if (listed && !batch.empty()) dlg.QueueJS("MON_newMailItemMulti", {"unsent", batch});
    }
    dlg.QueueJS("MON_set_default_curosr");
}

void OnDeleteAllUnsent(CQorMsrvDlgb& dlg)
{
    if (AfxMessageBox("Deleting all the unsent email messages?", MB_YESNO) != IDYES) return;
    dlg.QueueJS("MON_remove_all", {"IDH_RTMON_MAIL_LOGS"});
    const int count = APP_queue_delete_all();
    show_unsent_count();
    AfxMessageBox(format_count("%d unsent email messages have been deleted from the queue", count), MB_OK);
}

void OnDeleteUnsentFromUser(CQorMsrvDlgb& dlg)
{
    std::map<std::string, std::string> accounts;
    for (const auto& [key, path] : *cmap_account_index.snapshot())
        if (!path.empty()) accounts[key] = path;
    QorInputDlg pick;
    pick.FillChoices(accounts);
    if (pick.DoModal() != IDOK) return;
    const std::string picked = UTL_str_trim_a(pick.m_strSelected);
    if (picked.empty()) return;
    dlg.QueueJS("MON_remove_all", {"IDH_RTMON_MAIL_LOGS"});
    const int count = APP_queue_delete_account(picked, [&](const nlohmann::json& row) {
        dlg.QueueJS("MON_newMailItem", {"", "unsent2", row});
    });
    show_unsent_count();
    AfxMessageBox(format_count("%d unsent email messages have been deleted from the queue", count), MB_OK);
}

void OnExportUnsentList(CQorMsrvDlgb&)
{
    std::string text = APP_queue_export_text();
    if (text.empty()) return;
    char name[64];
    std::snprintf(name, sizeof name, "%d-%d-%d-export-unsent.txt", i_today_year.load(), i_today_month.load(),
                  i_today_day.load());
    APP_gui_offer_download(name, std::move(text));
}

void OnOpenEml(CQorMsrvDlgb&, const std::string& given)
{
    // The file is opened and checked before the question and read through
    // that descriptor after the answer: whatever is put at the path while
    // the question is shown (a link to a secret, say) is never read.
    const std::string path = APP_queue_checked_message_path(given, MessagePlaces::stored);
    const OpenFile file(open_checked_message(path));
    if (file.fd < 0) {
        AfxMessageBox(kCannotOpen, MB_OK);
        return;
    }
    std::string question = kOpenQuestion;
    question.replace(question.find("%s"), 2, path);
    if (AfxMessageBox(question, MB_YESNO) != IDYES) return;
    std::string text;
    UTL_fs_read_open_file(file.fd, text, kViewLimit);
    APP_gui_show_text(fs::path(path).filename().string(), text);
}

void OnDeleteEml(CQorMsrvDlgb&, const std::string& given)
{
    const std::string path = APP_queue_checked_message_path(given, MessagePlaces::queue);
    if (path.empty()) {
        AfxMessageBox("Mail no longer exists, it might be mailed or moved", MB_OK);
        return;
    }
    if (UTL_fs_delete_file(path) == 1) {
        UTL_fs_delete_file(path + ".cmd");
        show_unsent_count();
    }
}

void APP_register_queue_views()
{
    APP_console_register_services([](ConsoleServices& s) {
        auto plain = [](void (*f)(CQorMsrvDlgb&)) {
            return [f](CQorMsrvDlgb& dlg, const PageClick&) { guarded([&] { f(dlg); }); };
        };
        auto with_data = [](void (*f)(CQorMsrvDlgb&, const std::string&)) {
            return [f](CQorMsrvDlgb& dlg, const PageClick& c) { guarded([&] { f(dlg, c.data); }); };
        };
        s.events.push_back({"IDH_R_SMTP_MAIL_UNSENT_A", plain(OnShowUnsentMails)});
        s.events.push_back({"IDH_R_SMTP_MAIL_UNSENT_DELETE_ALL", plain(OnDeleteAllUnsent)});
        s.events.push_back({"IDH_R_SMTP_MAIL_UNSENT_DELETE_FROM_USER", plain(OnDeleteUnsentFromUser)});
        s.events.push_back({"IDH_R_SMTP_MAIL_UNSENT_EXPORT", plain(OnExportUnsentList)});
        s.events.push_back({"IDH_OPEN_EML", with_data(OnOpenEml)});
        s.events.push_back({"IDH_DEL_EML", with_data(OnDeleteEml)});
    });
}

}  // namespace qor::console
