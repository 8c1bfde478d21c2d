#include "events/on_cleanup.h"

#include <malloc.h>

#include <memory>

#include "core/log.h"
#include "events/detail.h"
#include "events/on_idle.h"

namespace zembra::events {

void OnCleanup::handler(const EventArgs& args) {
  const bool ends_a_job = args.trans != nullptr;
  if (ends_a_job) {
    ZLOG_DEBUG("Cleanup transaction {}", args.trans->tid);
    args.trans->close();
  }
  // Emptied before the push, so the fresh idle event is never dropped. The
  // background jobs stay: they lie outside the chain, and a dropped one
  // would leave its files for good.
  published_handler()->remove_all_events_except({EventType::BG_HANDLE_PC, EventType::BG_DELETE_QMF});
  detail::queue<OnIdle>(*this);
  // A job (a scan above all) leaves free pages all over the heap; the device
  // idles for long after it, so they go back now. An idle cycle leaves
  // little, and the next poll would only fault its pages back in.
  if (ends_a_job) malloc_trim(0);
}

}  // namespace zembra::events
