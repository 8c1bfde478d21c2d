// Opens the depth sensors and takes the fast scan of a transaction (`trans`);
// the capture stays in the scanner object for OnScanned. Runs on its own
// thread; reads `stopped` once, after the capture.
#pragma once

#include "core/event.h"

namespace zembra::events {

class OnScan : public Event {
 public:
  using Event::Event;
  EventType type() const override { return EventType::SCAN; }
  bool run_on_thread() const override { return true; }

 protected:
  void handler(const EventArgs& args) override;
};

}  // namespace zembra::events
