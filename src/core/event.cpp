#include "core/event.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/error.h"
#include "core/log.h"
#include "core/shared_state.h"

namespace zembra {
namespace {

std::mutex g_factory_mutex;
std::function<EventPtr()> g_idle_factory;
std::function<EventPtr(std::shared_ptr<Transaction>)> g_cancel_factory;

}  // namespace

void set_idle_event_factory(std::function<EventPtr()> factory) {
  std::lock_guard lock(g_factory_mutex);
  g_idle_factory = std::move(factory);
}

void set_cancel_event_factory(std::function<EventPtr(std::shared_ptr<Transaction>)> factory) {
  std::lock_guard lock(g_factory_mutex);
  g_cancel_factory = std::move(factory);
}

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
    ZLOG_ERROR("Unexpected error when executing event: {}", type());
    ZLOG_ERROR("Unexpected error: {}", error_message(error));
    ZLOG_ERROR("{}", error_trace(error));
    std::function<EventPtr()> idle_factory;
    std::function<EventPtr(std::shared_ptr<Transaction>)> cancel_factory;
    {
      std::lock_guard lock(g_factory_mutex);
      idle_factory = g_idle_factory;
      cancel_factory = g_cancel_factory;
    }
    // A failed scan step is a refused one: cancelled at once, not left to
    // its time-out minutes later with the device deaf meanwhile.
    const bool scan_step =
        type() == EventType::WAIT_START || type() == EventType::SCAN || type() == EventType::UPLOAD_FILE;
    if (auto trans = running_scan_of(*this); scan_step && trans) {
      if (!cancel_factory) {
        ZLOG_CRITICAL("No cancel event factory is set; the transaction cannot be cancelled");
        return;
      }
      push_event(cancel_factory(trans));
      return;
    }
    // Only these two leave the chain with no way back to idle polling; the
    // background jobs lie outside the chain.
    if (type() != EventType::IDLE && type() != EventType::UPLOAD_FILE) return;
    ZLOG_ERROR("Restart the controller after 3 seconds");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (!idle_factory) {
      ZLOG_CRITICAL("No idle event factory is set; idle polling cannot resume");
      return;
    }
    published_handler()->remove_all_events_except({EventType::BG_HANDLE_PC, EventType::BG_DELETE_QMF});
    push_event(idle_factory());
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
