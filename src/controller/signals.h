// SIGINT and SIGTERM only mark the process's stop request: a watcher thread
// takes them with sigwait, and the main thread, in its waits, logs the stop
// and raises stop::StopRequest there.
#pragma once

#include <chrono>

namespace zembra::controller {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts later) and starts the one watcher thread; the HTTP exchanges of the
// calling thread then end on a stop request by raising it (signal_handler).
// Call on the main thread before any other thread exists. Idempotent.
void install_signal_handler();

// Logs "Start to stopping zembra" and raises the stop request on the
// calling (main) thread.
[[noreturn]] void signal_handler(int signal);

// Raises the stop request through signal_handler when one is pending.
void raise_if_stop_requested();

// Sleeps, or raises the stop request as soon as one is pending.
void sleep_or_stop(std::chrono::milliseconds duration);

}  // namespace zembra::controller
