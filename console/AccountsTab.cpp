/*
 * Keeps the account list on the console page and carries out its sort, add, edit and delete
 * requests. APP_register_accounts_tab connects UpdateUserList to the first fill and to
 * account-change messages, and the handlers to page events. UpdateUserList draws the rows from a
 * snapshot of the account index and brings the cmap_gui maps up to date on the way; edit and
 * delete then accept just the keys in cmap_gui_accounts. Handlers that change accounts hold
 * i_gui_users_busy and settle the index before the list is drawn again, since a stale index would
 * give stale rows.
 */
#include "console/AccountsTab.h"

#include "config/AccountFolders.h"
#include "config/AccountIndex.h"
#include "config/AccountLookup.h"
#include "console/AccountEditor.h"
#include "console/AccountTools.h"
#include "console/QorMsrvDlgb.h"
#include "core/FileSystem.h"
#include "core/Sanitize.h"
#include "core/Status.h"
#include "core/Text.h"
#include "message/FolderListing.h"
#include "platform/CaseFold.h"

#include <chrono>
#include <map>
#include <thread>

namespace qor::console {

qor::TextMap cmap_gui_accounts;
qor::TextMap cmap_gui_account_addresses;
qor::TextMap cmap_gui_departments;
std::string s_gui_user_sort_key = "email";

namespace {

// The descending flag of each sort word; all clear at start.
std::map<std::string, bool>& descending_flags()
{
    // OnSortUserList flips a flag and UpdateUserList reads it. A word without an entry here falls
    // back to key order, so a new sort column needs an entry as well as a line in sort_value.
    static std::map<std::string, bool> flags{{"email", false}, {"department", false}, {"name", false},
                                             {"domain", false}, {"enable", false},     {"ldap", false}};
    return flags;
}

// A missing key and an empty value both read as "", so callers cannot tell them apart.
std::string value_of(const AccountRecord& r, const char* key)
{
    auto it = r.find(key);
    return it == r.end() ? std::string() : it->second;
}

// The sort value that a sort word selects (compared without regard to case).
std::string sort_value(const std::string& word, const std::string& key, const AccountRecord& r)
{
    if (ascii_iequal(word, "department")) return value_of(r, "DEPARTMENT");
    if (ascii_iequal(word, "name")) return value_of(r, "FULLNAME");
    if (ascii_iequal(word, "domain")) return value_of(r, "DOMAIN");
    if (ascii_iequal(word, "enable")) return value_of(r, "ACCOUNTENABLED");
    // Flag and group are joined so that directory accounts sort together and their groups stand
    // apart within them, as with "1GROUP_ACCOUNT" against "1".
    if (ascii_iequal(word, "ldap")) return value_of(r, "ACCOUNTFROMLDAP") + value_of(r, "GROUP");
    return key;
}

// The text goes into the markup as it is, so the caller must have escaped it.
std::string span(const char* cls, const std::string& escaped)
{
    return std::string("<span class='") + cls + "'>" + escaped + "</span>";
}

}  // namespace

std::string APP_gui_account_key(const std::string& name, const std::string& domain)
{
    return domain.empty() ? qor::casefold(name) : qor::casefold(name + "@" + domain);
}

// The -1 of APP_is_user_present becomes 0 here, so callers can test the result as a plain yes or
// no. A key with no user part is refused before the lookup.
int APP_gui_load_account(const std::string& key, AccountRecord* record)
{
    std::string user, domain;
    UTL_str_split_first_w("@", key, user, domain);
    if (user.empty()) return 0;
    return APP_is_user_present(domain, user, record, 0) == 1 ? 1 : 0;
}

// One row of the list: seven spans (the delete button, the account key, and
// the five columns). Every text is escaped; the page's own listener turns
// clicks on them into the tab's requests.
void FormatUserItem(CQorMsrvDlgb& dlg, const std::string& key, const std::string& domain,
                    const std::string& department, const std::string& full_name, const std::string& enabled,
                    const std::string& from_ldap, const std::string& group)
{
    // An enabled account shows a blank cell and a disabled one "No"; a value other than "1" or "0"
    // is shown as stored.
    std::string enabled_text = enabled == "1" ? "" : enabled == "0" ? "No" : enabled;
    const bool group_account = ascii_iequal(group, "GROUP_ACCOUNT");
    std::string type = from_ldap == "1" ? (group_account ? "AD grp" : "AD usr") : (group_account ? "group" : "user");
    std::string html = span("sp1z", "") + span("sp2", UTL_str_html_escape(key)) +
                       span("sp4", UTL_str_html_escape(enabled_text)) + span("sp4", UTL_str_html_escape(type)) +
                       span("sp2", UTL_str_html_escape(full_name)) + span("sp2", UTL_str_html_escape(department)) +
                       span("sp3", UTL_str_html_escape(domain.empty() ? "All Local Domains" : domain));
    // One page element carries the markup of each row in turn, so the script call for this row has
    // to come before the next row overwrites it.
    dlg.SetHtmlLocked("IDH_USR_PREP", html);
    dlg.ExecJS("USR_newLiListItemIndirect", {"IDH_USERLIST_UL"});
    dlg.QueueJS("USR_filterlist", {""});
}

void UpdateUserList(CQorMsrvDlgb& dlg, int refresh, const std::string& sort_word)
{
    dlg.QueueJS("RULE_remove_all", {"IDH_USERLIST_UL"});
    const auto index = cmap_account_index.snapshot();
    const std::string primary = UTL_str_trim_w(APP_config_value("SMTP_PRIMARY_DOMAIN"));

    // 1-2: every account whose record loads, with its sort value.
    qor::TextMap sort_map;
    // This pass decides which accounts exist for the rest of the rebuild. An empty path marks a
    // deleted or renamed account and is passed over, as is a record that does not load.
    for (const auto& [key, path] : *index) {
        if (path.empty()) continue;
        std::string user, domain;
        UTL_str_split_first_w("@", key, user, domain);
        AccountRecord r;
        if (!APP_load_user_ini(path, &r, 0)) continue;
        sort_map[key] = sort_value(sort_word, key, r);
        const std::string address = !domain.empty() ? key : key + "@" + primary;
        cmap_gui_account_addresses[address] = address;
    }

    // 3: the order.
    const bool by_key = sort_word.empty() || ascii_iequal(sort_word, "email") ||
                        !descending_flags().count(ascii_lower(sort_word));
    // The flag was already flipped by OnSortUserList when a click led here; other callers leave it
    // alone, so their rebuilds keep the direction in force.
    const auto flag = descending_flags().find(ascii_lower(sort_word));
    const int descending = flag != descending_flags().end() && flag->second ? 1 : 0;
    StringArray order;
    UTL_str_sort_map_keys(&sort_map, &order, descending, by_key ? 0 : 1);

    // 4: the rows.
    for (const std::string& listed : order) {
        const std::string key = qor::casefold(listed);
        auto found = index->find(key);
        if (found == index->end() || found->second.empty()) continue;
        // The record is loaded a second time because the first pass kept just its sort value. It
        // may have gone since then, in which case the row is left out.
        AccountRecord r;
        if (!APP_load_user_ini(found->second, &r, 0)) continue;
        // This test must come before the key is entered in the map below, or no account would ever
        // look new. Callers that have just changed accounts themselves pass refresh 0, so their
        // additions are not reported as external.
        if (!cmap_gui_accounts.count(key) && refresh == 1)
            UTL_gui_send_server_activity(4, "GUI has detected an external user account addition: " + key, 1);
        FormatUserItem(dlg, key, value_of(r, "DOMAIN"), value_of(r, "DEPARTMENT"), value_of(r, "FULLNAME"),
                       value_of(r, "ACCOUNTENABLED"), value_of(r, "ACCOUNTFROMLDAP"), value_of(r, "GROUP"));
        cmap_gui_accounts[key] = found->second;
        if (!value_of(r, "DEPARTMENT").empty()) cmap_gui_departments[value_of(r, "DEPARTMENT")] = "";
    }

    // 5: the capture buttons follow the mode.
    APP_capture_show_mode(dlg);

    // 6: accounts that vanished.
    for (auto it = cmap_gui_accounts.begin(); it != cmap_gui_accounts.end();) {
        // Presence in sort_map means the record loaded in this pass, so an account whose record
        // could not be read is dropped here too and comes back once it loads again.
        if (sort_map.count(it->first)) {
            ++it;
            continue;
        }
        UTL_gui_send_server_activity(4, "GUI has detected an external user account deletion: " + it->first, 1);
        it = cmap_gui_accounts.erase(it);
    }
    dlg.QueueJS("USR_filterlist", {""});
}

namespace {

// Holds i_gui_users_busy while a console command changes accounts.
struct UsersBusy {
    // This is a plain flag and not a counter: a nested UsersBusy would clear it while the outer
    // one still needs it. While it is set, the account-change callback skips its rebuild.
    UsersBusy() { i_gui_users_busy = 1; }
    ~UsersBusy() { i_gui_users_busy = 0; }
    UsersBusy(const UsersBusy&) = delete;
    UsersBusy& operator=(const UsersBusy&) = delete;
};

void OnSortUserList(CQorMsrvDlgb& dlg, const PageClick& click)
{
    const std::string word = click.data;
    s_gui_user_sort_key = word;
    // Each column remembers its own direction and flips before the list is drawn, so the first
    // click on a column sorts descending and the second ascending.
    auto flag = descending_flags().find(word);
    if (flag != descending_flags().end()) flag->second = !flag->second;
    UpdateUserList(dlg, 0, word);
}

void OnAddUser(CQorMsrvDlgb& dlg, const PageClick&)
{
    {
        UsersBusy busy;
        CUserEditor editor;
        editor.m_strAccountKey.clear();
        editor.DoModal();
        // The index must be settled before the rebuild, which reads it, and both run while the
        // busy flag is still held.
        APP_gui_settle_account_index();
        UpdateUserList(dlg, 0, s_gui_user_sort_key);
    }
}

void OnEditUser(CQorMsrvDlgb& dlg, const PageClick& click)
{
    const std::string key = qor::casefold(UTL_str_trim_w(click.data));
    // Only accounts the list shows are edited.
    if (key.empty() || !cmap_gui_accounts.count(key)) return;
    UsersBusy busy;
    CUserEditor editor;
    editor.m_strAccountKey = key;
    editor.DoModal();
    APP_gui_settle_account_index();
    UpdateUserList(dlg, 0, s_gui_user_sort_key);
}

void OnDeleteUser(CQorMsrvDlgb& dlg, const PageClick& click)
{
    const std::string key = qor::casefold(UTL_str_trim_w(click.data));
    // Only accounts the list shows are deleted.
    if (!key.empty() && cmap_gui_accounts.count(key)) {
        UsersBusy busy;
        APP_gui_delete_account(key);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        APP_gui_settle_account_index();
    }
    dlg.QueueJS("USR_filterlist", {""});
}

}  // namespace

bool APP_gui_wait_account_scan()
{
    // At most 100 waits of 50 ms, which is 5 s. The flag is read again at the end, so a scan that
    // finishes during the last wait still counts as ended.
    for (int i = 0; i < 100 && i_account_scan_busy.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !i_account_scan_busy.load();
}

void APP_gui_settle_account_index()
{
    // The result is ignored on purpose of order alone: the rebuild below runs even when the wait
    // ran out.
    APP_gui_wait_account_scan();
    APP_rebuild_account_index(0);
}

int APP_gui_delete_account(const std::string& key)
{
    // The key leaves the console map first, so that a later rebuild does not report this deletion
    // as external. The argument must not refer to a key stored inside that map, because the erase
    // would destroy it while it is still needed below.
    cmap_gui_accounts.erase(key);
    const int done = APP_delete_account(key);
    // The index keeps the key with no record.
    auto index = *cmap_account_index.snapshot();
    auto it = index.find(key);
    // The path is cleared just when the record is really gone from disk; after a failed deletion
    // the index still points to the account and the next rebuild lists it again.
    if (it != index.end() && !it->second.empty() && !UTL_fs_file_exists(it->second)) {
        it->second.clear();
        cmap_account_index.replace(std::move(index));
    }
    return done;
}

void APP_register_accounts_tab()
{
    APP_console_register_services([](ConsoleServices& s) {
        // The sort word is read when the callback runs, not when it is registered, so each rebuild
        // follows the column last chosen.
        s.first_fill.push_back([](CQorMsrvDlgb& dlg) { UpdateUserList(dlg, 0, s_gui_user_sort_key); });
        s.users_changed.push_back([](CQorMsrvDlgb& dlg) {
            if (!i_gui_users_busy.load()) UpdateUserList(dlg, 1, s_gui_user_sort_key);
        });
        s.events.push_back({"IDH_SORT_USERLIST", OnSortUserList});
        s.events.push_back({"IDH_BTN_ADDUSER", OnAddUser});
        s.events.push_back({"IDH_USER_CHANGE_NOTIFY", OnEditUser});
        s.events.push_back({"IDH_USR_DELE", OnDeleteUser});
    });
}

}  // namespace qor::console
