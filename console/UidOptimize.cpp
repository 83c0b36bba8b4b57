// IMAP UID renumbering of an account. See UidOptimize.h.
#include "console/UidOptimize.h"

#include "config/AccountFolders.h"
#include "config/AccountLookup.h"
#include "config/AccountRecord.h"
#include "config/KeyValueFile.h"
#include "console/Dialogs.h"
#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Text.h"
#include "server/ServiceControl.h"

#include <charconv>
#include <condition_variable>
#include <mutex>

namespace qor::console {

namespace {

// Largest value of a 32-bit number, the width IMAP gives UIDs and UIDVALIDITY. raised_validity
// wraps at it.
constexpr std::uint64_t kMaxUid = 4294967295ULL;

// Guards the two values below. The status reader thread writes them and the console thread waits
// on them through g_kick_cv.
std::mutex g_kick_mu;
std::condition_variable g_kick_cv;
// Counts the answers of all users. A ticket is this count at the time of a request, so an answer
// that arrived before the request does not satisfy the wait.
std::uint64_t g_kick_answers = 0;
std::string g_kick_last;

// Reads an unsigned decimal number. The whole trimmed text must be digits and fit 64 bits,
// otherwise the result is 0: "42" gives 42, while "42x", "-1" and an empty text give 0.
std::uint64_t number_of(const std::string& text)
{
    const std::string t = UTL_str_trim_a(text);
    std::uint64_t v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    return r.ec == std::errc() && r.ptr == t.data() + t.size() ? v : 0;
}

// The three name fields of a stored message ("<stamp>-<UID>-<flags>.eml"):
// false when the name does not give exactly three pieces.
bool stored_name_fields(const std::string& path, std::string& stamp, std::string& flags)
{
    std::string name = UTL_fs_get_file_name(path);
    if (name.size() > 4 && ascii_iequals(std::string_view(name).substr(name.size() - 4), ".eml"))
        name.resize(name.size() - 4);
    StringArray pieces;
    UTL_str_tokenize_w("-", name, pieces);
    // Any other name is left alone by both renaming passes. The outputs are set only after this
    // test, so a refused name leaves them unchanged.
    if (pieces.size() != 3) return false;
    stamp = pieces[0];
    flags = pieces[2];
    return true;
}

// True only for messages directly in INBOX: the parent path must end in "/FOLDERS/INBOX", case
// included. A message in a sub-folder of INBOX belongs to the other folders and is numbered in the
// first pass. The size test also keeps the subtraction from wrapping on a short path.
bool in_imap_inbox(const std::string& path)
{
    std::string parent;
    UTL_fs_get_parent_path(&parent, path);
    static constexpr std::string_view kInbox = "/FOLDERS/INBOX";
    return parent.size() > kInbox.size() && parent.compare(parent.size() - kInbox.size(), kInbox.size(), kInbox) == 0;
}

// Renames one listed message to carry `uid`; false when the rename failed.
bool rename_to_uid(const std::string& path, const std::string& stamp, std::uint64_t uid, const std::string& flags)
{
    std::string parent;
    UTL_fs_get_parent_path(&parent, path);
    const std::string target = parent + "/" + stamp + "-" + std::to_string(uid) + "-" + flags + ".eml";
    // The message already carries its new number, so there is nothing to move and this counts as
    // success.
    if (target == path) return true;
    return UTL_fs_move_file(path, target, "UidOptimize") == 1;
}

// The next UIDVALIDITY: "7" becomes "8", and 4294967295 wraps to 1 because 0 is no valid value in
// IMAP. A missing or unreadable old value counts as 0 and so gives 1.
std::string raised_validity(const std::string& old)
{
    const std::uint64_t v = number_of(old);
    return std::to_string(v + 1 > kMaxUid ? 1 : v + 1);
}

const char* const kNotes =
    "Notes for IMAP UID Optimization\r\n\r\n"
    "1S. Mail account will be suspended\r\n"
    "2. Automated optimization of IMAP UID sequence\r\n"
    "3. Mail account re-instated\r\n"
    "4. Rebuild the mail account on mail client such as Outlook\r\n\r\n"
    "Continue?";

}  // namespace

// Stores the answer under the mutex before waking the waiter, whose condition reads both the count
// and the name.
void APP_note_kickuser_answer(const std::string& user)
{
    {
        std::lock_guard<std::mutex> g(g_kick_mu);
        ++g_kick_answers;
        g_kick_last = user;
    }
    g_kick_cv.notify_all();
}

bool APP_request_kickuser(const std::string& user, std::uint64_t& ticket)
{
    {
        // The ticket is taken before the request is written. Taken afterwards, it could already
        // include a quick answer, and the wait would then run into its timeout.
        std::lock_guard<std::mutex> g(g_kick_mu);
        ticket = g_kick_answers;
    }
    return APP_write_config_key("DEBUG_PIPE", "KICKUSER:" + user) == 1;
}

bool APP_wait_kickuser_answer(std::uint64_t before, const std::string& user, std::chrono::milliseconds wait)
{
    int running = 0;
    // A stopped service holds no sessions or UID blocks in memory, so there is no answer to wait
    // for.
    if (!APP_query_service_running(s_service_name.get(), running) || !running) return true;
    std::unique_lock<std::mutex> lk(g_kick_mu);
    // The condition is tested before the first sleep, so an answer that came between request and
    // wait is not missed. With ticket 4, the fifth answer ends the wait only if it names this
    // user.
    return g_kick_cv.wait_for(lk, wait, [&] { return g_kick_answers > before && g_kick_last == user; });
}

UidOptimizeResult APP_renumber_account_uids(const std::string& domain, const std::string& name)
{
    UidOptimizeResult out;
    AccountRecord record;
    if (APP_is_user_present(domain, name, &record, 1) != 1) {
        out.status = 1;
        return out;
    }
    const std::string home = record["HOMEPATH"];
    const std::string ini = record["INIPATH"];
    // Accounts of these two groups have their messages in the ARCHIVE folder, which has its own
    // user.ini. Both that record and the account's own are then updated.
    const bool backup = record["GROUP"] == "BACKUP_MANAGER" || record["GROUP"] == "BACKUP_VIEWER";
    const std::string archive = backup ? APP_folder("ARCHIVE") : std::string();
    if (backup && archive.empty()) {
        out.status = 2;
        return out;
    }
    const std::string target = backup ? archive : home + "/FOLDERS";

    // From here on no delivery of this account takes a UID until the new
    // numbering stands: a new UID block needs the account's lock.
    std::optional<AccountLock> lock;
    if (!ini.empty()) lock.emplace(ini);

    StringArray list;
    int count = 0;
    // The list is read before the account is suspended, so an empty mailbox leaves with status 3
    // and an unchanged record. Both passes below walk this one list, which the renames do not
    // disturb.
    if (!APP_get_folder_stats(target, nullptr, &count, "eml", &list, nullptr, nullptr, nullptr) || list.empty()) {
        out.status = 3;
        return out;
    }
    if (!ini.empty()) {
        // Suspended, and the old numbering void at once: a UID block of the
        // old UIDVALIDITY no longer stands.
        const int ok = APP_update_user_ini(ini, name, [](AccountRecord& r) {
            r["ACCOUNTENABLED"] = "0";
            r["UIDVALIDITY"] = raised_validity(r["UIDVALIDITY"]);
            return true;
        });
        // Nothing has been renamed at this point, so the files still match the old numbering.
        if (!ok) {
            out.status = 4;
            return out;
        }
    }

    // n counts the messages numbered in both passes. In this first pass it is also the new UID,
    // starting at 1.
    std::uint64_t n = 0;
    for (const std::string& path : list) {
        if (in_imap_inbox(path)) continue;
        std::string stamp, flags;
        if (!stored_name_fields(path, stamp, flags)) continue;
        ++n;
        // A failed rename still uses up its number. That leaves a gap, which IMAP allows, and the
        // later messages keep their distinct UIDs.
        if (!rename_to_uid(path, stamp, n, flags)) ++out.failed_renames;
    }
    std::int64_t pop3_highest = 0;
    const std::string pop3 = home + "/POP3/INBOX";
    if (!home.empty() && UTL_fs_folder_exists(pop3))
        APP_get_folder_stats(pop3, nullptr, nullptr, "eml", nullptr, nullptr, nullptr, &pop3_highest);
    // INBOX continues above both the other folders and the highest POP3 UID. With 3 messages
    // elsewhere and POP3 up to 10, u starts at 10 and two INBOX messages get 11 and 12. With POP3
    // only up to 2, they get 4 and 5.
    std::uint64_t u = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(pop3_highest, 0)), n);
    for (const std::string& path : list) {
        if (!in_imap_inbox(path)) continue;
        std::string stamp, flags;
        if (!stored_name_fields(path, stamp, flags)) continue;
        ++n;
        ++u;
        if (!rename_to_uid(path, stamp, u, flags)) ++out.failed_renames;
    }
    out.optimized = static_cast<int>(n);

    // What is stored now decides as well: a file that kept its old name (a
    // failed rename) or a message written meanwhile must stay below UIDNEXT.
    std::int64_t highest = 0;
    APP_get_folder_stats(target, nullptr, nullptr, "eml", nullptr, nullptr, nullptr, &highest);
    if (!home.empty() && UTL_fs_folder_exists(pop3))
        APP_get_folder_stats(pop3, nullptr, nullptr, "eml", nullptr, nullptr, nullptr, &highest);
    // A negative result is raised to 0 before the unsigned cast, where it would turn into a huge
    // number. With nothing found, the next UID is 1.
    const std::uint64_t rescan_next = static_cast<std::uint64_t>(std::max<std::int64_t>(highest, 0)) + 1;

    if (backup) {
        const std::string archive_ini = archive + "/user.ini";
        // The archive's record takes its UIDNEXT from n, not from u. With 5 messages numbered 1 to
        // 5 this is max(7, 6) = 7.
        const std::uint64_t next = std::max<std::uint64_t>(n + 2, rescan_next);
        APP_update_user_ini(archive_ini, std::string(), [&](AccountRecord& r) {
            r["UIDVALIDITY"] = raised_validity(r["UIDVALIDITY"]);
            r["UIDNEXT"] = std::to_string(next);
            return true;
        });
    }
    // With u at 12 and a highest stored UID of 12 this gives max(14, 13) = 14. If a file with UID
    // 40 is still there, the rescan wins with 41.
    out.uidnext = std::max<std::uint64_t>(u + 2, rescan_next);
    if (!ini.empty()) {
        const std::uint64_t next = out.uidnext;
        // UIDNEXT and the enabling go into one update, so the account does not come back with the
        // old UIDNEXT.
        const int ok = APP_update_user_ini(ini, name, [&](AccountRecord& r) {
            r["UIDNEXT"] = std::to_string(next);
            r["ACCOUNTENABLED"] = "1";
            return true;
        });
        if (!ok) out.status = 4;
    }
    return out;
}

