#pragma once
// Process-wide state of one QorMailServer process (service or console):
// built-in texts, shared maps, typed configuration settings, flags and the
// critical sections. Everything here is constructed before main() runs and
// lives until the process ends; the service and the console each have their
// own copy, nothing is shared between the two processes.
//
// Three kinds of shared containers:
//  - SnapshotMap: a map that a loader rebuilds while other threads read it
//    (configuration, domain table, account index, lists, rule list). Readers
//    take an immutable snapshot; a writer builds a new map and swaps it in
//    atomically, so no reader ever sees a half-built map.
//  - LockedMap: a map changed entry by entry from many threads (counters,
//    caches). Each call holds the map's own mutex.
//  - SharedText: a text that may be replaced while other threads read it.
// Typed settings (i_conf_*) and flags are std::atomic<int>.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Event.h"
#include "platform/SharedSlot.h"

namespace qor {

// ASCII case-insensitive ordering: settings keys and protocol words.
struct AsciiCaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};

bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

using TextMap = std::map<std::string, std::string>;
using ConfigMap = std::map<std::string, std::string, AsciiCaseLess>;

// An immutable map published through a shared pointer.
template <class Map>
class SnapshotMap {
public:
    using map_type = Map;
    using pointer = std::shared_ptr<const Map>;

    SnapshotMap() : current_(std::make_shared<const Map>()) {}
    SnapshotMap(const SnapshotMap&) = delete;
    SnapshotMap& operator=(const SnapshotMap&) = delete;

    // The whole map as it stands now; stays valid and unchanged for as long as
    // the caller holds it, whatever writers do meanwhile.
    pointer snapshot() const { return current_.load(); }

    std::optional<std::string> get(std::string_view key) const
    {
        auto snap = snapshot();
        auto it = snap->find(typename Map::key_type(key));
        if (it == snap->end()) return std::nullopt;
        return it->second;
    }
    // The value, or `fallback` when the key is absent.
    std::string value(std::string_view key, std::string_view fallback = {}) const
    {
        auto v = get(key);
        return v ? *v : std::string(fallback);
    }
    bool contains(std::string_view key) const
    {
        auto snap = snapshot();
        return snap->find(typename Map::key_type(key)) != snap->end();
    }
    std::size_t size() const { return snapshot()->size(); }
    bool empty() const { return snapshot()->empty(); }

    // Publishes a complete new map.
    void replace(Map m)
    {
        std::lock_guard<std::mutex> g(write_mutex_);
        current_.store(std::make_shared<const Map>(std::move(m)));
    }
    void clear() { replace(Map{}); }

    // Copy, change, publish: for writers that add or remove single entries.
    // Writers are serialised, so two updates never lose each other's change.
    void update(const std::function<void(Map&)>& change)
    {
        std::lock_guard<std::mutex> g(write_mutex_);
        Map copy = *current_.load();
        change(copy);
        current_.store(std::make_shared<const Map>(std::move(copy)));
    }
    void set(std::string_view key, std::string_view val)
    {
        update([&](Map& m) { m[typename Map::key_type(key)] = std::string(val); });
    }
    void erase(std::string_view key)
    {
        update([&](Map& m) { m.erase(typename Map::key_type(key)); });
    }

private:
    SharedSlot<const Map> current_;
    std::mutex write_mutex_;
};

// A map changed in place by many threads; every call locks.
template <class Map>
class LockedMap {
public:
    LockedMap() = default;
    LockedMap(const LockedMap&) = delete;
    LockedMap& operator=(const LockedMap&) = delete;

    std::optional<std::string> get(std::string_view key) const
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        auto it = map_.find(typename Map::key_type(key));
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    std::string value(std::string_view key, std::string_view fallback = {}) const
    {
        auto v = get(key);
        return v ? *v : std::string(fallback);
    }
    bool contains(std::string_view key) const
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        return map_.find(typename Map::key_type(key)) != map_.end();
    }
    void set(std::string_view key, std::string_view val)
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        map_[typename Map::key_type(key)] = std::string(val);
    }
    bool erase(std::string_view key)
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        return map_.erase(typename Map::key_type(key)) > 0;
    }
    void clear()
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        map_.clear();
    }
    std::size_t size() const
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        return map_.size();
    }
    bool empty() const { return size() == 0; }
    Map copy() const
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        return map_;
    }
    // Runs `f` on the map with the lock held (read-modify-write of an entry).
    template <class F>
    auto with(F&& f)
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        return f(map_);
    }

private:
    mutable std::recursive_mutex mutex_;
    Map map_;
};

