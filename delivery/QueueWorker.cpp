// Queue workers, the retry ladder, the watchdog and the unsent count. See
// QueueWorker.h.
#include "delivery/QueueWorker.h"

#include "core/AppState.h"
#include "config/KeyValueFile.h"
#include "core/FileSystem.h"
#include "core/Journal.h"
#include "core/Sanitize.h"
#include "core/Status.h"
#include "core/Text.h"
#include "core/Time.h"
#include "delivery/Archive.h"
#include "delivery/LoginBans.h"
#include "delivery/Notices.h"
#include "delivery/QueueFiles.h"
#include "delivery/SmtpClient.h"
#include "platform/CaseFold.h"

#include <dirent.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

std::atomic<int> i_outbox_throttle{0};
std::atomic<int> i_mail_fail_local{0};
std::atomic<int> i_mail_fail_remote{0};
std::atomic<int> i_busy_queue_workers{0};
std::atomic<int> i_outbox_unsent_total{-1};

namespace {

std::atomic<int> summing{0};

// The test-only wait between scans (0: off).
int test_wait_ms()
{
    static const int ms = [] {
        const char* v = std::getenv("QOR_TEST_QUEUE_WAIT_MS");
        if (!v || !*v) return 0;
        int n = std::atoi(v);
        return n <= 0 ? 0 : std::max(n, 1000);
    }();
    return ms;
}

void pause_ms(int ms)
{
    if (ms > 0) h_quit_event.wait(std::chrono::milliseconds(ms));
}

std::string format(const char* fmt, int value)
{
    char text[64];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

void send_record(const std::string& id, const std::string& html) { UTL_gui_send_record(3, 1, 8, id, html); }

void send_running_count(const std::atomic<int>& running)
{
    send_record("IDH_R_SMTP_THREAD_RUNNING_COUNT", "<span id=\"IDH_R_SMTP_THREAD_RUNNING_COUNT_A\">" +
                                                       std::to_string(i_busy_queue_workers.load()) + "/" +
                                                       std::to_string(running.load()) + "</span>");
}

void send_fail_count()
{
    send_record("IDH_R_SMTP_MAIL_FAIL", "<span id=\"IDH_R_SMTP_MAIL_FAIL_A\">" +
                                            std::to_string(i_mail_fail_local.load() + i_mail_fail_remote.load()) +
                                            "</span>");
}

// The message files of a slot folder, oldest name first (the names begin
// with their UTC time).
std::vector<std::string> list_entries(const std::string& folder)
{
    std::vector<std::string> out;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return out;
    while (struct dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".eml") != 0) continue;
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
        out.push_back(std::move(name));
        if (i_quit.load()) break;
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

// Sums `files` of the 95 slots (one worker at a time) and tells the console
// when the total changed.
void sum_unsent()
{
    int expected = 0;
    if (!summing.compare_exchange_strong(expected, 1)) return;
    int total = 0;
    for (int n = 1; n <= 95; ++n)
        if (auto s = p_outbox_slots.get(n)) total += std::max(0, s->files.load());
    if (total != i_outbox_unsent_total.load()) {
        send_record("IDH_R_SMTP_MAIL_UNSENT",
                    "<span id=\"IDH_R_SMTP_MAIL_UNSENT_A\">" + std::to_string(total) + "</span>");
        i_outbox_unsent_total = total;
    }
    summing = 0;
}

std::string value_of(const qor::TextMap& map, const char* key)
{
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

// The domain of an address (after the last "@"), lower case.
std::string domain_of(const std::string& address)
{
    auto at = address.rfind('@');
    std::string d = at == std::string::npos ? std::string() : address.substr(at + 1);
    UTL_str_strip_square_brackets_a(d);
    return qor::casefold(d);
}

// The failure notice text for `rcpt`, every line kept within the 998 bytes
// a mail line may hold (a long description goes on over further lines,
// broken at blanks where there are any).
std::string notice_text(const std::string& rcpt, const std::string& message, const std::string& description,
                        const char* closing = nullptr)
{
    std::string text = "Delivery to " + rcpt + " fails permanently with the following reason:\r\n" + message +
                       "\r\n\r\nDescription: " + description;
    if (closing) text += closing;
    constexpr std::size_t kLine = 998;
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find("\r\n", pos);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        while (stop - pos > kLine) {
            std::size_t cut = text.rfind(' ', pos + kLine);
            if (cut == std::string::npos || cut <= pos) {
                cut = pos + kLine;
                while (cut > pos && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
            }
            out.append(text, pos, cut - pos);
            out += "\r\n";
            pos = text[cut] == ' ' ? cut + 1 : cut;
        }
        out.append(text, pos, stop - pos);
        if (end == std::string::npos) break;
        out += "\r\n";
        pos = end + 2;
    }
    return out;
}

class Worker {
public:
    Worker(std::shared_ptr<OutboxSlot> slot, const std::atomic<int>& running)
        : slot_(std::move(slot)), running_(running), number_(slot_->number.load()),
          row_id_(format("IDM_mactsl%02d", number_))
    {
    }

    void run()
    {
        try {
            loop();
        } catch (...) {
        }
        if (counted_) {
            i_busy_queue_workers.fetch_sub(1);
            counted_ = false;
            send_running_count(running_);
        }
        if (slot_->tag.load() == kTagOutboxSlot) {
            slot_->awake = 0;
            slot_->Destroy();
        }
    }

private:
    void row(const char* state)
    {
        if (i_pipe_thread.load() != 1) return;
        pace();
        send_record(row_id_, state);
    }

    // The pause before a status record and after an attempt; skipped while
    // more entries of this scan are waiting, so a busy queue is worked
    // without pause.
    void pace()
    {
        if (!more_waiting_) pause_ms(100);
    }

    // The wait an entry of a retry slot (91 .. 95) spends there before it is
    // tried again: the slot's configured wait.
    std::chrono::milliseconds retry_wait() const
    {
        return std::chrono::milliseconds(test_wait_ms() > 0 ? test_wait_ms() : slot_->wait_ms.load());
    }

    // True when the entry `name` of a retry slot has waited its slot's time
    // (its name carries the time it came into the slot); otherwise false,
    // and `next_due_` is brought forward to its time when that is earlier.
    bool due(const std::string& name)
    {
        std::chrono::system_clock::time_point arrived;
        if (!APP_outbox_name_time(name, &arrived)) return true;  // a name of unknown age is tried
        const auto now = std::chrono::system_clock::now();
        if (arrived > now) return true;  // the clock was set back
        const auto at = arrived + retry_wait();
        if (at <= now) return true;
        if (!next_due_ || at < *next_due_) next_due_ = at;
        return false;
    }

    void loop()
    {
        int cycle = 0;
        bool again = false;
        for (;;) {
            if (counted_) {
                i_busy_queue_workers.fetch_sub(1);
                counted_ = false;
            }
            send_running_count(running_);
            send_record("IDH_THREAD_INFO_SET", format("%04d", number_));
            slot_->awake = 0;
            more_waiting_ = false;
            row("Idle");

            int wait = (cycle == 0 && number_ >= 91) ? (number_ + 300) * 100 : slot_->wait_ms.load();
            if (test_wait_ms() > 0) wait = test_wait_ms();
            if (again) wait = 0;  // the last scan moved entries on: look again at once
            if (next_due_) {
                // A retry entry left waiting is looked at when its time is up.
                using namespace std::chrono;
                const auto left = duration_cast<milliseconds>(*next_due_ - system_clock::now()).count() + 1;
                wait = static_cast<int>(std::clamp<long long>(left, 0, wait));
            }
            if (wait > 0) {
                pollfd fds[2] = {{h_quit_event.fd(), POLLIN, 0}, {slot_->wake_event.fd(), POLLIN, 0}};
                ::poll(fds, 2, wait);
            }
            slot_->abort = 0;
            slot_->awake = 1;
            ++cycle;
            if (i_quit.load() || h_quit_event.is_set() || slot_->tag.load() != kTagOutboxSlot) return;
            if (slot_->wake_event.is_set()) slot_->wake_event.reset();
            // A RESEND of the console ends the waits of this slot's entries.
            const bool resend = slot_->resend.exchange(0) != 0;

            if (i_outbox_throttle.load()) pause_ms(10000);
            row("Scanning");
            again = scan(resend);
            if (i_quit.load()) return;
            sum_unsent();
        }
    }

    // One pass over the slot folder. True when an entry was delivered,
    // dropped or moved (worth another look at once). In a retry slot an
    // entry is tried only once it has waited the slot's time there (or on
    // `resend`); the earliest time still to come is kept in next_due_.
    bool scan(bool resend)
    {
        next_due_.reset();
        const std::string folder = APP_outbox_slot_folder(number_);
        if (folder.empty()) return false;
        std::vector<std::string> names = list_entries(folder);
        if (names.empty()) {
            slot_->files = 0;
            return false;
        }
        i_busy_queue_workers.fetch_add(1);
        counted_ = true;
        send_running_count(running_);
        slot_->files = static_cast<int>(names.size());
        bool progress = false;
        bool throttled_once = false;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i_quit.load()) return progress;
            more_waiting_ = i + 1 < names.size();
            const std::string path = folder + "/" + names[i];
            const std::string cmd_path = path + ".cmd";
            const bool have_message = UTL_fs_file_exists(path);
            const bool have_cmd = UTL_fs_file_exists(cmd_path);
            if (!have_message) {
                if (have_cmd) UTL_fs_delete_file(cmd_path);
                continue;
            }
            if (!have_cmd) {
                // A claim being filled has its control file first; a message
                // without one is an orphan.
                UTL_fs_delete_file(path);
                continue;
            }
            qor::TextMap map;
            if (!APP_read_queue_cmd_file(cmd_path, map)) {
                UTL_fs_delete_file(path);
                UTL_fs_delete_file(cmd_path);
                continue;
            }
            if (number_ > i_outbox_normal_slots && !resend && !due(names[i])) continue;
            if (!throttled_once && i_outbox_throttle.load()) {
                pause_ms(2000);
                throttled_once = true;
            }
            int r = process(path, cmd_path, map);
            if (r < 0) return progress;  // interrupted: the rest waits for the next scan
            if (r > 0) progress = true;
        }
        more_waiting_ = false;
        return progress;
    }

    void journal(const qor::TextMap& map, const std::string& action, const std::string& result,
                 const std::string& info, const std::string& eml, const std::string& description)
    {
        JournalEvent e;
        e.type = kJournalSmtp;
        e.ip = value_of(map, "IADR");
        e.account = value_of(map, "ACCT");
        e.domain = value_of(map, "DOMN");
        e.action = action;
        e.number1 = UTL_str_to_int_a(value_of(map, "SPAM"));
        e.number2 = UTL_str_to_int_a(value_of(map, "VIRU"));
        e.size = std::atoll(value_of(map, "SIZE").c_str());
        e.logged_in = 1;
        e.from = value_of(map, "MAIL");
        e.to = value_of(map, "RCPT");
        e.result = result;
        e.info = info;
        e.eml_path = eml;
        e.transaction_log = description;
        e.subject = value_of(map, "SUBJ");
        UTL_log_write_journal(1, e);
    }

    // One entry. 1 finished or moved, 0 held or left, -1 interrupted (stop
    // the scan).
    int process(const std::string& path, const std::string& cmd_path, const qor::TextMap& map)
    {
        send_record("IDH_THREAD_INFO_SET", format("%04d", number_) + cmd_path);
        const std::string mail = value_of(map, "MAIL");
        const std::string rcpt = value_of(map, "RCPT");
        const int rtry = UTL_str_to_int_a(value_of(map, "RTRY"));
        const bool ccto = UTL_str_to_int_a(value_of(map, "CCTO")) == 1;
        const std::string action = std::string(ccto ? "ccto" : "send") + "/external";
        OutboxCmdFile cmd = APP_queue_cmd_from_map(map);
        cmd.ccto = ccto ? "1" : "0";

        // Relay decision.
        const int relay_mode = i_conf_smtp_extrelay_enabled.load();
        bool relay = false;
        if (relay_mode == 2 || (relay_mode == 1 && number_ == 92)) {
            relay = !APP_config_value("SMTP_EXTRELAY_PORT").empty() &&
                    !APP_config_value("SMTP_EXTRELAY_HOST").empty() &&
                    !cmap_backupmx_domains.snapshot()->count(domain_of(rcpt));
        }

        // Holds.
        const std::string domain = domain_of(rcpt);
        if (!cmap_domain_hour_limit.snapshot()->empty() && APP_check_domain_hourly_limit(domain) == 1) {
            cmd.emsg = "Mails per domain:" + domain + " per hour exceeded, mail transfer paused";
            APP_write_queue_cmd_file(cmd_path, cmd);
            return 0;
        }
        const std::string nobf = UTL_str_trim_a(value_of(map, "NOBF"));
        if (!nobf.empty() && UTL_time_compare_now(nobf, 1) == 1) {
            cmd.emsg = "Schedule not met yet:" + nobf + ", pending mail delivery";
            APP_write_queue_cmd_file(cmd_path, cmd);
            return 0;
        }
        std::string message, description;
        int result;
        bool interrupted = false;  // stop the scan after this entry
        const std::string noaf = UTL_str_trim_a(value_of(map, "NOAF"));
        bool overdue = false;
        if (!noaf.empty() && UTL_time_compare_now(noaf, 0) == 1) {
            overdue = true;
            result = -1;
            description = "Delivery schedule overdue:" + noaf + ", terminating mail delivery";
            message = description;  // the notice's reason line
        } else {
            row("Sending");
            std::atomic<int> local_abort{0};
            // The success is on disk the moment the peer has taken the
            // message; QUIT, the pause and the archive copy come after.
            const auto delivered = [&path] { APP_mark_queue_entry_sent(path); };
            result = UTL_smtp_deliver_email(path, mail, rcpt, message, &local_abort, description, relay ? 1 : 0,
                                            value_of(map, "BIND"), value_of(map, "EHLO"), value_of(map, "SUBJ"),
                                            number_, delivered);
            slot_->SetIdle();
            if (slot_->abort.load()) {
                slot_->abort = 0;
                // A message the peer has taken is finished below all the same.
                if (result != 1) return -1;
                interrupted = true;
            }
            pace();
            if (result == -3) {
                const std::string ralt = value_of(map, "RALT");
                if (ralt.empty()) {
                    result = -1;
                } else {
                    result = UTL_smtp_deliver_email(path, mail, ralt, message, &local_abort, description,
                                                    relay ? 1 : 0, value_of(map, "BIND"), value_of(map, "EHLO"),
                                                    value_of(map, "SUBJ"), number_, delivered);
                    slot_->SetIdle();
                    if (result != 1) result = -1;
                }
            }
        }

        std::string notice;
        int outcome = 1;
        stayed_ = false;
        if (result == 1) {
            succeed(path, cmd_path, map, action, description);
        } else if (result == -1 && number_ <= 90 && !overdue && relay_mode == 1) {
            notice = notice_text(rcpt, message, description,
                                 "\r\n\r\nThe external SMTP server will automatically re-schedule another delivery "
                                 "attempt for which you may or may not be notified by the external SMTP server "
                                 "through DSN.");
            retry(path, cmd_path, map, cmd, 4, action, message, description, notice);
        } else if (result == -1) {
            cmap_undeliverable.set(rcpt, "");
            row("Fail");
            i_mail_fail_local.fetch_add(1);
            slot_->files.fetch_sub(1);
            send_fail_count();
            notice = notice_text(rcpt, message, description);
            journal(map, action, "fail", "permanent error", path, description);
            UTL_fs_delete_file(path);
            UTL_fs_delete_file(cmd_path);
        } else if (result == -2 || result == 0) {
            retry(path, cmd_path, map, cmd, rtry - 1, action, message, description, notice);
        } else {
            outcome = 0;
        }
        if (!notice.empty() && value_of(map, "NOTI") == "1" && i_conf_smtp_deliver_dsn.load())
            APP_send_delivery_notice(mail, notice, "");
        if (interrupted) return -1;
        return stayed_ ? 0 : outcome;
    }

    void succeed(const std::string& path, const std::string& cmd_path, const qor::TextMap& map,
                 const std::string& action, const std::string& description)
    {
        i_mail_sent.fetch_add(1);
        slot_->files.fetch_sub(1);
        send_record("IDH_R_SMTP_MAIL_SENT",
                    "<span id=\"IDH_R_SMTP_MAIL_SENT_A\">" + std::to_string(i_mail_sent.load()) + "</span>");
        row("Success");
        std::string eml = path;
        std::string result = "success";
        if (value_of(map, "ARCH") == "0") {
            result = "success/filter-archive-skipped";
        } else if (i_conf_smtp_archive_enabled.load()) {
            std::string archive;
            if (APP_prepare_archive_copy(1, &archive, value_of(map, "ACCT"), value_of(map, "DOMN")) &&
                UTL_fs_copy_file(path, archive, "queue worker"))
                eml = archive;
        }
        journal(map, action, result, "mail is sent", eml, description);
        UTL_fs_delete_file(path);
        UTL_fs_delete_file(cmd_path);
    }

    // The retry step: `left` attempts remain. Moves the entry to slot
    // 96 - left with the new count and the failure in EMSG, or drops it
    // when none remain. `notice` receives the failure notice text.
    void retry(const std::string& path, const std::string& cmd_path, const qor::TextMap& map, OutboxCmdFile cmd,
               int left, const std::string& action, const std::string& message, const std::string& description,
               std::string& notice)
    {
        const std::string rcpt = value_of(map, "RCPT");
        cmap_undeliverable.set(rcpt, "");
        row("Fail");
        if (left < 1) {
            i_mail_fail_remote.fetch_add(1);
            slot_->files.fetch_sub(1);
            send_fail_count();
            notice = notice_text(rcpt, message, description);
            journal(map, action, "fail", "temp error but retried for many times", path, description);
            UTL_fs_delete_file(path);
            UTL_fs_delete_file(cmd_path);
            return;
        }
        cmd.rtry = std::to_string(left);
        std::string emsg = UTL_str_make_gui_safe_w(description);
        UTL_str_ini_escape(emsg);
        cmd.emsg = emsg;
        if (left <= 5) {
            const int target = 96 - left;
            std::string moved;
            if (APP_make_outbox_slot_file_name(target, &moved)) {
                // The claim made the new control-file name; the control text
                // goes there before the message moves, so the entry is never
                // a message without its control file.
                if (APP_write_queue_cmd_file(moved + ".cmd", cmd) && UTL_fs_move_file(path, moved, "queue worker")) {
                    UTL_fs_delete_file(cmd_path);
                    slot_->files.fetch_sub(1);
                    if (auto t = p_outbox_slots.get(target)) t->files.fetch_add(1);
                    return;
                }
                UTL_fs_delete_file(moved + ".cmd");
            }
        }
        APP_write_queue_cmd_file(cmd_path, cmd);
        stayed_ = true;
    }

    std::shared_ptr<OutboxSlot> slot_;
    const std::atomic<int>& running_;
    const int number_;
    const std::string row_id_;
    bool counted_ = false;
    bool more_waiting_ = false;
    bool stayed_ = false;  // the last retry step left the entry in this slot
    std::optional<std::chrono::system_clock::time_point> next_due_;  // earliest retry entry still waiting
};

}  // namespace

