#include "core/recovery.h"

#include <malloc.h>

#include <chrono>
#include <mutex>

#include "core/error.h"
#include "core/event.h"
#include "core/log.h"
#include "core/stop.h"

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

bool recover_from_error(const std::exception_ptr& error, const ErrorRecovery& how) {
  if (how.failed) ZLOG_ERROR("Unexpected error when executing event: {}", *how.failed);
  ZLOG_ERROR("Unexpected error: {}", error_message(error));
  ZLOG_ERROR("{}", error_trace(error));
  std::function<EventPtr()> idle_factory;
  std::function<EventPtr(std::shared_ptr<Transaction>)> cancel_factory;
  {
    std::lock_guard lock(g_factory_mutex);
    idle_factory = g_idle_factory;
    cancel_factory = g_cancel_factory;
  }
  switch (how.after) {
    case AfterError::kLogOnly:
      return true;
    case AfterError::kCancelAtOnce:
      if (!cancel_factory) {
        ZLOG_CRITICAL("No cancel event factory is set; the transaction cannot be cancelled");
        return true;
      }
      published_handler()->push_event(cancel_factory(how.cancel));
      return true;
    case AfterError::kRestartIdlePolling:
      break;
  }
  ZLOG_ERROR("Restart the controller after {} seconds", std::chrono::duration<double>(how.wait).count());
  // Stop-aware, but never raising: on an event thread the request must end
  // the thread quietly; the main thread raises it itself.
  const bool slept = how.sleep ? how.sleep(how.wait) : stop::sleep_for(how.wait);
  if (!slept || stop::requested()) return false;
  if (how.close_failed) how.close_failed();
  if (!idle_factory) {
    ZLOG_CRITICAL("No idle event factory is set; idle polling cannot resume");
    return true;
  }
  // Background jobs of other transactions that landed meanwhile still run.
  published_handler()->remove_all_events_except({EventType::BG_HANDLE_PC, EventType::BG_DELETE_QMF});
  published_handler()->push_event(idle_factory());
  // The failed job's heap (a scan's meshes, say) is free by now, yet its
  // pages stay with the process until something gives them back; the
  // clean-up event that does so after a job that ends well never runs here.
  malloc_trim(0);
  return true;
}

}  // namespace zembra