// A text replaced while other threads read it. Reads return a copy.
class SharedText {
public:
    SharedText() : p_(std::make_shared<const std::string>()) {}
    explicit SharedText(std::string_view initial) : p_(std::make_shared<const std::string>(initial)) {}
    SharedText(const SharedText&) = delete;
    SharedText& operator=(const SharedText&) = delete;

    std::string get() const { return *p_.load(); }
    operator std::string() const { return get(); }
    void set(std::string_view v) { p_.store(std::make_shared<const std::string>(v)); }
    SharedText& operator=(std::string_view v)
    {
        set(v);
        return *this;
    }
    bool empty() const { return p_.load()->empty(); }

private:
    SharedSlot<const std::string> p_;
};

} // namespace qor

// ---------------------------------------------------------------------------
// Built-in texts (initial values; their owners may replace them).
// ---------------------------------------------------------------------------
extern qor::SharedText s_product_name;          // "QOR Mail Server"
extern qor::SharedText s_product_version;       // "x.y.z"
extern qor::SharedText s_flags_new;             // "afdstRxv"
extern qor::SharedText s_folder_sent;           // "Items Sent"
extern qor::SharedText s_folder_trash;          // "Deleted Items"
extern qor::SharedText s_default_domain;        // "default"
extern qor::SharedText s_host_name;             // "localhost"
extern qor::SharedText s_ehlo_name;             // "localhost"
// s_ehlo_name as the host identity left it, before the EHLO name choice
// (empty until the identity is known); every choice starts from it.
extern qor::SharedText s_ehlo_identity_name;
extern qor::SharedText s_white_list_name;       // "qor_white_list"
extern qor::SharedText s_result_archive_skipped;// "success/filter-archive-skipped"
extern qor::SharedText s_dkim_selector;         // "qorms"
extern qor::SharedText s_os_name;               // "Linux", refined at start-up
extern qor::SharedText s_default_base_dir;      // default base folder of an installation
extern qor::SharedText s_ldap_login_attr;       // "sAMAccountName" ("uid" for LINUX)
extern qor::SharedText s_av_nod32_cmdline;
extern qor::SharedText s_av_nod32_params;
extern qor::SharedText s_av_avast_cmdline;
extern qor::SharedText s_av_avast_params;
extern qor::SharedText s_av_avast_ui_path;
extern qor::SharedText s_gui_spf_hint;          // "v=spf1 a mx ~all"
extern qor::SharedText s_gui_account_sort;      // "email"
extern qor::SharedText s_gui_probe_address;     // "127.0.0.1"

// Texts that start empty and are set later.
extern qor::SharedText s_service_name;          // APP_init_program_names
extern qor::SharedText s_gui_mailslot_name;
extern qor::SharedText s_instance_mailslot_name;
extern qor::SharedText s_vendor_host;
extern qor::SharedText s_vendor_ca_file;        // extra CA file for the utility web service
extern std::atomic<int> i_vendor_port;          // its HTTPS port (443)
extern qor::SharedText s_exe_path;              // start-up
extern qor::SharedText s_appdata_dir;
extern qor::SharedText s_log_dir;               // empty: journals off
extern qor::SharedText s_archive_account_ini;
extern qor::SharedText s_server_name;           // host identity
extern qor::SharedText s_public_address;
extern qor::SharedText s_public_ptr_name;       // reverse name of the public address
extern qor::SharedText s_own_ip_blacklist_text;
extern qor::SharedText s_service_binary_path;
extern qor::SharedText s_summary_mx_host;
extern qor::SharedText s_gui_domain_list;
extern qor::SharedText s_gui_mails_text;
extern qor::SharedText s_gui_events_text;
extern qor::SharedText s_gui_monitor_status_text;
extern qor::SharedText s_gui_thread_count_text;

// Certificate-store paths of the primary domain (set by the configuration loader).
extern qor::SharedText s_tls_crt_file;
extern qor::SharedText s_tls_key_file;
extern qor::SharedText s_tls_chn_file;
extern qor::SharedText s_tls_pwd_file;

