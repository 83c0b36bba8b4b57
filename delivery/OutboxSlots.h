#pragma once
// The 95 queue slots: one OutboxSlot per OUTBOX slot folder, made once when
// an SMTP listener first listens, each served by one queue worker thread.
//
// A slot is shared between its worker, the SMTP client it calls, the
// watchdog on the host thread and the name chooser of new queue entries:
// every field that more than one of them touches is atomic. Slots are held
// by shared_ptr; the table p_outbox_slots hands out shared pointers, so a
// slot removed by its worker at shutdown stays valid for whoever still
// holds it.

#include "platform/Event.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// ObjectTag of a live slot.
inline constexpr int kTagOutboxSlot = 170;

class OutboxSlot {
public:
    // An idle slot: no connection, empty wait text, flags 0, files 0, tag
    // 170, number 1, wait 60,000 ms and a new unset manual-reset wake event.
    OutboxSlot();
    OutboxSlot(const OutboxSlot&) = delete;
    OutboxSlot& operator=(const OutboxSlot&) = delete;

    // The slot's wait. 25 marks a first-attempt slot: i_outbox_wait_stagger
    // rises by 100 and wait_ms becomes 25,000 plus its new value (25,100,
    // 25,200, ... for slots made one after another); any other value gives
    // seconds x 1000. wait_text is always "%02dh:%02dm:%02ds" of `seconds`.
    void SetWait(int seconds);

    // A plain-socket connect, send or receive of a delivery begins on `fd`.
    void SetBusy(int fd);
    // No plain-socket I/O under way (also during TLS I/O).
    void SetIdle();

    // Breaks the connection of the delivery in progress, if any: the
    // socket is shut down (not closed, so its number cannot be reused under
    // the worker), which makes the worker's blocking call fail. 1 when a
    // socket was there. Runs under the slot's connection lock, as does
    // CloseConnection, so a socket is never shut down after its number was
    // given back.
    int BreakConnection();
    // Closes the delivery's socket `fd` (and forgets it when it is the
    // slot's connection).
    void CloseConnection(int fd);

    // Ends the slot: the tag is cleared, the wake event set (a waiter
    // returns) and the slot removed from p_outbox_slots when it is there.
    // The record itself goes when the last holder lets go.
    void Destroy();

    // Milliseconds of the steady clock since the process started (the tick
    // count busy_since is measured in).
    static std::uint32_t Tick();

    std::atomic<int> connection{-1};          // socket of the delivery in progress, -1 none
    std::string wait_text;                     // "%02dh:%02dm:%02ds" (set before the worker starts)
    ManualResetEvent wake_event;               // setting it wakes the worker early
    std::atomic<int> resend{0};                // 1: the console asked to send now (retry waits end)
    std::atomic<int> tag{kTagOutboxSlot};      // 170 while live
    std::atomic<int> busy{0};                  // 1 while plain-socket I/O is under way
    std::atomic<int> abort{0};                 // 1: the watchdog stops the current delivery
    std::atomic<int> files{0};                 // message files of the last scan, kept up to date
    std::atomic<int> awake{0};                 // 0 while the worker waits
    std::atomic<int> number{1};                // 1 .. 95
    std::atomic<int> wait_ms{60000};           // wait between scans
    std::atomic<std::uint32_t> busy_since{0};  // Tick() when busy was last set
    std::mutex connection_lock;                // guards connection against close and shutdown
};

// Raised by 100 for every first-attempt slot made (starts at 0).
extern std::atomic<int> i_outbox_wait_stagger;

// The slot table, indexed by slot number (room for 0 .. 512; 1 .. 95 used).
class OutboxSlotTable {
public:
    static constexpr int kSize = 513;
    std::shared_ptr<OutboxSlot> get(int number) const;
    void set(int number, std::shared_ptr<OutboxSlot> slot);
    // Removes `slot` from its place when it is still the one stored there.
    void remove(const OutboxSlot* slot);
    void clear();

private:
    mutable std::mutex mutex_;
    std::array<std::shared_ptr<OutboxSlot>, kSize> slots_{};
};
extern OutboxSlotTable p_outbox_slots;

// The wait of retry slot 91 .. 95 in seconds: SMTP_RESEND_1ST_WAIT_HR ..
// SMTP_RESEND_5TH_WAIT_HR read as decimal hours (absent: 1, 4, 8, 24, 36;
// 0 or less: 1; above 168: 168) times 3,600, truncated.
int APP_outbox_retry_wait_seconds(int slot);

// Makes the 95 slots: clears the table, then for 1 .. 95 a slot with its
// number and its wait (25 for 1 .. 90, the retry waits for 91 .. 95), stored
// at its number, and `start_worker` called with it when given (the queue
// worker thread is started there).
void APP_create_outbox_slots(const std::function<void(std::shared_ptr<OutboxSlot>)>& start_worker);