void APP_SMTP_QUEUE_THREAD(std::shared_ptr<OutboxSlot> slot, const std::atomic<int>& running)
{
    if (!slot) return;
    Worker(std::move(slot), running).run();
}

void APP_watch_outbox_slots()
{
    if (!p_outbox_slots.get(1)) return;  // the slots do not exist yet
    const bool quitting = i_quit.load() != 0;
    const bool resend = i_pipe_resend.exchange(0) != 0 && !quitting;
    const bool interrupt = i_pipe_interrupt.exchange(0) != 0 || quitting;
    if (resend) i_outbox_throttle = 0;
    for (int n = 1; n <= 95; ++n) {
        auto slot = p_outbox_slots.get(n);
        if (!slot || slot->tag.load() != kTagOutboxSlot) continue;
        if (interrupt && slot->awake.load() == 1) slot->abort = 1;
        if (slot->busy.load()) {
            const std::uint32_t since = slot->busy_since.load();
            if (interrupt || static_cast<std::uint32_t>(OutboxSlot::Tick() - since) > 120000u)
                slot->BreakConnection();
        } else if (resend && slot->awake.load() == 0) {
            slot->resend = 1;
            slot->wake_event.set();
        }
    }
}

void APP_count_outbox_mails()
{
    if (i_service_mode.load() != 1 || !p_outbox_slots.get(1)) return;
    if (i_outbox_unsent_total.load() <= 500) return;
    int count = 0;
    for (int n = 1; n <= 95; ++n) {
        const std::string folder = APP_outbox_slot_folder(n);
        if (!folder.empty()) count += static_cast<int>(list_entries(folder).size());
    }
    send_record("IDH_R_SMTP_MAIL_UNSENT",
                "<href=\"javascript:v();\" id=\"IDH_R_SMTP_MAIL_UNSENT_A\">" + std::to_string(count) + "</A>");
    i_outbox_unsent_total = count;
}
