// Ends a job or an idle cycle: closes the record it carries (if any), empties
// the event queue and queues a fresh OnIdle. Runs on the main loop.
#pragma once

#include "core/event.h"

namespace zembra::events {

class OnCleanup : public Event {
 public:
  using Event::Event;
  EventType type() const override { return EventType::CLEANUP; }

 protected:
  void handler(const EventArgs& args) override;
};

}  // namespace zembra::events
