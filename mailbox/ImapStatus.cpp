// IMAP STATUS and the counting core: the command answers a folder's counts
// from a fresh listing (cached by the folder's time text, which moves with
// every change, to the nanosecond and with this process's change counter);
// the change report brings the session's index of the selected folder up to
// date by UID and says what changed.
#include <mutex>
#include <unordered_map>
#include <utility>

#include "config/AccountLookup.h"
#include "config/AccountRecord.h"
#include "core/FileSystem.h"
#include "core/Text.h"
#include "core/Validators.h"
#include "delivery/LocalDelivery.h"
#include "mailbox/ImapCommands.h"
#include "mailbox/ImapMessageCommands.h"
#include "mailbox/MessageIndex.h"
#include "message/ImapArgs.h"
#include "message/ImapFetchViews.h"
#include "message/ImapMailboxName.h"
#include "platform/CaseFold.h"

namespace {

// Produces message counts in two ways. A client's STATUS resolves the name to one or more real
// folders, takes each one's counts from a cache shared by the sessions or from a new listing, and
// adds them up. The change report instead lists the selected folder, merges the result into the
// session's index under cs_message_index, and turns the differences into untagged lines. An
// internal STATUS call goes straight to that report, and a client's STATUS also runs it through
// APP_imap_change_lines just before replying.
struct FolderCounts {
    std::int32_t messages = 0;
    std::int32_t recent = 0;
    std::int32_t unseen = 0;
};

// Counts of one flags text: a message has eight flag letters with "d" or
// "D" at letter 3; recent and unseen leave deleted messages out.
void count_flags(const std::string& flags, FolderCounts& c)
{
    // The index is zero-based, so letter 3 is flags[2]. A message marked deleted still adds to
    // messages.
    if (flags.size() != 8 || (flags[2] != 'd' && flags[2] != 'D')) return;
    ++c.messages;
    if (UTL_mailbox_flags_recent(flags)) ++c.recent;
    if (UTL_mailbox_flags_unseen(flags)) ++c.unseen;
}

// The STATUS cache: folder key -> the time text the counts were made at and
// the counts. A changed folder has another time text and is counted again.
struct CachedCounts {
    std::string time_text;
    FolderCounts counts;
};
// Held for the lookup and for the store but not during the listing, so a slow folder doesn't block
// other sessions. Two sessions may count the same folder at once, and the later store wins.
std::mutex g_status_mu;
std::unordered_map<std::string, CachedCounts> cmap_status_cache;
constexpr std::size_t kStatusCacheMax = 20000;

} // namespace

// Gives the flag names for a FETCH line, separated by spaces. Only a capital letter in its own
// place counts as set: "AfdStr" gives "\Answered \Seen". A text too short for a position simply
// lacks that flag.
std::string APP_imap_flag_list(std::string_view flags)
{
    static const struct {
        std::size_t pos;
        char letter;
        const char* name;
    } table[] = {{0, 'A', "\\Answered"}, {1, 'F', "\\Flagged"}, {2, 'D', "\\Deleted"},
                 {3, 'S', "\\Seen"},     {4, 'T', "\\Draft"},   {5, 'R', "\\Recent"}};
    std::string out;
    for (const auto& t : table) {
        if (t.pos < flags.size() && flags[t.pos] == t.letter) {
            if (!out.empty()) out += ' ';
            out += t.name;
        }
    }
    return out;
}

