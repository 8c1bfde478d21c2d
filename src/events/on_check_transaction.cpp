#include "events/on_check_transaction.h"

#include <memory>

#include "core/config.h"
#include "core/log.h"
#include "events/detail.h"

namespace zembra::events {

void OnCheckTransaction::handler(const EventArgs& args) {
  if (!detail::running_scan_transaction(args)) return;
  ZLOG_DEBUG("Check if user still in the room");
  ZLOG_INFO("User is still in the room");
  detail::queue_delayed<OnCheckTransaction>(*this, config::CHECK_TRANS_INTERVAL, args.trans);
}

}  // namespace zembra::events