// ---------------------------------------------------------------------------
// Typed configuration settings (start values before any load).
// ---------------------------------------------------------------------------
extern std::atomic<int> i_conf_debug_level;                   // 0
extern std::atomic<int> i_conf_smtp_tls_auto_fallback;        // 1
extern std::atomic<int> i_conf_smtp_max_connections;          // 1000
extern std::atomic<int> i_conf_imap_max_connections;          // 1000
extern std::atomic<int> i_conf_pop3_max_connections;          // 1000
extern std::atomic<int> i_conf_smtp_maxrecipients;            // 100
extern std::atomic<int> i_conf_smtp_maxmailsize;              // 20971520 bytes
extern std::atomic<int> i_conf_smtp_extrelay_enabled;         // 0 (1 YES, 2 ALWAYS)
extern std::atomic<int> i_conf_smtp_mta_tls_delivery;         // 1
extern std::atomic<int> i_conf_smtp_mta_tls_delivery_verify_cn; // 0
extern std::atomic<int> i_conf_smtp_deliver_dsn;              // 1
extern std::atomic<int> i_conf_smtp_resend_max_retry;         // 6
extern std::atomic<int> i_conf_smtp_archive_enabled;          // 1
extern std::atomic<int> i_conf_smtp_archive_keep_spam;        // 1
extern std::atomic<int> i_conf_smtp_archive_dir_structure;    // 0 DATE, 1 DOMAIN
extern std::atomic<int> i_conf_smtp_allow_login_wo_tls;       // 1
extern std::atomic<int> i_conf_pop3_connection_timeout;       // 120 s
extern std::atomic<int> i_conf_pop3_before_smtp;              // 0 (1 LAN only, 2 on)
extern std::atomic<int> i_conf_pop3_allow_login_wo_tls;       // 1
extern std::atomic<int> i_conf_imap_connection_timeout;       // 1800 s
extern std::atomic<int> i_conf_imap_allow_login_wo_tls;       // 1
extern std::atomic<int> i_conf_conn_idle_timeout;             // 120 s
extern std::atomic<int> i_conf_restart_service_after_n_conn;  // 0
extern std::atomic<int> i_conf_security_lpc_attempts;         // 10
extern std::atomic<int> i_conf_security_lpc_duration;         // 120000 ms
extern std::atomic<int> i_conf_spamhaus_zen_enabled;          // 1
extern std::atomic<int> i_conf_spamhaus_zen_chk_xbl;          // 1
extern std::atomic<int> i_conf_spamhaus_zen_chk_sbl;          // 1
extern std::atomic<int> i_conf_spamhaus_zen_chk_pbl;          // 1
extern std::atomic<int> i_conf_spamhaus_zen_chk_css;          // 1
extern std::atomic<int> i_conf_spamhaus_accept_spam;          // 1
extern std::atomic<int> i_conf_account_capture;               // 591 off, 104 on

extern qor::SharedText s_conf_smtp_postmaster;   // UTF-8
extern qor::SharedText s_conf_smtp_extrelay_host;
extern qor::SharedText s_conf_smtp_extrelay_port;
extern qor::SharedText s_conf_debug_ipaddr;      // UTF-8

// Requests from the console through DEBUG_PIPE.
extern std::atomic<int> i_pipe_imap;
extern std::atomic<int> i_pipe_pop3;
extern std::atomic<int> i_pipe_smtp;
extern std::atomic<int> i_pipe_thread;
extern std::atomic<int> i_pipe_kickuser;
extern std::atomic<int> i_pipe_resend;      // one-shot; cleared by the queue watchdog
extern std::atomic<int> i_pipe_interrupt;   // one-shot; cleared by the queue watchdog
extern qor::SharedText s_pipe_kickuser_name;

// ---------------------------------------------------------------------------
// Flags.
// ---------------------------------------------------------------------------
extern std::atomic<int> i_quit;                 // shutdown flag, 0 until shutdown
// The shutdown event: manual reset, unsignalled until shutdown begins. Long
// loops and waiting threads poll its fd() or wait() on it together with i_quit.
extern ManualResetEvent h_quit_event;
extern std::atomic<int> i_own_ip_blacklisted;   // the public address is on the blocklist
extern std::atomic<int> i_service_mode;         // 1 in the service process (--svc), 0 in the console
extern std::atomic<int> i_pop_before_smtp_busy; // busy flag of the two POP-before-SMTP maps

