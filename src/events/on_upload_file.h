// Uploads the transaction's scan file to the URL of the start signal and
// hands on to OnFinished, unless the transaction was stopped meanwhile. Runs
// on its own thread.
#pragma once

#include "core/event.h"

namespace zembra::events {

class OnUploadFile : public Event {
 public:
  using Event::Event;
  EventType type() const override { return EventType::UPLOAD_FILE; }
  bool run_on_thread() const override { return true; }

 protected:
  void handler(const EventArgs& args) override;
};

}  // namespace zembra::events
