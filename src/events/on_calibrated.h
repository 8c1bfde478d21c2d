// Calibration job, second step: reports the outcome kept in `results` and
// queues OnCleanup with the record. Runs on the main loop.
#pragma once

#include "core/event.h"

namespace zembra::events {

class OnCalibrated : public Event {
 public:
  using Event::Event;
  EventType type() const override { return EventType::CALIBED; }

 protected:
  void handler(const EventArgs& args) override;
};

}  // namespace zembra::events
