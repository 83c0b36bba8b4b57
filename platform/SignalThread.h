#pragma once
// The signal control thread of the service process.
//
// block_control_signals() runs first thing in main(), before any other thread
// exists: it blocks SIGTERM, SIGINT and SIGHUP (every later thread inherits the
// mask, and start_counted_thread blocks them again) and ignores SIGPIPE. Then
// start() runs a thread that takes those signals with sigwait and calls the
// stop callback for the first one; later signals are taken and ignored, so a
// second Ctrl-C does not kill a server that is stopping in order.
//
// SIGHUP (the terminal of a foreground server went away) stops the server the
// same orderly way instead of killing it.
#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

class SignalThread {
public:
    using StopCallback = std::function<void(int signal)>;

    SignalThread() = default;
    ~SignalThread();
    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;

    // The set of signals the control thread takes.
    static sigset_t control_signals();
    // Blocks the control signals in the calling thread and ignores SIGPIPE.
    static void block_control_signals();

    // Starts the thread (blocking the control signals in the caller first).
    // False when it runs already or cannot be started.
    bool start(StopCallback on_stop);
    // Ends the thread without calling the callback; waits for it.
    void stop();
    bool running() const { return thread_.joinable(); }

private:
    void body();

    std::thread thread_;
    StopCallback on_stop_;
    std::atomic<bool> quitting_{false};
};
