#pragma once
// Filter-rule files: one rule per file "<name>.ini" in the filter folder
// (folder key "FILTER"), and the rule list cmap_filters (core/AppState.h):
// case-folded file name -> file name as found on disk.
//
// A rule file is UTF-8 without byte-order mark with CR LF lines: the two
// header lines "# THIS FILE IS STORED IN UTF8 NO BOM" and
// "# MAX 1000 CONDITIONS PER FILE", then KEY=VALUE lines with the keys in
// ascending order (ASCII letters compared without case). Everything after the
// first "=" is the value, "#" and "=" included. Keys compare exactly.
//
// The rule list is a snapshot: APP_load_filter_list scans the folder into a
// new map and publishes it in one step, so an engine pass that takes
// cmap_filters.snapshot() sees the old list or the new one, whole, and keeps
// it for the whole pass.

#include "core/AppState.h"

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

// Raised while the list is being published. The rebuild never leaves an empty
// or half-built list behind it, so this stays 0 and an engine pass that tests
// it is never turned away.
extern std::atomic<bool> i_filters_loading;

// The rebuild's re-entry guard (taken by one test-and-set).
extern std::atomic<int> i_filter_list_busy;

namespace qor {

inline constexpr std::string_view kFilterRuleHeader =
    "# THIS FILE IS STORED IN UTF8 NO BOM\r\n# MAX 1000 CONDITIONS PER FILE\r\n";

// Rule files are read up to this many bytes.
inline constexpr std::size_t kFilterRuleReadLimit = 65536;

// The keys of a rule map in the order the writer puts them: ascending, ASCII
// letters compared without case (a key that is a prefix of another comes
// first); keys equal but for case keep their byte order.
std::vector<std::string> filter_rule_key_order(const TextMap& rule);

}  // namespace qor

// Reads the rule file at `path` into `rule`, adding to what it holds (a
// repeated key keeps its last value; a line without "=" is a key with an empty
// value). Then the defaults: CONDITION_SELECTOR missing or neither "AND" nor
// "OR" in any letter case becomes "AND"; RULEENABLED and RULECONTINUE missing
// or empty become "YES". 1 when read; 0 when `rule` is null or the file cannot
// be read (the map is then unchanged).
int APP_load_filter_rule(const std::string& path, qor::TextMap* rule);

// Writes the rule: the two header lines, then "KEY=VALUE" CR LF for every
// non-empty key in the writer's order. A CR or LF inside a value is written as
// a blank (a line break would cut the value and start a stray key). 1 written;
// 0 when `rule` is null, the path is empty or the write failed.
int APP_write_filter_rule(const std::string& path, const qor::TextMap* rule);

// Rebuilds cmap_filters from the "*.ini" files (ending compared without case)
// of the filter folder; returns at once while another rebuild runs. A missing
// folder gives an empty list.
void APP_load_filter_list();

// The path of the rule file `file_name` (e.g. "Spam.ini") in the filter
// folder, resolved case-insensitively to an existing file. 1 with `path` set;
// 0 when the folder map has no "FILTER" or the name is not one safe path
// component (empty, ".", "..", "/", NUL or control characters).
int APP_get_filter_rule_path(std::string_view file_name, std::string& path);
