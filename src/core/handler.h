// The one event queue of the controller: an unbounded FIFO of events, safe
// from any thread, with delayed appends, removal by type and counting.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "core/event_type.h"

namespace zembra {

class Event;
using EventPtr = std::shared_ptr<Event>;

// Must be owned by a std::shared_ptr (create()): a delayed push keeps the
// queue alive until it has appended its event.
class Handler : public std::enable_shared_from_this<Handler> {
 public:
  static std::shared_ptr<Handler> create();

  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Appends at the tail and wakes a waiting get_event.
  void push_event(EventPtr event);

  // Appends `event` once `delay_millis` ms have passed, from a detached thread
  // of its own that nothing cancels. Until then the queue does not know the
  // event: it is neither counted nor removed. Returns at once; an error
  // starting the thread escapes and the event is not queued.
  void push_event_delayed(EventPtr event, std::int64_t delay_millis);

  // The oldest event, waiting up to `timeout_seconds` from the call for one;
  // nullptr when none came. Also returns at once (with the oldest event or
  // nullptr) while the process's stop request is raised. A negative time-out
  // throws std::invalid_argument.
  EventPtr get_event(double timeout_seconds);

  // Drops every queued event of that type; the others keep their order.
  void remove_events(EventType event_type);

  void remove_all_events();

  std::size_t event_count();

 private:
  Handler() = default;
  void _delay_push(EventPtr event, std::int64_t delay_millis);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<EventPtr> events_;
};

}  // namespace zembra
