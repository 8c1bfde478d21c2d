#include "core/event.h"

#include <stdexcept>
#include <thread>

#include "core/shared_state.h"

namespace zembra {

std::shared_ptr<ScanTransaction> running_scan_of(const Event& event) {
  auto trans = std::dynamic_pointer_cast<ScanTransaction>(event.args().trans);
  return trans && !trans->stopped ? trans : nullptr;
}

std::shared_ptr<Handler> published_handler() {
  std::shared_ptr<Handler> h = shared_state::get_handler();
  if (!h) throw std::logic_error("no event queue is published");
  return h;
}

void Event::execute() {
  if (!run_on_thread()) {
    handler(args_);
    return;
  }
  std::thread([self = shared_from_this()] { self->run_detached(); }).detach();
}

void Event::run_detached() noexcept {
  try {
    handler(args_);
  } catch (...) {
    recover_from_thread_error(std::current_exception());
  }
}

void Event::recover_from_thread_error(const std::exception_ptr& error) noexcept {
  try {
    ErrorRecovery how;
    how.failed = type();
    how.after = AfterError::kLogOnly;
    // A failed scan step is a refused one: cancelled at once, not left to
    // its time-out minutes later with the device deaf meanwhile.
    const bool scan_step =
        type() == EventType::WAIT_START || type() == EventType::SCAN || type() == EventType::UPLOAD_FILE;
    if (auto trans = running_scan_of(*this); scan_step && trans) {
      how.after = AfterError::kCancelAtOnce;
      how.cancel = trans;
    } else if (type() == EventType::IDLE || type() == EventType::UPLOAD_FILE) {
      // Only these two leave the chain with no way back to idle polling; the
      // background jobs lie outside the chain.
      how.after = AfterError::kRestartIdlePolling;
    }
    recover_from_error(error, how);
  } catch (...) {
    // Nothing may end the process from here; the log itself may be what failed.
  }
}

void Event::push_event(EventPtr event) { published_handler()->push_event(std::move(event)); }

void Event::push_event_delayed(EventPtr event, std::int64_t delay_millis) {
  published_handler()->push_event_delayed(std::move(event), delay_millis);
}

void Event::remove_events(EventType event_type) { published_handler()->remove_events(event_type); }

void Event::remove_all_events() { published_handler()->remove_all_events(); }

std::size_t Event::event_count() { return published_handler()->event_count(); }

}  // namespace zembra
