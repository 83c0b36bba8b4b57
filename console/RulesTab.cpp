#include "console/RulesTab.h"

#include "config/FilterFiles.h"
#include "console/Dialogs.h"
#include "console/RuleEditor.h"
#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/NetProbe.h"
#include "core/Sanitize.h"
#include "core/Text.h"
#include "message/FolderListing.h"
#include "platform/CaseFold.h"
#include "server/ServiceControl.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <thread>

namespace qor::console {

namespace {

constexpr const char* kOverwriteDownload = "Target file already exists, overwrite?";

// The file name the rule list holds for a name from the page (matched
// without regard to case); "" when the list has none.
std::string listed_rule_file(const std::string& name)
{
    return cmap_filters.value(qor::casefold(name));
}

// Clears the rules flag when the command ends, however it ends.
struct RulesBusy {
    RulesBusy() { i_gui_rules_busy = 1; }
    ~RulesBusy() { i_gui_rules_busy = 0; }
};

// Writes a downloaded rule file (console loop thread): asks before
// replacing an existing one.
void store_download(const std::string& file_name, const std::string& body)
{
    std::string path;
    const std::string folder = APP_folder("FILTER");
    if (!folder.empty() && !UTL_fs_folder_exists(folder)) UTL_fs_create_folder(folder);
    if (!APP_get_filter_rule_path(file_name, path)) return;
    if (UTL_fs_file_exists(path) && AfxMessageBox(kOverwriteDownload, MB_YESNO) != IDYES) return;
    UTL_fs_write_to_file(body, path);
}

}  // namespace

std::string rule_download_address(const std::string& host, int port, const std::string& file_name)
{
    static const char* hex = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : file_name) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    std::string address = "https://" + host;
    if (port != 443) address += ":" + std::to_string(port);
    return address + "/download/" + encoded;
}

void FormatRuleItem(CQorMsrvDlgb& dlg, const std::string& file_name)
{
    // The service keeps a rule's run counter under the rule list's key, the
    // file name in lower case (its updates name the element by it), so the
    // counter's element is named by that key too.
    const std::string counter = "IDH_REF_" + UTL_str_make_html_id_safe(qor::casefold(file_name));
    dlg.ExecJS("RULE_newLiListItemIndirect", {"IDH_RULELIST_UL", nlohmann::json::array({file_name, counter})});
    // The service sends a counter only when the rule runs: a row made anew
    // (the list filled again after a save or a settings change) shows the
    // last one that came, also one that came while its old row was gone.
    dlg.ShowRememberedHtml(counter);
}

void UpdateRuleList(CQorMsrvDlgb& dlg, int refresh)
{
    if (refresh != 0 && refresh != 1) return;
    dlg.ExecJS("RULE_remove_all", {"IDH_RULELIST_UL"});
    const auto filters = cmap_filters.snapshot();
    StringArray keys;
    UTL_str_sort_map_keys(filters.get(), &keys, 0, 0);
    for (const std::string& key : keys) {
        auto it = filters->find(key);
        if (it != filters->end()) FormatRuleItem(dlg, it->second);
    }
}

int OnEditRule(CQorMsrvDlgb& dlg, const std::string& file_name)
{
    std::string name;
    if (!file_name.empty()) {
        // Only a rule of the list, by the name the list holds.
        name = listed_rule_file(file_name);
        if (name.empty() || !rule_file_name_is_valid(name)) return 0;
    }
    RulesBusy busy;
    RuleEdit editor(name);
    if (editor.DoModal() == IDOK) {
        APP_load_filter_list();
        UpdateRuleList(dlg, 0);
    }
    return 0;
}

int OnDeleteRule(CQorMsrvDlgb& dlg, const std::string& file_name)
{
    RulesBusy busy;
    if (rule_file_name_is_valid(file_name)) {
        const std::string listed = listed_rule_file(file_name);
        if (!listed.empty() && rule_file_name_is_valid(listed)) {
            const std::string folder = APP_folder("FILTER");
            if (!folder.empty()) UTL_fs_delete_file(folder + "/" + listed);
        }
    }
    APP_load_filter_list();
    UpdateRuleList(dlg, 0);
    return 0;
}

int OnDownloadRule(CQorMsrvDlgb& dlg, const std::string& file_name)
{
    const std::string host = s_vendor_host.get();
    // The download service is a setting; unset, there is nothing to ask.
    if (host.empty() || !rule_file_name_is_valid(file_name)) return 0;
    (void)dlg;
    const int port = i_vendor_port.load();
    // The request blocks (bounded, and ended by the console's quit); the
    // loop goes on meanwhile and writes the file when it has come.
    std::thread([host, port, file_name] {
        std::string body;
        std::size_t length = 0;
        const int ok = UTL_net_http_request(rule_download_address(host, port, file_name), host, "", body, length, port);
        if (ok != 1 || length == 0 || i_quit.load()) return;
        if (CQorMsrvDlgb* window = p_main_dialog.load())
            window->loop().post([file_name, body = std::move(body)] {
                if (p_main_dialog.load()) store_download(file_name, body);
            });
    }).detach();
    return 0;
}

void APP_register_rules_tab()
{
    UTL_net_set_probe_gate([] { return i_service_running.load() == 1 && i_quit.load() == 0; });
    APP_console_register_services([](ConsoleServices& s) {
        s.first_fill.push_back([](CQorMsrvDlgb& dlg) { UpdateRuleList(dlg, 0); });
        s.config_changed.push_back([](CQorMsrvDlgb& dlg) {
            if (i_gui_rules_busy.load()) return;
            APP_load_filter_list();
            UpdateRuleList(dlg, 1);
        });
        s.events.push_back({"IDH_BTN_ADDRULE", [](CQorMsrvDlgb& dlg, const PageClick&) { OnEditRule(dlg, ""); }});
        s.events.push_back({"IDH_RULE_CHANGE_NOTIFY", [](CQorMsrvDlgb& dlg, const PageClick& c) {
                                if (!c.data.empty()) OnEditRule(dlg, c.data);
                            }});
        s.events.push_back({"IDH_RULE_DELE", [](CQorMsrvDlgb& dlg, const PageClick& c) { OnDeleteRule(dlg, c.data); }});
        s.events.push_back({"IDH_RULE_DL", [](CQorMsrvDlgb& dlg, const PageClick& c) { OnDownloadRule(dlg, c.data); }});
    });
}

}  // namespace qor::console