// Returns 0 when the index is current and -1 when no folder is selected, the folder can't be read
// or the session is stopping; on -1 neither lines nor the counts are touched. Lines are appended,
// and expunged is added to rather than set, so the caller must initialise it. The other counts are
// overwritten.
int AppCmdProcessor::IMAP_ZZZZ_report_changes(int allow_expunge, std::string& lines, std::int32_t* messages,
                                              std::int32_t* recent, std::int32_t* unseen, std::int32_t* expunged)
{
    // The mutex is recursive, so a command that already holds it can call this.
    std::lock_guard<std::recursive_mutex> g(cs_message_index);
    if (s_current_path.empty() || s_current_path == "/" || a_selected_paths.empty()) {
        s_folder_time_now.clear();
        return -1;
    }
    // The time text the command's rescan has just read, else a fresh one.
    std::string now = std::exchange(s_folder_time_now, std::string());
    if (now.empty()) now = APP_folder_time_text(a_selected_paths.front());
    // Without a time text there is nothing to compare, so the index stays as it is.
    if (now.empty()) return -1;
    // Removals held back earlier don't change the folder's time again, so the deferred mark must
    // force a listing once they may be told.
    bool changed = now != s_folder_seen_time || (allow_expunge && i_expunge_deferred != 0);
    if (!changed && i_rescan_wanted.load() != 0) {
        // The folder monitor saw a change while the folder's time stayed as
        // the session last saw it: most often the session's own renames,
        // already in the index. The names tell; anything else (or a change
        // while they are read) is listed in full.
        i_rescan_wanted = 0;
        // The name check handles a single folder, so a selection of several is listed in full. The
        // time is read again last, to catch a change made while the names were being read.
        changed = a_selected_paths.size() != 1 || !APP_folder_names_match_index(a_selected_paths.front(), MessageIndex) ||
                  APP_folder_time_text(a_selected_paths.front()) != now;
    }
    if (changed) {
        MessageScanMaps scan;
        MessageScanHooks hooks;
        hooks.stopping = [this] { return IsStopping(2) != 0; };
        // A long listing counts as activity, which keeps t_last_activity from growing old
        // meanwhile.
        hooks.touch = [this] { t_last_activity = APP_tick_ms(); };
        // Drops the leading character: "/Work" becomes "Work". The check at the top has ruled out
        // an empty path.
        const std::string folder_name = s_current_path.substr(1);
        hooks.repair = [this, folder_name](const std::string& path, const std::string& flags) {
            return APP_repair_message_uid(path, flags, s_user_name, s_host, folder_name, i_archive_view) == 1;
        };
        int listed = 0;
        for (const std::string& real : a_selected_paths) {
            if (IsStopping(2)) return -1;
            listed += APP_list_message_folder(real, s_current_path, "*.eml", scan, hooks, true);
        }
        // If no folder could be listed, going on would merge an empty result and make every
        // message look removed.
        if (listed == 0 || IsStopping(2)) return -1;
        // The new index is built apart from the session's own, so a stop up to this point leaves
        // the old one whole.
        SessionMessageIndex fresh;
        APP_build_message_index(fresh, scan, hooks);
        if (IsStopping(2)) return -1;
        MessageIndexChanges found;
        APP_merge_message_index(MessageIndex, fresh, allow_expunge != 0, found);
        // This text was read before the listing. A change that arrived during the listing gives
        // the folder another text, so the next report lists it again.
        s_folder_seen_time = now;
        i_rescan_wanted = 0;
        APP_imap_take_recent(*this);
        // Remembers that removals were found but not told, for the next call that allows them.
        i_expunge_deferred = found.deferred ? 1 : 0;
        // EXPUNGE lines go out first, because the FETCH and EXISTS lines below are taken from the
        // merged index and use its numbers.
        for (std::int32_t n : found.expunged) lines += "* " + std::to_string(n) + " EXPUNGE\r\n";
        if (expunged) *expunged += static_cast<std::int32_t>(found.expunged.size());
        for (std::int32_t n : found.flags_changed) {
            const MessageIndexEntry* e = MessageIndex.at(n);
            if (e == nullptr) continue;
            lines += "* " + std::to_string(n) + " FETCH (FLAGS (" + APP_imap_flag_list(APP_message_session_flags(*e)) +
                     "))\r\n";
        }
        // EXISTS gives the new total, not the number added: 3 arrivals in a folder of 10 give "*
        // 13 EXISTS".
        if (found.added > 0) {
            lines += "* " + std::to_string(MessageIndex.message_count) + " EXISTS\r\n";
            lines += "* " + std::to_string(MessageIndex.recent_count) + " RECENT\r\n";
        }
    }
    // The index keeps its counts with every change made to it.
    if (messages) *messages = MessageIndex.status_messages;
    if (recent) *recent = MessageIndex.status_recent;
    if (unseen) *unseen = MessageIndex.status_unseen;
    return 0;
}

