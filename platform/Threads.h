#pragma once
// Counted thread start.
//
// Every long-running or background thread of the program is started here: it
// runs detached, and a process-wide counter (`i_threads_watchers` and its
// siblings) counts it from before it starts until after its body has returned,
// so shutdown can wait for the count to reach zero. New threads start with the
// control signals blocked (see SignalThread.h), so a SIGTERM is only ever taken
// by the signal thread.
#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>

// Starts `body` on a detached std::thread counted in `counter`. `name` names the
// thread for ps/top/gdb (cut to 15 bytes). Returns false (and leaves the
// counter as it was) when no thread could be started.
bool start_counted_thread(const std::string& name, std::atomic<int>& counter, std::function<void()> body);

// Runs `body` once, counted in `counter` exactly like start_counted_thread,
// on a spare thread of the worker pool when one is waiting, else on a new
// thread that joins the pool when the body has returned. Spare threads wait
// at most 30 s for more work and at most 64 of them wait at once, so a burst
// leaves no lasting crowd. Session commands are short and many: creating a
// thread for each one cost more than the command itself. False (counter
// unchanged) when no thread could be started.
bool run_counted_pooled(const std::string& name, std::atomic<int>& counter, std::function<void()> body);

// Waits until every counter in `counters` is zero (at most `limit`), looking
// again at least every `step`: counted threads wake the wait when they end,
// counters changed elsewhere are seen at the next step. True when all are zero.
bool wait_counters_zero(std::initializer_list<const std::atomic<int>*> counters,
                        std::chrono::milliseconds limit,
                        std::chrono::milliseconds step = std::chrono::milliseconds(200));
