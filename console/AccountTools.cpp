// The account tools of the accounts tab. See AccountTools.h.
#include "console/AccountTools.h"

#include "config/AccountFolders.h"
#include "config/AccountIndex.h"
#include "config/AccountLookup.h"
#include "config/KeyValueFile.h"
#include "console/AccountEditor.h"
#include "console/AccountsTab.h"
#include "console/ClientCertificate.h"
#include "console/UidOptimize.h"
#include "console/Dialogs.h"
#include "console/QorInputDlg.h"
#include "console/QorMsrvDlgb.h"
#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Text.h"
#include "core/TextFile.h"
#include "core/Validators.h"
#include "platform/Utf16.h"
#include "server/AppStartup.h"

#include <openssl/rand.h>

#include <cstdio>
#include <mutex>

namespace qor::console {

namespace {

// Report columns: widths and the header's titles.
constexpr int kReportWidths[] = {16, 16, 16, 17, 16, 16, 13, 10, 4, 4, 4, 15, 18, 12, 13, 13, 16};
// Each title is padded to its entry in kReportWidths, and the cells in APP_format_user_report
// follow the same order; the three must change together.
const char* const kReportHeader =
    "|Account         |Password        |Group           |Domain           |Department      |Full Name       "
    "|Telephone No.|Expiration|SMTP|POP3|IMAP|Auto Items Sent|Auto Deleted Items|Auto Expunge|CardDAV scope"
    "|Internal Only|Disk Usage (MB) |";

// `text` left-aligned in `width` characters, never cut.
std::string pad(const std::string& text, int width)
{
    // Width is counted in UTF-16 units, not bytes: an accented letter that takes two bytes in
    // UTF-8 fills one column.
    const std::size_t units = qor::utf16_length(text);
    std::string out = text;
    // The comparison comes first because the subtraction is unsigned and would wrap to a huge
    // count for a text longer than the column. Such a text is kept whole and pushes the rest of
    // its row to the right.
    if (units < static_cast<std::size_t>(width)) out.append(static_cast<std::size_t>(width) - units, ' ');
    return out;
}

std::string counter_text(long long value, int width)
{
    char buf[32];
    // A precision pads with zeros and counts digits only: 7 at width 4 gives "0007", and 12345 at
    // width 4 keeps all five digits.
    std::snprintf(buf, sizeof buf, "%.*lld", width, value);
    return buf;
}

// Shown in the file dialog as the expected layout. Its eleven columns are the account name
// followed by the keys of APP_import_accounts_csv in the same order.
const char* const kCsvFormat =
    "Account,Password,Domain,Title,Full Name,Department,Phone Number,Mobile Phone Number,Automated outgoing mail "
    "backup(0 or 1),Auto mail backup upon deletion(0 or 1),Auto expunging mails marked as delete(0 or 1)";

// One question of the generator; false on Cancel.
bool ask(const std::string& title, const std::string& description, std::string& answer)
{
    QorInputDlg dlg;
    dlg.SetInputMode(title, description);
    // Cancel leaves `answer` untouched, while OK with an empty box counts as an answer.
    if (dlg.DoModal() != IDOK) return false;
    answer = dlg.m_strSelected;
    return true;
}

// Marks the accounts as busy for the length of a scope, and clears the mark on every way out,
// early returns included. It is a flag and not a count, so these must not be nested: the inner one
// would clear it for the outer.
struct BusyUsers {
    BusyUsers() { i_gui_users_busy = 1; }
    ~BusyUsers() { i_gui_users_busy = 0; }
};

// The account list after a tool changed accounts: the index first, since
// the watcher let the tool's own changes pass while it ran.
void rebuild_list(CQorMsrvDlgb& dlg)
{
    APP_gui_settle_account_index();
    UpdateUserList(dlg, 1, s_gui_user_sort_key);
}

}  // namespace

std::string BulkAccountsOutcome::Summary() const
{
    // Each entry in `lines` ends with its own newline, so the totals start on a fresh line.
    return lines + "Total account(s) imported: " + std::to_string(imported) + ", skipped: " + std::to_string(skipped);
}

// Turns four random bytes into eight hexadecimal digits: 0a ff 00 3c becomes "0aff003c". When the
// random source fails the result is empty, and APP_bulk_create_account refuses an account with an
// empty password.
std::string APP_new_initial_password()
{
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    // Eight digits and the terminating zero.
    char buf[9];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    return buf;
}

// `span` is the last number minus the first, not how many there are. Numbers 1 to 1000 have a span
// of 999 and get four digits, "0001" to "1000"; 1 to 10 have a span of 9 and get two. A number
// with more digits than the width is not cut by counter_text.
int APP_bulk_number_width(long long span)
{
    if (span >= 10001) return 6;
    if (span >= 1001) return 5;
    if (span >= 101) return 4;
    if (span >= 11) return 3;
    return 2;
}

// Creates one account and records the outcome: each call adds one to either `imported` or
// `skipped`, and each skip adds one line to the report. The name, folder, duplicate and password
// checks all come before anything is created on disk. `n` serves only as the number in the report.
void APP_bulk_create_account(const std::string& name, const std::string& domain, const AccountRecord& fields,
                             int n, BulkAccountsOutcome& out)
{
    const std::string line = "line " + std::to_string(n) + ": ";
    if (!UTL_str_is_acceptable_account_name(name)) {
        out.lines += line + "Unable to import illegal naming account(s)\n";
        ++out.skipped;
        return;
    }
    // The account's folder as the folder routines find it: an existing one
    // differing only in case is the same account.
    const std::string home = APP_get_account_folder(name, domain);
    if (home.empty()) {
        out.lines += line + "Unable to import illegal naming account(s)\n";
        ++out.skipped;
        return;
    }
    // The record file decides whether an account exists; a folder without info.ini does not count
    // as one and is used for the new account.
    if (UTL_fs_file_exists(home + "/info.ini")) {
        out.lines += line + "Unable to import account(s) that already exist\n";
        ++out.skipped;
        return;
    }
    // No account without a password (an empty field, or nothing from the
    // random source): refused before anything is made for it.
    auto password = fields.find("PASSWORD");
    if (password == fields.end() || password->second.empty()) {
        out.lines += line + "Unable to import account(s) without a password\n";
        ++out.skipped;
        return;
    }
    AccountRecord record;
    // The folders come first because the record is written inside them; the defaults are not asked
    // for when the folders fail.
    if (!APP_create_mailbox_folders(name, domain) || !APP_init_account_defaults(&record, name)) {
        out.lines += line + "Unable to create the account's folders\n";
        ++out.skipped;
        return;
    }
    // The caller's values are laid over the defaults. A key that is present but empty also
    // replaces its default, so an empty CSV cell clears the value instead of keeping the default.
    for (const auto& [key, value] : fields) record[key] = value;
    if (APP_write_user_ini(home + "/info.ini", &record, name) == 1) {
        ++out.imported;
    } else {
        out.lines += line + "Unable to write the account's record\n";
        ++out.skipped;
    }
}

// Returns false only for a range whose end lies before its start, with nothing created. True means
// the range was worked through; accounts may still have been skipped, and `out` tells which. Equal
// ends give one account.
bool APP_generate_accounts(const std::string& ident, long long start, long long end, const std::string& domain,
                           const std::string& department, BulkAccountsOutcome& out)
{
    if (end < start) return false;
    const int width = APP_bulk_number_width(end - start);
    int n = 1;
    for (long long c = start; c <= end; ++c, ++n) {
        AccountRecord fields;
        fields["PASSWORD"] = APP_new_initial_password();
        fields["DOMAIN"] = domain;
        fields["DEPARTMENT"] = department;
        APP_bulk_create_account(ident + counter_text(c, width), domain, fields, n, out);
    }
    return true;
}

BulkAccountsOutcome APP_import_accounts_csv(const std::string& text)
{
    static const char* const kKeys[] = {"PASSWORD",  "DOMAIN",    "TITLE",
                                        "FULLNAME",  "DEPARTMENT", "TELNO",
                                        "CELLPHONE", "BACKUPSENTENABLED", "BACKUPDELETEDENABLED",
                                        "AUTOEXPUNGEENABLED"};
    BulkAccountsOutcome out;
    StringArray lines;
    UTL_str_tokenize_utf8("\r\n", text, lines);
    int n = 0;
    for (const std::string& raw : lines) {
        const std::string line = UTL_str_trim_a(raw);
        if (line.empty()) continue;
        ++n;
        StringArray f;
        UTL_str_split_csv_w(line, f);
        // The account name and the ten keys above; a line with any other number of fields is
        // skipped whole.
        if (f.size() != 11) {
            out.lines += "line " + std::to_string(n) +
                         ": Unable to import account(s) with parameter counts less or greater than 11\n";
            ++out.skipped;
            continue;
        }
        bool bad_text = false;
        for (const std::string& v : f)
            if (v.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) bad_text = true;
        if (bad_text) {
            out.lines += "line " + std::to_string(n) + ": Unable to import illegal naming account(s)\n";
            ++out.skipped;
            continue;
        }
        AccountRecord fields;
        // Field 0 is the account name, so key i comes from field i + 1: f[1] is PASSWORD and f[10]
        // is AUTOEXPUNGEENABLED.
        for (std::size_t i = 0; i < 10; ++i) fields[kKeys[i]] = f[i + 1];
        // The trimmed domain is used both for the account's folder and in its record, so the two
        // agree.
        fields["DOMAIN"] = UTL_str_trim_a(fields["DOMAIN"]);
        APP_bulk_create_account(f[0], fields["DOMAIN"], fields, n, out);
    }
    return out;
}

// Takes pairs of list key and record path, and gives one fixed-width row for each record that
// loads; one that does not is left out without a note. Without `passwords` the column stays in
// place but empty.
std::string APP_format_user_report(const std::vector<std::pair<std::string, std::string>>& accounts, bool passwords)
{
    // The 17 widths add up to 219; with a bar after each cell and one in front, a row is 237
    // characters, which is 236 dashes and the closing bar.
    const std::string rule = std::string(236, '-') + "|";
    std::string text = rule + "\r\n" + kReportHeader + "\r\n" + rule + "\r\n";
    for (const auto& [key, path] : accounts) {
        AccountRecord r;
        if (!APP_load_user_ini(path, &r, 0)) continue;
        std::string usage;
        std::string home;
        UTL_fs_get_parent_path(&home, path);
        // A parent path of three characters or fewer, such as a root, is not scanned, and the
        // usage cell stays blank.
        if (home.size() > 3 && UTL_fs_folder_exists(home)) {
            std::int64_t total = 0;
            APP_get_folder_stats(home, &total, nullptr, "eml", nullptr, nullptr, nullptr, nullptr);
            // Whole megabytes, rounded down: 1,572,864 bytes show as "1" and anything below
            // 1,048,576 as "0".
            usage = std::to_string(static_cast<unsigned long long>(total) / 1048576ULL);
        }
        const auto at = key.find('@');
        // Looking a key up with [] adds it empty when missing, so an incomplete record prints
        // blank cells; `r` is a local copy and is not written back.
        const std::string cells[] = {
            at == std::string::npos ? key : key.substr(0, at),
            passwords ? r["PASSWORD"] : std::string(),
            r["GROUP"],
            r["DOMAIN"].empty() ? std::string("All Local Domains") : r["DOMAIN"],
            r["DEPARTMENT"],
            r["FULLNAME"],
            r["TELNO"],
            r["EXPDATE"],
            r["SMTPENABLED"],
            r["POP3ENABLED"],
            r["IMAPENABLED"],
            r["BACKUPSENTENABLED"],
            r["BACKUPDELETEDENABLED"],
            r["AUTOEXPUNGEENABLED"],
            r["CARDDAV_ACCESS_RANGE"],
            r["INTERNALONLYENABLED"],
            usage,
        };
        std::string row = "|";
        for (std::size_t i = 0; i < std::size(cells); ++i) {
            // One line per account whatever a value holds.
            std::string v = cells[i];
            for (char& c : v)
                if (c == '\r' || c == '\n') c = ' ';
            row += pad(v, kReportWidths[i]) + "|";
        }
        text += row + "\r\n";
    }
    text += rule + "\r\n";
    return text;
}

namespace {

// Held while the capture mode changes and while it is read and sent to the
// page, so the page gets the modes in the order they were in force.
std::mutex g_capture_mode_mu;

// The caller must hold g_capture_mode_mu. It is not taken here because both callers already have
// it, and a std::mutex cannot be locked twice by one thread.
void send_capture_mode(CQorMsrvDlgb& dlg)
{
    dlg.QueueJS("USR_captchermode", {i_conf_account_capture.load() == 104 ? "START" : "STOP"});
}

}  // namespace

void APP_capture_show_mode(CQorMsrvDlgb& dlg)
{
    std::lock_guard<std::mutex> g(g_capture_mode_mu);
    send_capture_mode(dlg);
}

// Returns 1 when the mode changed and was written to the configuration, else 0. START acts only on
// the off value 591 and STOP only on the on value 104, so a repeated press or another word writes
// nothing, though the page is still sent the current mode. `dlg` may be null to switch without a
// page.
int APP_capture_switch(const std::string& word, CQorMsrvDlgb* dlg)
{
    std::lock_guard<std::mutex> g(g_capture_mode_mu);
    int wrote = 0;
    if (word == "START" && i_conf_account_capture.load() == 591) {
        APP_write_config_key("ACCOUNT_CAPTURE", "YES");
        i_conf_account_capture = 104;
        wrote = 1;
    } else if (word == "STOP" && i_conf_account_capture.load() == 104) {
        APP_write_config_key("ACCOUNT_CAPTURE", "NO");
        i_conf_account_capture = 591;
        wrote = 1;
    }
    // The page set its buttons at the press, and a mode sent before the
    // program saw the press (a list rebuild's) may reach it afterwards: the
    // mode in force now is sent after that one.
    if (dlg) send_capture_mode(*dlg);
    return wrote;
}

// ---- handlers ---------------------------------------------------------------

void OnBatchGenerateUsers(CQorMsrvDlgb& dlg)
{
    // All five answers are collected before anything is created, so Cancel at any question leaves
    // the accounts as they were.
    std::string ident, start, end, domain, department;
    if (!ask("account identifier string",
             "Assuming mass email accounts share the same part of string characters, then this string is "
             "considered to be an account identifier string, such as qor within qor0001 and qor0002",
             ident))
        return;
    if (!ask("Account starting counter",
             "Assuming second half of mass email account is the serial number, please assign a starting point, "
             "such as 1 from qor0001~qor1000",
             start))
        return;
    if (!ask("Mass account ending counter",
             "Assuming second half of mass email account is the serial number, please assign a ending point, such "
             "as 1000 from qor0001~qor1000",
             end))
        return;
    if (!ask("domain", "If these accounts belong to certain domain, assign them here", domain)) return;
    if (!ask("department", "If these accounts belong to certain department, assign them here", department)) return;
    BulkAccountsOutcome out;
    {
        // The inner block ends the busy mark before rebuild_list runs. On a reversed range the
        // early return clears it too, and with nothing created the list needs no rebuild.
        BusyUsers busy;
        if (!APP_generate_accounts(UTL_str_trim_a(ident), UTL_str_to_int_w(start), UTL_str_to_int_w(end),
                                   UTL_str_trim_a(domain), UTL_str_trim_a(department), out))
            return;
    }
    rebuild_list(dlg);
    AfxMessageBox(out.Summary());
}

void OnImportUsersCsv(CQorMsrvDlgb& dlg)
{
    std::string path;
    if (APP_gui_pick_file("CSV (*.csv): " + std::string(kCsvFormat), path) != IDOK) return;
    std::string text;
    // Reads at most 10,000,000 bytes. A failed or empty read goes on as empty text, which imports
    // nothing and reports zero accounts.
    if (UTL_fs_read_text_file(path, text, 10000000) <= 0) text.clear();
    // The upload holds passwords in clear: it goes once read.
    APP_gui_drop_upload(path);
    BulkAccountsOutcome out;
    {
        BusyUsers busy;
        out = APP_import_accounts_csv(text);
    }
    rebuild_list(dlg);
    AfxMessageBox(out.Summary());
}

void OnUserReport(CQorMsrvDlgb&)
{
    bool passwords = false;
    // The question is asked only when this setting is exactly "YES"; otherwise the report has no
    // passwords.
    if (APP_config_value("SECURITY_SPIUR") == "YES")
        passwords = AfxMessageBox("Would you like user's password to be included in automated generated user "
                                  "listing report?",
                                  MB_YESNO) == IDYES;
    // Never made while the account index is rebuilt; a rebuild the watcher
    // runs after a change of the account folders is waited for, so the
    // administrator's click is not lost to it.
    if (!APP_gui_wait_account_scan()) return;
    // The list is copied first, so the report is made from one fixed set of accounts while it
    // reads their records and folders.
    std::vector<std::pair<std::string, std::string>> listed(cmap_gui_accounts.begin(), cmap_gui_accounts.end());
    const std::string text = APP_format_user_report(listed, passwords);
    const std::string temp = APP_folder("TEMP");
    const std::string report = temp.empty() ? std::string() : temp + "/" + kUsersReportFile;
    // Mode 0600 lets only the owner read and write the file. Without a TEMP folder no file is
    // made, and the report is still shown from memory.
    if (!report.empty()) UTL_fs_write_to_file(text, report, 0600);
    APP_gui_show_text(kUsersReportFile, text);
    // It may hold every password: not kept once it has been shown.
    if (!report.empty()) UTL_fs_delete_file(report);
}

// The editor's page values as record keys (IDH_<KEY>, with the few ids that
// differ from their key).
static AccountRecord editor_record(const CUserEditor& editor)
{
    static const std::map<std::string, std::string> renamed = {
        {"IDH_DEPT", "DEPARTMENT"}, {"IDH_TEL", "TELNO"}, {"IDH_EXPIRATION", "EXPDATE"}};
    AccountRecord r;
    for (const auto& [id, value] : editor.m_fields) {
        auto it = renamed.find(id);
        if (it != renamed.end()) r[it->second] = value;
        else if (id.rfind("IDH_", 0) == 0) r[id.substr(4)] = value;
    }
    return r;
}

static std::string editor_name(const CUserEditor& editor)
{
    auto it = editor.m_fields.find("IDH_USERNAME");
    return it == editor.m_fields.end() ? std::string() : UTL_str_trim_a(it->second);
}

// The editor takes the page's values into m_fields before it calls a tool, so the records built
// here include edits that have not been saved yet.
static void register_editor_tools()
{
    APP_user_editor_register_tool("IDH_CERTBUTTON_PS", [](CUserEditor& editor, const PageClick& click) {
        AccountRecord fields = editor_record(editor);
        if (APP_editor_certificate_button(fields, editor_name(editor), UTL_str_trim_a(click.data)) == 1) {
            // The new serial number goes to both the map and the page: the next exchange copies
            // the page over the map, and a number kept only in the map would be lost.
            editor.m_fields["IDH_CERTIFICATESERIALNO"] = fields["CERTIFICATESERIALNO"];
            editor.SetElementValue("IDH_CERTIFICATESERIALNO", fields["CERTIFICATESERIALNO"]);
        }
    });
    APP_user_editor_register_tool("IDH_TOOL_BUTTON_VCF", [](CUserEditor& editor, const PageClick&) {
        std::vector<std::pair<std::string, std::string>> listed(cmap_gui_accounts.begin(), cmap_gui_accounts.end());
        APP_editor_send_contact_list(editor_record(editor), editor_name(editor), listed);
    });
    APP_user_editor_register_tool("IDH_TOOL_BUTTON_PWD", [](CUserEditor& editor, const PageClick&) {
        const AccountRecord fields = editor_record(editor);
        auto it = fields.find("PASSWORD");
        APP_editor_send_password(fields, editor_name(editor), it == fields.end() ? std::string() : it->second);
    });
    APP_user_editor_register_tool("IDH_TOOL_BUTTON_OPT", [](CUserEditor& editor, const PageClick&) {
        // Works on the account as it was loaded, not on a name being typed; both values are empty
        // while an account is being added.
        APP_editor_optimize_uids(editor.LoadedDomain(), editor.LoadedName());
    });
    APP_user_editor_register_tool("IDH_TOOL_BUTTON_EML", [](CUserEditor& editor, const PageClick&) {
        APP_editor_import_mail(editor_record(editor), editor_name(editor));
    });
}

// Editor buttons go into the editor's own tool map, while the tab's buttons are added to the
// console's event list through a callback that receives the services.
void APP_register_account_tools()
{
    register_editor_tools();
    APP_console_register_services([](ConsoleServices& s) {
        s.events.push_back({"IDH_USER_BATCH_GENERATOR", [](CQorMsrvDlgb& d, const PageClick&) { OnBatchGenerateUsers(d); }});
        s.events.push_back({"IDH_USER_IMPORT_CSV", [](CQorMsrvDlgb& d, const PageClick&) { OnImportUsersCsv(d); }});
        s.events.push_back({"IDH_USER_REPORT_B1", [](CQorMsrvDlgb& d, const PageClick&) { OnUserReport(d); }});
        s.events.push_back({"IDH_CAP_USER", [](CQorMsrvDlgb& d, const PageClick& c) {
                                APP_capture_switch(UTL_str_trim_a(c.data), &d);
                            }});
    });
}

}  // namespace qor::console
