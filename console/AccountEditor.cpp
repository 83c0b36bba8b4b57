/*
 * Keeps one mail account's values in a map keyed by page element id and moves them between the
 * account's record, the page and the save routine. The values are loaded before the page is shown,
 * pushed to it once it has finished loading, and taken back from a click before a save or a tool
 * uses them. One binding table drives all these steps. The loaded name tells an edit from an
 * addition: it stays empty for a new account, and the save then looks for an existing record
 * first.
 */
#include "console/AccountEditor.h"

#include "config/AccountFolders.h"
#include "config/AccountLookup.h"
#include "console/AccountsTab.h"
#include "console/QorInputDlg.h"
#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Text.h"
#include "core/Validators.h"
#include "platform/CaseFold.h"
#include "server/ServiceControl.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace qor::console {

namespace {

// The bound page elements and their record keys; the new-account column
// says which keys take the defaults' value (the others start empty).
struct Binding {
    const char* id;
    const char* key;  // nullptr: the account name
    // Consulted only when no account was loaded; an existing account takes each keyed value from
    // its own record.
    bool from_defaults;
};
// Load, push, exchange and save all loop over this table, so a new row takes part in all four. A
// row whose id is not "IDH_" plus its key, such as IDH_TEL for TELNO, also needs an entry in the
// rename map of editor_record in AccountTools.cpp.
constexpr Binding kBindings[] = {
    {"IDH_USERNAME", nullptr, false},
    {"IDH_DOMAIN", "DOMAIN", false},
    {"IDH_PASSWORD", "PASSWORD", false},
    {"IDH_AUTHENTICATEWITH", "AUTHENTICATEWITH", true},
    {"IDH_CERTIFICATESERIALNO", "CERTIFICATESERIALNO", true},
    {"IDH_GROUP", "GROUP", true},
    {"IDH_MEMBERS", "MEMBERS", false},
    {"IDH_EXPIRATION", "EXPDATE", true},
    {"IDH_QUOTA_MB", "QUOTA_MB", true},
    {"IDH_QUOTA_PUNISHMENTS", "QUOTA_PUNISHMENTS", true},
    {"IDH_CC_TO", "CC_TO", false},
    {"IDH_CC_TO_OUT", "CC_TO_OUT", false},
    {"IDH_FULLNAME", "FULLNAME", false},
    {"IDH_TITLE", "TITLE", false},
    {"IDH_DEPT", "DEPARTMENT", false},
    {"IDH_TEL", "TELNO", false},
    {"IDH_CELLPHONE", "CELLPHONE", false},
    {"IDH_ACCOUNTENABLED", "ACCOUNTENABLED", true},
    {"IDH_SMTPENABLED", "SMTPENABLED", true},
    {"IDH_POP3ENABLED", "POP3ENABLED", true},
    {"IDH_IMAPENABLED", "IMAPENABLED", true},
    {"IDH_CARDDAV_ACCESS_RANGE", "CARDDAV_ACCESS_RANGE", true},
    {"IDH_CROPASSWORD", "CROPASSWORD", true},
    {"IDH_CRWPASSWORD", "CRWPASSWORD", true},
    {"IDH_IMAPCOMPMODE", "IMAPCOMPMODE", true},
    {"IDH_BACKUPSENTENABLED", "BACKUPSENTENABLED", true},
    {"IDH_BACKUPDELETEDENABLED", "BACKUPDELETEDENABLED", true},
    {"IDH_AUTOEXPUNGEENABLED", "AUTOEXPUNGEENABLED", true},
    {"IDH_BULKMODEENABLED", "BULKMODEENABLED", true},
    {"IDH_INTERNALONLYENABLED", "INTERNALONLYENABLED", true},
    {"IDH_INTERNALONLY_INCLUDE_DOMAINS", "INTERNALONLY_INCLUDE_DOMAINS", true},
    {"IDH_ACCEPT_ONLY_FROM_MAILS", "ACCEPT_ONLY_FROM_MAILS", true},
    {"IDH_DELAYSENDENABLED", "DELAYSENDENABLED", true},
    {"IDH_ACCOUNTFROMLDAP", "ACCOUNTFROMLDAP", true},
    {"IDH_STRICT_FORWARD_ENABLED", "STRICT_FORWARD_ENABLED", true},
    {"IDH_INCLUDE_IN_ADDRESSBOOK_ENABLED", "INCLUDE_IN_ADDRESSBOOK_ENABLED", true},
    {"IDH_IMAP_REMOTE_WIPE_MODE", "IMAP_REMOTE_WIPE_MODE", true},
    {"IDH_SMTP_SEND_AS_ENABLED", "SMTP_SEND_AS_ENABLED", true},
    {"IDH_SMTP_SEND_AS_WHOM", "SMTP_SEND_AS_WHOM", true},
    {"IDH_AUTOREPLYENABLED", "AUTOREPLYENABLED", true},
    {"IDH_AUTOREPLY", "AUTOREPLY", true},
    {"IDH_USER_COMMENT", "USER_COMMENT", false},
    {"IDH_PASSWORD_RECOVERY_EMAIL", "PASSWORD_RECOVERY_EMAIL", false},
};

std::string value_of(const AccountRecord& r, const char* key)
{
    auto it = r.find(key);
    return it == r.end() ? std::string() : it->second;
}

// Gives the label, the size and the message count of the .eml files under `folder`. The result is
// empty when the statistics fail or the total is zero, and OnDocumentComplete then sends nothing
// for that slot.
std::string usage_line(const char* label, const std::string& folder)
{
    std::int64_t total = 0;
    int count = 0;
    if (!APP_get_folder_stats(folder, &total, &count, "eml", nullptr, nullptr, nullptr, nullptr) || total <= 0)
        return {};
    std::string size;
    UTL_str_format_byte_size(total, size);
    return std::string(label) + " " + size + " used, " + std::to_string(count) + " msgs";
}

std::map<std::string, EditorTool>& tools()
{
    // Built at the first call, so a tool can be registered at any point of start-up, whatever
    // order the translation units initialise in.
    static std::map<std::string, EditorTool> m;
    return m;
}

}  // namespace

