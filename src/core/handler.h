// The one event queue of the controller: an unbounded FIFO of events, safe
// from any thread, with delayed appends, removal by type and counting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/event_type.h"

namespace zembra {

class Event;
using EventPtr = std::shared_ptr<Event>;

// Must be owned by a std::shared_ptr (create()): a pending delayed push keeps
// the queue alive until it has appended its event.
//
// Delayed pushes share one timer thread of the queue, started by the first
// pending push and ended when none is pending; it is detached, so nothing
// waits for it at exit.
class Handler : public std::enable_shared_from_this<Handler> {
 public:
  static std::shared_ptr<Handler> create();

  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Appends at the tail and wakes a waiting get_event.
  void push_event(EventPtr event);

  // Appends `event` once `delay_millis` ms have passed (counted from the
  // call), from the queue's timer thread; nothing cancels it. Until then the
  // queue does not know the event: it is neither counted nor removed. Pushes
  // due at the same moment land in either order. Returns at once; an error
  // starting the timer thread escapes and the event is not queued.
  void push_event_delayed(EventPtr event, std::int64_t delay_millis);

  // The oldest event, waiting up to `timeout_seconds` from the call for one;
  // nullptr when none came. Also returns at once (with the oldest event or
  // nullptr) while the process's stop request is raised. A negative time-out
  // throws std::invalid_argument.
  EventPtr get_event(double timeout_seconds);

  // Drops every queued event of that type; the others keep their order.
  void remove_events(EventType event_type);

  void remove_all_events();

  // Drops every queued event whose type is not one of `kept`; the kept ones
  // keep their order. For the recoveries, which must not lose the
  // background jobs of other transactions.
  void remove_all_events_except(std::initializer_list<EventType> kept);

  std::size_t event_count();

 private:
  using TimerKey = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

  Handler() = default;
  // Body of the timer thread: appends each pending event once it is due;
  // returns when none is pending.
  void _delay_push();

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<EventPtr> events_;

  std::mutex timer_mutex_;  // never held together with mutex_
  std::condition_variable timer_wake_;
  std::multimap<TimerKey, EventPtr> timers_;  // by due time, then by push order
  std::uint64_t timer_seq_ = 0;
  bool timer_running_ = false;
};

}  // namespace zembra
