// Counted thread start; see Threads.h.
#include "platform/Threads.h"

#include "platform/SignalThread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace {

// Woken whenever a counted thread ends, so shutdown need not sleep its full
// step. Allocated once and never destroyed: a thread that has just counted
// itself out may still be waking the waiters while the process exits (a
// shutdown waits only so long), and must not meet a destroyed one.
struct CounterWait {
    std::mutex mu;
    std::condition_variable cv;
};

CounterWait& counter_wait()
{
    static CounterWait* wait = new CounterWait;
    return *wait;
}

struct CountGuard {
    std::atomic<int>& counter;
    ~CountGuard()
    {
        CounterWait& w = counter_wait();
        {
            // Taking the lock orders the decrement against a waiter's check.
            std::lock_guard lk(w.mu);
            counter.fetch_sub(1);
        }
        w.cv.notify_all();
    }
};

// The worker pool: spare threads wait on `cv` for tasks. Allocated once and
// never destroyed, so a spare thread still waiting while the process exits
// never touches a destroyed mutex.
struct WorkerPool {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    std::size_t idle = 0;  // threads waiting in cv
};
constexpr auto kSpareLinger = std::chrono::seconds(30);
constexpr std::size_t kMaxSpare = 64;

WorkerPool& worker_pool()
{
    static WorkerPool* pool = new WorkerPool;
    return *pool;
}

// A pool thread: runs its first task, then takes queued ones while it is
// wanted as a spare.
void pool_thread_main(std::function<void()> first)
{
    first();
    first = nullptr;
    WorkerPool& p = worker_pool();
    std::unique_lock lk(p.mu);
    for (;;) {
        if (p.idle >= kMaxSpare) return;
        ++p.idle;
        const bool got = p.cv.wait_for(lk, kSpareLinger, [&] { return !p.tasks.empty(); });
        --p.idle;
        if (!got) return;
        std::function<void()> task = std::move(p.tasks.front());
        p.tasks.pop_front();
        lk.unlock();
        task();
        task = nullptr;  // the task's captures go before the thread waits again
        lk.lock();
    }
}

// Starts `fn` on a detached thread with the control signals blocked: the new
// thread inherits the mask in force while it is created, so it never runs a
// single instruction with them deliverable. False when no thread started.
bool spawn_detached(std::function<void()> fn)
{
    sigset_t control = SignalThread::control_signals();
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &control, &old);
    bool started = true;
    try {
        std::thread(std::move(fn)).detach();
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

// The task that runs `body` counted in `counter` under the thread name.
std::function<void()> counted_task(const std::string& name, std::atomic<int>& counter, std::function<void()> body)
{
    return [name = name.substr(0, 15), &counter, body = std::move(body)] {
        CountGuard guard{counter};
        // A pooled thread keeps the name of its last task: named again only
        // when it changes (each naming is a system call).
        static thread_local std::string current;
        if (current != name) {
            pthread_setname_np(pthread_self(), name.c_str());
            current = name;
        }
        body();
    };
}

void uncount(std::atomic<int>& counter)
{
    std::lock_guard lk(counter_wait().mu);
    counter.fetch_sub(1);
}

} // namespace

bool start_counted_thread(const std::string& name, std::atomic<int>& counter, std::function<void()> body)
{
    if (!body)
        return false;
    // Counted before the thread exists, so a shutdown that starts right now
    // already waits for it.
    counter.fetch_add(1);
    const bool started = spawn_detached(counted_task(name, counter, std::move(body)));
    if (!started)
        uncount(counter);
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
    CounterWait& w = counter_wait();
    std::unique_lock lk(w.mu);
    for (;;) {
        if (all_zero())
            return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        auto until = std::min(deadline, now + step);
        w.cv.wait_until(lk, until);
    }
}

bool run_counted_pooled(const std::string& name, std::atomic<int>& counter, std::function<void()> body)
{
    if (!body)
        return false;
    counter.fetch_add(1);
    std::function<void()> task = counted_task(name, counter, std::move(body));
    WorkerPool& p = worker_pool();
    {
        std::lock_guard lk(p.mu);
        // Every queued task has a waiting thread of its own.
        if (p.idle > p.tasks.size()) {
            p.tasks.push_back(std::move(task));
            p.cv.notify_one();
            return true;
        }
    }
    const bool started = spawn_detached([task = std::move(task)]() mutable { pool_thread_main(std::move(task)); });
    if (!started)
        uncount(counter);
    return started;
}
