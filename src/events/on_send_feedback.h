// Uploads the device's own log files and the controller's crash reports in
// one zip archive with a short report text, and removes the crash reports
// once the service has accepted them. Built with no arguments; runs on the
// main loop and queues nothing.
#pragma once

#include <string>

#include "core/config.h"
#include "core/event.h"

namespace zembra::events {

// Where the job looks and writes. A directory that does not exist counts as
// empty.
struct FeedbackPaths {
  std::string log_dir = "/var/log";
  std::string crash_dir = "/var/crash";
  std::string archive = std::string(config::LOGS_TEMP_FILE);
};

// Tests only: other directories and archive path (default: the real ones).
void set_feedback_paths_for_testing(FeedbackPaths paths);

class OnSendFeedback : public Event {
 public:
  using Event::Event;
  EventType type() const override { return EventType::SEND_FEEDBACK; }

 protected:
  void handler(const EventArgs& args) override;
};

}  // namespace zembra::events
