// Aborts a scan transaction (`trans`, or none): marks it stopped, reports
// the cancel and queues OnCleanup with the value it received. Runs on the
// main loop.
#pragma once

#include "core/event.h"

namespace zembra::events {

class OnCancel : public Event {
 public:
  using Event::Event;
  EventType type() const override { return EventType::CANCEL; }

 protected:
  void handler(const EventArgs& args) override;
};

}  // namespace zembra::events
