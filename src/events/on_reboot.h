// The nightly reboot: runs the command line "reboot" through the shell when
// no event waits in the queue, else postpones itself by ten minutes. Built
// with no arguments; runs on the main loop.
#pragma once

#include "core/event.h"

namespace zembra::events {

class OnReboot : public Event {
 public:
  using Event::Event;
  EventType type() const override { return EventType::REBOOT; }

 protected:
  void handler(const EventArgs& args) override;
};

}  // namespace zembra::events
