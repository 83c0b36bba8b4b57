// Filter-rule files: reader, writer, the rule list and rule-file paths.
#include "config/FilterFiles.h"

#include "config/KeyValueFile.h"
#include "core/FileSystem.h"
#include "core/Text.h"
#include "core/TextFile.h"
#include "platform/CaseFold.h"
#include "platform/PathResolver.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

std::atomic<bool> i_filters_loading{false};
std::atomic<int> i_filter_list_busy{0};

namespace qor {

std::vector<std::string> filter_rule_key_order(const TextMap& rule)
{
    std::vector<std::string> keys;
    keys.reserve(rule.size());
    for (const auto& kv : rule) keys.push_back(kv.first);
    // Stable over the map's byte order, so keys equal but for case keep it.
    std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
        return ascii_casecmp(a, b) < 0;
    });
    return keys;
}

namespace {

bool ends_with_ini(std::string_view name)
{
    // The length test comes first because size() - 4 would wrap around for a shorter name. A file
    // called just ".ini" passes.
    return name.size() >= 4 && ascii_iequal(name.substr(name.size() - 4), ".ini");
}

// Closes the folder and clears the re-entry guard on every way out.
struct ListScan {
    // Stays null when the folder is unknown or cannot be opened, and closedir is then skipped.
    DIR* dir = nullptr;
    ~ListScan()
    {
        if (dir) ::closedir(dir);
        // The guard object lives until APP_load_filter_list returns, so the flag drops only after
        // the new list has been published.
        i_filter_list_busy = 0;
    }
};

}  // namespace

}  // namespace qor

using namespace qor;

int APP_load_filter_rule(const std::string& path, TextMap* rule)
{
    if (!rule) return 0;
    std::string text;
    // Leaving here keeps the map untouched; not even the defaults below are filled in.
    if (UTL_fs_read_text_file(path, text, kFilterRuleReadLimit) <= 0) return 0;
    for (const KeyValueEntry& e : kvf_parse(text, KeyValueFlavor::config)) {
        if (e.key.empty()) continue;
        std::string key, value;
        UTL_str_utf8_to_wide(e.key, key);
        UTL_str_utf8_to_wide(e.value, value);
        key = UTL_str_trim_w(key);
        // Tested again because a key made only of blanks becomes empty through the trimming.
        if (key.empty()) continue;
        (*rule)[key] = UTL_str_trim_w(value);
    }
    // An accepted selector keeps its spelling, so "or" stays "or" and readers have to compare
    // without case. The defaults look at the whole map, including entries the caller had put there
    // before.
    auto selector = rule->find("CONDITION_SELECTOR");
    if (selector == rule->end() ||
        !(ascii_iequal(selector->second, "AND") || ascii_iequal(selector->second, "OR")))
        (*rule)["CONDITION_SELECTOR"] = "AND";
    for (const char* key : {"RULEENABLED", "RULECONTINUE"}) {
        // Only a missing or empty value is replaced, so "NO" stays. Values were trimmed above, so
        // a line with nothing but blanks after "=" also ends up as "YES".
        auto it = rule->find(key);
        if (it == rule->end() || it->second.empty()) (*rule)[key] = "YES";
    }
    return 1;
}

int APP_write_filter_rule(const std::string& path, const TextMap* rule)
{
    if (!rule || path.empty()) return 0;
    std::string text(kFilterRuleHeader);
    for (const std::string& key : filter_rule_key_order(*rule)) {
        if (key.empty()) continue;
        std::string value = rule->at(key);
        // Each character is replaced by itself, so "a\r\nb" is written with two blanks between the
        // letters.
        std::replace(value.begin(), value.end(), '\r', ' ');
        std::replace(value.begin(), value.end(), '\n', ' ');
        text.append(key).append("=").append(value).append("\r\n");
    }
    std::string utf8;
    UTL_str_wide_to_utf8(text, utf8);
    return UTL_fs_write_text_as_utf8(utf8, path) ? 1 : 0;
}

void APP_load_filter_list()
{
    int expected = 0;
    // Must stay ahead of the ListScan object: a call turned away here would otherwise clear the
    // flag of the rebuild still running.
    if (!i_filter_list_busy.compare_exchange_strong(expected, 1)) return;
    ListScan scan;
    TextMap found;
    std::vector<std::string> names;
    try {
        std::string folder = APP_folder("FILTER");
        if (!folder.empty()) scan.dir = ::opendir(folder.c_str());
        if (scan.dir) {
            // Sorted so that of two names equal but for case the same one
            // wins on every scan.
            while (dirent* d = ::readdir(scan.dir)) {
                std::string name = d->d_name;
                if (!ends_with_ini(name) || !path_component_is_safe(name)) continue;
                struct stat st;
                // Looks the name up relative to the open folder and follows symbolic links, so a
                // link to a regular file counts while a folder named "x.ini" does not.
                if (::fstatat(::dirfd(scan.dir), d->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode))
                    continue;
                names.push_back(std::move(name));
            }
        }
    } catch (...) {
        // What was found so far is published.
    }
    try {
        std::sort(names.begin(), names.end());
        // The last of two colliding names wins: "SPAM.ini" sorts before "Spam.ini", both fold to
        // "spam.ini", and the entry ends up as "Spam.ini".
        for (std::string& name : names) found[casefold(name)] = std::move(name);
    } catch (...) {
    }
    // One step: an engine pass holds the old list or the new one, never none.
    cmap_filters.replace(std::move(found));
}

int APP_get_filter_rule_path(std::string_view file_name, std::string& path)
{
    std::string folder = APP_folder("FILTER");
    if (folder.empty() || !path_component_is_safe(file_name)) return 0;
    std::optional<std::string> joined = safe_path_join(folder, file_name);
    // On either failure `path` keeps what the caller had in it.
    if (!joined) return 0;
    path = std::move(*joined);
    return 1;
}
