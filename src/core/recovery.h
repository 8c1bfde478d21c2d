// The one recovery from an error that no event handler caught. The main
// loop calls it for an inline event (or the loop itself), the event base for
// an event on its own thread; only what follows the log lines differs.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "core/event_type.h"
#include "core/handler.h"
#include "core/transaction.h"

namespace zembra {

// What the recovery does once the error is logged.
enum class AfterError {
  kRestartIdlePolling,  // wait, close the failed work, empty the queue, queue a fresh idle event
  kCancelAtOnce,        // queue the cancel event of a failed scan step at once
  kLogOnly,             // nothing more: the event lies outside the chain
};

struct ErrorRecovery {
  // The failed event's type; none when no event had been taken yet.
  std::optional<EventType> failed;
  AfterError after = AfterError::kRestartIdlePolling;
  // kCancelAtOnce: the transaction the cancel event carries.
  std::shared_ptr<Transaction> cancel;
  // kRestartIdlePolling, may be empty: runs after the wait, before the queue
  // is emptied, to close what the failed event left open.
  std::function<void()> close_failed;
  // kRestartIdlePolling: the wait before the restart, and what sleeps it
  // (false when cut short); empty: a sleep that the stop request ends.
  std::chrono::milliseconds wait = std::chrono::seconds(3);
  std::function<bool(std::chrono::milliseconds)> sleep;
};

// Logs `error` (ERROR: "Unexpected error when executing event: {type}" when
// the event is known, "Unexpected error: {message}", its trace), then, on
// the published queue, as `how.after` says:
//  - kRestartIdlePolling: "Restart the controller after {seconds} seconds"
//    (ERROR; "3" by default, a fraction for a wait of part seconds), the
//    wait, `close_failed`, the queue emptied but for the background jobs
//    (BG_HANDLE_PC, BG_DELETE_QMF), a fresh idle event queued, and the
//    heap's free pages given back to the system (malloc_trim);
//  - kCancelAtOnce: the cancel event for `how.cancel` queued;
//  - kLogOnly: nothing.
// The events come from the factories below; a missing one is logged
// CRITICAL and nothing is queued.
//
// Returns false when the wait was cut short or the stop request is pending
// after it; nothing more was done then. It never raises the request: the
// main thread raises it itself, an event thread just ends. Errors of the
// queue, of `close_failed` and of `sleep` escape. Any thread.
bool recover_from_error(const std::exception_ptr& error, const ErrorRecovery& how);

// How the recovery makes the fresh idle event and the cancel event. Set once
// by the program before the first event runs.
void set_idle_event_factory(std::function<EventPtr()> factory);
void set_cancel_event_factory(std::function<EventPtr(std::shared_ptr<Transaction>)> factory);

}  // namespace zembra
