// Message file names, Message-IDs, queue control files and queue entries.
// See QueueFiles.h for what callers may rely on.

#include "delivery/QueueFiles.h"

#include "config/AccountFolders.h"
#include "core/FileSystem.h"
#include "core/Text.h"
#include "core/TextFile.h"
#include "delivery/OutboxSlots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>

// Names, writes, reads and retires the entries of the outbound queue. A caller first claims a
// name, which for OUTBOX leaves an empty control file as the claim, and then passes that name to
// one of the entry writers. The writer replaces the claim with the real control text, puts the
// message file in place and, if asked, wakes the slot's worker. After delivery the control file is
// removed first, which turns the message file into an orphan. The slot index and the name counter
// are shared by callers on any thread and are therefore atomic.
std::atomic<int> i_outbox_next_slot{1};
std::atomic<int> i_message_name_counter{0};

namespace qor {

CivilTime utc_civil_now()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    int millis = static_cast<int>(ms % 1000);
    // A clock before 1970 gives a negative remainder; one second is borrowed so that the
    // milliseconds stay in 0 .. 999. For example, -1 ms becomes second -1 with 999 ms.
    if (millis < 0) {
        millis += 1000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    CivilTime c;
    c.year = tm.tm_year + 1900;
    c.month = tm.tm_mon + 1;
    c.day_of_week = tm.tm_wday;
    c.day = tm.tm_mday;
    c.hour = tm.tm_hour;
    c.minute = tm.tm_min;
    c.second = tm.tm_sec;
    c.milliseconds = millis;
    return c;
}

std::string message_stamp(const CivilTime& t)
{
    char buf[64];
    // Fixed widths make names sort by time and let APP_outbox_name_time cut the fields by
    // position. 2024-03-05 14:07:09.042 gives "202403051407090042".
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%04d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.milliseconds);
    return buf;
}

}  // namespace qor

namespace {

constexpr int kMaxCollisions = 65535;  // collision counter 0 .. 65,534

enum class Claim { ok, taken, failed };

// Creates `path` exclusively (empty). A missing folder is created once.
Claim claim_exclusive(const std::string& path)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (fd >= 0) {
            ::close(fd);
            return Claim::ok;
        }
        // O_EXCL makes the test and the creation one step, so EEXIST means that somebody else owns
        // the name and the caller tries the next number.
        if (errno == EEXIST) return Claim::taken;
        // Only a missing folder is worth a second attempt, and only once; any other error would
        // fail for every further number too.
        if (errno != ENOENT || attempt > 0) return Claim::failed;
        std::string parent;
        if (!UTL_fs_get_parent_folder(path, parent) || !UTL_fs_create_folder(parent)) return Claim::failed;
    }
    return Claim::failed;
}

std::string two_digits(int n)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", n);
    return buf;
}

// Forms and claims a name in slot folder `slot` for time `t`. 1 with
// *path and *collision set.
int claim_outbox_name(const std::string& outbox, int slot, const CivilTime& t, std::string* path,
                      int* collision)
{
    const std::string prefix = outbox + "/" + two_digits(slot) + "/" + qor::message_stamp(t) + "-";
    for (int i = 0; i < kMaxCollisions; ++i) {
        char num[16];
        std::snprintf(num, sizeof num, "%06d", i);
        std::string name = prefix + num + ".eml";
        if (UTL_fs_file_exists(name)) continue;
        // The claim is made on the control name because the workers list "*.eml": an empty message
        // file would look to them like a queued message.
        Claim c = claim_exclusive(name + ".cmd");
        if (c == Claim::taken) continue;
        if (c == Claim::failed) return 0;
        // A message file that appeared between the test and the claim keeps
        // its name: give the claim back and go on.
        if (UTL_fs_file_exists(name)) {
            ::unlink((name + ".cmd").c_str());
            continue;
        }
        *path = std::move(name);
        *collision = i;
        return 1;
    }
    return 0;
}

bool slot_is_idle(int n)
{
    // A number without a record counts as not idle, so with an empty table choose_slot falls
    // through to its later rules.
    auto slot = p_outbox_slots.get(n);
    return slot && slot->busy.load() == 0;
}

