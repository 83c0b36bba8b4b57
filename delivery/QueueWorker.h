#pragma once
// The queue workers: one thread per OUTBOX slot that scans its folder, holds
// entries (hourly limit, not-before, not-after), hands the rest to the SMTP
// client and moves them along the retry ladder; the watchdog that breaks
// stalled connections and carries out the console's RESEND and INTERRUPT;
// and the recount of a large queue for the console.
//
// Retry ladder: an entry with r attempts left after a temporary failure
// waits in slot 96 - r (91 holds the first retry, 95 the last); when no
// attempt is left, or on a permanent failure, the entry is dropped and the
// sender gets a failure notice (when the entry asks for one and
// SMTP_DELIVER_DSN is on).
//
// Test-only: the environment variable QOR_TEST_QUEUE_WAIT_MS (unset in
// normal use) replaces every slot's wait between scans with that many
// milliseconds (at least 1,000), so tests can climb the ladder in seconds.

#include "delivery/OutboxSlots.h"

#include <atomic>
#include <memory>

// Mail delivered by the queue (shown as IDH_R_SMTP_MAIL_SENT) is counted in
// i_mail_sent (delivery/Notices.h).

// A flag that slows the queue workers down while a message with more than
// 100 recipients is routed. Only the delivery that set it clears it (and a
// RESEND request).
extern std::atomic<int> i_outbox_throttle;

// Console counters of failed local and remote deliveries (their sum is
// IDH_R_SMTP_MAIL_FAIL). Reception, routing and the queue workers raise them.
extern std::atomic<int> i_mail_fail_local;
extern std::atomic<int> i_mail_fail_remote;

// Workers whose last scan found message files.
extern std::atomic<int> i_busy_queue_workers;
// The unsent total last sent to the console (-1 before the first).
extern std::atomic<int> i_outbox_unsent_total;

// The body of one slot's worker; returns when the process shuts down.
// `running` is the counter of running workers (the thread start counts the
// thread in it too; it is only read here, for the console's running count).
void APP_SMTP_QUEUE_THREAD(std::shared_ptr<OutboxSlot> slot, const std::atomic<int>& running);

// Watchdog (host timer, every 12,750 ms): a RESEND wakes the waiting
// workers, an INTERRUPT (or shutdown) stops the running deliveries, and a
// connection busy for more than 120 s is broken.
void APP_watch_outbox_slots();

// Recount of the message files in all 95 slots for the console (host timer,
// every 61,300 ms), while the queue holds more than 500.
void APP_count_outbox_mails();