// With internal set, args and tag are not used and the counts are those of the selected folder.
// Otherwise the named folder is counted and a reply is sent. A set no_cache skips both reading and
// filling the cache.
int AppCmdProcessor::IMAP_STATUS(const std::string& tag, const std::string& args, std::int32_t* messages,
                                 std::int32_t* recent, std::int32_t* unseen, int internal, void* unused,
                                 std::int32_t* expunged, int no_cache)
{
    (void)unused;
    if (internal) {
        // The counting core on the selected folder: the index is brought up
        // to date; what changed is sent only to a client idling in IDLE.
        try {
            std::string lines;
            const int r = IMAP_ZZZZ_report_changes(1, lines, messages, recent, unseen, expunged);
            if (!lines.empty() && i_idle) SendDirectMsgThread(lines);
            return r;
        } catch (...) {
            // An internal call has no tagged command to answer, so the caller learns of the
            // failure from the result alone.
            return -1;
        }
    }
    try {
        std::string given, items;
        UTL_imap_split_arguments(' ', args, given, items);
        std::string name = given;
        // Only name is decoded; given keeps the client's own spelling for the reply.
        if (i_utf8_mode == 0) UTL_imap_decode_mutf7(name, name);
        if (name.empty()) {
            SendDirectMsgThread(tag + " NO no STATUS for that name\r\n");
            return 0;
        }
        // The throws in this block lead to the one NO reply in the catch below.
        if (UTL_str_has_forbidden_chars(name, 4)) throw std::runtime_error("fail");
        std::string resolved = name, virtual_path;
        StringArray reals;
        if (!UTL_imap_resolve_mailbox_path(resolved, virtual_path, MountMap, reals, nullptr, i_wipe_mode) ||
            reals.empty())
            throw std::runtime_error("fail");

        FolderCounts total;
        bool found = false;
        for (const std::string& real : reals) {
            if (IsStopping(2)) return -1;
            // A real folder that is missing is passed over; the command fails only if none of them
            // exists.
            if (!UTL_fs_folder_exists(real)) continue;
            found = true;
            const std::string key = APP_folder_key(real);
            // Read before the listing, so counts made while the folder was changing are stored
            // under the older text and are not matched later.
            const std::string time_text = APP_folder_time_text(real);
            if (!no_cache) {
                std::lock_guard<std::mutex> g(g_status_mu);
                auto it = cmap_status_cache.find(key);
                if (it != cmap_status_cache.end() && it->second.time_text == time_text) {
                    total.messages += it->second.counts.messages;
                    total.recent += it->second.counts.recent;
                    total.unseen += it->second.counts.unseen;
                    // A hit saves the listing of this folder only. With 10 messages from the cache
                    // here and 5 listed in the next folder, the total is 15.
                    continue;
                }
            }
            MessageScanMaps scan;
            MessageScanHooks hooks;
            hooks.stopping = [this] { return IsStopping(2) != 0; };
            // One folder that can't be listed fails the whole command, since a partial sum would
            // look like a true count.
            if (!APP_list_message_folder(real, virtual_path, "*.eml", scan, hooks, false))
                throw std::runtime_error("fail");
            // A stop may have cut the listing short, so its counts are neither stored nor sent.
            if (IsStopping(2)) return -1;
            FolderCounts c;
            std::string uid_text, flags;
            for (const auto& kv : scan.full_paths) {
                if (!kv.first.empty() && kv.first[0] == '.') continue;
                // Files whose names don't split into a UID and flags are not counted as messages.
                if (!UTL_mailbox_split_message_name(kv.first, uid_text, flags)) continue;
                count_flags(flags, c);
            }
            total.messages += c.messages;
            total.recent += c.recent;
            total.unseen += c.unseen;
            // Counts without a time text are not stored, because a later empty text would match
            // them.
            if (!no_cache && !time_text.empty()) {
                std::lock_guard<std::mutex> g(g_status_mu);
                // A full cache is emptied as a whole; the only cost is that folders are listed
                // again.
                if (cmap_status_cache.size() >= kStatusCacheMax) cmap_status_cache.clear();
                cmap_status_cache[key] = CachedCounts{time_text, c};
            }
        }
        if (!found) throw std::runtime_error("fail");
        if (messages) *messages = total.messages;
        if (recent) *recent = total.recent;
        if (unseen) *unseen = total.unseen;

        std::vector<std::string> list;
        const int stop = IsStopping(2);
        UTL_imap_split_list(items, list, &stop, nullptr);
        std::string answer;
        bool reloaded = false;
        AccountRecord record;
        // Looks up one account value for the reply. The archive view reads its own shared
        // snapshot. Otherwise the account is reloaded at the first request and reused, so asking
        // for both UIDVALIDITY and UIDNEXT costs one lookup.
        auto account_value = [&](const char* key) -> std::string {
            if (i_archive_view != 0) {
                auto snap = cmap_archive_account.snapshot();
                auto it = snap->find(key);
                return it == snap->end() ? std::string() : it->second;
            }
            if (!reloaded) {
                reloaded = true;
                record = cmap_account;
                AccountRecord fresh = cmap_account;
                // If the reload fails, the values the session already holds are used and
                // cmap_account stays unchanged.
                if (APP_is_user_present_utf8(s_host, s_user_name, &fresh) == 1) {
                    cmap_account = fresh;
                    record = std::move(fresh);
                }
            }
            auto it = record.find(key);
            return it == record.end() ? std::string() : UTL_str_trim_a(it->second);
        };
        // Items are answered in the order asked, and an unknown one is skipped without an error.
        for (const std::string& item : list) {
            if (qor::ascii_iequal(item, "MESSAGES")) answer += " MESSAGES " + std::to_string(total.messages);
            else if (qor::ascii_iequal(item, "RECENT")) answer += " RECENT " + std::to_string(total.recent);
            else if (qor::ascii_iequal(item, "UIDVALIDITY")) answer += " UIDVALIDITY " + account_value("UIDVALIDITY");
            else if (qor::ascii_iequal(item, "UIDNEXT")) answer += " UIDNEXT " + APP_account_uidnext(account_value("INIPATH"), account_value("UIDNEXT"));
            else if (qor::ascii_iequal(item, "UNSEEN")) answer += " UNSEEN " + std::to_string(total.unseen);
        }
        answer = UTL_str_trim_a(answer);
        // Pending changes of the selected folder go before the STATUS line. This may update the
        // session's index, but the totals above are already fixed.
        std::string reply = APP_imap_change_lines(*this);
        // When no item was known the STATUS line is left out and only the OK follows. For MESSAGES
        // and UNSEEN with 12 and 3, the brackets hold "MESSAGES 12 UNSEEN 3".
        if (!answer.empty()) reply += "* STATUS " + UTL_imap_quote_string_a(given, 0) + " (" + answer + ")\r\n";
        reply += tag + " OK STATUS completed successfully\r\n";
        SendDirectMsgThread(reply);
        return 0;
    } catch (...) {
        if (!IsStopping(2)) SendDirectMsgThread(tag + " NO STATUS failed\r\n");
        return -1;
    }
}
