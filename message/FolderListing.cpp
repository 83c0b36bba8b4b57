/*
 * Orders mail file names and string lists, and turns one directory entry into the texts of a
 * folder listing. Sorting works on indices: sorted_order folds case once per text and hands back
 * positions, which the list sort uses to move strings and the key/value sort uses to walk pairs
 * group by group. Message names have two readers, a strict one that checks every field and a
 * lenient one that only cuts out the UID field and feeds the UID sort. combine_dirlist_map takes
 * times from the entry's modification time, in two forms: the plain instant for the mail date and
 * local calendar fields for the other texts. Nothing is shared between calls except the trace
 * level, which is only read.
 */
#include "message/FolderListing.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <numeric>

#include "core/FileSystem.h"
#include "core/Trace.h"
#include "message/MailDate.h"
#include "platform/CaseFold.h"

namespace {

// Plain range test, so the result does not depend on the locale and bytes above 0x7F (negative
// where char is signed) are simply not digits.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Compares two case-folded texts, the shorter one padded with blanks.
int padded_compare(const std::string& a, const std::string& b)
{
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Compared as unsigned bytes, so UTF-8 bytes above 0x7F sort after ASCII. The padding
        // makes "ab" equal to "ab ", while "ab" followed by a tab sorts before "ab", since a tab
        // is below a blank.
        const unsigned char ca = i < a.size() ? static_cast<unsigned char>(a[i]) : ' ';
        const unsigned char cb = i < b.size() ? static_cast<unsigned char>(b[i]) : ' ';
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return 0;
}

// The order of `texts` as UTL_str_sort_string_list gives it, as indices.
std::vector<std::size_t> sorted_order(const StringArray& texts, int descending)
{
    std::vector<std::string> folded;
    folded.reserve(texts.size());
    // Folding up front costs one pass over the texts instead of one per comparison.
    for (const std::string& t : texts) folded.push_back(qor::casefold(t));
    std::vector<std::size_t> order(texts.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const int c = padded_compare(folded[x], folded[y]);
        // Descending swaps the test rather than reversing the result, so equal texts keep their
        // input order in both directions. The strict < or > is required: a test that is true for
        // equal texts would break the sort.
        return descending == 1 ? c > 0 : c < 0;
    });
    return order;
}

// Local calendar fields of a file's time as a file time holding them as
// given (the form the text formatters take).
bool local_filetime(const struct timespec& ts, FileTime* out)
{
    const auto tp = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                        std::chrono::nanoseconds(ts.tv_nsec)));
    CivilTime civil;
    int offset = 0;
    if (!UTL_time_to_local(tp, &civil, &offset)) return false;
    // The result holds local clock fields, not a true instant, so a formatter that converts zones
    // would shift it a second time.
    return UTL_time_civil_to_filetime(civil, out);
}

// Keeps the instant itself, without the shift to local fields that local_filetime makes.
FileTime filetime_of(const struct timespec& ts)
{
    return UTL_time_filetime_from(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                        std::chrono::nanoseconds(ts.tv_nsec))));
}

std::string join_path(std::string folder, const std::string& name)
{
    UTL_fs_trim_trailing_backslash(folder);
    // The root keeps its slash when trimmed, so the general form would give "//name".
    if (folder == "/") return "/" + name;
    return folder + "/" + name;
}

}  // namespace

// ---- Stored-message file names ---------------------------------------------

bool UTL_imap_parse_message_file_name(std::string_view name, MessageFileNameParts* out)
{
    // 18 + "-" + UID + "-" + 8 + ".eml"
    if (name.size() < 18 + 1 + 1 + 1 + 8 + 4) return false;
    // The length test above guarantees at least 33 characters, so these 18 and the "-" after them
    // can be indexed without further checks.
    for (std::size_t i = 0; i < 18; ++i)
        if (!is_digit(name[i])) return false;
    if (name[18] != '-') return false;
    std::size_t i = 19;
    std::uint64_t uid = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (i < name.size() && is_digit(name[i])) {
        const std::uint64_t d = static_cast<std::uint64_t>(name[i] - '0');
        // Tests before multiplying, so uid never wraps. With uid at 1844674407370955161 a next
        // digit 5 still fits (the 64-bit maximum ends in 5), but a 6 lowers the limit to ...160
        // and the name is rejected.
        if (uid > (kMax - d) / 10) return false;
        uid = uid * 10 + d;
        ++i;
    }
    const std::size_t uid_len = i - 19;
    if (uid_len == 0 || uid_len > 20 || i >= name.size() || name[i] != '-') return false;
    ++i;
    // Exactly 12 characters must remain, which keeps the flag and suffix reads in range and
    // rejects anything after ".eml".
    if (name.size() - i != 8 + 4) return false;
    for (std::size_t k = 0; k < 8; ++k)
        if (qor::ascii_toupper(name[i + k]) != kMessageFlagLetters[k]) return false;
    if (!qor::ascii_iequal(name.substr(i + 8), ".eml")) return false;
    // Filled only after the last check, so a rejected name leaves *out as it was.
    if (out) {
        out->stamp.assign(name.substr(0, 18));
        out->uid_text.assign(name.substr(19, uid_len));
        out->uid = uid;
        out->flags.assign(name.substr(i, 8));
    }
    return true;
}

