// The signal control thread; see SignalThread.h.
#include "platform/SignalThread.h"

#include <pthread.h>
#include <system_error>

sigset_t SignalThread::control_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

void SignalThread::block_control_signals()
{
    sigset_t set = control_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writes to a closed peer return EPIPE instead of ending the process.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
}

SignalThread::~SignalThread() { stop(); }

bool SignalThread::start(StopCallback on_stop)
{
    if (thread_.joinable())
        return false;
    block_control_signals();
    on_stop_ = std::move(on_stop);
    quitting_.store(false);
    try {
        thread_ = std::thread([this] { body(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void SignalThread::stop()
{
    if (!thread_.joinable())
        return;
    quitting_.store(true);
    // A signal aimed at the thread itself is taken by its sigwait, which then
    // sees the flag and returns without calling the callback.
    pthread_kill(thread_.native_handle(), SIGHUP);
    thread_.join();
}

void SignalThread::body()
{
    pthread_setname_np(pthread_self(), "QOR_SIGNALS");
    const sigset_t set = control_signals();
    bool stopped = false;
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        if (quitting_.load())
            return;
        if (!stopped) {
            stopped = true;
            if (on_stop_)
                on_stop_(sig);
        }
    }
}
