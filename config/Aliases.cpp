// alias.ini and the helpers shared by the three list files.
#include "config/Aliases.h"

#include "config/KeyValueFile.h"
#include "core/FileSystem.h"
#include "core/Text.h"
#include "core/TextFile.h"
#include "platform/CaseFold.h"

#include <unistd.h>

namespace qor {

namespace {
constexpr std::string_view kFileName = "alias.ini";
// The header's own example; loaded only if someone uncomments it with
// different letter case.
constexpr std::string_view kExampleKey = "*@domain1.tld";
}  // namespace

std::string alias_header()
{
    return "# THIS FILE IS STORED IN UTF8 NO BOM\r\n"
           "# alias_email_address=existing_email_address\r\n"
           "# *@domain1.tld=*@domain2.tld to do whole domain alias\r\n";
}

int write_list_file(std::string_view file_name, std::string_view header, std::string_view text)
{
    std::string conf = APP_folder("CONF");
    if (conf.empty()) return 0;
    std::string whole(header);
    whole.append(text);
    return UTL_fs_write_to_file(UTL_str_trim_a(whole), conf + "/" + std::string(file_name)) ? 1 : 0;
}

std::string prepare_list_file(std::string_view file_name, std::string_view default_text)
{
    std::string conf = APP_folder("CONF");
    if (conf.empty()) return {};
    std::string path = conf + "/" + std::string(file_name);
    // The outcome of this write is not checked here: the path is returned either way, and a file
    // that could not be made shows up as a failed read in read_list_file.
    if (!UTL_fs_file_exists(path)) UTL_fs_write_to_file(default_text, path);
    return path;
}

bool read_list_file(const std::string& path, std::string& out, std::size_t limit)
{
    // Only a positive result counts as text read; zero and errors are told apart below.
    if (UTL_fs_read_text_file(path, out, limit) > 0) return true;
    // Nothing read: an empty file is a list without entries, a file that
    // cannot be opened is a failed read.
    out.clear();
    return UTL_fs_file_exists(path) && ::access(path.c_str(), R_OK) == 0;
}

TextMap parse_list_map(std::string_view text, std::string_view skip_key)
{
    TextMap map;
    for (const std::string& line : kvf_lines(text)) {
        KeyValueEntry e;
        if (!kvf_parse_line(line, KeyValueFlavor::list, e)) continue;
        std::string key, value;
        UTL_str_utf8_to_wide(e.key, key);
        UTL_str_utf8_to_wide(e.value, value);
        key = UTL_str_trim_w(key);
        value = UTL_str_trim_w(value);
        if (key.empty() || value.empty()) continue;
        // Compared before folding, so only the exact spelling is skipped; another letter case
        // passes and is stored under its folded key.
        if (!skip_key.empty() && key == skip_key) continue;
        map[casefold(key)] = value;
    }
    return map;
}

}  // namespace qor

using namespace qor;

int APP_write_alias(std::string_view text) { return write_list_file(kFileName, alias_header(), text); }

int APP_load_alias()
{
    TextMap map;
    int result = 0;
    try {
        std::string path = prepare_list_file(kFileName, alias_header());
        std::string text;
        if (!path.empty() && read_list_file(path, text, kListReadLimit)) {
            map = parse_list_map(text, kExampleKey);
            result = 1;
        }
    } catch (...) {
        map.clear();
        result = 0;
    }
    // The map is built apart and handed over whole, so lookups don't meet a half-filled list. This
    // also runs after a failure, so entries of an earlier load do not outlive a failed one.
    cmap_aliases.replace(std::move(map));
    return result;
}

int APP_resolve_alias(const std::string& address, std::string& target)
{
    std::string user, domain;
    UTL_str_split_first_w("@", address, user, domain);
    if (user.empty() || domain.empty()) return 0;

    // Both lookups use this one snapshot, so a reload between them cannot mix an old list with a
    // new one.
    auto aliases = cmap_aliases.snapshot();
    auto whole = aliases->find("*@" + domain);
    if (whole != aliases->end()) {
        std::string to_user, to_domain;
        UTL_str_split_first_w("@", whole->second, to_user, to_domain);
        if (to_user.empty() || to_domain.empty()) return 0;
        target = (to_user == "*" ? user : to_user) + "@" + to_domain;
        return 1;
    }
    auto exact = aliases->find(address);
    if (exact == aliases->end()) return 0;
    target = exact->second;
    return 1;
}
