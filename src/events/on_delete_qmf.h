// Background job, URL_EXPIRED_TIME after the scan file was written: removes
// it once its offer on the LAN has run out. Runs on its own thread, queues
// nothing.
#pragma once

#include "core/event.h"

namespace zembra::events {

class OnDeleteQmf : public Event {
 public:
  using Event::Event;
  EventType type() const override { return EventType::BG_DELETE_QMF; }
  bool run_on_thread() const override { return true; }

 protected:
  void handler(const EventArgs& args) override;
};

}  // namespace zembra::events
