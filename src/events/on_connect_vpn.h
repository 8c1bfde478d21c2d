// VPN job: brings a tunnel up from an OpenVPN configuration URL, or else
// from host, user name and password, reports its address and queues
// OnCleanup with no transaction. The password never reaches a log line.
// Runs on the main loop.
#pragma once

#include "core/event.h"

namespace zembra::events {

class OnConnectVpn : public Event {
 public:
  using Event::Event;
  EventType type() const override { return EventType::CONNECT_VPN; }

 protected:
  void handler(const EventArgs& args) override;
};

}  // namespace zembra::events