// The slot for the next OUTBOX name.
int choose_slot(int bulk)
{
    int current = i_outbox_next_slot.load();
    if (current < 1 || current > i_outbox_normal_slots) current = 1;
    // While a disk scan runs, neither the slots' state nor the folder sizes are looked at; the
    // index alone spreads the names.
    if (i_disk_scan_busy.load() != 0) return current;
    if (slot_is_idle(current)) return current;
    for (int n = 1; n <= i_outbox_normal_slots; ++n) {
        if (slot_is_idle(n)) return n;
    }
    // Bulk callers skip the measuring below, which may have to look through up to 90 folders for a
    // single name.
    if (bulk) return current;
    const std::string outbox = APP_folder("OUTBOX");
    // The current index remains the answer when no folder can be measured. The strict comparison
    // below keeps the lower number on a tie.
    int best = current;
    std::int64_t best_total = std::numeric_limits<std::int64_t>::max();
    for (int n = 1; n <= i_outbox_normal_slots; ++n) {
        std::int64_t total = 0;
        if (!APP_get_folder_stats(outbox + "/" + two_digits(n), &total, nullptr, "eml", nullptr, nullptr,
                                  nullptr, nullptr)) {
            continue;  // no such folder: nothing to measure
        }
        if (total == 0) return n;
        if (total < best_total) {
            best_total = total;
            best = n;
        }
    }
    return best;
}

int next_name_counter()
{
    int old = i_message_name_counter.load();
    int next;
    do {
        // A failed exchange reloads `old`, so `next` is worked out afresh and two threads cannot
        // take the same step. From 999,999 the values run 1,000,000, 0, 1.
        next = old >= 1000000 ? 0 : old + 1;
    } while (!i_message_name_counter.compare_exchange_weak(old, next));
    return next;
}

