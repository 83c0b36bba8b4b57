// The session loops beside the service host's loop: their threads, their
// reaper timers and the messages of their sessions' workers.
#include "server/SessionLoops.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/AppState.h"
#include "platform/HostLoop.h"
#include "server/ServiceHost.h"
#include "server/SessionReaper.h"

namespace {

// One loop beside loop 0 and the thread that runs it.
struct SessionLoop {
    HostLoop loop;
    std::thread thread;
    int ticks = 0;  // reaper ticks since its last pass (loop thread only)
};

std::mutex g_mu;  // guards the lists below (not the loops' own work)
HostLoop* g_host = nullptr;
// Loops started and not yet stopped; and every loop ever made, kept to the
// end of the process (sessions hold plain pointers to their loop).
std::vector<SessionLoop*> g_running;
std::vector<SessionLoop*>* g_kept = new std::vector<SessionLoop*>;
std::atomic<unsigned> g_next{0};
// The loops a new connection may go to (loop 0 first): the first g_choices
// entries, written before the count is published. Loops are never destroyed,
// so a reader that still saw an old count holds valid pointers.
constexpr int kMaxLoops = 256;
std::atomic<HostLoop*> g_choice[kMaxLoops];
std::atomic<int> g_choices{0};

void on_timer(SessionLoop& l, HostLoop::TimerId id)
{
    if (id != kTimerReaper || i_quit.load() == 1) return;
    try {
        auto s = APP_service_host_services();
        const std::size_t garbage = s.garbage_count ? s.garbage_count() : 0;
        if (l.ticks > 3 || garbage > 50) {
            if (s.clean_up) s.clean_up(0);
            l.ticks = 0;
        } else {
            ++l.ticks;
        }
    } catch (...) {
    }
}

void on_message(HostLoop::MessageId message, std::any& payload)
{
    try {
        switch (message) {
        case WM_SESSION_DATA_DONE:
        case WM_SESSION_TLS_DONE:
            if (auto s = APP_service_host_services(); s.session_done && payload.has_value())
                s.session_done(message, payload);
            break;
        default:
            break;
        }
    } catch (...) {
    }
}

void run_loop(SessionLoop* l, int number)
{
    const std::string name = "qor-loop-" + std::to_string(number);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    while (!l->loop.shutdown_requested()) {
        try {
            l->loop.run();
        } catch (...) {
            // A handler that let an exception out ended the round; the loop
            // goes on serving its other connections.
        }
    }
    // The final pass over this loop's sessions, still on its own thread (the
    // loop is stopped: a worker handing a session back is answered at once).
    try {
        CleanUpTimer(1, &l->loop);
    } catch (...) {
    }
}

}  // namespace

int APP_session_loop_count_wanted()
{
    if (const char* v = std::getenv("QOR_SESSION_LOOPS"); v != nullptr && *v != '\0') {
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        if (end != v && *end == '\0' && n >= 1) return n > 256 ? 256 : static_cast<int>(n);
    }
    // One loop per processor this process may run on: a service bound to a
    // few cores (taskset, a cgroup's cpuset) gets as many loops as it has
    // cores, not one per processor of the machine.
    long cpus = 0;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) cpus = CPU_COUNT(&allowed);
    if (cpus < 1) cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus < 1) return 1;
    return cpus > 256 ? 256 : static_cast<int>(cpus);
}

void APP_start_session_loops(HostLoop& host, int count)
{
    std::lock_guard<std::mutex> g(g_mu);
    if (g_host != nullptr) return;
    g_host = &host;
    int published = 0;
    g_choice[published++].store(&host);
    for (int i = 1; i < count && i < kMaxLoops; ++i) {
        auto* l = new SessionLoop;
        g_kept->push_back(l);
        // Set up before its thread runs it (the loop's rules allow that).
        l->loop.set_timer_handler([l](HostLoop::TimerId id) { on_timer(*l, id); });
        l->loop.set_message_handler(on_message);
        l->loop.set_timer(kTimerReaper, kReaperTimerInterval);
        try {
            l->thread = std::thread(run_loop, l, i);
        } catch (...) {
            break;  // fewer loops: the ones running serve every connection
        }
        g_running.push_back(l);
        g_choice[published++].store(&l->loop);
    }
    g_choices.store(published, std::memory_order_release);
}

void APP_stop_session_loops()
{
    std::vector<SessionLoop*> stopping;
    {
        std::lock_guard<std::mutex> g(g_mu);
        stopping.swap(g_running);
        g_host = nullptr;
    }
    // New connections stay on the listener's loop from here on.
    g_choices.store(0, std::memory_order_release);
    // Every loop stops first, then their final passes run side by side.
    for (SessionLoop* l : stopping) l->loop.request_shutdown();
    for (SessionLoop* l : stopping)
        if (l->thread.joinable()) l->thread.join();
}

HostLoop& APP_session_loop_for_new_connection(HostLoop& listener_loop)
{
    const int n = g_choices.load(std::memory_order_acquire);
    if (n < 2) return listener_loop;
    const unsigned k = g_next.fetch_add(1, std::memory_order_relaxed);
    return *g_choice[k % static_cast<unsigned>(n)].load();
}

std::vector<HostLoop*> APP_session_loops()
{
    const int n = g_choices.load(std::memory_order_acquire);
    std::vector<HostLoop*> out;
    for (int i = 0; i < n; ++i) out.push_back(g_choice[i].load());
    return out;
}