// Registering an id again replaces its handler. OnEvent tests its own four ids first, so a tool
// registered under one of those would not be reached.
void APP_user_editor_register_tool(const std::string& element_id, EditorTool tool)
{
    tools()[element_id] = std::move(tool);
}

CUserEditor::CUserEditor() : CDHtmlDialog("/res/account_editor.html", "User Account editor", 900, 620) {}

int CUserEditor::DoModal()
{
    // The values are loaded before the base class runs the page, so m_strAccountKey has to be set
    // before DoModal is called.
    OnInitDialog();
    return CDHtmlDialog::DoModal();
}

void CUserEditor::OnInitDialog()
{
    // Everything from an earlier run is dropped first, so the same object can be shown again for
    // another account.
    m_fields.clear();
    for (std::string& u : m_usage) u.clear();
    m_strLoadedName.clear();
    m_strLoadedDomain.clear();
    std::string user, domain;
    UTL_str_split_first_w("@", m_strAccountKey, user, domain);
    AccountRecord r;
    // An empty key, or an account that is not found, leads to the defaults branch with the loaded
    // name still empty, and SaveAccount then treats the dialog as an addition.
    if (!m_strAccountKey.empty() && APP_is_user_present(domain, user, &r, 0) == 1) {
        m_fields["IDH_USERNAME"] = user;
        m_strLoadedName = user;
        m_strLoadedDomain = domain;
        for (const Binding& b : kBindings)
            if (b.key) m_fields[b.id] = value_of(r, b.key);
        const std::string home = value_of(r, "HOMEPATH");
        std::int64_t pop3 = 0, imap = 0;
        int n = 0;
        APP_get_folder_stats(home + "/POP3", &pop3, &n, "eml", nullptr, nullptr, nullptr, nullptr);
        APP_get_folder_stats(home + "/FOLDERS", &imap, &n, "eml", nullptr, nullptr, nullptr, nullptr);
        // Slot 0 holds the combined size of both stores, slots 1 and 2 each store by itself, 3 to
        // 5 the last logons and 6 the password date. The counts in `n` are not used here.
        if (pop3 > 0 || imap > 0) UTL_str_format_byte_size(pop3 + imap, m_usage[0]);
        m_usage[1] = usage_line(", POP3:", home + "/POP3");
        m_usage[2] = usage_line(", IMAP:", home + "/FOLDERS");
        const char* protocols[] = {"SMTP", "POP3", "IMAP"};
        for (int i = 0; i < 3; ++i) {
            // For i = 1 this reads POP3_LAST_ACCESSED_FROM and POP3_LAST_SEEN_ON into slot 4,
            // which the page receives as "usage5". A protocol without a recorded address leaves
            // its slot empty.
            const std::string from = value_of(r, (std::string(protocols[i]) + "_LAST_ACCESSED_FROM").c_str());
            if (!from.empty())
                m_usage[3 + i] = "Logged on from: " + from + " at: " +
                                 value_of(r, (std::string(protocols[i]) + "_LAST_SEEN_ON").c_str());
        }
        m_usage[6] = value_of(r, "PASSWORD_LAST_UPDATED_ON");
    } else {
        AccountRecord defaults;
        APP_init_account_defaults(&defaults, "");
        // Each bound field gets an entry, even an empty one, so that pushing the fields also
        // clears what the page showed. The name row has no key and therefore starts empty.
        for (const Binding& b : kBindings) m_fields[b.id] = b.key && b.from_defaults ? value_of(defaults, b.key) : "";
    }
}

