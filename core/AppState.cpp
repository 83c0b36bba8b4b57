// Definitions and initial values of the process-wide state (see AppState.h).
#include "core/AppState.h"

namespace qor {

namespace {
// Folds one byte without asking the C locale, so both comparisons below give the same answer on
// every host. Bytes of 0x80 and above come back unchanged, so UTF-8 letters outside ASCII still
// differ by case.
inline unsigned char ascii_lower(unsigned char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
} // namespace

// Supplies the strict ordering that ConfigMap keys need. Keys differing only in ASCII case are
// neither less nor greater, so they are one entry: after "Root", setting "ROOT" replaces the value
// but keeps the first spelling.
bool AsciiCaseLess::operator()(std::string_view a, std::string_view b) const noexcept
{
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = ascii_lower(static_cast<unsigned char>(a[i]));
        unsigned char y = ascii_lower(static_cast<unsigned char>(b[i]));
        // The first differing byte decides, compared unsigned, so non-ASCII bytes sort after
        // ASCII. Folding is to lower case, which puts '_' (95) before 'b' (98): "A_" sorts before
        // "AB".
        if (x != y) return x < y;
    }
    // With a common prefix the shorter text comes first. Equal texts give false, which std::map
    // requires of its ordering.
    return a.size() < b.size();
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept
{
    // Besides being the quick way out, this keeps b[i] within range in the loop, which is bounded
    // by a.size() alone.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace qor

using qor::SharedText;

// Built-in texts.
SharedText s_product_name{"QOR Mail Server"};
SharedText s_product_version{"1.0.0"};
SharedText s_flags_new{"afdstRxv"};
SharedText s_folder_sent{"Items Sent"};
SharedText s_folder_trash{"Deleted Items"};
SharedText s_default_domain{"default"};
SharedText s_host_name{"localhost"};
SharedText s_ehlo_name{"localhost"};
SharedText s_ehlo_identity_name;
SharedText s_white_list_name{"qor_white_list"};
SharedText s_result_archive_skipped{"success/filter-archive-skipped"};
SharedText s_dkim_selector{"qorms"};
SharedText s_os_name{"Linux"};
SharedText s_default_base_dir{"/opt/RizEzuv"};
SharedText s_ldap_login_attr{"sAMAccountName"};
// No scanner has a standard place on Linux: the administrator names the
// program (ANTIVIRUS_*_CMDLINE), and a new config.ini holds empty paths.
SharedText s_av_nod32_cmdline{""};
SharedText s_av_nod32_params{"/no-boots /no-heur /no-adv-heur /clean-mode=delete"};
SharedText s_av_avast_cmdline{""};
SharedText s_av_avast_params{"/a /c --console --soundoff --continue=1 /t=A/_"};
SharedText s_av_avast_ui_path{"C:\\Program Files\\AVAST Software\\Avast\\AvastUI.exe"};
// In SPF terms, hosts in the domain's A and MX records pass and any other sender soft-fails.
SharedText s_gui_spf_hint{"v=spf1 a mx ~all"};
SharedText s_gui_account_sort{"email"};
SharedText s_gui_probe_address{"127.0.0.1"};

// A default-constructed SharedText holds an empty string, not a null pointer, so reading one
// before it is set gives "".
SharedText s_service_name;
SharedText s_gui_mailslot_name;
SharedText s_instance_mailslot_name;
SharedText s_vendor_host;
SharedText s_vendor_ca_file;
std::atomic<int> i_vendor_port{443};
SharedText s_exe_path;
SharedText s_appdata_dir;
SharedText s_log_dir;
SharedText s_archive_account_ini;
SharedText s_server_name;
SharedText s_public_address;
SharedText s_public_ptr_name;
SharedText s_own_ip_blacklist_text;
SharedText s_service_binary_path;
SharedText s_summary_mx_host;
SharedText s_gui_domain_list;
SharedText s_gui_mails_text;
SharedText s_gui_events_text;
SharedText s_gui_monitor_status_text;
SharedText s_gui_thread_count_text;

SharedText s_tls_crt_file;
SharedText s_tls_key_file;
SharedText s_tls_chn_file;
SharedText s_tls_pwd_file;

// Typed settings with their start values.
std::atomic<int> i_conf_debug_level{0};
// These atomics are constant-initialised and hold their start values before any constructor runs.
// The SharedText objects and maps are built at run time, so another source file's static
// constructor cannot count on them being ready.
std::atomic<int> i_conf_smtp_tls_auto_fallback{1};
std::atomic<int> i_conf_smtp_max_connections{1000};
std::atomic<int> i_conf_imap_max_connections{1000};
std::atomic<int> i_conf_pop3_max_connections{1000};
std::atomic<int> i_conf_smtp_maxrecipients{100};
// 20 * 1024 * 1024 bytes, that is 20 MiB. As an int, the setting cannot reach 2 GiB.
std::atomic<int> i_conf_smtp_maxmailsize{20971520};
std::atomic<int> i_conf_smtp_extrelay_enabled{0};
std::atomic<int> i_conf_smtp_mta_tls_delivery{1};
std::atomic<int> i_conf_smtp_mta_tls_delivery_verify_cn{0};
std::atomic<int> i_conf_smtp_deliver_dsn{1};
std::atomic<int> i_conf_smtp_resend_max_retry{6};
std::atomic<int> i_conf_smtp_archive_enabled{1};
std::atomic<int> i_conf_smtp_archive_keep_spam{1};
std::atomic<int> i_conf_smtp_archive_dir_structure{0};
std::atomic<int> i_conf_smtp_allow_login_wo_tls{1};
std::atomic<int> i_conf_pop3_connection_timeout{120};
std::atomic<int> i_conf_pop3_before_smtp{0};
std::atomic<int> i_conf_pop3_allow_login_wo_tls{1};
// 30 minutes, the shortest inactivity logout the IMAP standard permits.
std::atomic<int> i_conf_imap_connection_timeout{1800};
std::atomic<int> i_conf_imap_allow_login_wo_tls{1};
std::atomic<int> i_conf_conn_idle_timeout{120};
std::atomic<int> i_conf_restart_service_after_n_conn{0};
std::atomic<int> i_conf_security_lpc_attempts{10};
// Milliseconds, unlike the connection timeouts above, which are in seconds: 120000 is two minutes.
std::atomic<int> i_conf_security_lpc_duration{120000};
std::atomic<int> i_conf_spamhaus_zen_enabled{1};
std::atomic<int> i_conf_spamhaus_zen_chk_xbl{1};
std::atomic<int> i_conf_spamhaus_zen_chk_sbl{1};
std::atomic<int> i_conf_spamhaus_zen_chk_pbl{1};
std::atomic<int> i_conf_spamhaus_zen_chk_css{1};
std::atomic<int> i_conf_spamhaus_accept_spam{1};
// Starts as off. Both the off and the on value are non-zero, so a plain truth test cannot tell
// them apart; compare with the number.
std::atomic<int> i_conf_account_capture{591};

SharedText s_conf_smtp_postmaster;
SharedText s_conf_smtp_extrelay_host;
SharedText s_conf_smtp_extrelay_port;
SharedText s_conf_debug_ipaddr;

std::atomic<int> i_pipe_imap{0};
std::atomic<int> i_pipe_pop3{0};
std::atomic<int> i_pipe_smtp{0};
std::atomic<int> i_pipe_thread{0};
std::atomic<int> i_pipe_kickuser{0};
std::atomic<int> i_pipe_resend{0};
std::atomic<int> i_pipe_interrupt{0};
SharedText s_pipe_kickuser_name;

std::atomic<int> i_quit{0};
// Manual reset keeps the event signalled after the first waiter wakes, so later waiters see the
// shutdown too.
ManualResetEvent h_quit_event;
std::atomic<int> i_own_ip_blacklisted{0};
std::atomic<int> i_service_mode{0};
std::atomic<int> i_pop_before_smtp_busy{0};

using qor::ConfigMap;
using qor::LockedMap;
using qor::SnapshotMap;
using qor::TextMap;

// Separate get() calls may read different published maps; take one snapshot() when several values
// must agree. Each set() copies the whole map, so bulk loads belong in replace(). A callback given
// to update() must not write to the same map, because the write mutex is not recursive.
SnapshotMap<ConfigMap> cmap_config;
SnapshotMap<ConfigMap> cmap_folders;
// TextMap keys compare byte for byte, so "Example.com" and "example.com" would be two entries;
// store and look up in the same case.
SnapshotMap<TextMap> cmap_domains;
SnapshotMap<TextMap> cmap_backupmx_domains;
SnapshotMap<TextMap> cmap_local_hosts;
SnapshotMap<TextMap> cmap_account_index;
SnapshotMap<TextMap> cmap_user_count;
SnapshotMap<TextMap> cmap_user_path;
SnapshotMap<TextMap> cmap_ldap_accounts;
SnapshotMap<TextMap> cmap_archive_account;
SnapshotMap<TextMap> cmap_aliases;
SnapshotMap<TextMap> cmap_domain_hour_limit;
SnapshotMap<TextMap> cmap_ip_allow;
SnapshotMap<TextMap> cmap_ip_allow_pattern;
SnapshotMap<TextMap> cmap_ip_deny;
SnapshotMap<TextMap> cmap_ip_deny_pattern;
SnapshotMap<TextMap> cmap_ip_relay;
SnapshotMap<TextMap> cmap_ip_relay_pattern;
SnapshotMap<TextMap> cmap_ip_white;
SnapshotMap<TextMap> cmap_ip_white_pattern;
SnapshotMap<TextMap> cmap_black_domains;
// Published separately from the list it accompanies, so a reader can briefly see a new list with
// old comments.
SnapshotMap<TextMap> cmap_ip_allow_comment;
SnapshotMap<TextMap> cmap_ip_deny_comment;
SnapshotMap<TextMap> cmap_ip_relay_comment;
SnapshotMap<TextMap> cmap_ip_white_comment;
SnapshotMap<TextMap> cmap_black_domains_comment;
SnapshotMap<TextMap> cmap_ip_private;
SnapshotMap<TextMap> cmap_filters;
SnapshotMap<ConfigMap> cmap_text_headers;
SnapshotMap<ConfigMap> cmap_search_keys;
SnapshotMap<TextMap> cmap_reply_texts;

// A get() followed by set() can lose another thread's change; counting belongs inside with(),
// which holds the lock throughout.
LockedMap<TextMap> cmap_domain_hour_count;
LockedMap<TextMap> cmap_pop_before_smtp_time;
LockedMap<TextMap> cmap_pop_before_smtp_user;
LockedMap<TextMap> cmap_smtp_notls;
LockedMap<TextMap> cmap_grey_list;
LockedMap<TextMap> cmap_undeliverable;
LockedMap<TextMap> cmap_notice_count;
LockedMap<TextMap> cmap_ptr_cache;
LockedMap<TextMap> cmap_failed_logins;
LockedMap<TextMap> cmap_folder_time;
LockedMap<TextMap> cmap_sent_copied;
LockedMap<TextMap> cmap_imap_status_cache;
LockedMap<TextMap> cmap_gui_last_notice;
LockedMap<TextMap> cmap_gui_run_counters;
LockedMap<TextMap> cmap_gui_thread_info;
LockedMap<TextMap> cmap_gui_restart_marks;
LockedMap<TextMap> cmap_gui_departments;
LockedMap<TextMap> cmap_gui_fullnames;
LockedMap<TextMap> cmap_gui_addresses;

// Recursive, so a thread already holding one may lock it again in a nested call. These are
// independent of the maps' own mutexes: holding one does not stop a thread that uses a map
// directly.
std::recursive_mutex cs_session_maps;
std::recursive_mutex cs_status_writer;
std::recursive_mutex cs_gui_elements;
std::recursive_mutex cs_gui_page;
std::recursive_mutex cs_gui_queue_rows;
std::recursive_mutex cs_local_delivery;
std::recursive_mutex cs_archive;
std::recursive_mutex cs_hour_limits;
