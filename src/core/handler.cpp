#include "core/handler.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/event.h"
#include "core/stop.h"

namespace zembra {

std::shared_ptr<Handler> Handler::create() { return std::shared_ptr<Handler>(new Handler()); }

void Handler::push_event(EventPtr event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  wake_.notify_all();
}

void Handler::push_event_delayed(EventPtr event, std::int64_t delay_millis) {
  std::thread([self = shared_from_this(), event = std::move(event), delay_millis]() mutable {
    self->_delay_push(std::move(event), delay_millis);
  }).detach();
}

void Handler::_delay_push(EventPtr event, std::int64_t delay_millis) {
  if (delay_millis > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_millis));
  push_event(std::move(event));
}

EventPtr Handler::get_event(double timeout_seconds) {
  if (!(timeout_seconds >= 0)) throw std::invalid_argument("get_event: the time-out must not be negative");
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(timeout_seconds));
  std::unique_lock lock(mutex_);
  wake_.wait_until(lock, stop::token(), deadline, [this] { return !events_.empty(); });
  if (events_.empty()) return nullptr;
  EventPtr event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void Handler::remove_events(EventType event_type) {
  std::deque<EventPtr> dropped;
  {
    std::lock_guard lock(mutex_);
    std::deque<EventPtr> kept;
    for (EventPtr& e : events_) {
      (e->type() == event_type ? dropped : kept).push_back(std::move(e));
    }
    events_.swap(kept);
  }
}

void Handler::remove_all_events() {
  std::deque<EventPtr> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(events_);
  }
  // Released outside the lock: an event's destructor may drop the last
  // reference to a transaction record.
}

std::size_t Handler::event_count() {
  std::lock_guard lock(mutex_);
  return events_.size();
}

}  // namespace zembra