bool UTL_imap_message_file_uid_field(std::string_view name, std::string_view* field)
{
    std::size_t first = name.find('-');
    if (first == std::string_view::npos) return false;
    while (first < name.size() && name[first] == '-') ++first;  // a run of "-" is one separator
    // For "a--17-x" the field is "17". For "a-" the start has reached the end of the name, the
    // field is empty and the result is false.
    std::size_t end = name.find('-', first);
    if (end == std::string_view::npos) end = name.size();
    if (end == first) return false;
    if (field) *field = name.substr(first, end - first);
    return true;
}

void UTL_imap_sort_files_by_uid(const qor::TextMap* files, StringArray* out)
{
    if (!files || !out) return;
    try {
        // Points at the map's own keys instead of copying them; this holds because the map is not
        // changed here.
        std::vector<std::pair<std::uint64_t, const std::string*>> order;
        order.reserve(files->size());
        for (const auto& kv : *files) {
            std::string_view field;
            if (!UTL_imap_message_file_uid_field(kv.first, &field)) continue;
            std::uint64_t uid = 0;
            for (char c : field) {
                if (!is_digit(c)) break;
                const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
                // Clamps at the 64-bit maximum instead of wrapping, so an oversized UID sorts
                // last; further digits leave it there. A field that starts with a non-digit counts
                // as 0 and sorts first.
                uid = uid > (std::numeric_limits<std::uint64_t>::max() - d) / 10
                          ? std::numeric_limits<std::uint64_t>::max()
                          : uid * 10 + d;
            }
            order.emplace_back(uid, &kv.first);
        }
        // The name breaks ties, so the order is fully determined even though std::sort is not
        // stable.
        std::sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
            return x.first != y.first ? x.first < y.first : *x.second < *y.second;
        });
        for (const auto& entry : order) out->push_back(*entry.second);
    } catch (const std::exception&) {
        // stops silently; what was appended stays
    }
}

// ---- Ordering of texts -----------------------------------------------------

void UTL_str_sort_string_list(StringArray& list, int descending)
{
    if (list.size() < 2) return;
    const std::vector<std::size_t> order = sorted_order(list, descending);
    StringArray sorted;
    sorted.reserve(list.size());
    // Each index occurs once, so each string is moved from exactly once.
    for (std::size_t i : order) sorted.push_back(std::move(list[i]));
    list = std::move(sorted);
}

void UTL_str_sort_key_value_pairs(const std::vector<std::pair<std::string, std::string>>& pairs,
                                  StringArray* out, int descending, int mode)
{
    if (!out) return;
    try {
        if (mode == 0) {
            for (const auto& kv : pairs) out->push_back(kv.first);
            UTL_str_sort_string_list(*out, descending);
            return;
        }
        if (mode != 1) return;
        StringArray values;
        // Exact comparison keeps "A" and "a" as separate groups, although the sort below treats
        // them as equal.
        for (const auto& kv : pairs)
            if (std::find(values.begin(), values.end(), kv.second) == values.end()) values.push_back(kv.second);
        UTL_str_sort_string_list(values, descending);
        StringArray keys;
        for (const auto& kv : pairs) keys.push_back(kv.first);
        // Sorted once and then filtered per value. Pairs b=1, a=2, c=1 give the values 1, 2 and
        // the key order a, b, c, so the output is b, c, a.
        const std::vector<std::size_t> key_order = sorted_order(keys, descending);
        for (const std::string& value : values)
            for (std::size_t k : key_order)
                if (pairs[k].second == value) out->push_back(pairs[k].first);
    } catch (const std::exception&) {
        // stops silently; what was appended stays
    }
}

