// Queued once at start-up; only logs that it ran.
#pragma once

#include "core/event.h"

namespace zembra::events {

class CheckUpdateEvent : public Event {
 public:
  using Event::Event;
  EventType type() const override { return EventType::CHECK_UPDATE; }

 protected:
  void handler(const EventArgs& args) override;
};

}  // namespace zembra::events
