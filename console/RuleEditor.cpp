/*
 * Edits one filter rule as a set of string values that travel between a rule file and an HTML
 * form. The binding table drives each transfer: it pairs a page element with a file key, and
 * loading, reading the form and saving all walk it. The constructor fills m_values from the file
 * or with defaults, and OnDocumentComplete pushes them to the page. An OK click copies the whole
 * form back and then saves, closing the dialog only on success. The pick buttons change just the
 * page, so their choice reaches m_values with that OK click.
 */
#include "console/RuleEditor.h"

#include "config/FilterFiles.h"
#include "console/AccountsTab.h"
#include "console/QorInputDlg.h"
#include "core/FileSystem.h"
#include "core/Text.h"
#include "core/Time.h"
#include "platform/CaseFold.h"
#include "platform/Utf16.h"

#include <cstdio>
#include <sys/stat.h>

namespace qor::console {

namespace {

constexpr const char* kExistsQuestion = "filter rule name already exists, overwrite?";
// Shown for every refused name, so also for an empty or too long one.
constexpr const char* kBadName = "Keyword containing illegal ASCII character, cannot save setting";
constexpr const char* kLineBreak = "A value of this rule holds a line break, which a rule file cannot store; "
                                   "the rule was not saved";
constexpr const char* kWriteFailed = "The filter rule could not be written; it was not saved";

// The same file: both exist and are one inode.
bool same_file(const std::string& a, const std::string& b)
{
    // stat follows symbolic links, so a link and its target count as the same file. If either path
    // is missing the answer is false.
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool ends_with_ini(std::string_view name)
{
    // More than four bytes, so ".ini" alone is refused and something is left to serve as the rule
    // name.
    return name.size() > 4 && qor::casefold(name.substr(name.size() - 4)) == ".ini";
}

}  // namespace

bool rule_name_is_valid(std::string_view name)
{
    // The limit counts UTF-16 units, not bytes: 32 Cyrillic letters take 64 bytes in UTF-8 and
    // still pass.
    if (name.empty() || utf16_length(name) > 32) return false;
    if (name.find("..") != std::string_view::npos) return false;
    // Unsigned on purpose: where char is signed, the bytes of a non-ASCII UTF-8 letter would be
    // negative, fall below 0x20 and be refused.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || std::string_view("\"'%><:;/\\|*?=").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    return true;
}

bool rule_file_name_is_valid(std::string_view file_name)
{
    // The suffix test must come first, since it proves the length that the subtraction relies on.
    // "Spam.INI" passes it, and then "Spam" is checked as a name.
    return ends_with_ini(file_name) && rule_name_is_valid(file_name.substr(0, file_name.size() - 4));
}

const std::vector<std::pair<std::string, std::string>>& rule_editor_bindings()
{
    // Built once on first use, so the returned reference stays valid for the life of the program.
    static const std::vector<std::pair<std::string, std::string>> table = [] {
        std::vector<std::pair<std::string, std::string>> t{
            {"IDH_RULENAME", ""},
            {"IDH_RULEENABLED", "RULEENABLED"},
            {"IDH_RULECONTINUE", "RULECONTINUE"},
            {"IDH_FULLNAME", "TARGET_NAME"},
            {"IDH_DEPT", "TARGET_DEPARTMENT"},
            {"IDH_DOMAIN", "TARGET_DOMAIN"},
            {"IDH_INTEROPERATOR", "CONDITION_SELECTOR"},
        };
        // For i = 2 this pairs IDH_RULE_KEYWORD2 with CONDITION2_KEY, for example.
        for (int i = 1; i <= 4; ++i) {
            const std::string n = std::to_string(i);
            t.push_back({"IDH_CONDITION" + n, "CONDITION" + n + "_ON"});
            t.push_back({"IDH_RULE_SELECTOR" + n, "CONDITION" + n + "_IF"});
            t.push_back({"IDH_RULE_COMPARE" + n, "CONDITION" + n + "_HAS"});
            t.push_back({"IDH_RULE_KEYWORD" + n, "CONDITION" + n + "_KEY"});
        }
        t.push_back({"IDH_ACTION", "ACTION1"});
        for (int i = 1; i <= 3; ++i)
            t.push_back({"IDH_ACTION_PARA" + std::to_string(i), "ACTION1_P" + std::to_string(i)});
        return t;
    }();
    return table;
}

RuleEdit::RuleEdit(std::string file_name)
    : CDHtmlDialog("/res/rule_editor.html", "Filter editor", 820, 600), m_strFileName(std::move(file_name))
{
    OnInitDialog();
}

void RuleEdit::OnInitDialog()
{
    // Every bound element gets an entry, so even a form that loads nothing sends a value for each
    // one.
    for (const auto& [id, key] : rule_editor_bindings()) m_values[id] = "";
    if (m_strFileName.empty()) {
        const CivilTime t = UTL_time_local_now();
        char name[64];
        // Fields after the year are padded to two digits: with a four-digit year the name has 9 +
        // 14 = 23 characters, within the limit of 32, and it holds no refused character.
        std::snprintf(name, sizeof name, "Untitled %d%.2d%.2d%.2d%.2d%.2d", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
        m_values["IDH_RULENAME"] = name;
        m_values["IDH_FULLNAME"] = m_values["IDH_DEPT"] = m_values["IDH_DOMAIN"] = "*";
        m_values["IDH_RULEENABLED"] = m_values["IDH_RULECONTINUE"] = "YES";
        return;
    }
    std::string path;
    TextMap rule;
    // m_strLoadedName stays empty on this way out, so a later save counts as a new rule and
    // removes no old file.
    if (!rule_file_name_is_valid(m_strFileName) || !APP_get_filter_rule_path(m_strFileName, path) ||
        !UTL_fs_file_exists(path) || APP_load_filter_rule(path, &rule) != 1)
        return;  // an empty form with an empty name
    m_values["IDH_RULENAME"] = m_strFileName.substr(0, m_strFileName.size() - 4);
    // Kept apart from the form value, which the user may change: SaveRule needs the original name
    // to recognise a rename.
    m_strLoadedName = m_values["IDH_RULENAME"];
    for (const auto& [id, key] : rule_editor_bindings())
        if (!key.empty()) {
            auto it = rule.find(key);
            m_values[id] = it == rule.end() ? "" : it->second;
        }
}

void RuleEdit::OnDocumentComplete()
{
    ExecJS("setLang", {"en-us"});
    // Values go in before the two calls below, which get no arguments and so can only work from
    // what the page holds.
    for (const auto& [id, value] : m_values) SetElementValue(id, value);
    ExecJS("setRadios");
    ExecJS("setSelects");
    std::string op = m_values["IDH_INTEROPERATOR"];
    // Only the local copy gets the default; m_values keeps the empty operator until the form is
    // read back.
    if (op.empty()) op = "AND";
    ExecJS("setOperator", {op});
}

bool RuleEdit::OnEvent(const PageClick& click)
{
    if (click.id == "IDH_OKBUTTON_PS") OnButtonOK(click);
    else if (click.id == "IDH_CALCELBUTTON") EndDialog(IDCANCEL);
    else if (click.id == "IDH_FUNCTION_PICK_USER") OnPickUser();
    else if (click.id == "IDH_FUNCTION_PICK_CCUSER") OnPickCcUser();
    else if (click.id == "IDH_FUNCTION_PICK_DEPT") OnPickDepartment();
    else if (click.id == "IDH_FUNCTION_PICK_DOMA") OnPickDomain();
    else return false;
    return true;
}

void RuleEdit::DoDataExchange(const PageClick& click)
{
    // Replaces every value, so anything not on the page at this click is lost from m_values.
    for (const auto& [id, key] : rule_editor_bindings()) m_values[id] = click.value(id);
}

void RuleEdit::OnButtonOK(const PageClick& click)
{
    DoDataExchange(click);
    // After a refused save the dialog stays open with the entries still on the page.
    if (SaveRule() == 1) EndDialog(IDOK);
}

// Works from m_values alone, so DoDataExchange must have run first. The rule file is touched only
// after every check and question has passed.
int RuleEdit::SaveRule()
{
    const std::string name = UTL_str_trim_a(m_values["IDH_RULENAME"]);
    if (!rule_name_is_valid(name)) {
        AfxMessageBox(kBadName);
        return 0;
    }
    // A line break would end the value and start a key line of its own.
    for (const auto& [id, value] : m_values)
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            // The set searched above has an explicit length of 3 because a plain literal would end
            // before its NUL.
            AfxMessageBox(kLineBreak);
            return 0;
        }
    std::string target, old_path;
    const std::string folder = APP_folder("FILTER");
    if (!folder.empty() && !UTL_fs_folder_exists(folder)) UTL_fs_create_folder(folder);
    if (!APP_get_filter_rule_path(name + ".ini", target)) {
        AfxMessageBox(kWriteFailed);
        return 0;
    }
    // Both names are also set after a successful save, so saving again on the same object counts
    // as editing.
    const bool editing = !m_strFileName.empty() && !m_strLoadedName.empty();
    if (editing && !APP_get_filter_rule_path(m_strLoadedName + ".ini", old_path)) old_path.clear();
    // The edited rule's own file (also when the name changed only in case)
    // is rewritten; any other existing rule is overwritten only when asked.
    const bool own_file = editing && !old_path.empty() && (target == old_path || same_file(target, old_path));
    // Asked before the write, which would make the answer true in any case.
    const bool target_exists = UTL_fs_file_exists(target);
    if (target_exists && !own_file && AfxMessageBox(kExistsQuestion, MB_YESNO) != IDYES) return 0;

    // Keys the editor does not show survive: those of the file overwritten,
    // or of the rule being renamed.
    TextMap rule;
    // Renaming A to an unused B starts from A's keys; saving over an existing B starts from B's.
    // The form's values then replace the keys both have.
    if (target_exists) APP_load_filter_rule(target, &rule);
    else if (editing && !old_path.empty()) APP_load_filter_rule(old_path, &rule);
    for (const auto& [id, key] : rule_editor_bindings())
        if (!key.empty()) rule[key] = m_values[id];
    // In a rename the old file still exists here, so a failed write leaves the rule under its old
    // name.
    if (APP_write_filter_rule(target, &rule) != 1) {
        AfxMessageBox(kWriteFailed);
        return 0;
    }
    // The new file is in place: the old name goes now.
    if (editing && !old_path.empty() && !own_file && !same_file(target, old_path)) UTL_fs_delete_file(old_path);
    // From here on the object stands for the file just written, and a further save rewrites it
    // without asking.
    m_strFileName = UTL_fs_get_file_name(target);
    m_strLoadedName = name;
    return 1;
}

std::string RuleEdit::Pick(const std::map<std::string, std::string>& choices)
{
    QorInputDlg dlg;
    dlg.FillChoices(choices);
    if (dlg.DoModal() != IDOK) return {};
    return dlg.m_strSelected;
}

void RuleEdit::OnPickUser()
{
    std::map<std::string, std::string> users;
    // Accounts that differ only after the '@' merge into one entry: ann@one and ann@two both give
    // "ann". A key without '@' is taken whole, as find then returns npos.
    for (const auto& [key, path] : qor::console::cmap_gui_accounts) users[key.substr(0, key.find('@'))] = "";
    const std::string chosen = Pick(users);
    if (!chosen.empty()) SetElementValue("IDH_FULLNAME", chosen);
}

void RuleEdit::OnPickCcUser()
{
    const std::string chosen = Pick(qor::console::cmap_gui_account_addresses);
    // Handed to a page function, unlike the other picks, which set their element's value directly.
    if (!chosen.empty()) ExecJS("AppendCC_Email", {chosen});
}

void RuleEdit::OnPickDepartment()
{
    const std::string chosen = Pick(qor::console::cmap_gui_departments);
    if (!chosen.empty()) SetElementValue("IDH_DEPT", chosen);
}

void RuleEdit::OnPickDomain()
{
    // The temporary returned by snapshot() lives until the end of this statement, so the map
    // outlasts the modal dialog that shows it.
    const std::string chosen = Pick(*cmap_domains.snapshot());
    if (!chosen.empty()) SetElementValue("IDH_DOMAIN", chosen);
}

}  // namespace qor::console
