#pragma once
// The outbound queue on disk: message file names, their Message-IDs and the
// queue control files.
//
// A queued message (OutboxMessage) is a message file "<name>.eml" in one of
// the slot folders OUTBOX/01 .. OUTBOX/95 plus its control file
// "<name>.eml.cmd" (OutboxCmdFile). The queue workers list "*.eml" only and
// delete a message file that has no control file, so an entry must become
// visible control file first, message last. The entry writers below do that,
// and both files are fsync'd before they return 1:
//   APP_write_queue_entry       message copied from a file (the spool file),
//   APP_write_queue_entry_data  message given in memory,
//   APP_publish_queue_entry     a complete, fsync'd message file written under
//                               a staging name that does not end in ".eml"
//                               (e.g. "<name>.eml.tmp") is moved into place.
//
// Names are claimed, never merely tested: APP_make_message_file_name and
// APP_make_outbox_slot_file_name create the claim with O_EXCL, so two callers
// (threads or processes) never receive the same name.
//   - an OUTBOX name: its control-file name "<name>.eml.cmd" is created empty
//     (the message name itself is free as well). The entry writers replace
//     the claim; a caller that gives the name up deletes "<path>.cmd".
//   - any other folder (INCOMING for the SMTP spool file): the message file
//     itself is created empty; the spool writer appends to it.
//
// Control files: UTF-8 lines "KEY=value" CR LF in the fixed order RTRY MAIL
// MALT RCPT RALT ACCT DOMN IADR SIZE SPAM VIRU NOTI CCTO SUBJ EMSG ARCH BIND
// EHLO NOBF NOAF; generated notices stop after EHLO. A value never holds CR,
// LF or NUL: each is written as a blank, so no value can add a line (or a
// key) of its own. The reader keeps the first line of a key.

#include "core/AppState.h"
#include "core/Time.h"

#include <atomic>
#include <string>
#include <string_view>

// Slots 1 .. 90 take first attempts; 91 .. 95 are the retry ladder.
inline constexpr int i_outbox_normal_slots = 90;
inline constexpr int kOutboxSlotCount = 95;
// The slot that also takes entries whose sending routing delays.
inline constexpr int kOutboxDelayedSlot = 11;

// The slot the next OUTBOX name goes to, 1 .. 90 (starts at 1).
extern std::atomic<int> i_outbox_next_slot;
// Raised by one at every APP_make_message_file_name call before anything
// else; 1, 2, ... 1,000,000, then 0 again.
extern std::atomic<int> i_message_name_counter;

namespace qor {
// The current UTC time as calendar fields (milliseconds included).
CivilTime utc_civil_now();
// "%04d%02d%02d%02d%02d%02d%04d": the 18-digit stamp of stored-message and
// queue names (milliseconds written with four digits).
std::string message_stamp(const CivilTime& t);
}  // namespace qor

// Forms a free message file name in the folder of `folder_key` (cmap_folders)
// and claims it (see the file comment); when `message_id` is given it
// receives the matching Message-ID text, without angle brackets:
//   OUTBOX (key compared ignoring case):
//     <OUTBOX>/<slot %02d>/<stamp>-<%06d collision>.eml,
//     id "<slot %02d><stamp>-<%06d>@<s_host_name>"
//   other keys:
//     <folder>/<stamp>-<%06d collision>-<%08d name counter>.eml,
//     id "<stamp>-<%06d>-<%08d>@<s_host_name>"
// The OUTBOX slot is chosen first: the current i_outbox_next_slot while a
// disk scan runs (i_disk_scan_busy) or while that slot exists and is idle;
// else the first existing idle slot of 1 .. 90; when none is idle, the
// current index with `bulk` set, or else the slot folder 01 .. 90 holding
// the fewest bytes (an empty one at once, ties to the lower number). After
// an OUTBOX name the index moves on by one (after 90 back to 1).
// 1 with `path` (and `message_id`) set; 0 with both unchanged when the key is
// not in the folder map or no name could be claimed (65,535 names of one
// millisecond taken, or the folder cannot be written).
int APP_make_message_file_name(std::string* path, std::string* message_id, std::string_view folder_key,
                               int bulk);

// A free, claimed OUTBOX name in slot `slot` (1 .. 95), formed as above.
// Used for the retry ladder and for delayed sending (slot 11). 1 / 0 (path
// unchanged).
int APP_make_outbox_slot_file_name(int slot, std::string* path);

// The time a queue name was formed: the UTC stamp its file name begins
// with (the 18 digits of qor::message_stamp). false for a name that does
// not begin with a valid stamp (a file put there by hand).
bool APP_outbox_name_time(std::string_view file_name, std::chrono::system_clock::time_point* when);

