// The config.ini key table and the typed rules.
#include "config/ConfigKeys.h"

#include "config/KeyValueFile.h"
#include "platform/CaseFold.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>

namespace qor {

namespace {

using NF = NewFileValue;
using TR = TypedRule;

// Adds a constructor but no data to ConfigKeyDef, so copying a Row into a plain ConfigKeyDef, as
// config_key_table does, loses nothing. A field added here instead of in the base would be cut off
// by that copy.
struct Row : ConfigKeyDef {
    // Everything from the rule on has a default, so a row that is plain text can stop after its
    // position. The base is initialised by position: the arguments must stay in the order of
    // ConfigKeyDef's members.
    constexpr Row(const char* key, NF nk, const char* nv, const char* absent, int pos,
                  TR rule = TR::text, std::atomic<int>* typed = nullptr, int start = 0,
                  int lo = 0, int hi = 0, int fallback = 0, const char* line = nullptr,
                  SharedText* copy = nullptr, bool case_sensitive = false)
        : ConfigKeyDef{key, nk, nv, absent, pos, rule, typed, start, lo, hi, fallback, line, copy, case_sensitive}
    {
    }
};

constexpr NF L = NF::literal;
constexpr NF NONE = NF::none;

// Columns: key, new-file kind and
// value, default when absent and its place in the defaults list, rule,
// typed setting and its start value, clamp (lo, hi, fallback), information
// line, text copy, key matched only as written.
const Row kTable[] = {
    {"SPF_ENABLED", L, "NO", "YES", 19},
    {"SPAM_GREY_LISTING_ENABLED", L, "NO", "NO", 3},
    {"SPAM_EHLO_TEST_ENABLED", L, "NO", "NO", 32},
    {"SPAM_TAGLINE", L, "NO", "LEFT", 60},
    {"SPAMHAUS_ZEN_ENABLED", L, "YES", nullptr, 0, TR::switch_on, &i_conf_spamhaus_zen_enabled, 1},
    {"SPAMHAUS_ZEN_CHK_XBL", L, "YES", nullptr, 0, TR::switch_on, &i_conf_spamhaus_zen_chk_xbl, 1},
    {"SPAMHAUS_ZEN_CHK_SBL", L, "YES", nullptr, 0, TR::switch_on, &i_conf_spamhaus_zen_chk_sbl, 1},
    {"SPAMHAUS_ZEN_CHK_PBL", L, "YES", nullptr, 0, TR::switch_on, &i_conf_spamhaus_zen_chk_pbl, 1},
    {"SPAMHAUS_ZEN_CHK_CSS", L, "YES", nullptr, 0, TR::switch_on, &i_conf_spamhaus_zen_chk_css, 1},
    {"SPAMHAUS_DBL_ENABLED", L, "NO", nullptr, 0},
    {"SPAMHAUS_ACCEPT_SPAM", L, "YES", nullptr, 0, TR::switch_on, &i_conf_spamhaus_accept_spam, 1},
    {"SPAMHAUS_ZEN_ZONE", L, kDefaultBlocklistZone, nullptr, 0},
    {"SMTP_ACCEPT_CORRUPT_MAILS", L, "NO", "NO", 2},
    {"SMTP_UTF8_ENABLED", L, "NO", "YES", 20},
    {"SMTP_TLS_ENABLED", L, "YES", nullptr, 0},
    {"SMTP_TLS_AUTO_FALLBACK", L, "NO", nullptr, 0, TR::switch_on, &i_conf_smtp_tls_auto_fallback, 1},
    {"SMTP_SUB_DOMAIN", L, "", nullptr, 0},
    {"SMTP_SSL_ENABLED", L, "YES", "YES", 18},
    {"SMTP_SSL_BIND_IPADR", L, "", "", 13},
    {"SMTP_SSLPORT", L, "587", "587", 22},
    {"SMTP_RESEND_5TH_WAIT_HR", L, "36", "36", 12, TR::hours},
    {"SMTP_RESEND_4TH_WAIT_HR", L, "24", "24", 11, TR::hours},
    {"SMTP_RESEND_3RD_WAIT_HR", L, "8", "8", 10, TR::hours},
    {"SMTP_RESEND_2ND_WAIT_HR", L, "1", "4", 9, TR::hours},
    {"SMTP_RESEND_1ST_WAIT_HR", L, "0.1", "1", 6, TR::hours},
    {"SMTP_RESEND_MAX_RETRY", L, "6", "6", 4, TR::range_clamp, &i_conf_smtp_resend_max_retry, 6, 2, 6},
    {"SMTP_PRIMARY_DOMAIN", NF::host_name, nullptr, nullptr, 0},
    {"SMTP_POSTMASTER", NF::postmaster, nullptr, nullptr, 0, TR::postmaster, nullptr, 0, 0, 0, 0,
     "APP_load_config_ini() - SMTP_POSTMASTER is not loaded, postmaster is not a valid mail address."},
    {"SMTP_PORT", L, "25", nullptr, 0},
    {"SMTP_OUTBOUND_BIND_IP", L, "", "", 34},
    {"SMTP_MTA_TLS_DELIVERY_VERIFY_CN", L, "NO", nullptr, 0, TR::switch_on, &i_conf_smtp_mta_tls_delivery_verify_cn, 0},
    {"SMTP_MTA_TLS_DELIVERY", L, "YES", nullptr, 0, TR::switch_on, &i_conf_smtp_mta_tls_delivery, 1},
    {"SMTP_MAX_CONNECTIONS", L, "500", nullptr, 0, TR::not_negative, &i_conf_smtp_max_connections, 1000, 0, 0, 1000,
     "APP_load_config_ini() - SMTP_MAX_CONNECTIONS is set to default: 1000 connections."},
    {"SMTP_MAXRECIPIENTS", L, "100", nullptr, 0, TR::at_least, &i_conf_smtp_maxrecipients, 100, 100, 0, 100,
     "APP_load_config_ini() - SMTP_MAXRECIPIENTS is set to default: 100 recipients."},
    {"SMTP_MAXMAILSIZE", L, "20", nullptr, 0, TR::maxmailsize, &i_conf_smtp_maxmailsize, 20971520, 20, 2047, 20971520,
     "APP_load_config_ini() - SMTP_MAXMAILSIZE is set to default: 20971520."},
    {"SMTP_USE_HELO", L, "NO", "NO", 59},
    {"SMTP_SINGLE_LINE_EHLO", L, "NO", "NO", 58},
    {"SMTP_EXTRELAY_USER", L, "", "", 37},
    {"SMTP_EXTRELAY_PORT", L, "", "", 36, TR::text_copy, nullptr, 0, 0, 0, 0, nullptr, &s_conf_smtp_extrelay_port},
    {"SMTP_EXTRELAY_HOST", L, "", "", 24, TR::text_copy, nullptr, 0, 0, 0, 0, nullptr, &s_conf_smtp_extrelay_host},
    {"SMTP_EXTRELAY_ENABLED", L, "NO", "NO", 23, TR::extrelay_enabled, &i_conf_smtp_extrelay_enabled, 0},
    {"SMTP_ENABLED", L, "YES", nullptr, 0},
    {"SMTP_EHLO_NAME", L, "", "", 57},
    {"SMTP_DELIVER_DSN", L, "YES", "YES", 1, TR::switch_on, &i_conf_smtp_deliver_dsn, 1},
    {"SMTP_BACKUPMX_FOR_DOMAIN", L, "", "", 38},
    {"SMTP_ARCHIVE_KEEP_SPAM_ENABLED", L, "YES", "YES", 35, TR::exact_yes_no, &i_conf_smtp_archive_keep_spam, 1},
    {"SMTP_ARCHIVE_ENABLED", L, "YES", nullptr, 0, TR::switch_on, &i_conf_smtp_archive_enabled, 1},
    {"SMTP_ARCHIVE_DIR_STRUCTURE", L, "DOMAIN", "DATE", 33, TR::dir_structure, &i_conf_smtp_archive_dir_structure, 0},
    {"SMTP_APPARENTLY_TO_ENABLED", L, "YES", "YES", 8},
    {"SECURITY_SPIUR", L, "YES", "YES", 7},
    {"SECURITY_LPC_DURATION", L, "3", "3", 40, TR::lpc_duration, &i_conf_security_lpc_duration, 120000},
    {"SECURITY_LPC_BAN_ENABLED", L, "YES", "YES", 39},
    {"SECURITY_LPC_ATTEMPTS", L, "20", "20", 41, TR::at_least, &i_conf_security_lpc_attempts, 10, 20, 0, 20},
    {"SECURITY_FULL_EMAIL_LOGIN_REQUIRED", L, "NO", "NO", 53},
    {"SECURITY_CRAM_MD5_ENABLED", L, "YES", "YES", 55},
    {"POP3_SSL_ENABLED", L, "YES", nullptr, 0},
    {"POP3_SSLPORT", L, "995", nullptr, 0},
    {"POP3_PORT", L, "110", nullptr, 0},
    {"POP3_MAX_CONNECTIONS", L, "500", nullptr, 0, TR::not_negative, &i_conf_pop3_max_connections, 1000, 0, 0, 1000,
     "APP_load_config_ini() - POP3_MAX_CONNECTIONS is set to default: 1000 connections."},
    {"POP3_ENABLED", L, "YES", nullptr, 0},
    {"POP3_CONNECTION_TIMEOUT", NF::typed_current, nullptr, nullptr, 0, TR::at_least, &i_conf_pop3_connection_timeout,
     120, 120, 0, 120, "APP_load_config_ini() - POP3_CONNECTION_TIMEOUT is set to default: 120 seconds."},
    {"POP3_BEFORE_SMTP_ENABLED", L, "YES", "YES", 16, TR::pop3_before_smtp, &i_conf_pop3_before_smtp, 0, 0, 0, 0,
     nullptr, nullptr, true},
    {"LDAP_INTEGRATION_USER", L, "", "", 51},
    {"LDAP_INTEGRATION_TYPE", L, "WINDOWS", "WINDOWS", 43, TR::ldap_type},
    {"LDAP_INTEGRATION_PORT", L, "389", "389", 45},
    {"LDAP_INTEGRATION_POLLING_INTERVAL", L, "5", "30", 48},
    {"LDAP_INTEGRATION_HOST", L, "", "", 44},
    {"LDAP_INTEGRATION_GROUPMASK", L, "Users", "Users", 47},
    {"LDAP_INTEGRATION_ENABLED", L, "NO", "NO", 42},
    {"LDAP_INTEGRATION_DC", L, "", "", 46},
    {"LDAP_INTEGRATION_ACCT_REMOVAL_OPTION", L, "DISABLE", "DISABLE", 50},
    {"IMAP_UTF8_ENABLED", L, "YES", "YES", 21},
    {"IMAP_SSL_ENABLED", L, "YES", "YES", 17},
    {"IMAP_SSLPORT", L, "993", nullptr, 0},
    {"IMAP_PORT", L, "143", nullptr, 0},
    {"IMAP_MAX_CONNECTIONS", L, "500", nullptr, 0, TR::not_negative, &i_conf_imap_max_connections, 1000, 0, 0, 1000,
     "APP_load_config_ini() - IMAP_MAX_CONNECTIONS is set to default: 1000 connections."},
    {"IMAP_ENABLED", L, "YES", nullptr, 0},
    {"IMAP_CONNECTION_TIMEOUT", NF::typed_current, nullptr, nullptr, 0, TR::at_least, &i_conf_imap_connection_timeout,
     1800, 1800, 0, 1800, "APP_load_config_ini() - IMAP_CONNECTION_TIMEOUT is set to default: 1800 seconds."},
    {"IMAP_ALLOW_LOGIN_WO_TLS", L, "YES", nullptr, 0, TR::switch_on, &i_conf_imap_allow_login_wo_tls, 1},
    {"RIZEZUV_TIMEZONE", L, "America/Los_Angeles", "America/Los_Angeles", 26},
    {"RIZEZUV_INTEGRATION_ENABLED", L, "NO", "NO", 27},
    {"RIZEZUV_DAV_PORT", L, "8008", "8008", 29},
    {"RIZEZUV_CARDDAVS_PORT", L, "8843", "8843", 31},
    {"RIZEZUV_CALDAVS_PORT", L, "8443", "8443", 30},
    {"RIZEZUV_BASE_PATH", L, "", nullptr, 0},  // filled by the add-on locator (loader step)
    {"LUMO_BASE_PATH", L, "", nullptr, 0},     // where the add-on's installer records its folder
    {"RIZEZUV_DEFAULT_BASE_PATH", L, kDefaultAddonBasePath, nullptr, 0},
    {"DEBUG_PIPE", L, "", nullptr, 0, TR::debug_pipe},
    {"CONN_RESTART_SERVICE_AFTER", NF::typed_current, nullptr, "0", 49, TR::number,
     &i_conf_restart_service_after_n_conn, 0},
    {"CONN_PROTOCOL_MONITOR_ENABLED", L, "YES", "NO", 54},
    {"CONN_LOGIN_INCORRECT_RESPONSE_DELAY", L, "1", nullptr, 0, TR::login_delay, nullptr, 0, 1, 15, 1,
     "APP_load_config_ini() - CONN_LOGIN_INCORRECT_RESPONSE_DELAY is set to default: 1 second."},
    {"CONN_IDLE_TIMEOUT", NF::typed_current, nullptr, nullptr, 0, TR::at_least, &i_conf_conn_idle_timeout, 120, 120,
     0, 120, "APP_load_config_ini() - CONN_IDLE_TIMEOUT is set to default: 120 seconds."},
    {"CFG_MODE", L, "SIMPLE", "SIMPLE", 5},
    {"ANTIVIRUS_NOD32_PARAMETER", L, "DEFAULT", nullptr, 0},
    {"ANTIVIRUS_NOD32_CMDLINE", NF::av_nod32_path, nullptr, nullptr, 0},
    {"ANTIVIRUS_ENABLED", L, "NO", nullptr, 0},
    {"ANTIVIRUS_AVAST_PARAMETER", L, "DEFAULT", nullptr, 0},
    {"ANTIVIRUS_AVAST_CMDLINE", NF::av_avast_path, nullptr, nullptr, 0},
    {"ACCOUNT_CAPTURE", L, "NO", nullptr, 0, TR::account_capture, &i_conf_account_capture, 591},
    {"SMTP_ALLOW_LOGIN_WO_TLS", L, "YES", "YES", 14, TR::switch_on, &i_conf_smtp_allow_login_wo_tls, 1},
    {"POP3_ALLOW_LOGIN_WO_TLS", L, "YES", "YES", 15, TR::switch_on, &i_conf_pop3_allow_login_wo_tls, 1},
    {"DEBUG_LEVEL", L, "0", nullptr, 0, TR::number, &i_conf_debug_level, 0},
    {"DEBUG_IPADDR", L, "", nullptr, 0, TR::text_copy, nullptr, 0, 0, 0, 0, nullptr, &s_conf_debug_ipaddr},
    // The stored passwords, last in the file as the console writes them.
    {"LDAP_INTEGRATION_PASSWORDSHADOW", NF::stored_password, nullptr, nullptr, 0},
    {"SMTP_EXTRELAY_PASSWORDSHADOW", NF::stored_password, nullptr, nullptr, 0},
    // Keys a new file does not hold: the clear passwords, derived from
    // their stored forms by the loader and held in memory only.
    {"SMTP_EXTRELAY_PASS", NONE, nullptr, "", 25},
    {"LDAP_INTEGRATION_PASS", NONE, nullptr, "", 52},
};

// Whatever is not one of the four words counts as off, the empty text and "2" included, so a
// misspelt value switches a setting off even where its start value is 1.
bool is_switch_on(std::string_view v)
{
    return ascii_iequals(v, "YES") || ascii_iequals(v, "ON") || ascii_iequals(v, "1") || ascii_iequals(v, "TRUE");
}

// Raises at most one request per call. The flags for protocols, thread and kick-user are lowered
// first, so a changed or emptied DEBUG_PIPE ends the earlier choice. i_pipe_resend and
// i_pipe_interrupt are only ever raised here; an earlier request of these two outlives a new
// value.
void apply_debug_pipe(std::string& value)
{
    i_pipe_imap = 0;
    i_pipe_pop3 = 0;
    i_pipe_smtp = 0;
    i_pipe_thread = 0;
    i_pipe_kickuser = 0;
    s_pipe_kickuser_name = "";
    if (ascii_iequals(value, "IMAP")) i_pipe_imap = 1;
    else if (ascii_iequals(value, "POP")) i_pipe_pop3 = 1;
    else if (ascii_iequals(value, "SMTP")) i_pipe_smtp = 1;
    else if (ascii_iequals(value, "THREAD")) i_pipe_thread = 1;
    else if (ascii_iequals(value, "RESEND")) {
        i_pipe_resend = 1;
        // The caller's text is emptied with the request, so applying the same string again does
        // not raise it a second time.
        value.clear();
    } else if (ascii_iequals(value, "INTERRUPT")) {
        i_pipe_interrupt = 1;
        value.clear();
    } else if (value.size() > 9 && value.compare(0, 9, "KICKUSER:") == 0) {
        // The prefix is 9 characters and the text must be longer, so the name has at least one
        // character: "KICKUSER:bob" gives "bob". Unlike the other words, the prefix counts in
        // upper case only. The name is stored before the flag goes up, and above the flag is
        // lowered before the name is emptied; keep both orders, so that a raised flag goes with a
        // name.
        s_pipe_kickuser_name = std::string_view(value).substr(9);
        i_pipe_kickuser = 1;
    }
}

// Decimal fraction of the hours rule; 0 when the text holds no number.
double to_hours(std::string_view t)
{
    std::size_t i = 0;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    // std::from_chars accepts neither leading blanks nor a plus sign, so both are stepped over by
    // hand.
    if (i < t.size() && t[i] == '+') ++i;
    double v = 0;
    // from_chars ignores the locale, so the decimal sign is a point on every system. The fixed
    // format reads no exponent: "1e3" gives 1. Text after the number is ignored, so "0.5h" gives
    // 0.5.
    auto r = std::from_chars(t.data() + i, t.data() + t.size(), v, std::chars_format::fixed);
    if (r.ec != std::errc()) return 0;
    return v;
}

} // namespace

// Reads leading blanks, one optional sign and digits up to the first other character, and holds
// values out of range at INT_MIN or INT_MAX. "25abc" gives 25; the empty text and "abc" give 0, so
// a rule cannot tell a missing number from a zero.
int config_to_int(std::string_view t)
{
    std::size_t i = 0;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        neg = t[i] == '-';
        ++i;
    }
    std::int64_t v = 0;
    bool overflow = false;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        v = v * 10 + (t[i] - '0');
        // The limit is 2147483648, one above INT_MAX, because that magnitude is still valid after
        // a minus sign. Leaving the loop at once keeps the 64-bit sum from overflowing on a long
        // row of digits.
        if (v > static_cast<std::int64_t>(INT_MAX) + 1) {
            overflow = true;
            break;
        }
    }
    if (neg) {
        if (overflow || v > static_cast<std::int64_t>(INT_MAX) + 1) return INT_MIN;
        // Negated in 64 bits before the cast: for "-2147483648" v is 2147483648, which an int
        // could not hold as a positive number.
        return static_cast<int>(-v);
    }
    // The second test is needed as well: an unsigned "2147483648" passes the loop without setting
    // overflow, yet is one too large.
    if (overflow || v > INT_MAX) return INT_MAX;
    return static_cast<int>(v);
}

