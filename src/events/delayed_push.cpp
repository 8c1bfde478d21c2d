#include "events/delayed_push.h"

#include <mutex>

namespace zembra::events {
namespace {

std::mutex g_hook_mutex;
DelayedPushHook g_hook;

}  // namespace

void push_delayed(Event& from, EventPtr event, std::int64_t delay_millis) {
  DelayedPushHook hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) {
    hook(std::move(event), delay_millis);
    return;
  }
  from.push_event_delayed(std::move(event), delay_millis);
}

void set_delayed_push_for_testing(DelayedPushHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

}  // namespace zembra::events
