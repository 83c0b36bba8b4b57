#pragma once
// The status writer: the service's sending end of the status channel to the
// administration console.
//
// The channel is an AF_UNIX datagram socket that the console binds at
// <common>/QorMailServer/QOR-Mail-Server.sock; the service connects to it and
// sends one record per datagram without ever blocking. "Closed" means no
// console listens (or the last send found it gone).
//
// While the channel is closed the writer
//   - keeps only the latest record of each of the ten counter elements
//     (IDH_R_APP_CMD_SMTP ... IDH_GARBAGE_COUNT),
//   - drops queue-slot rows and run counters (IDH_THREAD_INFO_SET,
//     IDM_mactsl.., IDH_REF_..),
//   - queues every other line in order (at most kPendingMaxRecords records /
//     kPendingMaxBytes bytes; past that the oldest go, and the console is told
//     how many with one warning notice when it connects).
// On the next write with the channel open it sends the kept counters, then
// the queue in order, then the new line. Records of the live IMAP session
// count go out at most once a second; a held one follows with the next line.
// A line is classified only by the element id of a 3.1.8 record, never by
// text found elsewhere in it.
//
// A send that finds the console gone closes the channel and the line is held
// as above; a full receive queue (EAGAIN) keeps it queued without closing.
// The service's host loop reopens a closed channel every 5,075 ms
// (UTL_gui_status_channel_timer). In the console process the writer discards
// everything it is given.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

// Listener flags (1 while that listener listens). The listeners set them in
// the service; the console's status reader mirrors the IMAP and POP3 ones.
extern std::atomic<int> i_running_smtp;
extern std::atomic<int> i_running_smtps;
extern std::atomic<int> i_running_imap;
extern std::atomic<int> i_running_imaps;
extern std::atomic<int> i_running_pop3;
extern std::atomic<int> i_running_pop3s;

class StatusWriter {
public:
    static constexpr std::size_t kPendingMaxRecords = 10000;
    static constexpr std::size_t kPendingMaxBytes = 16u << 20;
    static constexpr std::chrono::milliseconds kImapCountInterval{1000};

    // In the service, when the channel is closed, tries to open it and on
    // success sends the notice "communication between system service and GUI
    // has been successfully established".
    StatusWriter();
    ~StatusWriter() = default;
    StatusWriter(const StatusWriter&) = delete;
    StatusWriter& operator=(const StatusWriter&) = delete;

    // Sends, holds or drops one record line (UTF-8, no line end). Runs under
    // cs_status_writer. An empty line is ignored; outside the service role
    // the line is discarded.
    void WriteLine(std::string line);

    // Sends what is held while a console listens, retrying a full queue for
    // at most `limit`: the last records of a stopping service (its stopped
    // states) would otherwise be lost with it. True when nothing is held any
    // more; false at once when no console listens.
    bool flush(std::chrono::milliseconds limit);

    // What the writer holds now (for the console catch-up and for tests).
    std::size_t pending_count() const;
    std::size_t kept_counter_count() const;

private:
    enum class LineClass { counter, dropped_when_closed, imap_count, other };
    struct Classified {
        LineClass cls;
        int counter_index;  // index into the counter ids for counter / imap_count
    };
    static Classified classify(std::string_view line);

    void hold(std::string line);                 // W3
    // Sends what is held (counters, then the queue); false when a send was
    // held back. keep_imap_count leaves a held IMAP count for later.
    bool catch_up(bool keep_imap_count);
    bool send_now(const std::string& line);      // true sent; false held (closed or would block)

    // Latest record per counter id, indexed like the id list (empty: none).
    std::string latest_[10];
    std::size_t latest_count_ = 0;
    std::deque<std::string> pending_;
    std::size_t pending_bytes_ = 0;
    std::size_t pending_dropped_ = 0;
    std::chrono::steady_clock::time_point last_imap_count_{};
    bool imap_count_seen_ = false;
};

// The process's writer; null before it is created and after it is destroyed.
// Every sending routine tests it. Use the two routines below to create and
// destroy it (they take cs_status_writer, so no sender sees a dying writer).
extern std::atomic<StatusWriter*> p_status_writer;
void APP_create_status_writer();
void APP_destroy_status_writer();
// StatusWriter::flush of the process's writer; true when there is none.
bool APP_flush_status_writer(std::chrono::milliseconds limit);

// The status channel's socket path: <s_appdata_dir>/<s_gui_mailslot_name>.sock,
// with "QOR-Mail-Server" for an empty name and, while s_appdata_dir is not
// set, <QOR_COMMON_APPDATA or /var/lib>/QorMailServer as the folder.
std::string UTL_gui_mailslot_path();

// Service side of the channel (all under cs_status_writer):
// 1 when the channel is open.
int UTL_gui_mailslot_is_open();
// Opens the channel when it is closed; 1 when it is open afterwards.
int UTL_gui_open_mailslot();
// Closes the channel (application shutdown).
void UTL_gui_close_mailslot();

// The service host loop's 5,075 ms timer duty. Nothing once i_quit is 1.
// Closed channel: try to open it; on success send the level-4 notice
// "communication between system service and GUI has been successfully
// established" and the service states. Open channel: send the heartbeat
// 3.1.0 "NOOP".
inline constexpr std::chrono::milliseconds kStatusChannelTimerInterval{5075};
void UTL_gui_status_channel_timer();
