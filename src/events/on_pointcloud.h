// Background job, 5 s after the scan file was written: packs the point cloud
// into its archive, uploads the archive and removes both files. Runs on its
// own thread, queues nothing and reads no flag of the transaction.
#pragma once

#include "core/event.h"

namespace zembra::events {

class OnPointcloud : public Event {
 public:
  using Event::Event;
  EventType type() const override { return EventType::BG_HANDLE_PC; }
  bool run_on_thread() const override { return true; }

 protected:
  void handler(const EventArgs& args) override;
};

}  // namespace zembra::events
