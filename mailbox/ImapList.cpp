// IMAP LIST and LSUB: the reference and pattern joined into one virtual
// path, the folder tree walked with our own matcher ("*" any depth, "%" one
// level, every other character itself, names compared case-folded), folders
// of other departments hidden from department-bound archive accounts, and
// one line per folder.
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <vector>

#include "config/AccountLookup.h"
#include "config/AccountRecord.h"
#include "core/Text.h"
#include "core/Validators.h"
#include "mailbox/ImapCommands.h"
#include "mailbox/ImapFolders.h"
#include "message/ImapArgs.h"
#include "message/ImapFetchViews.h"
#include "message/ImapMailboxName.h"
#include "message/MountMap.h"
#include "platform/CaseFold.h"
#include "platform/PathResolver.h"

namespace {

// Set by an LSUB "" "*" of a session that has used DONE or APPEND, cleared
// by every other LIST or LSUB: LIST and LSUB then send each line on its own.
std::atomic<int> i_imap_list_immediate{0};

constexpr int kMaxDepth = 64;  // folder levels walked below the root

// True when the case-folded `name` matches the case-folded `pattern`: "*"
// stands for any run of characters, "%" for any run without "/".
bool pattern_matches(std::string_view pattern, std::string_view name)
{
    const std::size_t n = name.size();
    // reach[j]: the pattern read so far can stand for name[0, j).
    std::vector<char> reach(n + 1, 0), next(n + 1, 0);
    reach[0] = 1;
    for (char p : pattern) {
        std::fill(next.begin(), next.end(), 0);
        if (p == '*' || p == '%') {
            bool on = false;
            for (std::size_t j = 0; j <= n; ++j) {
                if (reach[j]) on = true;
                if (on) next[j] = 1;
                if (p == '%' && j < n && name[j] == '/') on = false;
            }
        } else {
            for (std::size_t j = 0; j < n; ++j)
                if (reach[j] && name[j] == p) next[j + 1] = 1;
        }
        reach.swap(next);
    }
    return reach[n] != 0;
}

struct ChildFolder {
    std::string name;  // as on disk
    std::string real;  // full real path
};

// The subfolders of a real folder (symbolic links are not followed: a link
// could lead out of the account's tree); with `subscribed_only` the
// unsubscribed ones are left out.
std::vector<ChildFolder> child_folders(const std::string& real, bool subscribed_only)
{
    std::vector<ChildFolder> out;
    DIR* d = ::opendir(real.c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = real + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (subscribed_only && APP_imap_folder_unsubscribed(path)) continue;
        out.push_back({std::move(name), std::move(path)});
    }
    ::closedir(d);
    return out;
}

struct ListWalk {
    explicit ListWalk(AppCmdProcessor& s) : session(s) {}
    AppCmdProcessor& session;
    bool subscribed_only = false;
    std::vector<std::string> segments;         // pattern levels as given
    std::vector<std::string> folded_segments;  // the same, case-folded
    std::map<std::string, std::string>* found = nullptr;  // virtual names without the leading "/"

    static std::string join(const std::string& prefix, const std::string& name)
    {
        return prefix.empty() ? name : prefix + "/" + name;
    }

    // Every folder below `real`, matched as a whole relative path against
    // `pattern` (the rest of the pattern from a level holding "*").
    void all_below(const std::string& real, const std::string& vprefix, const std::string& rel,
                   const std::string& pattern, int depth)
    {
        if (depth > kMaxDepth || session.IsStopping(2)) return;
        for (const ChildFolder& c : child_folders(real, subscribed_only)) {
            const std::string rel_name = join(rel, c.name);
            if (pattern_matches(pattern, qor::casefold(rel_name))) found->emplace(join(vprefix, rel_name), c.real);
            all_below(c.real, vprefix, rel_name, pattern, depth + 1);
        }
    }

    void walk(const std::string& real, const std::string& vprefix, std::size_t level, int depth)
    {
        if (level >= segments.size() || depth > kMaxDepth || session.IsStopping(2)) return;
        const std::string& folded = folded_segments[level];
        const bool last = level + 1 == segments.size();
        if (folded.find('*') != std::string::npos) {
            std::string rest;
            for (std::size_t i = level; i < folded_segments.size(); ++i) rest = join(rest, folded_segments[i]);
            all_below(real, vprefix, std::string(), rest, depth);
            return;
        }
        if (folded.find('%') != std::string::npos) {
            for (const ChildFolder& c : child_folders(real, subscribed_only)) {
                if (!pattern_matches(folded, qor::casefold(c.name))) continue;
                if (last) found->emplace(join(vprefix, c.name), c.real);
                else walk(c.real, join(vprefix, c.name), level + 1, depth + 1);
            }
            return;
        }
        // A plain level: the folder of that name, found without regard to case.
        if (!qor::path_component_is_safe(segments[level])) return;
        auto on_disk = qor::find_component_ci(real, segments[level]);
        if (!on_disk) return;
        const std::string path = real + "/" + *on_disk;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
        if (subscribed_only && APP_imap_folder_unsubscribed(path)) return;
        if (last) found->emplace(join(vprefix, *on_disk), path);
        else walk(path, join(vprefix, *on_disk), level + 1, depth + 1);
    }
};

// true when a folder below `real` (at any depth) is subscribed.
bool subscribed_below(const std::string& real, int depth)
{
    if (depth > kMaxDepth) return false;
    for (const ChildFolder& c : child_folders(real, false))
        if (!APP_imap_folder_unsubscribed(c.real) || subscribed_below(c.real, depth + 1)) return true;
    return false;
}

std::string account_value(const AccountRecord& r, const char* key)
{
    auto it = r.find(key);
    return it == r.end() ? std::string() : UTL_str_trim_a(it->second);
}

}  // namespace

