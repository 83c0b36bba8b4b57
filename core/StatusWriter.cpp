// The status writer and the service's end of the status channel (see
// core/StatusWriter.h).
#include "core/StatusWriter.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/AppState.h"
#include "core/Sanitize.h"
#include "core/Status.h"
#include "core/Time.h"
#include "core/Trace.h"
#include "platform/Datagram.h"

std::atomic<int> i_running_smtp{0};
std::atomic<int> i_running_smtps{0};
std::atomic<int> i_running_imap{0};
std::atomic<int> i_running_imaps{0};
std::atomic<int> i_running_pop3{0};
std::atomic<int> i_running_pop3s{0};

std::atomic<StatusWriter*> p_status_writer{nullptr};

namespace {

// The connected sending socket; only touched under cs_status_writer.
DatagramSender g_channel;

constexpr std::string_view kEstablished =
    "communication between system service and GUI has been successfully established";

// The ten counter elements whose latest value is kept while no console
// listens, in the order they are sent when it connects.
constexpr std::string_view kCounterIds[10] = {
    "IDH_R_APP_CMD_SMTP",       "IDH_R_APP_CMD_POP3",
    "IDH_R_APP_CMD_IMAP",       "IDH_R_TOTAL_ACCEPT_COUNT",
    "IDH_R_TOTAL_DENY_COUNT",   "IDH_R_SMTP_THREAD_RUNNING_COUNT",
    "IDH_R_SMTP_MAIL_UNSENT",   "IDH_R_SMTP_MAIL_SENT",
    "IDH_R_SMTP_MAIL_FAIL",     "IDH_GARBAGE_COUNT",
};
constexpr int kImapCounterIndex = 2;

// A record line made now, or empty when the clock cannot be formatted.
std::string record_now(int kind, int group, int code, std::string_view text1, std::string_view text2)
{
    std::string stamp;
    if (!UTL_time_format_now_a(&stamp)) return {};
    return UTL_gui_format_record(kind, group, code, stamp, text1, text2);
}

enum class SendOutcome { done, held_back };

// Sends one line on the channel. `done` also covers a record the socket
// refuses for good (too large): it cannot be sent later either.
SendOutcome channel_send(const std::string& line)
{
    switch (g_channel.send(line)) {
    case DatagramSendResult::sent:
    case DatagramSendResult::failed:
        return SendOutcome::done;
    case DatagramSendResult::closed:
    case DatagramSendResult::would_block:
        break;
    }
    return SendOutcome::held_back;
}

} // namespace

StatusWriter::StatusWriter()
{
    try {
        if (i_service_mode.load() != 1) return;
        std::lock_guard<std::recursive_mutex> lock(cs_status_writer);
        if (g_channel.is_open()) return;
        if (!g_channel.open(UTL_gui_mailslot_path())) return;
        // p_status_writer is not set yet, so the notice is written directly.
        std::string line = record_now(1, 1, kNoticeInfo, UTL_str_html_escape(std::string(kEstablished)), {});
        if (!line.empty()) WriteLine(std::move(line));
    } catch (...) {
    }
}

StatusWriter::Classified StatusWriter::classify(std::string_view line)
{
    // Only element records are special: "3.1.8 NNNNN <stamp> <element id> <html>".
    // The element id is the fourth blank-separated field; nothing else in the
    // line is looked at, so a text that merely mentions an id is not mistaken
    // for that element.
    constexpr std::string_view kHead = "3.1.8 NNNNN ";
    if (line.substr(0, kHead.size()) != kHead) return {LineClass::other, -1};
    std::size_t stamp_end = line.find(' ', kHead.size());
    if (stamp_end == std::string_view::npos) return {LineClass::other, -1};
    std::string_view rest = line.substr(stamp_end + 1);
    std::string_view id = rest.substr(0, rest.find(' '));
    for (int i = 0; i < 10; ++i) {
        if (id == kCounterIds[i])
            return {i == kImapCounterIndex ? LineClass::imap_count : LineClass::counter, i};
    }
    if (id == "IDH_THREAD_INFO_SET" || id.starts_with("IDM_mactsl") || id.starts_with("IDH_REF_"))
        return {LineClass::dropped_when_closed, -1};
    return {LineClass::other, -1};
}

void StatusWriter::hold(std::string line)
{
    if (!g_channel.is_open()) {
        // No console listens: sessions stop mirroring protocol lines.
        i_pipe_smtp = 0;
        i_pipe_imap = 0;
        i_pipe_pop3 = 0;
    }
    Classified c = classify(line);
    switch (c.cls) {
    case LineClass::counter:
    case LineClass::imap_count:
        if (latest_[c.counter_index].empty()) ++latest_count_;
        latest_[c.counter_index] = std::move(line);
        return;
    case LineClass::dropped_when_closed:
        // Only while nobody listens; behind a full receive queue they wait
        // in order like any other line (a run counter is sent only when its
        // rule runs, so a lost one stays missing until the next run).
        if (!g_channel.is_open()) return;
        break;
    case LineClass::other:
        break;
    }
    // Bounded queue: the oldest records make room; the console is told how
    // many went (once) when it connects.
    while (!pending_.empty() &&
           (pending_.size() >= kPendingMaxRecords || pending_bytes_ + line.size() > kPendingMaxBytes)) {
        if (pending_dropped_ == 0)
            UTL_log_trace("<STATUS> pending status records full, discarding the oldest");
        pending_bytes_ -= pending_.front().size();
        pending_.pop_front();
        ++pending_dropped_;
    }
    pending_bytes_ += line.size();
    pending_.push_back(std::move(line));
}

