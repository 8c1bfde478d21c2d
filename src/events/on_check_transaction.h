// The periodic watch of a running scan transaction: while it is neither
// stopped nor scanned, logs the presence lines and queues itself again
// CHECK_TRANS_INTERVAL later. Never ends the transaction. Runs on the main loop.
#pragma once

#include "core/event.h"

namespace zembra::events {

class OnCheckTransaction : public Event {
 public:
  using Event::Event;
  EventType type() const override { return EventType::CHECK_TRANS; }

 protected:
  void handler(const EventArgs& args) override;
};

}  // namespace zembra::events