std::span<const ConfigKeyDef> config_key_table()
{
    // An array of Row cannot be viewed as a span of ConfigKeyDef, so the rows are copied once, on
    // the first call. The vector is static and never changed, so the span and pointers to its rows
    // stay valid while the program runs normally.
    static const std::vector<ConfigKeyDef> rows(std::begin(kTable), std::end(kTable));
    return rows;
}

// Searches the rows in table order and returns a pointer into the static table, or null for an
// unknown key. POP3_BEFORE_SMTP_ENABLED is the one row marked case-sensitive:
// "pop3_before_smtp_enabled" finds nothing, while "smtp_port" finds SMTP_PORT.
const ConfigKeyDef* config_find_key(std::string_view key)
{
    for (const ConfigKeyDef& row : config_key_table()) {
        if (row.key_case_sensitive ? key == row.key : ascii_iequals(key, row.key)) return &row;
    }
    return nullptr;
}

// Collects one line per key the new file should hold, sorts them by key without regard to case,
// and puts the stored-password keys behind them. The table's own order therefore matters only for
// the password lines.
std::string config_new_file_text()
{
    std::vector<KeyValueEntry> lines;
    std::vector<KeyValueEntry> last;
    for (const ConfigKeyDef& row : config_key_table()) {
        std::string v;
        switch (row.new_kind) {
        // This continue belongs to the for loop, not the switch: the row skips the push_back below
        // and gets no line at all, rather than an empty one.
        case NF::none: continue;
        case NF::literal: v = row.new_value; break;
        case NF::host_name: v = s_host_name.get(); break;
        case NF::postmaster:
            // Before start-up has set the postmaster (the first load of a
            // fresh installation), the postmaster of the primary domain the
            // same file names, so the file holds a valid address.
            v = s_conf_smtp_postmaster.get();
            if (v.empty()) v = "postmaster@" + s_host_name.get();
            break;
        // Writes the number held in memory at this moment, so the text depends on when it is made.
        // Straight after config_reset_typed_settings, IMAP_CONNECTION_TIMEOUT is written as 1800;
        // after a configuration with 3600 was applied, as 3600.
        case NF::typed_current: v = std::to_string(row.typed ? row.typed->load() : 0); break;
        case NF::av_nod32_path: v = s_av_nod32_cmdline.get(); break;
        case NF::av_avast_path: v = s_av_avast_cmdline.get(); break;
        // Kept in a list of their own with an empty value, since the sort would otherwise move
        // them in among the other keys.
        case NF::stored_password: last.push_back({row.key, {}, {}}); continue;
        }
        lines.push_back({row.key, std::move(v), {}});
    }
    std::stable_sort(lines.begin(), lines.end(), [](const KeyValueEntry& a, const KeyValueEntry& b) {
        return ascii_casecmp(a.key, b.key) < 0;
    });
    // Must come after the sort, or the password lines would lose their place at the end.
    lines.insert(lines.end(), last.begin(), last.end());
    return kvf_format(lines, true);
}

