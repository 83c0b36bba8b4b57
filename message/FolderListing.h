#pragma once
// Turning directory contents and string maps into ordered lists:
//  - combine_dirlist_map spreads one directory entry over the per-attribute
//    listing maps a folder scan keeps (sizes, times, type, paths);
//  - the stored-message file name (MessageFileName) reader and the ordering
//    of message files by UID;
//  - the case-insensitive ordering of string lists and map keys that the
//    console and the filter rules use;
//  - small helpers: map keys into an array, the trailing-separator trim, the
//    directory-listing date.
// None keeps state between calls.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/AppState.h"
#include "core/Text.h"
#include "core/Time.h"

// ---- Stored-message file names ---------------------------------------------

// The parts of a stored message's name:
// "<YYYYMMDDhhmmss><mmm0>-<UID>-<eight flag letters>.eml", e.g.
// "202403071005000420-17-aFdSTrxv.eml". The flag letters stand in the order
// A F D S T R X V (answered, flagged, deleted, seen, draft, recent, spam mark,
// spare), upper case meaning set.
struct MessageFileNameParts {
    std::string stamp;     // the 18 digits of the storing time (UTC)
    std::string uid_text;  // the UID as written (leading zeros kept)
    std::uint64_t uid = 0; // its value
    std::string flags;     // the eight letters as written
};

// The flag letters in their order, upper case.
inline constexpr std::string_view kMessageFlagLetters = "AFDSTRXV";

// Strict reading of a stored message's name: 18 digits, "-", 1 to 20 digits
// of UID (leading zeros allowed, value within 64 bits), "-", the eight flag
// letters each in its place in either case, ".eml" (any case). true with
// *out filled (out may be null), false otherwise.
bool UTL_imap_parse_message_file_name(std::string_view name, MessageFileNameParts* out);

// The UID field as folder listings read it, leniently: the second
// "-"-separated field of the name (after the first "-", up to the next "-"
// or the end), runs of "-" counting as one. false when the name has no
// "-" or that field is empty.
bool UTL_imap_message_file_uid_field(std::string_view name, std::string_view* field);

// Appends the keys of `files` (message file names) to `out` in ascending
// order of their UID: the UID field read as a decimal number up to its first
// non-digit (leading zeros allowed, so "007" is 7). Names without a UID field
// are left out. Names with the same UID are each listed once, ordered by
// name. Nothing happens when either argument is null.
void UTL_imap_sort_files_by_uid(const qor::TextMap* files, StringArray* out);

// ---- Ordering of texts -----------------------------------------------------

// Sorts the list in place without regard to case (Unicode simple case fold),
// a shorter entry comparing as if padded with blanks to the longer one;
// descending when the flag is 1. Equal entries keep their order.
void UTL_str_sort_string_list(StringArray& list, int descending);

// The keys of a map appended to `out`:
//  - mode 0: all keys, and then the whole of `out` sorted with
//    UTL_str_sort_string_list and the descending flag;
//  - mode 1: grouped by value: the distinct values (compared exactly) in the
//    order of UTL_str_sort_string_list, and for each the keys holding exactly
//    that value, in key order (both orders reversed when descending);
//  - other modes do nothing.
// The pairs form is the one implementation; the template takes any map of
// text to text (TextMap, ConfigMap, ...). Nothing happens when out is null.
void UTL_str_sort_key_value_pairs(const std::vector<std::pair<std::string, std::string>>& pairs,
                                  StringArray* out, int descending, int mode);
template <class Map>
void UTL_str_sort_map_keys(const Map* map, StringArray* out, int descending, int mode)
{
    if (!map || !out) return;
    std::vector<std::pair<std::string, std::string>> pairs(map->begin(), map->end());
    UTL_str_sort_key_value_pairs(pairs, out, descending, mode);
}

// Empties `out`, then appends every non-empty key of the map in the map's
// iteration order. Nothing happens when out is null.
void UTL_imap_copy_fileno_to_msg_seq_list(const qor::TextMap* map, StringArray* out);

// Removes one trailing "/" from a folder path longer than one character
// ("/" alone stays). The name is the one callers know it by; paths use "/".
void UTL_fs_trim_trailing_backslash(std::string& path);

// The directory-listing date of a time taken as given (no zone conversion):
// "%s %.2d %.2d:%.2d" (English month abbreviation, day, hour, minute) when
// its year is the current local year, else "%s %.2d %5d" (month, day, year).
// 1, or 0 with out unchanged when the time cannot be converted.
int UTL_ftp_format_list_date(std::string* out, const FileTime& when);

// ---- Directory entries -----------------------------------------------------

// One entry of a folder as a scan sees it: its name and its status (lstat or
// stat). A file's creation time is its modification time.
struct DirEntry {
    std::string name;
    struct stat st {};
};

// The listing maps of a folder scan, each keyed by the entry's name (the
// subfolder mounts by virtual path). Any of them may be null.
struct DirListMaps {
    qor::TextMap* short_names = nullptr;       // always "": Linux keeps no 8.3 names
    qor::TextMap* creation_date = nullptr;     // RFC 2822 local date
    qor::TextMap* last_write_time = nullptr;   // local "%.2d:%.2d:%.2d %d-%.2d-%.2d"
    qor::TextMap* creation_time = nullptr;     // local, same form
    qor::TextMap* list_date = nullptr;         // local, UTL_ftp_format_list_date form
    qor::TextMap* sizes = nullptr;             // decimal size in bytes
    qor::TextMap* types = nullptr;             // "d" folder, "-" anything else
    qor::TextMap* virtual_paths = nullptr;     // mount path + "/" + name
    qor::TextMap* full_paths = nullptr;        // base folder + "/" + name
    qor::TextMap* subfolder_mounts = nullptr;  // folders only: virtual path -> full path
};

// Spreads one directory entry over the given maps. "." and ".." are always
// skipped, other names beginning with "." unless include_dot_names is 1; a
// skipped entry changes nothing and gives 1. The virtual path and the
// subfolder mount are stored only when a mount path is given. Returns 1 when
// every value asked for could be formatted, 0 when a time or size value could
// not (that map gets no value; the others are still filled).
int combine_dirlist_map(int include_dot_names, const DirEntry& entry, const std::string& base_folder,
                        const std::string* mount_path, const DirListMaps& maps);
