// Counted thread start; see Threads.h.
#include "platform/Threads.h"

#include "platform/SignalThread.h"

#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace {

// Woken whenever a counted thread ends, so shutdown need not sleep its full step.
std::mutex g_counter_mu;
std::condition_variable g_counter_cv;

struct CountGuard {
    std::atomic<int>& counter;
    ~CountGuard()
    {
        {
            // Taking the lock orders the decrement against a waiter's check.
            std::lock_guard lk(g_counter_mu);
            counter.fetch_sub(1);
        }
        g_counter_cv.notify_all();
    }
};

} // namespace

bool start_counted_thread(const std::string& name, std::atomic<int>& counter, std::function<void()> body)
{
    if (!body)
        return false;
    // Counted before the thread exists, so a shutdown that starts right now
    // already waits for it.
    counter.fetch_add(1);

    // The new thread inherits the mask in force while it is created, so it
    // never runs a single instruction with the control signals deliverable.
    sigset_t control = SignalThread::control_signals();
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &control, &old);
    bool started = true;
    try {
        std::thread t([name = name.substr(0, 15), &counter, body = std::move(body)] {
            CountGuard guard{counter};
            pthread_setname_np(pthread_self(), name.c_str());
            body();
        });
        t.detach();
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started) {
        std::lock_guard lk(g_counter_mu);
        counter.fetch_sub(1);
    }
    return started;
}

bool wait_counters_zero(std::initializer_list<const std::atomic<int>*> counters,
                        std::chrono::milliseconds limit, std::chrono::milliseconds step)
{
    auto all_zero = [&] {
        for (const auto* c : counters)
            if (c && c->load() > 0)
                return false;
        return true;
    };
    if (step < std::chrono::milliseconds(1))
        step = std::chrono::milliseconds(1);
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lk(g_counter_mu);
    for (;;) {
        if (all_zero())
            return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        auto until = std::min(deadline, now + step);
        g_counter_cv.wait_until(lk, until);
    }
}
