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

}  // namespace

void set_idle_event_factory(std::function<EventPtr()> factory) {
  std::lock_guard lock(g_factory_mutex);
  g_idle_factory = std::move(factory);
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
    // Only these two leave the chain with no way back to idle polling: the
    // scan steps are recovered by their transaction's time-out, the
    // background jobs lie outside the chain.
    if (type() != EventType::IDLE && type() != EventType::UPLOAD_FILE) return;
    ZLOG_ERROR("Restart the controller after 3 seconds");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::function<EventPtr()> factory;
    {
      std::lock_guard lock(g_factory_mutex);
      factory = g_idle_factory;
    }
    if (!factory) {
      ZLOG_CRITICAL("No idle event factory is set; idle polling cannot resume");
      return;
    }
    remove_all_events();
    push_event(factory());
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
