/*
 * Immediate events sit in a deque under one mutex, delayed ones in a time-ordered map under
 * another. A detached thread moves each delayed event to the deque through push_event when it
 * falls due, and push_event wakes the waiters in get_event. The removal methods sort or swap the
 * deque under its lock.
 */
#include "core/handler.h"

#include <algorithm>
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
  const auto due =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(delay_millis, 0));
  std::lock_guard lock(timer_mutex_);
  if (!timer_running_) {
    // Holds the queue until no push is pending; the thread then ends.
    std::thread([self = shared_from_this()] { self->_delay_push(); }).detach();
    // Set only once the thread has started: if starting it throws, the flag stays false and the
    // next push tries again. The new thread waits for timer_mutex_, so it first sees the map with
    // this event in it.
    timer_running_ = true;
  }
  timers_.emplace(TimerKey{due, timer_seq_++}, std::move(event));
  // The new event may be due before the one the thread sleeps for, say 100 ms against 5000 ms.
  timer_wake_.notify_one();
}

void Handler::_delay_push() {
  std::unique_lock lock(timer_mutex_);
  while (!timers_.empty()) {
    auto first = timers_.begin();
    if (std::chrono::steady_clock::now() < first->first.first) {
      timer_wake_.wait_until(lock, first->first.first);
      continue;
    }
    EventPtr event = std::move(first->second);
    timers_.erase(first);
    lock.unlock();
    push_event(std::move(event));
    lock.lock();
  }
  // Cleared under the same lock as the empty test, so a later push sees false and starts a new
  // thread.
  timer_running_ = false;
}

EventPtr Handler::get_event(double timeout_seconds) {
  // Written as a negation so that NaN is refused too.
  if (!(timeout_seconds >= 0)) throw std::invalid_argument("get_event: the time-out must not be negative");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(timeout_seconds));
  std::unique_lock lock(mutex_);
  wake_.wait_until(lock, stop::token(), deadline, [this] { return !events_.empty(); });
  if (events_.empty()) return nullptr;
  EventPtr event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void Handler::remove_events(EventType event_type) {
  // Declared before the lock, so the dropped events are destroyed after it is released.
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

void Handler::remove_all_events_except(std::initializer_list<EventType> kept) {
  std::deque<EventPtr> dropped;
  {
    std::lock_guard lock(mutex_);
    std::deque<EventPtr> left;
    for (EventPtr& e : events_) {
      const bool keep = std::find(kept.begin(), kept.end(), e->type()) != kept.end();
      (keep ? left : dropped).push_back(std::move(e));
    }
    events_.swap(left);
  }
}

std::size_t Handler::event_count() {
  std::lock_guard lock(mutex_);
  return events_.size();
}

}  // namespace zembra