bool StatusWriter::catch_up(bool keep_imap_count)
{
    if (i_quit.load() == 1) {
        // Shutting down: what is still held is not sent any more.
        for (auto& s : latest_) s.clear();
        latest_count_ = 0;
        pending_.clear();
        pending_bytes_ = 0;
        pending_dropped_ = 0;
        return true;
    }
    for (int i = 0; i < 10; ++i) {
        std::string& kept = latest_[i];
        if (kept.empty() || (keep_imap_count && i == kImapCounterIndex)) continue;
        if (channel_send(kept) == SendOutcome::held_back) return false;
        kept.clear();
        --latest_count_;
    }
    if (pending_dropped_ > 0) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "%zu earlier status records were discarded while no console was connected",
                      pending_dropped_);
        std::string notice = record_now(1, 1, kNoticeWarning, text, {});
        if (!notice.empty() && channel_send(notice) == SendOutcome::held_back) return false;
        pending_dropped_ = 0;
    }
    while (!pending_.empty()) {
        if (channel_send(pending_.front()) == SendOutcome::held_back) return false;
        pending_bytes_ -= pending_.front().size();
        pending_.pop_front();
    }
    return true;
}

void StatusWriter::WriteLine(std::string line)
{
    std::lock_guard<std::recursive_mutex> lock(cs_status_writer);
    try {
        if (line.empty()) return;
        if (i_service_mode.load() != 1) return;
        if (!g_channel.is_open()) {
            hold(std::move(line));
            return;
        }
        // The live IMAP session count goes out at most once a second: a value
        // that comes sooner replaces the held one and follows with the next
        // line of another kind (at the latest the next heartbeat).
        Classified c = classify(line);
        bool imap_due = true;
        if (c.cls == LineClass::imap_count) {
            auto now = std::chrono::steady_clock::now();
            imap_due = !imap_count_seen_ || now - last_imap_count_ > kImapCountInterval;
            last_imap_count_ = now;
            imap_count_seen_ = true;
        }
        // Everything held goes first; a line that cannot follow it at once
        // waits behind it.
        if (!catch_up(!imap_due) || !imap_due) {
            hold(std::move(line));
            return;
        }
        if (channel_send(line) == SendOutcome::held_back) hold(std::move(line));
    } catch (...) {
    }
}

bool StatusWriter::flush(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> lock(cs_status_writer);
            if (!g_channel.is_open()) return pending_.empty() && latest_count_ == 0;
            if (catch_up(false)) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::size_t StatusWriter::pending_count() const
{
    std::lock_guard<std::recursive_mutex> lock(cs_status_writer);
    return pending_.size();
}

std::size_t StatusWriter::kept_counter_count() const
{
    std::lock_guard<std::recursive_mutex> lock(cs_status_writer);
    return latest_count_;
}

void APP_create_status_writer()
{
    std::lock_guard<std::recursive_mutex> lock(cs_status_writer);
    if (p_status_writer.load() != nullptr) return;
    p_status_writer.store(new StatusWriter());
}

void APP_destroy_status_writer()
{
    std::lock_guard<std::recursive_mutex> lock(cs_status_writer);
    delete p_status_writer.exchange(nullptr);
}

bool APP_flush_status_writer(std::chrono::milliseconds limit)
{
    StatusWriter* w = p_status_writer.load();
    return w == nullptr || w->flush(limit);
}

std::string UTL_gui_mailslot_path()
{
    std::string folder = s_appdata_dir.get();
    if (folder.empty()) {
        const char* common = std::getenv("QOR_COMMON_APPDATA");
        folder = std::string(common != nullptr && *common != '\0' ? common : "/var/lib") + "/QorMailServer";
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::string name = s_gui_mailslot_name.get();
    if (name.empty()) name = "QOR-Mail-Server";
    return folder + "/" + name + ".sock";
}

int UTL_gui_mailslot_is_open()
{
    std::lock_guard<std::recursive_mutex> lock(cs_status_writer);
    return g_channel.is_open() ? 1 : 0;
}

int UTL_gui_open_mailslot()
{
    try {
        std::lock_guard<std::recursive_mutex> lock(cs_status_writer);
        if (g_channel.is_open()) return 1;
        return g_channel.open(UTL_gui_mailslot_path()) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void UTL_gui_close_mailslot()
{
    std::lock_guard<std::recursive_mutex> lock(cs_status_writer);
    g_channel.close();
}

void UTL_gui_status_channel_timer()
{
    try {
        if (i_quit.load() == 1) return;
        bool was_open;
        {
            std::lock_guard<std::recursive_mutex> lock(cs_status_writer);
            was_open = g_channel.is_open();
            if (!was_open && !g_channel.open(UTL_gui_mailslot_path())) return;
        }
        if (!was_open) {
            UTL_gui_send_server_activity(kNoticeInfo, std::string(kEstablished), 0);
            UTL_gui_send_service_states();
        } else {
            UTL_gui_send_record(3, 1, 0, "NOOP", std::string());
        }
    } catch (...) {
    }
}