// Lists the rows that have a default for an absent key, in the order of their positions; position
// 0 means no such default. This default can differ from the new-file value: SPF_ENABLED is written
// as "NO" in a new file but counts as "YES" when the key is absent.
std::vector<const ConfigKeyDef*> config_default_rows()
{
    std::vector<const ConfigKeyDef*> out;
    for (const ConfigKeyDef& row : config_key_table())
        if (row.default_pos > 0) out.push_back(&row);
    // No two positions in the table are equal, so a sort that is not stable still gives one fixed
    // order. Gaps in the numbering do no harm; a repeated number would leave the order of its two
    // rows open.
    std::sort(out.begin(), out.end(),
              [](const ConfigKeyDef* a, const ConfigKeyDef* b) { return a->default_pos < b->default_pos; });
    return out;
}

// Applies one value by its row's rule and returns an information line, or the empty text when
// there is nothing to report. The value is passed by reference because two rules rewrite it: hours
// replaces text out of range, and debug_pipe empties a request it has taken. Callers that keep the
// text must keep it as it stands after the call.
std::string config_apply_rule(const ConfigKeyDef& row, std::string& value)
{
    // Rows without a typed setting pass through here too, so a null pointer simply means that
    // nothing is stored.
    auto set = [&](int v) {
        if (row.typed) row.typed->store(v);
    };
    // A row without a line gives the empty text, so SECURITY_LPC_ATTEMPTS goes to its fallback
    // without any report.
    const std::string info = row.info_line ? row.info_line : "";
    switch (row.rule) {
    case TR::text:
        break;
    case TR::switch_on:
        set(is_switch_on(value) ? 1 : 0);
        break;
    case TR::number:
        set(config_to_int(value));
        break;
    case TR::at_least: {
        int v = config_to_int(value);
        // A value that is too small gets the fallback, not the lower bound; in the present rows
        // the two are equal. For IMAP_CONNECTION_TIMEOUT "60" gives 1800, and so does text without
        // a number, which reads as 0.
        if (v < row.lo) {
            set(row.fallback);
            return info;
        }
        set(v);
        break;
    }
    case TR::not_negative: {
        int v = config_to_int(value);
        // Zero is accepted and stored, also when it comes from text without a number; only a
        // negative value such as "-5" brings the fallback of 1000.
        if (v < 0) {
            set(row.fallback);
            return info;
        }
        set(v);
        break;
    }
    // Moves a value to the nearer bound without a report. With the bounds 2 and 6 of
    // SMTP_RESEND_MAX_RETRY, "1" gives 2, "9" gives 6, and text without a number gives 2.
    case TR::range_clamp: {
        int v = config_to_int(value);
        set(v < row.lo ? row.lo : (v > row.hi ? row.hi : v));
        break;
    }
    case TR::maxmailsize: {
        int v = config_to_int(value);
        // The bounds are in megabytes, the fallback and the stored setting in bytes: "25" is
        // stored as 26214400, while "10" gives the fallback 20971520. The upper bound also
        // protects the multiplication: 2047 * 1048576 is 2146435072 and fits an int, 2048 would
        // not.
        if (v >= row.lo && v <= row.hi) {
            set(v * 1048576);
        } else {
            set(row.fallback);
            return info;
        }
        break;
    }
    case TR::lpc_duration: {
        // Minutes to milliseconds in 64 bits; a huge value stays the largest
        // 32-bit duration instead of wrapping negative.
        std::int64_t v = config_to_int(value);
        // Three minutes is the least: "0", "2" and "3" all give 180000, "5" gives 300000. The cap
        // below takes effect from 35792 minutes, which would be 2147520000 ms.
        std::int64_t ms = v > 2 ? v * 60000 : 180000;
        set(ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
        break;
    }
    case TR::login_delay: {
        int v = config_to_int(value);
        if (v < row.lo || v > row.hi) return info;
        break;
    }
    case TR::hours: {
        // There is no typed setting for these rows, so the text itself is corrected for later
        // readers. "0.1" stays as written; "0", "-2" and text without a number become "1"; "200"
        // becomes "168", seven days.
        double h = to_hours(value);
        if (h <= 0) value = "1";
        else if (h > 168) value = "168";
        break;
    }
    // Three states: 0 off, 1 for "YES", 2 for "ALWAYS". The other words that is_switch_on accepts,
    // such as "ON" or "1", give 0 here.
    case TR::extrelay_enabled:
        set(ascii_iequals(value, "YES") ? 1 : (ascii_iequals(value, "ALWAYS") ? 2 : 0));
        break;
    // Only the exact upper-case words count. Other text, "yes" included, leaves the setting at its
    // previous value, so the result can depend on what was applied before.
    case TR::exact_yes_no:
        if (value == "YES") set(1);
        else if (value == "NO") set(0);
        break;
    // An unknown word keeps the present structure; DATE and DOMAIN count in either case.
    case TR::dir_structure:
        if (ascii_iequals(value, "DATE")) set(0);
        else if (ascii_iequals(value, "DOMAIN")) set(1);
        break;
    // Stores 0 for "NO", 1 for "YES(Lan Only)" and 2 for "YES", each matched exactly as written;
    // other text changes nothing.
    case TR::pop3_before_smtp:
        if (value == "NO") {
            set(0);
            // The two maps are emptied only while the busy counter is zero. Otherwise their
            // entries stay, and a later call with "NO" can clear them.
            if (i_pop_before_smtp_busy.load() == 0) {
                cmap_pop_before_smtp_user.clear();
                cmap_pop_before_smtp_time.clear();
            }
        } else if (value == "YES(Lan Only)") {
            set(1);
        } else if (value == "YES") {
            set(2);
        }
        break;
    // Only the exact text "YES" gives 104. Everything else gives 591, which is also the row's
    // start value.
    case TR::account_capture:
        set(value == "YES" ? 104 : 591);
        break;
    case TR::postmaster: {
        std::size_t at = value.find('@');
        // Asks only for at least one character on each side of the first "@": "a@b" passes, while
        // "@b", "a@" and "postmaster" are refused. A refused value leaves the previous postmaster
        // in force and returns the row's line.
        if (at != std::string::npos && at > 0 && at + 1 < value.size()) {
            s_conf_smtp_postmaster = value;
        } else {
            return info;
        }
        break;
    }
    // Chooses the LDAP attribute that holds the login name: sAMAccountName is the one Active
    // Directory uses, uid the usual one on POSIX directories. Another type leaves the present
    // attribute in place.
    case TR::ldap_type:
        if (ascii_iequals(value, "WINDOWS")) s_ldap_login_attr = "sAMAccountName";
        else if (ascii_iequals(value, "LINUX")) s_ldap_login_attr = "uid";
        break;
    case TR::debug_pipe:
        apply_debug_pipe(value);
        break;
    // Takes the text over unchanged and unchecked, the empty text included, so emptying a key in
    // the file empties its copy too.
    case TR::text_copy:
        if (row.text_copy) *row.text_copy = value;
        break;
    }
    return {};
}

// Puts the typed settings back to their start values. That matters for rules such as exact_yes_no
// and dir_structure, which keep the old number on unknown text. A start value need not equal the
// fallback: SECURITY_LPC_ATTEMPTS starts at 10 but falls back to 20. Text copies, the postmaster,
// the LDAP attribute and the pipe flags are not touched.
void config_reset_typed_settings()
{
    for (const ConfigKeyDef& row : config_key_table())
        if (row.typed) row.typed->store(row.typed_start);
}

} // namespace qor
