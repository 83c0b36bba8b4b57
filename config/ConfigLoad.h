#pragma once
// Loading config.ini into cmap_config and the typed settings, the live
// reload that acts on changed keys, and the ordered reload of all settings
// files.
//
// Subsystems that act on configuration changes (listeners, domain table,
// LDAP polling, certificates, the add-on's web service, antivirus settings)
// register their operations in ConfigServices. An operation nobody has
// registered does nothing, so a process without listeners (the console)
// simply has no listener actions.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

// Listener kinds of the six listeners.
enum ListenerKind : int {
    kListenerSmtp = 1,
    kListenerImap = 4,
    kListenerImaps = 5,
    kListenerPop3 = 6,
    kListenerPop3s = 7,
    kListenerSmtps = 8,
};

// State of the add-on's web service as the service control reports it.
enum class AddonServiceState { missing, stopped, running };

struct ConfigServices {
    // --- change actions (server runtime) ---
    // True when the listener object of that kind exists.
    std::function<bool(int kind)> listener_exists;
    // Creates the listener object when missing, then binds it to `port` or
    // moves it there (it listens only in the service and only while its
    // enable key is "YES").
    std::function<void(int kind, int port)> listener_start;
    std::function<void(int kind)> listener_stop;
    // SMTP_TLS_ENABLED changed: re-send the SMTP listener's state record when
    // that listener listens.
    std::function<void()> smtp_tls_changed;
    // --- domain table ---
    std::function<void()> build_domain_table;
    // Service: SMTP_PRIMARY_DOMAIN or SMTP_EHLO_NAME changed: choose the
    // outbound EHLO name again.
    std::function<void()> ehlo_name_changed;
    // Console: restart the mail service (after a domain-key change).
    std::function<void()> restart_mail_service;
    // Service: re-arm the LDAP polling timer with this period and start one
    // synchronisation now.
    std::function<void(std::chrono::milliseconds period)> ldap_rearm;
    // --- the add-on's web service (console) ---
    std::function<AddonServiceState()> addon_service_state;
    std::function<void()> addon_stop_service;
    std::function<void()> addon_delete_service;
    std::function<void()> addon_start_service;
    // Sets the add-on up without windows; 1 on success, else 0 and the reason.
    std::function<int(std::string& error_text)> addon_setup;
    // Finds the add-on's folder; true with the folder in `path` when found.
    std::function<bool(std::string& path)> addon_locate_base_path;
    // Service: DEBUG_PIPE changed to "KICKUSER:<user>" (the console is about
    // to work on that account's stored messages).
    std::function<void(const std::string& user)> kick_user;
    // --- console page and activity list ---
    std::function<void(const std::string& element, const std::string& value)> gui_set_element;
    std::function<void(int code, const std::string& text)> server_activity;
    // --- load steps of other subsystems ---
    // Writes the master certificate-authority files into CONF when missing.
    std::function<void(const std::string& conf_folder)> write_master_ca;
    // Sets s_tls_*_file for the primary domain and makes its certificate
    // when neither certificate nor key exists.
    std::function<void(const std::string& primary_domain)> primary_domain_certificates;
    std::function<void()> load_antivirus_settings;
    // Journal line of type 5, action "system", result "information". When
    // empty the loader writes it with the activity journal itself.
    std::function<void(const std::string& line)> journal_information;
    // Polls of the add-on service's stop; the interval is 200 ms in service.
    std::chrono::milliseconds addon_poll_interval{200};
};

// Serialises loader runs and single-key writes of config.ini in this process.
std::recursive_mutex& config_mutex();

// Records that config.ini now holds `value` for `key` as this process knows
// it, so the next load does not count it as a change.
void config_note_file_value(std::string_view key, std::string_view value);

// Forgets the last file texts (a fresh process; tests).
void config_reset_file_values();

// A settings-file loader of the ordered reload.
enum class ReloadStep { alias, limit_smtp, ip_access, config_ini, filter_list };

} // namespace qor

// Changes the registered operations (under a lock; a loader run uses the
// set as it was when the run began).
void APP_config_register_services(const std::function<void(qor::ConfigServices&)>& edit);

// Forgets every registered operation (tests).
void APP_config_reset_services();

// Loads config.ini: writes a new file when none exists, reads at most 65,536
// bytes, applies the typed rules to every line, runs the change action of
// every key whose text changed since the last load (in file order), fills
// defaults and derived passwords, the add-on folder, the primary domain's
// certificate paths and the antivirus settings. 1 when the file was read and
// parsed, 0 when there is no "CONF" in the folder map, the read failed, or
// an exception ended the run.
int APP_load_config_ini();

// Registers the loader of one reload step (the list loaders are registered
// by their subsystem). The config_ini step is APP_load_config_ini unless
// replaced.
void APP_register_reload_step(qor::ReloadStep step, std::function<void()> loader);

// The reload of the configuration folder, in this order: APP_load_alias,
// APP_load_limit_smtp, APP_load_ip_access, APP_load_config_ini,
// APP_load_filter_list. Steps without a loader are skipped.
void APP_reload_all_settings();
