// Aborts a scan transaction (`trans`, or none): marks it stopped, reports
// the cancel and queues OnCleanup with the value it received. Runs on the
// main loop.
#pragma once

#include <memory>

#include "core/event.h"
#include "core/transaction.h"

namespace zembra::events {

// The cancel of a recovery that empties the queue itself: `trans` cancelled
// as OnCancel does (when not stopped yet: marked, logged, reported to the
// service) and then closed. Failures of the report and of the close are
// logged, not raised; the stop request passes. Main thread.
void cancel_and_close(const std::shared_ptr<ScanTransaction>& trans);

class OnCancel : public Event {
 public:
  using Event::Event;
  EventType type() const override { return EventType::CANCEL; }

 protected:
  void handler(const EventArgs& args) override;
};

}  // namespace zembra::events
