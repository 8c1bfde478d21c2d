#include "events/on_cleanup.h"

#include <memory>

#include "core/log.h"
#include "events/on_idle.h"

namespace zembra::events {

void OnCleanup::handler(const EventArgs& args) {
  if (args.trans) {
    ZLOG_DEBUG("Cleanup transaction {}", args.trans->tid);
    args.trans->close();
  }
  // Emptied before the push, so the fresh idle event is never dropped. The
  // background jobs stay: they lie outside the chain, and a dropped one
  // would leave its files for good.
  published_handler()->remove_all_events_except({EventType::BG_HANDLE_PC, EventType::BG_DELETE_QMF});
  push_event(std::make_shared<OnIdle>());
}

}  // namespace zembra::events