int AppCmdProcessor::IMAP_ZZZZ_list_folders(const std::string& virtual_path, int recursive, int exact,
                                           int subscribed_only,
                                           std::map<std::string, std::string>& found)
{
    (void)recursive;
    (void)exact;
    // The pattern's levels decide how deep the walk goes.
    std::string pattern = virtual_path;
    while (!pattern.empty() && pattern.front() == '/') pattern.erase(0, 1);
    if (pattern.empty()) return 1;
    ListWalk w(*this);
    w.subscribed_only = subscribed_only != 0;
    w.found = &found;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = pattern.find('/', start);
        std::string seg = pattern.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // INBOX is canonical in upper case whatever case the client writes.
        w.segments.push_back(seg);
        w.folded_segments.push_back(qor::casefold(seg));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::vector<std::string> roots;
    if (!UTL_vfs_map_to_real_paths("/", MountMap, roots, i_wipe_mode)) return 1;
    for (const std::string& root : roots) {
        if (IsStopping(2)) break;
        w.walk(root, std::string(), 0, 0);
    }
    return 1;
}

int AppCmdProcessor::IMAP_LIST(const std::string& word, const std::string& tag, const std::string& args)
{
    const std::string reply_word = qor::ascii_iequal(word, "LIST") ? "LIST" : "LSUB";
    const bool lsub = reply_word == "LSUB";
    try {
        std::string reference, pattern;
        try {
            UTL_imap_split_arguments(' ', args, reference, pattern);
        } catch (...) {
            SendDirectMsgThread(tag + " BAD " + reply_word + " failed, argument error\r\n");
            return 0;
        }
        const bool immediate = lsub && reference.empty() && pattern == "*" && s_imap_done_mark == "DONE";
        i_imap_list_immediate = immediate ? 1 : 0;
        const std::string done = tag + " OK " + reply_word + " completed successfully\r\n";

        if (reference.empty() && pattern.empty()) {
            if (!lsub) SendDirectMsgThread("* LIST (\\Noselect) \"/\" \"\"\r\n" + done);
            else SendDirectMsgThread(done);
            return 0;
        }
        if (reference.empty()) reference = "/";
        else reference = APP_imap_wire_to_name(*this, reference);
        if (reference.front() != '/') reference.insert(0, "/");
        if (pattern != "*") pattern = APP_imap_wire_to_name(*this, pattern);

        std::string virtual_path;
        if (!UTL_vfs_resolve_path(reference, pattern, virtual_path, 0)) {
            SendDirectMsgThread(done);
            return 0;
        }
        if (UTL_str_has_forbidden_chars(virtual_path, 5)) {
            SendDirectMsgThread(tag + " NO " + reply_word +
                                " failed, illegal character(s) found in reference or mailbox name\r\n");
            return 0;
        }

        // LSUB walks the whole tree: a subscribed folder below one that is
        // not must still be found, and with a "%" at the pattern's last level
        // that unsubscribed parent is listed \Noselect.
        std::map<std::string, std::string> found;
        IMAP_ZZZZ_list_folders(virtual_path, virtual_path.find('*') != std::string::npos ? 1 : 0,
                               virtual_path.find_first_of("*%") == std::string::npos ? 1 : 0, 0, found);
        const std::string last_level = virtual_path.substr(virtual_path.rfind('/') + 1);
        const bool percent_last = last_level.find('%') != std::string::npos && last_level.find('*') == std::string::npos;
        if (IsStopping(2)) return 0;

        // Department-bound archive accounts see only their department.
        const std::string group = account_value(cmap_account, "GROUP");
        const std::string domain = account_value(cmap_account, "DOMAIN");
        const std::string department = account_value(cmap_account, "DEPARTMENT");
        const bool department_filter = (group == "BACKUP_MANAGER" || group == "BACKUP_VIEWER") &&
                                       !domain.empty() && !department.empty();
        std::map<std::string, bool> shown_cache;
        auto shown = [&](const std::string& name) {
            if (!department_filter) return true;
            const std::string first = qor::casefold(name.substr(0, name.find('/')));
            if (first == "inbox" || first == "inbound" || first == "outbound") return true;
            auto it = shown_cache.find(first);
            if (it != shown_cache.end()) return it->second;
            bool show = true;
            AccountRecord other;
            if (APP_is_user_present(domain, first, &other, 0) == 1)
                show = qor::casefold_equal(account_value(other, "DEPARTMENT"), department);
            shown_cache[first] = show;
            return show;
        };

        std::string reply;
        for (const auto& [name, real] : found) {
            if (IsStopping(2)) return 0;
            if (!shown(name)) continue;
            std::string attributes = "()";
            if (lsub && APP_imap_folder_unsubscribed(real)) {
                if (!percent_last || !subscribed_below(real, 0)) continue;
                attributes = "(\\Noselect)";
            }
            std::string wire = name;
            if (i_utf8_mode == 0 && (UTL_str_has_8bit_chars(name) || name.find('&') != std::string::npos))
                UTL_imap_encode_mutf7(wire, name);
            const std::string line =
                "* " + reply_word + " " + attributes + " \"/\" " + UTL_imap_quote_string_a(wire, i_utf8_mode) + "\r\n";
            if (i_imap_list_immediate.load()) SendDirectMsgThread(line);
            else reply += line;
        }
        SendDirectMsgThread(reply + done);
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::IMAP_LIST");
        if (!IsStopping(2)) SendDirectMsgThread(tag + " NO " + reply_word + " failed\r\n");
    }
    return 0;
}
