// Turns a capture into the transaction's output files: marks it scanned,
// drops queued watch events, reports `scanned`, saves mesh and point cloud,
// reduces and converts the mesh into the scan file and takes its MD5, then
// schedules the background jobs and the upload. A transaction id that is no
// plain file name names no file and cancels like a failed save. Releases the
// scanner on every run past the null guard that raises no error. Runs on the
// main loop.
#pragma once

#include "core/event.h"

namespace zembra::events {

class OnScanned : public Event {
 public:
  using Event::Event;
  EventType type() const override { return EventType::SCANNED; }

 protected:
  void handler(const EventArgs& args) override;
};

}  // namespace zembra::events