// ---------------------------------------------------------------------------
// Maps rebuilt by loaders (snapshots).
// ---------------------------------------------------------------------------
extern qor::SnapshotMap<qor::ConfigMap> cmap_config;    // config.ini key -> value
extern qor::SnapshotMap<qor::ConfigMap> cmap_folders;   // folder key ("CONF", "ROOT", ...) -> folder
extern qor::SnapshotMap<qor::TextMap> cmap_domains;
extern qor::SnapshotMap<qor::TextMap> cmap_backupmx_domains;
extern qor::SnapshotMap<qor::TextMap> cmap_local_hosts;
extern qor::SnapshotMap<qor::TextMap> cmap_account_index;
extern qor::SnapshotMap<qor::TextMap> cmap_user_count;
extern qor::SnapshotMap<qor::TextMap> cmap_user_path;
extern qor::SnapshotMap<qor::TextMap> cmap_ldap_accounts;
extern qor::SnapshotMap<qor::TextMap> cmap_archive_account;
extern qor::SnapshotMap<qor::TextMap> cmap_aliases;
extern qor::SnapshotMap<qor::TextMap> cmap_domain_hour_limit;
extern qor::SnapshotMap<qor::TextMap> cmap_ip_allow;
extern qor::SnapshotMap<qor::TextMap> cmap_ip_allow_pattern;
extern qor::SnapshotMap<qor::TextMap> cmap_ip_deny;
extern qor::SnapshotMap<qor::TextMap> cmap_ip_deny_pattern;
extern qor::SnapshotMap<qor::TextMap> cmap_ip_relay;
extern qor::SnapshotMap<qor::TextMap> cmap_ip_relay_pattern;
extern qor::SnapshotMap<qor::TextMap> cmap_ip_white;
extern qor::SnapshotMap<qor::TextMap> cmap_ip_white_pattern;
extern qor::SnapshotMap<qor::TextMap> cmap_black_domains;
extern qor::SnapshotMap<qor::TextMap> cmap_ip_allow_comment;
extern qor::SnapshotMap<qor::TextMap> cmap_ip_deny_comment;
extern qor::SnapshotMap<qor::TextMap> cmap_ip_relay_comment;
extern qor::SnapshotMap<qor::TextMap> cmap_ip_white_comment;
extern qor::SnapshotMap<qor::TextMap> cmap_black_domains_comment;
extern qor::SnapshotMap<qor::TextMap> cmap_ip_private;
extern qor::SnapshotMap<qor::TextMap> cmap_filters;
extern qor::SnapshotMap<qor::ConfigMap> cmap_text_headers;  // header names, any case
extern qor::SnapshotMap<qor::ConfigMap> cmap_search_keys;   // SEARCH keywords, any case
extern qor::SnapshotMap<qor::TextMap> cmap_reply_texts;

// ---------------------------------------------------------------------------
// Maps changed entry by entry (locked).
// ---------------------------------------------------------------------------
extern qor::LockedMap<qor::TextMap> cmap_domain_hour_count;
extern qor::LockedMap<qor::TextMap> cmap_pop_before_smtp_time;
extern qor::LockedMap<qor::TextMap> cmap_pop_before_smtp_user;
extern qor::LockedMap<qor::TextMap> cmap_smtp_notls;
extern qor::LockedMap<qor::TextMap> cmap_grey_list;
extern qor::LockedMap<qor::TextMap> cmap_undeliverable;
extern qor::LockedMap<qor::TextMap> cmap_notice_count;
extern qor::LockedMap<qor::TextMap> cmap_ptr_cache;
extern qor::LockedMap<qor::TextMap> cmap_failed_logins;
extern qor::LockedMap<qor::TextMap> cmap_folder_time;
extern qor::LockedMap<qor::TextMap> cmap_sent_copied;
extern qor::LockedMap<qor::TextMap> cmap_imap_status_cache;
extern qor::LockedMap<qor::TextMap> cmap_gui_last_notice;
extern qor::LockedMap<qor::TextMap> cmap_gui_run_counters;
extern qor::LockedMap<qor::TextMap> cmap_gui_thread_info;
extern qor::LockedMap<qor::TextMap> cmap_gui_restart_marks;
extern qor::LockedMap<qor::TextMap> cmap_gui_departments;
extern qor::LockedMap<qor::TextMap> cmap_gui_fullnames;
extern qor::LockedMap<qor::TextMap> cmap_gui_addresses;

// ---------------------------------------------------------------------------
// Critical sections.
// ---------------------------------------------------------------------------
extern std::recursive_mutex cs_session_maps;
extern std::recursive_mutex cs_status_writer;
extern std::recursive_mutex cs_gui_elements;
extern std::recursive_mutex cs_gui_page;
extern std::recursive_mutex cs_gui_queue_rows;
extern std::recursive_mutex cs_local_delivery;
extern std::recursive_mutex cs_archive;
extern std::recursive_mutex cs_hour_limits;

// Shorthand for the common read of one configuration value ("" when absent).
inline std::string APP_config_value(std::string_view key)
{
    return cmap_config.value(key);
}

// The folder of a folder-map key ("" when absent).
inline std::string APP_folder(std::string_view key)
{
    return cmap_folders.value(key);
}