void CUserEditor::PushFields()
{
    for (const Binding& b : kBindings) SetElementValue(b.id, m_fields[b.id]);
}

void CUserEditor::OnDocumentComplete()
{
    // The values go in first, so the page scripts called below find them in place.
    PushFields();
    ExecJS("setLang", {"en-us"});
    ExecJS("setRadios");
    ExecJS("setSelect", {s_gui_domain_list.get()});
    // This reference stays valid although the lookups below may add entries: inserting into a
    // std::map does not move its elements.
    const std::string& name = m_fields["IDH_USERNAME"];
    std::string ascii;
    // The notice appears only for a name with non-ASCII characters that converts to punycode. An
    // account without a domain is shown with the primary domain.
    if (!name.empty() && UTL_str_has_8bit_chars(name) && UTL_str_idn_to_ascii(name, ascii)) {
        std::string domain = m_fields["IDH_DOMAIN"];
        if (domain.empty()) domain = UTL_str_trim_w(APP_config_value("SMTP_PRIMARY_DOMAIN"));
        ExecJS("setEmailDisplay", {"Account name contains non-ASCII characters, its alternative(punycode) email address is " +
                                   ascii + "@" + domain});
    }
    for (int i = 0; i < 7; ++i)
        if (!m_usage[i].empty()) ExecJS("SetUsageID", {"usage" + std::to_string(i + 1), m_usage[i]});
    int running = 0;
    // A failed query counts as a stopped service. The rename lock is then left to the LDAP flag,
    // and a new account, whose name is still empty, does not get it.
    if (APP_query_service_running(APP_service_name_of(0), running) != 1) running = 0;
    if (!name.empty() && (m_fields["IDH_ACCOUNTFROMLDAP"] == "1" || running))
        ExecJS("UTL_SetNoRename");
    ExecJS("hideQ");
}

void CUserEditor::DoDataExchange(const PageClick& click)
{
    // Replaces every bound value with what the click carries, so a value set only in m_fields is
    // lost here unless it was also put on the page.
    for (const Binding& b : kBindings) m_fields[b.id] = click.value(b.id);
}

bool CUserEditor::OnEvent(const PageClick& click)
{
    if (click.id == "IDH_CALCELBUTTON") {
        EndDialog(IDCANCEL);
        return true;
    }
    if (click.id == "IDH_OKBUTTON_PS") {
        OnButtonOK(click);
        return true;
    }
    if (click.id == "IDH_FUNCTION_PICK_CCUSER") {
        OnPickMember();
        return true;
    }
    if (click.id == "ButtonCancel") {
        OnClose(click);
        return true;
    }
    auto tool = tools().find(click.id);
    if (tool != tools().end()) {
        // The page's values are taken before the handler runs, so a tool works on what has been
        // typed and not on what was loaded.
        DoDataExchange(click);
        tool->second(*this, click);
        return true;
    }
    return false;
}

