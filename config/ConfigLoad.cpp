// APP_load_config_ini: config.ini into cmap_config and the typed settings,
// defaults, derived passwords, and the change actions of a reload.
#include "config/ConfigLoad.h"

#include "core/AppState.h"
#include "config/ConfigKeys.h"
#include "config/KeyValueFile.h"
#include "config/PasswordCipher.h"
#include "core/FileSystem.h"
#include "core/Journal.h"
#include "core/Status.h"
#include "core/Trace.h"

#include <array>
#include <thread>

namespace qor {

namespace {

std::mutex g_services_mutex;
ConfigServices& services_store()
{
    static ConfigServices s;
    return s;
}

ConfigServices services_copy()
{
    std::lock_guard<std::mutex> g(g_services_mutex);
    return services_store();
}

// Per key, the text the previous load stored from the file (or that
// APP_write_config_key wrote). A change is judged against this text, so a
// value the loader substituted itself (a default, the host name for an
// empty primary domain, an emptied DEBUG_PIPE request) never counts as a
// change at the next load. Guarded by config_mutex().
ConfigMap& file_values()
{
    static ConfigMap m;
    return m;
}

std::mutex g_reload_mutex;
std::array<std::function<void()>, 5>& reload_steps()
{
    static std::array<std::function<void()>, 5> steps{};
    return steps;
}

void journal_information(const ConfigServices& svc, const std::string& line)
{
    if (svc.journal_information) {
        svc.journal_information(line);
        return;
    }
    JournalEvent ev;
    ev.type = kJournalSystem;
    ev.action = "system";
    ev.result = "information";
    ev.info = line;
    UTL_log_write_journal(0, ev);
}

void server_activity(const ConfigServices& svc, int code, const std::string& text)
{
    if (svc.server_activity) svc.server_activity(code, text);
    else UTL_gui_send_server_activity(code, text, 0);
}

// The add-on service, when it runs: stop it and wait (at most 52 polls).
void addon_stop_and_wait(const ConfigServices& svc)
{
    if (!svc.addon_service_state || svc.addon_service_state() != AddonServiceState::running) return;
    if (svc.addon_stop_service) svc.addon_stop_service();
    for (int i = 0; i < 52 && svc.addon_service_state() == AddonServiceState::running; ++i)
        std::this_thread::sleep_for(svc.addon_poll_interval);
}

void addon_reconfigure(const ConfigServices& svc, const std::string& key)
{
    if (!svc.addon_service_state) return;
    if (svc.addon_service_state() == AddonServiceState::missing) return;
    addon_stop_and_wait(svc);
    if (key == "RIZEZUV_BASE_PATH" && svc.addon_delete_service) svc.addon_delete_service();
    std::string error;
    int ok = svc.addon_setup ? svc.addon_setup(error) : 0;
    if (!ok) server_activity(svc, 4, error);
    if (svc.addon_start_service) svc.addon_start_service();
}

void addon_remove(const ConfigServices& svc)
{
    if (!svc.addon_service_state) return;
    bool existed = svc.addon_service_state() != AddonServiceState::missing;
    addon_stop_and_wait(svc);
    if (existed && svc.addon_delete_service) svc.addon_delete_service();
}

void addon_start(const ConfigServices& svc)
{
    addon_stop_and_wait(svc);
    std::string error;
    int ok = svc.addon_setup ? svc.addon_setup(error) : 0;
    if (!svc.addon_setup) return;  // no add-on support in this build: nothing to undo
    if (!ok) {
        APP_write_config_key("RIZEZUV_INTEGRATION_ENABLED", "NO");
        if (svc.gui_set_element) svc.gui_set_element("IDH_RIZEZUV_INTEGRATION_ENABLED", "NO");
        server_activity(svc, 4, error);
        return;
    }
    if (svc.addon_service_state && svc.addon_service_state() != AddonServiceState::missing &&
        svc.addon_start_service)
        svc.addon_start_service();
}

int port_of(const ConfigMap& m, const char* port_key)
{
    auto it = m.find(port_key);
    return it == m.end() ? 0 : config_to_int(it->second);
}

std::string value_of(const ConfigMap& m, const char* key)
{
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

// An enable key: "YES" starts the listener on its port, "NO" stops it.
void enable_action(const ConfigServices& svc, const ConfigMap& m, const std::string& value, int kind,
                   const char* port_key)
{
    if (value == "YES") {
        if (svc.listener_start) svc.listener_start(kind, port_of(m, port_key));
    } else if (value == "NO") {
        if (svc.listener_stop && svc.listener_exists && svc.listener_exists(kind)) svc.listener_stop(kind);
    }
}

// A port key: an existing listener moves to the port of the changed line.
void port_action(const ConfigServices& svc, int kind, const std::string& value)
{
    if (svc.listener_exists && svc.listener_exists(kind) && svc.listener_start)
        svc.listener_start(kind, config_to_int(value));
}

bool contains(std::string_view hay, std::string_view needle)
{
    return hay.find(needle) != std::string_view::npos;
}

// The change actions, tested in this order on the key exactly as written;
// the first row that matches decides.
void run_change_action(const ConfigServices& svc, const ConfigMap& m, const std::string& key,
                       const std::string& value)
{
    const bool service = i_service_mode.load() == 1;
    if (key == "DEBUG_PIPE") {
        if (service && i_pipe_kickuser.load() != 0 && svc.kick_user) svc.kick_user(s_pipe_kickuser_name.get());
        return;
    }
    if (key == "SMTP_ENABLED") return enable_action(svc, m, value, kListenerSmtp, "SMTP_PORT");
    if (key == "RIZEZUV_TIMEZONE" || key == "RIZEZUV_BASE_PATH" || key == "RIZEZUV_DAV_PORT" ||
        key == "RIZEZUV_CARDDAVS_PORT" || key == "RIZEZUV_CALDAVS_PORT") {
        if (!service) addon_reconfigure(svc, key);
        return;
    }
    if (key == "RIZEZUV_INTEGRATION_ENABLED") {
        if (!service) {
            if (value == "NO") addon_remove(svc);
            else if (value == "YES") addon_start(svc);
        }
        return;
    }
    if (key == "SMTP_SSL_ENABLED") return enable_action(svc, m, value, kListenerSmtps, "SMTP_SSLPORT");
    if (key == "SMTP_SSL_BIND_IPADR")
        return enable_action(svc, m, value_of(m, "SMTP_SSL_ENABLED"), kListenerSmtps, "SMTP_SSLPORT");
    if (key == "SMTP_TLS_ENABLED") {
        if (svc.smtp_tls_changed) svc.smtp_tls_changed();
        return;
    }
    if (key == "POP3_ENABLED") return enable_action(svc, m, value, kListenerPop3, "POP3_PORT");
    if (key == "POP3_SSL_ENABLED") return enable_action(svc, m, value, kListenerPop3s, "POP3_SSLPORT");
    if (key == "IMAP_ENABLED") return enable_action(svc, m, value, kListenerImap, "IMAP_PORT");
    if (key == "IMAP_SSL_ENABLED") return enable_action(svc, m, value, kListenerImaps, "IMAP_SSLPORT");
    if (key == "SMTP_PRIMARY_DOMAIN" || key == "SMTP_SUB_DOMAIN" || key == "SMTP_BACKUPMX_FOR_DOMAIN") {
        if (svc.build_domain_table) svc.build_domain_table();
        if (service && key == "SMTP_PRIMARY_DOMAIN" && svc.ehlo_name_changed) svc.ehlo_name_changed();
        if (!service && svc.restart_mail_service) svc.restart_mail_service();
        return;
    }
    if (key == "SMTP_EHLO_NAME") {
        if (service && svc.ehlo_name_changed) svc.ehlo_name_changed();
        return;
    }
    if (contains(key, "RIZEZUV_")) return;
    if (contains(key, "LDAP_INTEGRATION")) {
        if (!service || value_of(m, "LDAP_INTEGRATION_ENABLED") != "YES") return;
        int minutes = config_to_int(value_of(m, "LDAP_INTEGRATION_POLLING_INTERVAL"));
        if (minutes < 1) minutes = 1;
        if (minutes > 1440) minutes = 1440;
        if (svc.ldap_rearm) svc.ldap_rearm(std::chrono::minutes(minutes));
        return;
    }
    if (key == "SMTP_PORT") return port_action(svc, kListenerSmtp, value);
    if (key == "SMTP_SSLPORT") return port_action(svc, kListenerSmtps, value);
    if (key == "POP3_PORT") return port_action(svc, kListenerPop3, value);
    if (key == "POP3_SSLPORT") return port_action(svc, kListenerPop3s, value);
    if (key == "IMAP_PORT") return port_action(svc, kListenerImap, value);
    if (key == "IMAP_SSLPORT") return port_action(svc, kListenerImaps, value);
}

// Fills one password from its stored form (empty when it does not decipher).
void derive_password(ConfigMap& m, const char* pass_key, const char* shadow_key)
{
    if (m.find(pass_key) == m.end()) m[pass_key] = "";
    auto it = m.find(shadow_key);
    if (it != m.end()) {
        std::string clear;
        APP_decrypt_password(it->second, &clear);
        m[pass_key] = clear;
    } else {
        m[shadow_key] = "";
    }
}

// The relay password may be written into config.ini in clear as
// SMTP_EXTRELAY_PASS (the way to set it without the console). Like an
// account's PASSWORD it is then stored only enciphered: the clear line
// becomes SMTP_EXTRELAY_PASSWORDSHADOW (an empty one is dropped) and the file
// is rewritten. False when there was nothing to do or enciphering failed.
bool encipher_clear_relay_password(std::string& text)
{
    std::string clear;
    bool shadow_set = false;
    for (const std::string& line : kvf_lines(text)) {
        KeyValueEntry e;
        if (!kvf_parse_line(line, KeyValueFlavor::config, e)) continue;
        if (e.key == "SMTP_EXTRELAY_PASS") clear = e.value;
        if (e.key == "SMTP_EXTRELAY_PASSWORDSHADOW" && !e.value.empty()) shadow_set = true;
    }
    std::string shadow;
    if (clear.empty() || shadow_set || !APP_encrypt_password(clear, &shadow) || shadow.empty()) return false;
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        start = end;
        KeyValueEntry e;
        const bool entry = kvf_parse_line(kvf_trim(line), KeyValueFlavor::config, e);
        if (entry && e.key == "SMTP_EXTRELAY_PASSWORDSHADOW") continue;
        if (entry && e.key == "SMTP_EXTRELAY_PASS") {
            out += "SMTP_EXTRELAY_PASSWORDSHADOW=" + shadow + "\r\n";
            continue;
        }
        out += line;
    }
    text = std::move(out);
    return true;
}

int load_config(const ConfigServices& svc)
{
    if (i_conf_debug_level.load() > 0) UTL_log_trace_enter("APP_load_config_ini");
    const std::string conf = APP_folder("CONF");
    if (conf.empty()) return 0;

    if (svc.write_master_ca) svc.write_master_ca(conf);

    const std::string path = conf + "/config.ini";
    std::string text;
    bool read_ok;
    {
        ConfigFileLock lock(conf);
        if (!UTL_fs_file_exists(path)) UTL_fs_write_to_file(config_new_file_text(), path);
        read_ok = kvf_read_file(path, text);
        if (read_ok && text.size() <= kConfigReadLimit && encipher_clear_relay_password(text))
            UTL_fs_write_to_file(text, path);
    }
    if (read_ok && text.size() > kConfigReadLimit) text.resize(kConfigReadLimit);

    // The new map is built whole and published once, so readers on other
    // threads see the old configuration or the new one, never a mixture.
    // The change actions run afterwards, in the order of the file's lines.
    ConfigMap work = *cmap_config.snapshot();
    // The first load of a process starts from an empty map and runs no
    // change action.
    const bool first_load = work.empty();
    ConfigMap& seen = file_values();
    std::vector<std::pair<std::string, std::string>> changes;

    if (read_ok) {
        for (const std::string& line : kvf_lines(text)) {
            KeyValueEntry e;
            if (!kvf_parse_line(line, KeyValueFlavor::config, e)) continue;
            if (e.key.empty()) continue;  // nothing before "=": ignored
            if (const ConfigKeyDef* row = config_find_key(e.key)) {
                std::string info = config_apply_rule(*row, e.value);
                if (!info.empty()) journal_information(svc, info);
            }
            auto in_map = work.find(e.key);
            if (in_map != work.end()) {
                auto prev = seen.find(e.key);
                const std::string& before = prev != seen.end() ? prev->second : in_map->second;
                if (before != e.value) changes.emplace_back(e.key, e.value);
            } else if (!first_load && !e.value.empty()) {
                // A key added to the file since the last load changes it from
                // its default, which for a key the map does not hold is empty.
                changes.emplace_back(e.key, e.value);
            }
            work[e.key] = e.value;
            seen[e.key] = e.value;
        }
    }

    // Defaults for absent keys; the typed setting follows the filled-in
    // text, so map and typed value agree.
    for (const ConfigKeyDef* row : config_default_rows()) {
        if (std::string_view(row->key) == "SMTP_EXTRELAY_PASS") {
            derive_password(work, "SMTP_EXTRELAY_PASS", "SMTP_EXTRELAY_PASSWORDSHADOW");
            continue;
        }
        if (std::string_view(row->key) == "LDAP_INTEGRATION_PASS") {
            derive_password(work, "LDAP_INTEGRATION_PASS", "LDAP_INTEGRATION_PASSWORDSHADOW");
            continue;
        }
        if (work.find(row->key) != work.end()) continue;
        std::string v = row->absent;
        config_apply_rule(*row, v);
        work[row->key] = v;
    }

    // The add-on's folder.
    {
        auto it = work.find("RIZEZUV_BASE_PATH");
        if (it == work.end() || it->second.empty()) {
            std::string found;
            if (svc.addon_locate_base_path && svc.addon_locate_base_path(found)) work["RIZEZUV_BASE_PATH"] = found;
            else work["RIZEZUV_BASE_PATH"] = "";
        }
    }

    // The primary domain: the host name stands in for an empty value.
    std::string primary;
    bool has_primary = false;
    {
        auto it = work.find("SMTP_PRIMARY_DOMAIN");
        if (it != work.end()) {
            if (it->second.empty()) it->second = s_host_name.get();
            primary = it->second;
            has_primary = true;
        }
    }
    cmap_config.replace(std::move(work));

    for (const auto& [key, value] : changes) {
        run_change_action(svc, *cmap_config.snapshot(), key, value);
        // An action that rewrote its own key (the add-on switched back off
        // after a failed set-up) leaves the line's text as the last one
        // seen, so the reload that follows the write sees the change.
        seen[key] = value;
    }

    if (has_primary && svc.primary_domain_certificates) svc.primary_domain_certificates(primary);

    if (svc.load_antivirus_settings) svc.load_antivirus_settings();
    return read_ok ? 1 : 0;
}

} // namespace

std::recursive_mutex& config_mutex()
{
    static std::recursive_mutex m;
    return m;
}

void config_note_file_value(std::string_view key, std::string_view value)
{
    std::lock_guard<std::recursive_mutex> g(config_mutex());
    file_values()[std::string(key)] = std::string(value);
}

void config_reset_file_values()
{
    std::lock_guard<std::recursive_mutex> g(config_mutex());
    file_values().clear();
}

} // namespace qor

using namespace qor;

void APP_config_register_services(const std::function<void(ConfigServices&)>& edit)
{
    std::lock_guard<std::mutex> g(g_services_mutex);
    edit(services_store());
}

void APP_config_reset_services()
{
    std::lock_guard<std::mutex> g(g_services_mutex);
    services_store() = ConfigServices{};
}

int APP_load_config_ini()
{
    // One run at a time in this process (the console's window and status
    // reader threads can both start one).
    std::lock_guard<std::recursive_mutex> g(config_mutex());
    const ConfigServices svc = services_copy();
    try {
        return load_config(svc);
    } catch (...) {
        return 0;
    }
}

void APP_register_reload_step(ReloadStep step, std::function<void()> loader)
{
    std::lock_guard<std::mutex> g(g_reload_mutex);
    reload_steps()[static_cast<std::size_t>(step)] = std::move(loader);
}

void APP_reload_all_settings()
{
    std::array<std::function<void()>, 5> steps;
    {
        std::lock_guard<std::mutex> g(g_reload_mutex);
        steps = reload_steps();
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i]) steps[i]();
        else if (static_cast<ReloadStep>(i) == ReloadStep::config_ini) APP_load_config_ini();
    }
}

