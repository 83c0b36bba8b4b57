#pragma once
#include "console/ServiceThreads.h"  // i_gui_refresh_summary
// The configuration tab ("page_id_02"): the fill of the page from the
// console's configuration map, and the writer that turns every edit into a
// complete rewrite of config.ini. The console never hands settings to the
// service directly: the service and the console itself see the new file
// through their configuration-folder watchers and reload it.
//
// Page convention: the key K is shown by the element "IDH_" K (text, "-"
// for an empty value). The page sends the texts of its elements with the
// click of "IDH_CONFIG_CHANGE_NOTIFY" as a JSON object {K: text}; nothing
// is ever read back from markup. The two passwords travel in the masked
// inputs "SMTP_EXTRELAY_PASS_INPUT" and "LDAP_PASS_INPUT".
//
// config.ini as this writer leaves it: the first line a new file has
// ("# THIS FILE IS STORED IN UTF8 NO BOM"); one "K=V\r\n" line per key of
// the map, defaults included, in ascending order of the keys with letters
// compared as lower case; then LDAP_INTEGRATION_PASSWORDSHADOW and
// SMTP_EXTRELAY_PASSWORDSHADOW (the stored forms of the passwords) as the
// last two lines. The clear passwords are never written. The file is
// written only when a value changed: a page that only opened, or an edit
// left as it was, leaves it untouched.
#include "core/AppState.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::console {

class CQorMsrvDlgb;
struct PageClick;

// Set by the writer, taken by the next reload of the configuration
// (WM_DLG_CONFIG_CHANGED): which other parts of the console to refresh.
extern std::atomic<int> i_gui_reload_antivirus;
extern std::atomic<int> i_gui_refresh_tls;

// True when the page shows the key K as the element "IDH_" K (ASCII
// case-insensitive). Keys without an element keep their map value through
// every write.
bool CFG_page_has_element(std::string_view key);
// True for the 27 keys shown as YES/NO switches.
bool CFG_is_switch_key(std::string_view key);
// The check a page value must pass before it replaces the stored one: the
// number ranges of the tab (decimal digits only, within the range); every
// other key takes its value as typed.
bool CFG_value_in_range(std::string_view key, std::string_view value);

struct ConfigText {
    std::string text;               // the file, empty when refused
    std::string refused;            // why nothing may be written ("" when fine)
    std::vector<std::string> kept;  // keys whose page value failed its check: the previous value stays
    bool changed = false;           // a page value differs from the stored one
    bool refresh_summary = false;
    bool reload_antivirus = false;
    bool refresh_tls = false;
    bool addon_changed = false;     // a RIZEZUV_ key changed
};

// Builds config.ini from the map, the texts the page sent ({K: text}; keys
// the page did not send, or that the page has no element for, keep the map
// value) and the stored forms of the two passwords.
ConfigText CFG_build_config_text(const qor::ConfigMap& map, const nlohmann::json& page_values,
                                 const std::string& ldap_shadow, const std::string& relay_shadow);

// The tab's routines; console loop thread only.
class ConfigTab {
public:
    // Fills the tab from cmap_config.
    void UpdateConfigPage(CQorMsrvDlgb& dlg);
    // Writes config.ini from the page values of `click`.
    void ApplyConfig(CQorMsrvDlgb& dlg, const PageClick& click);
    // Click handler of "IDH_CONFIG_CHANGE_NOTIFY".
    void OnConfigChange(CQorMsrvDlgb& dlg, const PageClick& click);
    // Colours the two scanner path fields: red when the program is missing.
    void CheckAntivirusPaths(CQorMsrvDlgb& dlg, const std::string& avast_cmdline, const std::string& nod32_cmdline);
    // Click handlers of "IDH_AV_B1" and "IDH_AV_B2": a path on the server.
    void OnPickAvastCmdline(CQorMsrvDlgb& dlg);
    void OnPickNod32Cmdline(CQorMsrvDlgb& dlg);

    std::string m_strRelayPassword;
    std::string m_strLdapPassword;
    std::string m_strCertDomain;     // the domain the TLS section shows ("IDH_DOMAIN")
    std::string m_strKeyPassphrase;  // its key's pass phrase ("TLS_PRIVATE_KEY_PASS_INPUT")

private:
    // Stores a changed TLS pass phrase; true when it did (config.ini then
    // waits for the next change).
    bool StoreKeyPassphrase(CQorMsrvDlgb& dlg);
    void PickScanner(CQorMsrvDlgb& dlg, const std::string& title, const std::string& element);
};

// The one configuration tab of the console.
ConfigTab& APP_config_tab();

// Every fill of the TLS section's pass-phrase field gets a new mark, which the
// page sends back with its values: a settings write takes the field's value
// only when it carries the mark of the latest fill, never a value the page
// held before a fill the program has since sent (a key just made, say).
std::string APP_tls_pass_fill_next();

// The TLS section's refill for a domain (CQorMsrvDlgb::UpdateTlsPage), which
// the TLS certificate part registers; the tab calls it after its fill and
// after a stored pass phrase.
void APP_config_tab_set_tls_page(std::function<void(CQorMsrvDlgb&, const std::string& domain)> update_tls_page);

// Registers the tab's fill, reload work and click handlers.
void APP_register_config_tab();

}  // namespace qor::console
