// Calibration job, first step: runs the scanner's calibration computation
// and keeps (scores, revise-matrix path) in the record's `results`, then
// queues OnCalibrated. Runs on the main loop.
#pragma once

#include "core/event.h"

namespace zembra::events {

class OnCalibrate : public Event {
 public:
  using Event::Event;
  EventType type() const override { return EventType::CALIB; }

 protected:
  void handler(const EventArgs& args) override;
};

}  // namespace zembra::events
