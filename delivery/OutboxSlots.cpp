// Queue slot records and their table. See OutboxSlots.h.

#include "delivery/OutboxSlots.h"

#include "core/AppState.h"
#include "core/Text.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

// Keeps the record that a queue worker shares with other threads, and the table that finds a
// record by slot number. Creation fills in number and wait, stores the record and then hands it to
// the worker starter. During a delivery SetBusy and SetIdle publish the socket state, while
// BreakConnection and CloseConnection use the same lock to settle who may still touch the socket.
// Destroy ends the wait and takes the record out of the table.
std::atomic<int> i_outbox_wait_stagger{0};
OutboxSlotTable p_outbox_slots;

OutboxSlot::OutboxSlot() : wake_event(false) {}

std::uint32_t OutboxSlot::Tick()
{
    using namespace std::chrono;
    // The cast keeps the low 32 bits, so the count wraps about every 49.7 days; subtracting two
    // ticks as unsigned 32-bit values still gives the right interval across one wrap.
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void OutboxSlot::SetWait(int seconds)
{
    if (seconds == 25) {
        // fetch_add returns the old value, so 100 is added again to get this slot's own share;
        // slots made at the same time still get different waits.
        int stagger = i_outbox_wait_stagger.fetch_add(100) + 100;
        wait_ms = 25000 + stagger;
    } else {
        // The longest retry wait, 168 hours, is 604,800 seconds and gives 604,800,000 ms, which
        // fits an int.
        wait_ms = seconds * 1000;
    }
    char text[64];
    int s = seconds < 0 ? 0 : seconds;
    std::snprintf(text, sizeof text, "%02dh:%02dm:%02ds", s / 3600, (s / 60) % 60, s % 60);
    wait_text = text;
}

void OutboxSlot::SetBusy(int fd)
{
    std::lock_guard<std::mutex> g(connection_lock);
    connection = fd;
    busy_since = Tick();
    busy = 1;
}

void OutboxSlot::SetIdle()
{
    std::lock_guard<std::mutex> g(connection_lock);
    busy = 0;
    busy_since = 0;
    connection = -1;
}

int OutboxSlot::BreakConnection()
{
    std::lock_guard<std::mutex> g(connection_lock);
    int fd = connection.load();
    if (fd < 0) return 0;
    ::shutdown(fd, SHUT_RDWR);
    return 1;
}

void OutboxSlot::CloseConnection(int fd)
{
    if (fd < 0) return;
    std::lock_guard<std::mutex> g(connection_lock);
    // The slot may already be idle or hold another socket; its state is then left alone, but `fd`
    // is closed all the same.
    if (connection.load() == fd) {
        connection = -1;
        busy = 0;
        busy_since = 0;
    }
    ::close(fd);
}

void OutboxSlot::Destroy()
{
    tag = 0;
    awake = 0;
    wake_event.set();
    // This must stay the last step: the table may hold the last pointer, and then the record is
    // gone when remove returns.
    p_outbox_slots.remove(this);
}

std::shared_ptr<OutboxSlot> OutboxSlotTable::get(int number) const
{
    if (number < 0 || number >= kSize) return nullptr;
    std::lock_guard<std::mutex> g(mutex_);
    return slots_[static_cast<std::size_t>(number)];
}

void OutboxSlotTable::set(int number, std::shared_ptr<OutboxSlot> slot)
{
    if (number < 0 || number >= kSize) return;
    std::lock_guard<std::mutex> g(mutex_);
    slots_[static_cast<std::size_t>(number)] = std::move(slot);
}

void OutboxSlotTable::remove(const OutboxSlot* slot)
{
    std::shared_ptr<OutboxSlot> gone;  // released after the lock
    std::lock_guard<std::mutex> g(mutex_);
    for (auto& p : slots_) {
        if (p.get() == slot) {
            gone = std::move(p);
            p.reset();
            break;
        }
    }
}

void OutboxSlotTable::clear()
{
    // Declared before the guard and so destroyed after it: record destructors run with mutex_
    // already released.
    std::array<std::shared_ptr<OutboxSlot>, kSize> gone;
    std::lock_guard<std::mutex> g(mutex_);
    gone.swap(slots_);
}

int APP_outbox_retry_wait_seconds(int slot)
{
    static const char* const keys[5] = {"SMTP_RESEND_1ST_WAIT_HR", "SMTP_RESEND_2ND_WAIT_HR",
                                        "SMTP_RESEND_3RD_WAIT_HR", "SMTP_RESEND_4TH_WAIT_HR",
                                        "SMTP_RESEND_5TH_WAIT_HR"};
    static const double defaults[5] = {1, 4, 8, 24, 36};
    if (slot < 91 || slot > 95) return 0;
    const int i = slot - 91;
    double hours = defaults[i];
    auto value = cmap_config.get(keys[i]);
    if (value) {
        // Read as a decimal number from its start; text that holds none
        // reads as 0 and so becomes 1 below.
        double v = std::strtod(UTL_str_trim_a(*value).c_str(), nullptr);
        // Infinity and NaN become 0 and so one hour; NaN would otherwise pass both range tests
        // below and reach the integer conversion.
        hours = std::isfinite(v) ? v : 0;
    }
    if (hours <= 0) hours = 1;
    if (hours > 168) hours = 168;
    return static_cast<int>(hours * 3600.0);
}

void APP_create_outbox_slots(const std::function<void(std::shared_ptr<OutboxSlot>)>& start_worker)
{
    p_outbox_slots.clear();
    for (int n = 1; n <= 95; ++n) {
        auto slot = std::make_shared<OutboxSlot>();
        slot->number = n;
        // Number and wait are set before the worker starts, because wait_text is a plain string
        // that must not change under a reader.
        slot->SetWait(n <= 90 ? 25 : APP_outbox_retry_wait_seconds(n));
        p_outbox_slots.set(n, slot);
        if (start_worker) start_worker(slot);
    }
}