void CUserEditor::OnButtonOK(const PageClick& click)
{
    DoDataExchange(click);
    // Both 0 and -1 keep the dialog open here, unlike OnClose, which offers to quit on 0.
    if (SaveAccount() == 1) EndDialog(IDOK);
}

void CUserEditor::OnPickMember()
{
    QorInputDlg pick;
    pick.FillChoices(cmap_gui_accounts);
    // The picked account goes to the page alone; it reaches m_fields with the next click that
    // exchanges the data.
    if (pick.DoModal() == IDOK && !pick.m_strSelected.empty()) ExecJS("AppendGrp_Email", {pick.m_strSelected});
}

// Closing can also save. The result is IDCANCEL even then, so a caller cannot take IDCANCEL to
// mean that nothing was written.
void CUserEditor::OnClose(const PageClick& click)
{
    // The page keeps its verdict in IDH_OKBUTTON_PS: "ERROR" after a failed
    // test, empty while every tested field is valid.
    const std::string verdict = UTL_str_trim_w(click.value("IDH_OKBUTTON_PS"));
    if (ascii_iequal(verdict, "ERROR")) {
        if (AfxMessageBox("Some of the red-colored input area was entered wrong either in format or value and cannot "
                          "be saved. Click YES to quit or NO to continue editing",
                          MB_YESNO) == IDYES)
            EndDialog(IDCANCEL);
        return;
    }
    // Any other text closes the dialog without saving; only an empty verdict goes on to the save
    // below.
    if (!verdict.empty()) {
        EndDialog(IDCANCEL);
        return;
    }
    DoDataExchange(click);
    const int saved = SaveAccount();
    // With -1 the dialog stays open, since SaveAccount has already shown the reason.
    if (saved == 1 ||
        (saved == 0 && AfxMessageBox("Cannot add a username that already exists, click YES to quit or NO to continue "
                                     "editing",
                                     MB_YESNO) == IDYES))
        EndDialog(IDCANCEL);
}

int CUserEditor::SaveAccount()
{
    AccountSave save;
    save.key = m_strAccountKey;
    save.loaded_name = m_strLoadedName;
    save.loaded_domain = m_strLoadedDomain;
    save.name = UTL_str_trim_w(m_fields["IDH_USERNAME"]);
    // The trimmed name is put back, so " bob " is kept as "bob" for a further attempt as well.
    m_fields["IDH_USERNAME"] = save.name;
    save.domain = m_fields["IDH_DOMAIN"];
    if (UTL_str_has_forbidden_chars(save.name, 0) || save.name.empty()) {
        AfxMessageBox("Illegal character found in user account");
        return -1;
    }
    for (const Binding& b : kBindings)
        if (b.key && std::string(b.key) != "DOMAIN") save.fields[b.key] = m_fields[b.id];

    if (m_strLoadedName.empty()) {
        // A record already on disk: replace it only when the administrator says so.
        const std::string home = APP_get_account_folder(save.name, save.domain);
        if (!home.empty() && UTL_fs_file_exists(home + "/info.ini")) {
            AfxMessageBox("Unable to add account, this account name has already existed");
            // Declining returns 0, the "already exists" result. The overwrite flag is set nowhere
            // else here, so an edit does not carry it.
            if (AfxMessageBox("Target file already exists, overwrite?", MB_YESNO) != IDYES) return 0;
            save.overwrite = true;
        }
    }
    std::string message;
    const int result = APP_gui_save_account(save, &message);
    if (result == kAccountSaved) return 1;
    if (!message.empty()) AfxMessageBox(message);
    // A refusal because the account is in use puts the old name back in the map and on the page.
    // The case is recognised by the start of the message, so that wording must stay the same where
    // it is produced.
    if (result == kAccountRefused && !m_strLoadedName.empty() &&
        message.rfind("The account is now being used", 0) == 0) {
        m_fields["IDH_USERNAME"] = m_strLoadedName;
        SetElementValue("IDH_USERNAME", m_strLoadedName);
    }
    return result == kAccountExists ? 0 : -1;
}

}  // namespace qor::console
