#pragma once
// The vocabulary of config.ini as one table. Each row gives a key's line in a
// newly written file, the default the loader fills in when the key is
// absent, the rule that turns its text into a typed setting, the clamp and
// the information line of a rejected value. The new-file writer, the
// defaults and the typed settings are all driven by this table, so they
// cannot disagree.

#include "core/AppState.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

// What a newly written config.ini holds for a key.
enum class NewFileValue : unsigned char {
    none,           // no line
    literal,        // new_value
    host_name,      // s_host_name
    postmaster,     // s_conf_smtp_postmaster, else postmaster@ and s_host_name
    typed_current,  // the typed setting now, as a decimal number
    av_nod32_path,  // s_av_nod32_cmdline
    av_avast_path,  // s_av_avast_cmdline
    stored_password, // an empty line after the sorted ones
};

// How a key's text becomes a typed setting.
enum class TypedRule : unsigned char {
    text,             // held as text only
    switch_on,        // "YES", "ON", "1", "TRUE" (any case) -> 1, else 0
    number,           // leading decimal digits, no clamp
    at_least,         // below lo -> fallback (+ information line when given)
    not_negative,     // below 0 -> fallback + information line
    range_clamp,      // below lo -> lo, above hi -> hi, no line
    maxmailsize,      // lo..hi MiB -> value * 1,048,576; else fallback + line
    lpc_duration,     // above 2 -> minutes * 60,000; else 180,000
    login_delay,      // lo..hi taken; else the information line (map value kept)
    hours,            // decimal fraction; <= 0 stored as "1", > 168 stored as "168"
    extrelay_enabled, // "YES" 1, "ALWAYS" 2, else 0 (any case)
    exact_yes_no,     // exactly "YES" 1, exactly "NO" 0, else unchanged
    dir_structure,    // "DATE" 0, "DOMAIN" 1 (any case), else unchanged
    pop3_before_smtp, // exactly "NO" 0 (empties the two maps), "YES(Lan Only)" 1, "YES" 2
    account_capture,  // exactly "YES" 104, else 591
    postmaster,       // an address with text on both sides of "@" -> s_conf_smtp_postmaster
    ldap_type,        // "WINDOWS" -> "sAMAccountName", "LINUX" -> "uid" (any case)
    debug_pipe,       // console requests (see config_apply_debug_pipe)
    text_copy,        // text also kept in a SharedText
};

struct ConfigKeyDef {
    const char* key;
    NewFileValue new_kind;
    const char* new_value;     // for NewFileValue::literal
    const char* absent;        // default when absent after the read; nullptr = none
    int default_pos;           // place in the loader's list of defaults (1-based); 0 = not in it
    TypedRule rule;
    std::atomic<int>* typed;   // typed setting, or nullptr
    int typed_start;           // its value before any load
    int lo, hi, fallback;      // clamp parameters of the rule
    const char* info_line;     // information line of a rejected value, or nullptr
    SharedText* text_copy;     // for TypedRule::text_copy
    bool key_case_sensitive;   // the typed rule matches the key only as written
};

// Defaults of keys whose readers live in other layers; the new file writes
// them, and the readers fall back on them for an empty value.
inline constexpr const char* kDefaultBlocklistZone = "zen.spamhaus.org";
inline constexpr const char* kDefaultAddonBasePath = "/opt/LUMO";

// Every row; keys without a new-file line follow at the end.
std::span<const ConfigKeyDef> config_key_table();

// The row whose typed rule applies to `key` (ASCII case-insensitive unless
// the row says otherwise), or nullptr.
const ConfigKeyDef* config_find_key(std::string_view key);

// The text of a newly written config.ini: the header line, then one line
// per key (CR LF) sorted by key without regard to case, as the console's
// whole-file rewrite orders them, and the two stored passwords last (empty
// in a new file); the current values where a row asks for them.
std::string config_new_file_text();

// The rows with a default, in the loader's order.
std::vector<const ConfigKeyDef*> config_default_rows();

// Applies a row's typed rule to `value`. May replace `value` (the stored
// text: hours clamps, the emptied DEBUG_PIPE requests). Returns the
// information line to journal, or an empty text.
std::string config_apply_rule(const ConfigKeyDef& row, std::string& value);

// The number rule: leading decimal digits after blanks and an optional sign;
// 0 without digits; beyond 32 bits the largest value of that sign.
int config_to_int(std::string_view text);

// Sets every typed setting of the table to its start value (new process state).
void config_reset_typed_settings();

} // namespace qor
