#include "console/ConfigTab.h"

#include "config/CertStore.h"
#include "config/KeyValueFile.h"
#include "config/PasswordCipher.h"
#include "console/Dialogs.h"
#include "console/QorMsrvDlgb.h"
#include "core/FileSystem.h"
#include "core/Sanitize.h"
#include "core/Status.h"
#include "core/Text.h"
#include "core/Trace.h"
#include "message/FolderListing.h"
#include "delivery/Antivirus.h"
#include "server/AppStartup.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace qor::console {

std::atomic<int> i_gui_reload_antivirus{0};
std::atomic<int> i_gui_refresh_tls{0};

namespace {

// Every key the tab shows, in page order (the TLS section shows files, not
// keys), and the display mode.
constexpr std::array kPageKeys = {
    // basic
    "SMTP_PRIMARY_DOMAIN", "SMTP_SUB_DOMAIN", "SMTP_BACKUPMX_FOR_DOMAIN", "CONN_IDLE_TIMEOUT",
    // SMTP
    "SMTP_ENABLED", "SMTP_ALLOW_LOGIN_WO_TLS", "SMTP_TLS_ENABLED", "SMTP_PORT", "SMTP_SSL_ENABLED",
    "SMTP_SSL_BIND_IPADR", "SMTP_SSLPORT", "SMTP_EHLO_NAME", "SMTP_OUTBOUND_BIND_IP", "SMTP_POSTMASTER",
    "SMTP_MAX_CONNECTIONS", "SMTP_MAXRECIPIENTS", "SMTP_MAXMAILSIZE", "SMTP_ARCHIVE_ENABLED",
    "SMTP_ARCHIVE_DIR_STRUCTURE", "SMTP_ARCHIVE_KEEP_SPAM_ENABLED", "SMTP_UTF8_ENABLED", "SMTP_EXTRELAY_ENABLED",
    "SMTP_EXTRELAY_HOST", "SMTP_EXTRELAY_PORT", "SMTP_EXTRELAY_USER", "POP3_BEFORE_SMTP_ENABLED",
    // IMAP
    "IMAP_ENABLED", "IMAP_PORT", "IMAP_ALLOW_LOGIN_WO_TLS", "IMAP_SSL_ENABLED", "IMAP_SSLPORT",
    "IMAP_MAX_CONNECTIONS", "IMAP_CONNECTION_TIMEOUT", "IMAP_UTF8_ENABLED",
    // POP3
    "POP3_ENABLED", "POP3_PORT", "POP3_ALLOW_LOGIN_WO_TLS", "POP3_SSL_ENABLED", "POP3_SSLPORT",
    "POP3_MAX_CONNECTIONS", "POP3_CONNECTION_TIMEOUT",
    // directory accounts
    "LDAP_INTEGRATION_ENABLED", "LDAP_INTEGRATION_TYPE", "LDAP_INTEGRATION_HOST", "LDAP_INTEGRATION_PORT",
    "LDAP_INTEGRATION_USER", "LDAP_INTEGRATION_DC", "LDAP_INTEGRATION_ACCT_REMOVAL_OPTION",
    "LDAP_INTEGRATION_POLLING_INTERVAL",
    // antispam and security
    "SPAMHAUS_ZEN_ENABLED", "SPAM_TAGLINE", "SPAMHAUS_ZEN_CHK_SBL", "SPAMHAUS_ZEN_CHK_XBL", "SPAMHAUS_ZEN_CHK_PBL",
    "SPAMHAUS_ZEN_CHK_CSS", "SPAMHAUS_ACCEPT_SPAM", "SPF_ENABLED", "SECURITY_LPC_BAN_ENABLED",
    "SPAM_EHLO_TEST_ENABLED", "SPAM_GREY_LISTING_ENABLED",
    // antivirus
    "ANTIVIRUS_ENABLED", "ANTIVIRUS_AVAST_CMDLINE", "ANTIVIRUS_AVAST_PARAMETER", "ANTIVIRUS_NOD32_CMDLINE",
    "ANTIVIRUS_NOD32_PARAMETER",
    // collaboration add-on
    "RIZEZUV_INTEGRATION_ENABLED", "RIZEZUV_BASE_PATH", "RIZEZUV_TIMEZONE", "RIZEZUV_DAV_PORT",
    "RIZEZUV_CALDAVS_PORT", "RIZEZUV_CARDDAVS_PORT",
    // self monitoring
    "CONN_PROTOCOL_MONITOR_ENABLED", "CONN_RESTART_SERVICE_AFTER",
    // display mode
    "CFG_MODE",
};

constexpr std::array kSwitchKeys = {
    "CONN_PROTOCOL_MONITOR_ENABLED", "RIZEZUV_INTEGRATION_ENABLED", "SPAMHAUS_ZEN_ENABLED", "SPAMHAUS_ZEN_CHK_SBL",
    "SPAMHAUS_ZEN_CHK_XBL", "SPAMHAUS_ZEN_CHK_PBL", "SPAMHAUS_ZEN_CHK_CSS", "SPAMHAUS_ACCEPT_SPAM", "SPF_ENABLED",
    "SECURITY_LPC_BAN_ENABLED", "SPAM_EHLO_TEST_ENABLED", "SPAM_GREY_LISTING_ENABLED", "LDAP_INTEGRATION_ENABLED",
    "IMAP_UTF8_ENABLED", "IMAP_SSL_ENABLED", "IMAP_ALLOW_LOGIN_WO_TLS", "IMAP_ENABLED", "POP3_ENABLED",
    "POP3_ALLOW_LOGIN_WO_TLS", "POP3_SSL_ENABLED", "SMTP_ARCHIVE_KEEP_SPAM_ENABLED", "SMTP_ARCHIVE_ENABLED",
    "SMTP_UTF8_ENABLED", "SMTP_ENABLED", "SMTP_ALLOW_LOGIN_WO_TLS", "SMTP_TLS_ENABLED", "SMTP_SSL_ENABLED",
};

struct Range {
    const char* key;
    long lo, hi;
};
constexpr std::array kRanges = {
    Range{"CONN_IDLE_TIMEOUT", 120, 1800},      Range{"SMTP_MAXRECIPIENTS", 100, 10000},
    Range{"SMTP_MAXMAILSIZE", 10, 4096},        Range{"POP3_CONNECTION_TIMEOUT", 15, 1800},
    Range{"IMAP_CONNECTION_TIMEOUT", 1800, 7200}, Range{"SMTP_PORT", 1, 65535},
    Range{"POP3_PORT", 1, 65535},               Range{"POP3_SSLPORT", 1, 65535},
    Range{"IMAP_PORT", 1, 65535},               Range{"IMAP_SSLPORT", 1, 65535},
    Range{"SMTP_MAX_CONNECTIONS", 20, 5000},    Range{"POP3_MAX_CONNECTIONS", 20, 5000},
    Range{"IMAP_MAX_CONNECTIONS", 20, 5000},
};

// Keys the map holds that never reach the file as themselves: the clear
// passwords, and the stored forms, which the writer adds last.
constexpr std::array kPasswordKeys = {
    "SMTP_EXTRELAY_PASS", "LDAP_INTEGRATION_PASS", "LDAP_INTEGRATION_PASSWORDSHADOW", "SMTP_EXTRELAY_PASSWORDSHADOW"};

template <std::size_t N>
bool listed(const std::array<const char*, N>& list, std::string_view key)
{
    return std::any_of(list.begin(), list.end(), [&](const char* k) { return ascii_iequals(k, key); });
}

bool contains(std::string_view hay, std::string_view needle)
{
    return hay.find(needle) != std::string_view::npos;
}

// A page text as the stored value: trimmed at both ends, "-" standing for
// an empty value.
std::string page_text_value(const std::string& shown)
{
    std::string v = kvf_trim(shown);
    return v == "-" ? std::string() : v;
}

std::string shown_text(const std::string& value)
{
    return UTL_str_html_escape(value.empty() ? std::string("-") : value);
}

std::function<void(CQorMsrvDlgb&, const std::string&)>& tls_page_hook()
{
    static std::function<void(CQorMsrvDlgb&, const std::string&)> hook;
    return hook;
}
std::mutex g_hook_mu;

void update_tls_page(CQorMsrvDlgb& dlg, const std::string& domain)
{
    std::function<void(CQorMsrvDlgb&, const std::string&)> hook;
    {
        std::lock_guard<std::mutex> g(g_hook_mu);
        hook = tls_page_hook();
    }
    if (hook) hook(dlg, domain);
}

// A domain the TLS section may name: the primary domain or one of the served
// domains of the summary's list, never a name the page made up.
bool served_domain(const std::string& domain)
{
    if (domain.empty()) return false;
    if (ascii_iequals(domain, APP_config_value("SMTP_PRIMARY_DOMAIN"))) return true;
    const std::string list = s_gui_domain_list.get();
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        if (ascii_iequals(kvf_trim(std::string_view(list).substr(start, end - start)), domain)) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

bool CFG_page_has_element(std::string_view key)
{
    return listed(kPageKeys, key);
}

bool CFG_is_switch_key(std::string_view key)
{
    return listed(kSwitchKeys, key);
}

bool CFG_value_in_range(std::string_view key, std::string_view value)
{
    for (const Range& r : kRanges) {
        if (!ascii_iequals(r.key, key)) continue;
        if (value.empty() || value.size() > 9) return false;
        long n = 0;
        for (char c : value) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + (c - '0');
        }
        return n >= r.lo && n <= r.hi;
    }
    return true;
}

ConfigText CFG_build_config_text(const qor::ConfigMap& map, const nlohmann::json& page_values,
                                 const std::string& ldap_shadow, const std::string& relay_shadow)
{
    ConfigText out;
    if (!page_values.is_object()) {
        out.refused = "the page sent no settings";
        return out;
    }
    // A rewrite keeps the first line a new file has.
    std::string text = std::string(qor::kUtf8NoBomHeader) + "\r\n";
    // Every line of the file goes through here, whatever its value came
    // from (the page, the map, a password's stored form): a key or value
    // holding CR, LF or NUL would write lines of its own.
    auto line = [&](const std::string& key, const std::string& value) {
        if (kvf_config_text_breaks_line(key) || kvf_config_text_breaks_line(value)) {
            out.refused = "the value of " + key + " holds a line break or a NUL character";
            return false;
        }
        text += key + "=" + value + "\r\n";
        return true;
    };
    StringArray keys;
    UTL_str_sort_map_keys(&map, &keys, 0, 0);
    for (const std::string& key : keys) {
        const std::string& stored = map.at(key);
        auto sent = CFG_page_has_element(key) ? page_values.find(key) : page_values.end();
        if (sent == page_values.end()) {
            if (listed(kPasswordKeys, key)) continue;
            if (!line(key, stored)) return out;
            continue;
        }
        if (!sent->is_string()) {
            out.refused = "the value of " + key + " is not a text";
            return out;
        }
        std::string value = page_text_value(sent->get<std::string>());
        // A page value with a line break is refused even where the range
        // check would put the stored value in its place.
        if (kvf_config_text_breaks_line(value)) {
            out.refused = "the value of " + key + " holds a line break or a NUL character";
            return out;
        }
        if (!CFG_value_in_range(key, value)) {
            out.kept.push_back(key);
            value = stored;
        }
        if (!line(key, value)) return out;
        if (value != stored) {
            out.changed = true;
            if (contains(key, "_ENABLED") || contains(key, "_PORT") || contains(key, "_SSLPORT") ||
                key == "SMTP_SUB_DOMAIN" || key == "SMTP_PRIMARY_DOMAIN")
                out.refresh_summary = true;
            if (contains(key, "ANTIVIRUS_")) out.reload_antivirus = true;
            if (contains(key, "RIZEZUV_")) out.addon_changed = true;
            if (key == "SMTP_SUB_DOMAIN" || key == "SMTP_PRIMARY_DOMAIN") out.refresh_tls = true;
        }
    }
    if (!line("LDAP_INTEGRATION_PASSWORDSHADOW", ldap_shadow) || !line("SMTP_EXTRELAY_PASSWORDSHADOW", relay_shadow))
        return out;
    // The loader reads only this much of the file: a longer one would lose
    // its last keys, the stored passwords among them.
    if (text.size() > qor::kConfigReadLimit) {
        out.refused = "the settings would not fit into config.ini";
        return out;
    }
    out.text = std::move(text);
    return out;
}

// ---- the tab ----------------------------------------------------------------

ConfigTab& APP_config_tab()
{
    static ConfigTab tab;
    return tab;
}

namespace {
std::atomic<std::uint64_t> g_pass_fill{0};
}

std::string APP_tls_pass_fill_next() { return std::to_string(++g_pass_fill); }

void APP_config_tab_set_tls_page(std::function<void(CQorMsrvDlgb&, const std::string&)> update_tls_page)
{
    std::lock_guard<std::mutex> g(g_hook_mu);
    tls_page_hook() = std::move(update_tls_page);
}

void ConfigTab::UpdateConfigPage(CQorMsrvDlgb& dlg)
{
    if (i_conf_debug_level.load() > 0) UTL_log_trace_enter("CQorMsrvDlgb::UpdateConfigPage");
    const auto config = cmap_config.snapshot();
    for (const auto& [key, value] : *config) {
        if (CFG_page_has_element(key)) {
            dlg.SetHtmlLocked("IDH_" + key, shown_text(value));
            if (CFG_is_switch_key(key)) dlg.ExecJS("APP_set_YESNO", {key, value});
        } else if (ascii_iequals(key, "LDAP_INTEGRATION_PASS")) {
            m_strLdapPassword = value;
        } else if (ascii_iequals(key, "SMTP_EXTRELAY_PASS")) {
            m_strRelayPassword = value;
        }
    }
    dlg.ExecJS("CFG_set_select", {s_gui_domain_list.get()});
    m_strCertDomain = APP_config_value("SMTP_PRIMARY_DOMAIN");
    update_tls_page(dlg, m_strCertDomain);
    // The members into the page's inputs: the passwords into their masked
    // inputs only, never into markup; the TLS section's domain, so the pass
    // phrase the next write compares is that domain's.
    dlg.SetElementValue("SMTP_EXTRELAY_PASS_INPUT", m_strRelayPassword);
    dlg.SetElementValue("LDAP_PASS_INPUT", m_strLdapPassword);
    dlg.SetElementValue("IDH_DOMAIN", m_strCertDomain);
}

bool ConfigTab::StoreKeyPassphrase(CQorMsrvDlgb& dlg)
{
    if (m_strCertDomain.empty()) return false;
    const std::string path = APP_get_cert_path(m_strCertDomain, kCertPwd);
    if (path.empty()) return false;
    // No file is an empty pass phrase: none is made while the phrase stays
    // empty (a domain without files keeps none).
    std::string stored_form;
    if (UTL_fs_file_exists(path) && !kvf_read_file(path, stored_form)) return false;
    if (stored_form.size() > kConfigReadLimit) stored_form.resize(kConfigReadLimit);
    // The file holds the enciphered form: compare the pass phrase itself.
    std::string stored;
    if (!kvf_trim(stored_form).empty()) APP_decrypt_password(kvf_trim(stored_form), &stored);
    if (stored.size() > 32 || stored == m_strKeyPassphrase) return false;
    std::string form;
    if (!m_strKeyPassphrase.empty() && !APP_encrypt_password(m_strKeyPassphrase, &form)) return false;
    if (!UTL_fs_write_to_file(form, path, 0600)) return false;
    update_tls_page(dlg, m_strCertDomain);
    return true;
}

void ConfigTab::ApplyConfig(CQorMsrvDlgb& dlg, const PageClick& click)
{
    i_gui_refresh_summary = 0;
    i_gui_reload_antivirus = 0;
    i_gui_refresh_tls = 0;
    // The page's inputs into the members; an input the page did not send
    // keeps what the member holds.
    auto take = [&](const char* input, std::string& member) {
        if (click.values.contains(input) && click.values[input].is_string())
            member = click.values[input].get<std::string>();
    };
    take("SMTP_EXTRELAY_PASS_INPUT", m_strRelayPassword);
    take("LDAP_PASS_INPUT", m_strLdapPassword);
    std::string domain = m_strCertDomain;
    take("IDH_DOMAIN", domain);
    domain = kvf_trim(domain);
    const bool domain_taken = served_domain(domain);
    if (domain_taken) m_strCertDomain = domain;
    // The pass phrase in the page is the page's domain's: never compared with
    // or stored for another domain. Just after a new domain is picked the
    // field still holds the one shown before, and says it is no domain's;
    // a value the page held before the program's latest fill of the field
    // (sent, not yet shown) is not taken either.
    if (domain_taken && click.values.contains("TLS_PRIVATE_KEY_PASS_INPUT") &&
        ascii_iequals(kvf_trim(click.value("IDH_PASS_DOMAIN")), domain) &&
        click.value("IDH_PASS_FILL") == std::to_string(g_pass_fill.load())) {
        take("TLS_PRIVATE_KEY_PASS_INPUT", m_strKeyPassphrase);
        if (StoreKeyPassphrase(dlg)) return;
    }

    nlohmann::json page = nlohmann::json::parse(click.data, nullptr, false);
    std::string ldap_shadow, relay_shadow;
    std::string refused;
    if ((!m_strLdapPassword.empty() && !APP_encrypt_password(m_strLdapPassword, &ldap_shadow)) ||
        (!m_strRelayPassword.empty() && !APP_encrypt_password(m_strRelayPassword, &relay_shadow)))
        refused = "a password could not be enciphered";
    ConfigText built;
    if (refused.empty()) {
        built = CFG_build_config_text(*cmap_config.snapshot(), page, ldap_shadow, relay_shadow);
        refused = built.refused;
    }
    const std::string conf = APP_folder("CONF");
    if (!refused.empty() || conf.empty()) {
        if (!refused.empty())
            UTL_gui_send_server_activity(1, "Settings were not saved: " + refused + ".", 1);
        // The page shows the stored settings again.
        UpdateConfigPage(dlg);
        return;
    }
    // A value that failed its check: the previous one is shown again.
    for (const std::string& key : built.kept) dlg.SetHtmlLocked("IDH_" + key, shown_text(APP_config_value(key)));
    // Nothing differs from the stored settings (the page has only opened,
    // or an edit was left as it was): config.ini stays as it is, untouched.
    const bool passwords_changed = m_strLdapPassword != APP_config_value("LDAP_INTEGRATION_PASS") ||
                                   m_strRelayPassword != APP_config_value("SMTP_EXTRELAY_PASS");
    if (!built.changed && !passwords_changed) return;

    if (built.refresh_summary) i_gui_refresh_summary = 1;
    if (built.reload_antivirus) i_gui_reload_antivirus = 1;
    if (built.refresh_tls) i_gui_refresh_tls = 1;
    if (built.addon_changed) i_lumo_service_polls = 30;
    {
        ConfigFileLock lock(conf);
        UTL_fs_write_text_as_utf8(built.text, conf + "/config.ini");
    }
    // The colours follow the paths just written.
    std::string avast, nod32;
    for (const KeyValueEntry& e : kvf_parse(built.text, KeyValueFlavor::config)) {
        if (e.key == "ANTIVIRUS_AVAST_CMDLINE") avast = e.value;
        if (e.key == "ANTIVIRUS_NOD32_CMDLINE") nod32 = e.value;
    }
    CheckAntivirusPaths(dlg, avast, nod32);
}

void ConfigTab::OnConfigChange(CQorMsrvDlgb& dlg, const PageClick& click)
{
    ApplyConfig(dlg, click);
}

void ConfigTab::CheckAntivirusPaths(CQorMsrvDlgb& dlg, const std::string& avast_cmdline, const std::string& nod32_cmdline)
{
    auto colour = [&](const std::string& path, const char* element) {
        dlg.QueueJS(!path.empty() && UTL_fs_file_exists(path) ? "UTL_set_normal_color" : "UTL_set_error_color",
                    {element});
    };
    colour(avast_cmdline, "IDH_ANTIVIRUS_AVAST_CMDLINE");
    colour(nod32_cmdline, "IDH_ANTIVIRUS_NOD32_CMDLINE");
}

void ConfigTab::PickScanner(CQorMsrvDlgb& dlg, const std::string& title, const std::string& element)
{
    std::string path;
    if (APP_gui_pick_server_path(title, path) != IDOK) return;
    // A program on this machine: a full path that stays one line of config.ini.
    if (path.empty() || path.front() != '/' || kvf_config_text_breaks_line(path)) {
        AfxMessageBox("Please give the full path of the scanner program on the server.");
        return;
    }
    dlg.QueueSetHtml(element, shown_text(path));
    dlg.QueueJS("APP_triggerConfChange");
}

void ConfigTab::OnPickAvastCmdline(CQorMsrvDlgb& dlg)
{
    PickScanner(dlg,
                i_os_is_server.load() ? "AVAST command line (server edition) (aswcmd.exe)"
                                      : "AVAST command line (client edition) (ashcmd.exe)",
                "IDH_ANTIVIRUS_AVAST_CMDLINE");
}

void ConfigTab::OnPickNod32Cmdline(CQorMsrvDlgb& dlg)
{
    PickScanner(dlg, "NOD32 command line (client edition) (ecls.exe)", "IDH_ANTIVIRUS_NOD32_CMDLINE");
}

void APP_register_config_tab()
{
    APP_console_register_services([](ConsoleServices& s) {
        s.first_fill.push_back([](CQorMsrvDlgb& dlg) {
            ConfigTab& tab = APP_config_tab();
            tab.UpdateConfigPage(dlg);
            tab.CheckAntivirusPaths(dlg, APP_config_value("ANTIVIRUS_AVAST_CMDLINE"),
                                    APP_config_value("ANTIVIRUS_NOD32_CMDLINE"));
        });
        s.config_changed.push_back([](CQorMsrvDlgb& dlg) {
            if (i_gui_reload_antivirus.exchange(0)) {
                APP_load_antivirus_settings();
                i_gui_refresh_summary = 1;
            }
            if (i_gui_refresh_tls.exchange(0)) {
                dlg.ExecJS("CFG_set_select", {s_gui_domain_list.get()});
                update_tls_page(dlg, APP_config_value("SMTP_PRIMARY_DOMAIN"));
            }
        });
        s.events.push_back({"IDH_CONFIG_CHANGE_NOTIFY",
                            [](CQorMsrvDlgb& dlg, const PageClick& c) { APP_config_tab().OnConfigChange(dlg, c); }});
        s.events.push_back(
            {"IDH_AV_B1", [](CQorMsrvDlgb& dlg, const PageClick&) { APP_config_tab().OnPickAvastCmdline(dlg); }});
        s.events.push_back(
            {"IDH_AV_B2", [](CQorMsrvDlgb& dlg, const PageClick&) { APP_config_tab().OnPickNod32Cmdline(dlg); }});
    });
}

}  // namespace qor::console
