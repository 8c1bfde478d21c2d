// The one road of this package's delayed pushes to the event queue.
//
// The events schedule their watch, time-out and background jobs minutes
// ahead. Tests replace the road to see each delay and decide themselves when
// (and whether) the event reaches the queue, instead of waiting for it.
#pragma once

#include <cstdint>
#include <functional>

#include "core/event.h"

namespace zembra::events {

// `from.push_event_delayed(event, delay_millis)`, unless a test has set a
// hook, which then receives both instead. Any thread.
void push_delayed(Event& from, EventPtr event, std::int64_t delay_millis);

using DelayedPushHook = std::function<void(EventPtr event, std::int64_t delay_millis)>;

// Tests only: an empty hook restores the queue's own delayed push.
void set_delayed_push_for_testing(DelayedPushHook hook);

}  // namespace zembra::events