void UTL_imap_copy_fileno_to_msg_seq_list(const qor::TextMap* map, StringArray* out)
{
    if (!out) return;
    try {
        // Cleared before the map is tested, so a null map still leaves an empty list.
        out->clear();
        if (!map) return;
        for (const auto& kv : *map)
            if (!kv.first.empty()) out->push_back(kv.first);
    } catch (const std::exception&) {
        if (i_conf_debug_level.load() > 0) UTL_log_trace("<EXCEPTION> UTL_imap_copy_fileno_to_msg_seq_list");
    }
}

void UTL_fs_trim_trailing_backslash(std::string& path)
{
    if (path.size() > 1 && path.back() == '/') path.pop_back();
}

int UTL_ftp_format_list_date(std::string* out, const FileTime& when)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    CivilTime t;
    // The month range check protects the index into kMonths.
    if (!out || !UTL_time_filetime_to_civil(when, &t) || t.month < 1 || t.month > 12) return 0;
    char buf[64];
    // Both forms have the same width for a four-digit year, "Mar 07 10:05" and "Mar 07  2023", so
    // listing columns line up. The year is compared with the local one, so `when` should hold
    // local fields.
    if (t.year == UTL_time_local_now().year)
        std::snprintf(buf, sizeof buf, "%s %.2d %.2d:%.2d", kMonths[t.month - 1], t.day, t.hour, t.minute);
    else
        std::snprintf(buf, sizeof buf, "%s %.2d %5d", kMonths[t.month - 1], t.day, t.year);
    *out = buf;
    return 1;
}

// ---- Directory entries -----------------------------------------------------

int combine_dirlist_map(int include_dot_names, const DirEntry& entry, const std::string& base_folder,
                        const std::string* mount_path, const DirListMaps& maps)
{
    const std::string& name = entry.name;
    if (name == "." || name == "..") return 1;
    if (!name.empty() && name[0] == '.' && include_dot_names != 1) return 1;

    // A failed value only turns this to 0; the remaining maps are still filled.
    int result = 1;
    try {
        // With a status from lstat, a symbolic link to a folder is not a folder here: it gets type
        // "-" and no subfolder mount.
        const bool is_folder = S_ISDIR(entry.st.st_mode);
        if (maps.short_names) (*maps.short_names)[name] = std::string();
        if (maps.sizes) {
            std::string size;
            if (UTL_fs_find_data_size_text(entry.st, size))
                (*maps.sizes)[name] = size;
            else
                result = 0;
        }
        if (maps.creation_date) {
            const FileTime created = filetime_of(entry.st.st_mtim);
            std::string text;
            if (UTL_email_format_date(&created, &text))
                (*maps.creation_date)[name] = text;
            else
                result = 0;
        }
        FileTime local{};
        // Converted once for the three maps that need local fields. A failure affects the result
        // only when one of those maps was asked for.
        const bool have_local = local_filetime(entry.st.st_mtim, &local);
        auto put_time = [&](qor::TextMap* map) {
            if (!map) return;
            std::string text;
            if (have_local && UTL_time_format_filetime_w(&text, &local))
                (*map)[name] = text;
            else
                result = 0;
        };
        put_time(maps.last_write_time);
        put_time(maps.creation_time);
        if (maps.list_date) {
            std::string text;
            if (have_local && UTL_ftp_format_list_date(&text, local))
                (*maps.list_date)[name] = text;
            else
                result = 0;
        }
        if (maps.types) (*maps.types)[name] = is_folder ? "d" : "-";
        const std::string full = join_path(base_folder, name);
        if (maps.full_paths) (*maps.full_paths)[name] = full;
        if (mount_path && (maps.virtual_paths || maps.subfolder_mounts)) {
            const std::string vpath = join_path(*mount_path, name);
            if (maps.virtual_paths) (*maps.virtual_paths)[name] = vpath;
            // Keyed by virtual path rather than by name, so equal names under different mount
            // paths do not overwrite each other.
            if (maps.subfolder_mounts && is_folder) (*maps.subfolder_mounts)[vpath] = full;
        }
    } catch (const std::exception&) {
        if (i_conf_debug_level.load() > 0) UTL_log_trace("<EXCEPTION> combine_dirlist_map");
    }
    return result;
}