int APP_editor_optimize_uids(const std::string& domain, const std::string& name)
{
    if (AfxMessageBox(kNotes, MB_YESNO) != IDYES) return 0;
    // Only an account the editor loaded from disk is renumbered (and asked
    // for): never a name typed into the page.
    AccountRecord found;
    if (name.empty() || APP_is_user_present(domain, name, &found, 1) != 1) {
        AfxMessageBox("Error: 0x8000EAF4");
        return 0;
    }
    std::uint64_t ticket = 0;
    if (!APP_request_kickuser(name, ticket)) {
        AfxMessageBox("The mail service could not be asked to release the account " + name +
                      "; nothing was renumbered.");
        return 0;
    }
    // Empties the request on every return below, the timeout included. It is declared after the
    // refusal check because a refused request wrote nothing that needs clearing.
    struct Clear {
        ~Clear() { APP_write_config_key("DEBUG_PIPE", ""); }
    } clear;
    if (!APP_wait_kickuser_answer(ticket, name, std::chrono::seconds(15))) {
        AfxMessageBox("The mail service did not release the account " + name +
                      "; nothing was renumbered. Please try again.");
        return 0;
    }
    const UidOptimizeResult r = APP_renumber_account_uids(domain, name);
    switch (r.status) {
    case 1: AfxMessageBox("Error: 0x8000EAF4"); return 0;
    case 2: AfxMessageBox("Error: 0x8000EAF5"); return 0;
    // Nothing to renumber: the handler ends without a message, and the account was not suspended.
    case 3: return 0;
    case 4:
        AfxMessageBox("Unable to update the record of user account " + name + ", IMAP UID optimization failed");
        return 0;
    default: break;
    }
    AfxMessageBox("Number of total optimized IMAP messages: " + std::to_string(r.optimized));
    return 0;
}

}  // namespace qor::console
