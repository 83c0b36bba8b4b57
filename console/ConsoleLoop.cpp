/*
 * One mutex guards the queue, the timers, the modal stack and the quit flag. Other threads change
 * these under it and then wake the loop where it may be asleep. The loop thread takes one tick or
 * item under the lock and runs it with the lock released, so a handler may itself post, set timers
 * or open a modal level. The main loop and the modal levels share the same round function, a modal
 * one simply running deeper on the same stack.
 */
#include "console/ConsoleLoop.h"

namespace qor::console {

std::string PageClick::value(const std::string& input_id) const
{
    auto it = values.find(input_id);
    // A value of another JSON type counts as not sent, where get would throw.
    if (it == values.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

bool ConsoleLoop::post(Task task)
{
    {
        std::lock_guard<std::mutex> g(mu_);
        if (quit_) return false;
        items_.push_back(Item{std::move(task), false, {}});
    }
    cv_.notify_all();
    return true;
}

bool ConsoleLoop::post_click(PageClick click)
{
    {
        std::lock_guard<std::mutex> g(mu_);
        // Only waiting clicks count: with 1000 queued the next is refused until the loop takes one
        // out.
        if (quit_ || queued_clicks_ >= kMaxQueuedClicks) return false;
        ++queued_clicks_;
        items_.push_back(Item{{}, true, std::move(click)});
    }
    cv_.notify_all();
    return true;
}

void ConsoleLoop::set_timer(unsigned id, std::chrono::milliseconds interval)
{
    {
        std::lock_guard<std::mutex> g(mu_);
        // An existing entry keeps its running flag, so a tick that resets its own timer is still
        // not started again in a nested round.
        Timer& t = timers_[id];
        t.interval = interval;
        t.due = std::chrono::steady_clock::now() + interval;
    }
    // The loop may be sleeping towards a later deadline and must work out its wait again.
    cv_.notify_all();
}

void ConsoleLoop::kill_timer(unsigned id)
{
    std::lock_guard<std::mutex> g(mu_);
    timers_.erase(id);
}

std::uint64_t ConsoleLoop::new_modal_id()
{
    std::lock_guard<std::mutex> g(mu_);
    return next_modal_++;
}

std::uint64_t ConsoleLoop::top_modal() const
{
    std::lock_guard<std::mutex> g(mu_);
    return modal_stack_.empty() ? 0 : modal_stack_.back();
}

void ConsoleLoop::quit()
{
    {
        std::lock_guard<std::mutex> g(mu_);
        quit_ = true;
    }
    cv_.notify_all();
}

bool ConsoleLoop::quitting() const
{
    std::lock_guard<std::mutex> g(mu_);
    return quit_;
}

void ConsoleLoop::run()
{
    loop_thread_ = std::this_thread::get_id();
    // This condition never holds, so only quit() ends the main round.
    run_round([] { return false; });
}

bool ConsoleLoop::run_modal(std::uint64_t modal, const std::function<bool()>& done)
{
    {
        std::lock_guard<std::mutex> g(mu_);
        modal_stack_.push_back(modal);
    }
    run_round(done);
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = modal_stack_.begin(); it != modal_stack_.end(); ++it)
        if (*it == modal) {
            modal_stack_.erase(it);
            break;
        }
    // Asked again because the round may have ended through quit(). The lock is still held here, so
    // done must not call a method of this loop that takes it.
    return done();
}

void ConsoleLoop::run_round(const std::function<bool()>& done)
{
    for (;;) {
        // Checked only between pieces of work: a change made by another thread is noticed once a
        // task, click or tick has run. Work still queued stays for the outer round.
        if (done()) return;
        Item item;
        bool have_item = false;
        unsigned tick = 0;
        bool have_tick = false;
        {
            std::unique_lock<std::mutex> lk(mu_);
            for (;;) {
                // Comes before timers and queue, so work still waiting at quit is not run.
                if (quit_) return;
                auto now = std::chrono::steady_clock::now();
                // A due timer whose own tick is not already running further
                // up this thread's stack goes first; then queued work.
                auto next_due = std::chrono::steady_clock::time_point::max();
                for (auto& [id, t] : timers_) {
                    if (t.running) continue;
                    if (t.due <= now) {
                        tick = id;
                        have_tick = true;
                        // Counted from now, so missed ticks are not made up: with a 1000 ms
                        // interval, a tick due at 1000 but seen at 3500 runs once and is next due
                        // at 4500.
                        t.due = now + t.interval;
                        t.running = true;
                        break;
                    }
                    next_due = std::min(next_due, t.due);
                }
                if (have_tick) break;
                if (!items_.empty()) {
                    item = std::move(items_.front());
                    items_.pop_front();
                    if (item.is_click) --queued_clicks_;
                    have_item = true;
                    break;
                }
                if (next_due == std::chrono::steady_clock::time_point::max())
                    cv_.wait(lk);
                else
                    cv_.wait_until(lk, next_due);
            }
        }
        if (have_tick) {
            try {
                if (timer_handler_) timer_handler_(tick);
            } catch (...) {
                // A failed tick is dropped; the next one runs as usual.
            }
            std::lock_guard<std::mutex> g(mu_);
            // Looked up afresh, since the tick may have killed its own timer.
            auto it = timers_.find(tick);
            if (it != timers_.end()) it->second.running = false;
            continue;
        }
        if (!have_item) continue;
        try {
            // The level is compared when the click runs: one made on the main page (0) but still
            // queued when a dialog opens is dropped.
            if (item.is_click) {
                // Clicks made beneath the topmost modal level are dropped.
                if (item.click.modal == top_modal() && click_handler_) click_handler_(item.click);
            } else if (item.task) {
                item.task();
            }
        } catch (...) {
        }
    }
}

}  // namespace qor::console
