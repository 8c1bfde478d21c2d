// One poll cycle of the idle state: reports the device settings with the
// session key in the idle long poll and turns the reply's command into the
// next events. Built with no arguments; runs on its own thread. Of two cycles
// that start together exactly one polls. Every cycle that polls and ends
// without an error leaves exactly one way back to idle: the chain of the job
// it started, or an OnCleanup with no transaction.
#pragma once

#include <string>

#include "cloud/cloud_api.h"
#include "core/event.h"

namespace zembra::events {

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
