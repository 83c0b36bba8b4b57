#pragma once
// The console's own loop: the one thread that runs every click handler,
// timer tick and window-message task, one at a time and in the order they
// were queued. HTTP threads and worker threads only queue work here.
//
// A handler that asks a question or shows a dialog runs a nested round of
// the loop (run_modal) until it has its answer. While a modal level is open,
// clicks from that level (the topmost prompt or dialog), timer ticks and
// posted tasks still run; clicks from levels beneath it are dropped, as a
// modal window makes the window beneath it inert.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qor::console {

// One click posted by the page: the document (page load) it came from, the
// modal level it was made in (0 for the main page), the element id, the
// datum of a click channel and the snapshot of the values its handler reads.
struct PageClick {
    std::uint64_t document = 0;
    std::uint64_t modal = 0;
    std::string id;
    std::string data;
    nlohmann::json values = nlohmann::json::object();

    // The snapshot's value of an input, "" when it was not sent.
    std::string value(const std::string& input_id) const;
};

class ConsoleLoop {
public:
    using Task = std::function<void()>;
    using ClickHandler = std::function<void(const PageClick&)>;
    using TimerHandler = std::function<void(unsigned id)>;

    // Queued tasks and clicks are capped; past the cap new clicks are
    // dropped (tasks are always queued: they carry program work).
    static constexpr std::size_t kMaxQueuedClicks = 1000;

    void set_click_handler(ClickHandler h) { click_handler_ = std::move(h); }
    void set_timer_handler(TimerHandler h) { timer_handler_ = std::move(h); }

    // Any thread. False once the loop has quit.
    bool post(Task task);
    bool post_click(PageClick click);
    // Periodic timer `id` every `interval` (restarts an existing one).
    void set_timer(unsigned id, std::chrono::milliseconds interval);
    void kill_timer(unsigned id);

    // Runs until quit(). Loop thread only; not nested.
    void run();
    // Opens modal level `modal`, runs until `done()` is true or the loop
    // quits, closes the level. True when `done()` became true. Loop thread only.
    bool run_modal(std::uint64_t modal, const std::function<bool()>& done);
    // A new modal level id (never 0, never reused).
    std::uint64_t new_modal_id();
    // The topmost open modal level; 0 when only the main page is open.
    std::uint64_t top_modal() const;

    // Any thread: every round of the loop ends, nested ones first.
    void quit();
    bool quitting() const;
    bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }

private:
    struct Item {
        Task task;
        bool is_click = false;
        PageClick click;
    };
    struct Timer {
        std::chrono::milliseconds interval{0};
        std::chrono::steady_clock::time_point due;
        bool running = false;
    };
    void run_round(const std::function<bool()>& done);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> items_;
    std::size_t queued_clicks_ = 0;
    std::map<unsigned, Timer> timers_;
    std::vector<std::uint64_t> modal_stack_;
    std::uint64_t next_modal_ = 1;
    bool quit_ = false;
    std::thread::id loop_thread_;
    ClickHandler click_handler_;
    TimerHandler timer_handler_;
};

}  // namespace qor::console
