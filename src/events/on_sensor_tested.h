// Sensor self-test job, second step: reports the result kept in `results`
// and queues OnCleanup with the record. Runs on the main loop.
#pragma once

#include "core/event.h"

namespace zembra::events {

class OnSensorTested : public Event {
 public:
  using Event::Event;
  EventType type() const override { return EventType::TESTED; }

 protected:
  void handler(const EventArgs& args) override;
};

}  // namespace zembra::events
