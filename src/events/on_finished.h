// Reports the transaction finished, with the scan file's MD5 and its LAN URL
// (empty when the device has no address or no file server runs), and hands
// on to OnCleanup, or to OnCancel on a failure. Runs on the main loop.
#pragma once

#include "core/event.h"

namespace zembra::events {

class OnFinished : public Event {
 public:
  using Event::Event;
  EventType type() const override { return EventType::FINISHED; }

 protected:
  void handler(const EventArgs& args) override;
};

}  // namespace zembra::events