// The folder of one slot: <OUTBOX>/<%02d>; "" when OUTBOX is not in the
// folder map or the number is outside 1 .. 95.
std::string APP_outbox_slot_folder(int slot);

// The values of one control file. Every member is written as it stands
// (after CR, LF and NUL become blanks); callers put the texts in, e.g. the
// retry rewrite escapes EMSG with UTL_str_ini_escape itself.
struct OutboxCmdFile {
    std::string rtry;  // RTRY  attempts left, decimal
    std::string mail;  // MAIL  envelope sender
    std::string malt;  // MALT  alternative sender (ALT-ADDRESS)
    std::string rcpt;  // RCPT  envelope recipient
    std::string ralt;  // RALT  alternative recipient
    std::string acct;  // ACCT  account the message counts against
    std::string domn;  // DOMN  that account's domain
    std::string iadr;  // IADR  client address for the journal
    std::string size;  // SIZE  message size in bytes
    std::string spam;  // SPAM  spam score
    std::string viru;  // VIRU  virus flag
    std::string noti;  // NOTI  1: failure notice to MAIL wanted
    std::string ccto;  // CCTO  RoutingMode: 0 send, 1 copy, 2 re-send, 3 forward
    std::string subj;  // SUBJ  subject
    std::string emsg;  // EMSG  last error or hold reason
    std::string arch;  // ARCH  1: archive a copy after delivery
    std::string bind;  // BIND  local address for the outbound connection
    std::string ehlo;  // EHLO  EHLO name override
    std::string nobf;  // NOBF  not before (local date and time)
    std::string noaf;  // NOAF  not after
    // true: the generated-notice form, which ends after the EHLO line.
    bool notice_form = false;
};

// A value as a control file stores it: CR, LF and NUL become blanks.
std::string APP_queue_cmd_value(std::string_view value);

// The control-file text: every line "KEY=value\r\n" in the fixed order.
std::string APP_format_queue_cmd_text(const OutboxCmdFile& cmd);

// The members filled from a map read by APP_read_queue_cmd_file (absent keys
// give empty members; notice_form stays false, so a rewrite writes all twenty
// lines, NOBF and NOAF empty when absent).
OutboxCmdFile APP_queue_cmd_from_map(const qor::TextMap& map);

// Writes the control file whole (temporary file, fsync, rename). 1 / 0.
int APP_write_queue_cmd_file(const std::string& path, const OutboxCmdFile& cmd);

// Reads a control file (at most 65,536 bytes): lines split at every CR and
// LF, empty lines and lines beginning with "#" skipped, each split at its
// first "=" (key and value trimmed; no "=" gives an empty value), empty keys
// skipped. The first line of a key counts; later ones are ignored. The keys
// found are stored into `map` (replacing values the map already held for
// them). 1 when the file could be read, 0 otherwise (map unchanged).
int APP_read_queue_cmd_file(const std::string& path, qor::TextMap& map);

// Whether a new entry is sent at once or waits for its slot's next timed
// scan (postponed sending).
enum class QueueWake { now, next_scan };

// Queue entry writers (see the file comment). `message_path` is a name from
// APP_make_message_file_name / APP_make_outbox_slot_file_name. A message
// file already at that path is never replaced (result 0, nothing touched).
// On failure nothing of the entry stays visible (the control file is removed
// again) and the result is 0; on success 1. Once both files are in place,
// QueueWake::now wakes the worker of a first-attempt slot, so the entry
// leaves without waiting for the slot's timed scan.
int APP_write_queue_entry(const std::string& message_path, const OutboxCmdFile& cmd,
                          const std::string& source_path, QueueWake wake = QueueWake::now);
int APP_write_queue_entry_data(const std::string& message_path, const OutboxCmdFile& cmd,
                               std::string_view message, QueueWake wake = QueueWake::now);
// The staged file must already be complete and on disk; it is renamed to
// `message_path` without replacing an existing file (a message file already
// there is a failure; the staged file then stays for the caller to remove).
int APP_publish_queue_entry(const std::string& staged_path, const std::string& message_path,
                            const OutboxCmdFile& cmd, QueueWake wake = QueueWake::now);

// Wakes the worker of the slot that holds `message_path` when it is a
// first-attempt slot (1 .. 90); the retry slots keep their waits.
void APP_wake_outbox_slot_of(const std::string& message_path);

// Records that the entry of `message_path` was delivered: its control file
// is removed and the removal made durable. From then on the message file is
// an orphan that the next scan deletes, so a crash before the worker has
// finished with the entry cannot send it again. 1 / 0.
int APP_mark_queue_entry_sent(const std::string& message_path);