void fsync_folder_of(const std::string& path)
{
    std::string parent;
    if (!UTL_fs_get_parent_folder(path, parent)) return;
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

std::string APP_outbox_slot_folder(int slot)
{
    if (slot < 1 || slot > kOutboxSlotCount) return {};
    auto outbox = cmap_folders.get("OUTBOX");
    if (!outbox) return {};
    return *outbox + "/" + two_digits(slot);
}

int APP_make_message_file_name(std::string* path, std::string* message_id, std::string_view folder_key,
                               int bulk)
{
    // Taken before the argument checks, so a call that fails uses up a number as well.
    const int counter = next_name_counter();
    if (!path) return 0;
    auto folder = cmap_folders.get(folder_key);
    if (!folder) return 0;
    const bool outbox = qor::ascii_iequals(folder_key, "OUTBOX");

    std::string name;
    int collision = 0;
    int slot = 0;
    char id[512];
    const std::string host = s_host_name.get();
    if (outbox) {
        slot = choose_slot(bulk);
        const CivilTime t = qor::utc_civil_now();
        if (!claim_outbox_name(*folder, slot, t, &name, &collision)) return 0;
        // Slot 7 at the stamp 202403051407090042 without a collision gives
        // "07202403051407090042-000000@". The slot is part of the id because two slots can hold
        // the same stamp and collision number.
        std::snprintf(id, sizeof id, "%02d%04d%02d%02d%02d%02d%02d%04d-%06d@", slot, t.year, t.month, t.day,
                      t.hour, t.minute, t.second, t.milliseconds, collision);
    } else {
        const CivilTime t = qor::utc_civil_now();
        const std::string prefix = *folder + "/" + qor::message_stamp(t) + "-";
        char tail[32];
        std::snprintf(tail, sizeof tail, "-%08d.eml", counter);
        int i = 0;
        for (; i < kMaxCollisions; ++i) {
            char num[16];
            std::snprintf(num, sizeof num, "%06d", i);
            std::string candidate = prefix + num + tail;
            // Here the message file is itself the claim. The counter is already in the name, so a
            // collision needs the same millisecond and the same counter value.
            Claim c = claim_exclusive(candidate);
            if (c == Claim::taken) continue;
            if (c == Claim::failed) return 0;
            name = std::move(candidate);
            collision = i;
            break;
        }
        if (i == kMaxCollisions) return 0;
        std::snprintf(id, sizeof id, "%04d%02d%02d%02d%02d%02d%04d-%06d-%08d@", t.year, t.month, t.day, t.hour,
                      t.minute, t.second, t.milliseconds, collision, counter);
    }

    *path = std::move(name);
    if (message_id) *message_id = std::string(id) + host;
    // The index continues from the slot actually chosen, not from its old value: if 5 was current
    // but 12 was picked, 13 is next. It is stored only after a successful claim.
    if (outbox) i_outbox_next_slot = slot + 1 > i_outbox_normal_slots ? 1 : slot + 1;
    return 1;
}

int APP_make_outbox_slot_file_name(int slot, std::string* path)
{
    if (!path || slot < 1 || slot > kOutboxSlotCount) return 0;
    auto outbox = cmap_folders.get("OUTBOX");
    if (!outbox) return 0;
    std::string name;
    int collision = 0;
    if (!claim_outbox_name(*outbox, slot, qor::utc_civil_now(), &name, &collision)) return 0;
    *path = std::move(name);
    return 1;
}

bool APP_outbox_name_time(std::string_view file_name, std::chrono::system_clock::time_point* when)
{
    constexpr std::size_t kStamp = 18;  // YYYYMMDDhhmmss and four digits of milliseconds
    if (file_name.size() < kStamp) return false;
    int digits[kStamp];
    for (std::size_t i = 0; i < kStamp; ++i) {
        const char c = file_name[i];
        if (c < '0' || c > '9') return false;
        digits[i] = c - '0';
    }
    auto number = [&digits](std::size_t from, std::size_t count) {
        int n = 0;
        for (std::size_t i = from; i < from + count; ++i) n = n * 10 + digits[i];
        return n;
    };
    CivilTime t;
    t.year = number(0, 4);
    t.month = number(4, 2);
    t.day = number(6, 2);
    t.hour = number(8, 2);
    t.minute = number(10, 2);
    t.second = number(12, 2);
    t.milliseconds = number(14, 4);
    FileTime ft;
    // The stamp has four digits for milliseconds, so text such as "1500" passes the digit test and
    // has to be refused here. `when` may be null for a caller that only wants to know whether the
    // name is valid.
    if (t.milliseconds > 999 || !UTL_time_civil_to_filetime(t, &ft)) return false;
    if (when) *when = UTL_time_to_system(ft);
    return true;
}

// ---- Control files ---------------------------------------------------------

std::string APP_queue_cmd_value(std::string_view value)
{
    std::string out(value);
    for (char& c : out) {
        // Each byte is replaced one for one, so the length stays the same: a subject "Hi" CR LF
        // "RCPT=x" becomes "Hi", two blanks and "RCPT=x" on the one SUBJ line.
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    return out;
}

std::string APP_format_queue_cmd_text(const OutboxCmdFile& cmd)
{
    const std::pair<const char*, const std::string*> lines[] = {
        {"RTRY", &cmd.rtry}, {"MAIL", &cmd.mail}, {"MALT", &cmd.malt}, {"RCPT", &cmd.rcpt},
        {"RALT", &cmd.ralt}, {"ACCT", &cmd.acct}, {"DOMN", &cmd.domn}, {"IADR", &cmd.iadr},
        {"SIZE", &cmd.size}, {"SPAM", &cmd.spam}, {"VIRU", &cmd.viru}, {"NOTI", &cmd.noti},
        {"CCTO", &cmd.ccto}, {"SUBJ", &cmd.subj}, {"EMSG", &cmd.emsg}, {"ARCH", &cmd.arch},
        {"BIND", &cmd.bind}, {"EHLO", &cmd.ehlo}, {"NOBF", &cmd.nobf}, {"NOAF", &cmd.noaf},
    };
    std::string text;
    for (const auto& [key, value] : lines) {
        text += key;
        text += '=';
        text += APP_queue_cmd_value(*value);
        text += "\r\n";
        // The test comes after the line is added, so EHLO itself is written and a notice has 18
        // lines. The string_view compares the text; comparing the pointers would not be reliable.
        if (cmd.notice_form && std::string_view(key) == "EHLO") break;
    }
    return text;
}

OutboxCmdFile APP_queue_cmd_from_map(const qor::TextMap& map)
{
    auto v = [&](const char* key) {
        auto it = map.find(key);
        return it == map.end() ? std::string() : it->second;
    };
    OutboxCmdFile c;
    c.rtry = v("RTRY");
    c.mail = v("MAIL");
    c.malt = v("MALT");
    c.rcpt = v("RCPT");
    c.ralt = v("RALT");
    c.acct = v("ACCT");
    c.domn = v("DOMN");
    c.iadr = v("IADR");
    c.size = v("SIZE");
    c.spam = v("SPAM");
    c.viru = v("VIRU");
    c.noti = v("NOTI");
    c.ccto = v("CCTO");
    c.subj = v("SUBJ");
    c.emsg = v("EMSG");
    c.arch = v("ARCH");
    c.bind = v("BIND");
    c.ehlo = v("EHLO");
    c.nobf = v("NOBF");
    c.noaf = v("NOAF");
    return c;
}

int APP_write_queue_cmd_file(const std::string& path, const OutboxCmdFile& cmd)
{
    if (path.empty()) return 0;
    return UTL_fs_write_to_file(APP_format_queue_cmd_text(cmd), path, 0640) ? 1 : 0;
}

int APP_read_queue_cmd_file(const std::string& path, qor::TextMap& map)
{
    std::string text;
    if (UTL_fs_read_text_file(path, text, 65536) <= 0) return 0;
    // Keys are gathered apart from `map` because the two follow opposite rules: within the file
    // the first line wins, while against the caller's map the file wins.
    qor::TextMap found;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // CR and LF each end a line, so a CR LF pair produces an extra empty line, which the test
        // below drops. Files with bare LF read the same way.
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        std::string key, value;
        UTL_str_split_first_a("=", line, key, value);
        if (key.empty()) continue;
        found.emplace(std::move(key), std::move(value));  // the first line of a key counts
    }
    for (auto& [k, v] : found) map[k] = std::move(v);
    return 1;
}

// ---- Queue entries ---------------------------------------------------------

void APP_wake_outbox_slot_of(const std::string& message_path)
{
    std::string folder;
    if (!UTL_fs_get_parent_folder(message_path, folder)) return;
    const auto slash = folder.find_last_of('/');
    const std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    // Exactly two digits are required before std::stoi, which would throw on other text and could
    // overflow on a long number.
    if (name.size() != 2 || name.find_first_not_of("0123456789") != std::string::npos) return;
    const int number = std::stoi(name);
    if (number < 1 || number > i_outbox_normal_slots) return;
    // The full path is compared as well, so a folder named "07" somewhere else does not wake slot
    // 7.
    if (folder != APP_outbox_slot_folder(number)) return;
    if (auto slot = p_outbox_slots.get(number)) slot->wake_event.set();
}

int APP_mark_queue_entry_sent(const std::string& message_path)
{
    if (message_path.empty()) return 0;
    const std::string cmd_path = message_path + ".cmd";
    // A failed delete counts as done when the control file is no longer there, so marking an entry
    // twice does no harm.
    if (!UTL_fs_delete_file(cmd_path) && UTL_fs_file_exists(cmd_path)) return 0;
    std::string folder;
    // Without the folder sync a crash could bring the control file back, and the message would be
    // sent a second time.
    return UTL_fs_get_parent_folder(message_path, folder) && UTL_fs_sync_folder(folder) ? 1 : 0;
}

int APP_write_queue_entry(const std::string& message_path, const OutboxCmdFile& cmd,
                          const std::string& source_path, QueueWake wake)
{
    if (message_path.empty() || source_path.empty() || UTL_fs_file_exists(message_path)) return 0;
    const std::string cmd_path = message_path + ".cmd";
    // This overwrites the empty claim, so the name stays taken throughout, and a worker that sees
    // the message finds its control file complete.
    if (!APP_write_queue_cmd_file(cmd_path, cmd)) return 0;
    // The copy lands under a temporary name and is renamed into place after
    // its fsync, so the message file appears whole and last.
    if (!UTL_fs_copy_file(source_path, message_path, "queue")) {
        // Removing the control file also gives the claimed name back; a caller that tries again
        // needs a new name.
        UTL_fs_delete_file(cmd_path);
        return 0;
    }
    if (wake == QueueWake::now) APP_wake_outbox_slot_of(message_path);
    return 1;
}

int APP_write_queue_entry_data(const std::string& message_path, const OutboxCmdFile& cmd,
                               std::string_view message, QueueWake wake)
{
    if (message_path.empty() || UTL_fs_file_exists(message_path)) return 0;
    const std::string cmd_path = message_path + ".cmd";
    if (!APP_write_queue_cmd_file(cmd_path, cmd)) return 0;
    // The message goes straight to its final name, so this relies on the whole-file write making
    // it appear complete.
    if (!UTL_fs_write_to_file(message, message_path, 0640)) {
        UTL_fs_delete_file(cmd_path);
        return 0;
    }
    // The wake comes after both files are in place; an earlier one could make the worker scan,
    // find nothing and go back to its timed wait.
    if (wake == QueueWake::now) APP_wake_outbox_slot_of(message_path);
    return 1;
}

int APP_publish_queue_entry(const std::string& staged_path, const std::string& message_path,
                            const OutboxCmdFile& cmd, QueueWake wake)
{
    // Everything is checked before the control file is written, so a refusal here leaves the claim
    // and the staged file as they were.
    if (message_path.empty() || staged_path.empty() || !UTL_fs_file_exists(staged_path) ||
        UTL_fs_file_exists(message_path)) {
        return 0;
    }
    const std::string cmd_path = message_path + ".cmd";
    if (!APP_write_queue_cmd_file(cmd_path, cmd)) return 0;
    if (!UTL_fs_move_file(staged_path, message_path, "queue")) {
        UTL_fs_delete_file(cmd_path);
        return 0;
    }
    // A rename changes the folder and not the file's data, so the folder is what has to reach the
    // disk before the entry is reported as queued.
    fsync_folder_of(message_path);
    if (wake == QueueWake::now) APP_wake_outbox_slot_of(message_path);
    return 1;
}
