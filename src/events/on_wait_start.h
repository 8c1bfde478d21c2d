// Brings the scanner up and waits, in one long poll, for the service's start
// signal of a scan transaction (`trans`); hands on to OnScan, or to OnCancel
// on a failure. Runs on its own thread; reads `stopped` once, after the poll.
#pragma once

#include "core/event.h"

namespace zembra::events {

class OnWaitStart : public Event {
 public:
  using Event::Event;
  EventType type() const override { return EventType::WAIT_START; }
  bool run_on_thread() const override { return true; }

 protected:
  void handler(const EventArgs& args) override;
};

}  // namespace zembra::events
