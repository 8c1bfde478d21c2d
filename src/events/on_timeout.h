// Fires once, TRANS_TIMEOUT_INTERVAL after a scan command: cancels the
// transaction when it is neither stopped nor scanned. Runs on the main loop.
#pragma once

#include "core/event.h"

namespace zembra::events {

class OnTimeout : public Event {
 public:
  using Event::Event;
  EventType type() const override { return EventType::TIMEOUT; }

 protected:
  void handler(const EventArgs& args) override;
};

}  // namespace zembra::events
