// One poll cycle of the idle state: reports the device settings with the
// session key in the idle long poll and turns the reply's command into the
// next events. Built with no arguments; runs on its own thread. Of two cycles
// that start together exactly one polls. Every cycle that polls and ends
// without an error leaves exactly one way back to idle: the chain of the job
// it started, or an OnCleanup with no transaction.
//
// A failed poll is followed by a wait before the next cycle, so that a
// service in trouble is not flooded and devices that lost it do not come
// back to it in step: 1 s after the first failure in a row, doubling up to
// 60 s, plus up to a fifth of random jitter. Refused polls (any status but
// 200) and polls that fail on the way (refused or reset connection, TLS,
// time-out, unreadable reply) count in one run, which a 200 ends. A refused
// poll then ends its cycle with the usual OnCleanup; one that failed on the
// way goes to the error recovery (core/recovery.h), with this wait in place
// of its fixed one. The cycle keeps the idling flag through the wait, so an
// idle event queued meanwhile stops at the guard. The wait ends at once on
// the stop request, and nothing more is queued then.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "cloud/cloud_api.h"
#include "core/event.h"

namespace zembra::events {

// The wait after the `failures`-th failed poll in a row (1 for the first);
// `jitter` in [0, 1) picks the share of the fifth that is added.
std::chrono::milliseconds failed_poll_wait(int failures, double jitter);

// Tests only: `wait` stands in for the stop-aware sleep after a failed
// poll (its result: true to go on, false as after a stop request); an empty
// one restores the sleep. Also ends the current run of failures.
void set_failed_poll_sleep_for_testing(std::function<bool(std::chrono::milliseconds)> wait);

class OnIdle : public Event {
 public:
  using Event::Event;
  EventType type() const override { return EventType::IDLE; }
  bool run_on_thread() const override { return true; }

  // Turns the accepted reply `result` (ok) of the poll for `device_id` into
  // the next events, queued on the published queue: the job's first event
  // (with its watch and time-out for a scan) or an OnCleanup. Starts no
  // exchange and no device call itself.
  void dispatch(const cloud_api::IdleResult& result, const std::string& device_id);

 protected:
  void handler(const EventArgs& args) override;
};

}  // namespace zembra::events
