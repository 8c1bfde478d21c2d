// Sensor self-test job, first step: brings the scanner up, runs the
// self-test and keeps its result in the record's `results`, then queues
// OnSensorTested. The scanner stays initialised. Runs on the main loop.
#pragma once

#include "core/event.h"

namespace zembra::events {

class OnTestSensor : public Event {
 public:
  using Event::Event;
  EventType type() const override { return EventType::TEST; }

 protected:
  void handler(const EventArgs& args) override;
};

}  // namespace zembra::events
