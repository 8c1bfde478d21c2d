#include "events/on_timeout.h"

#include <memory>

#include "core/log.h"
#include "events/detail.h"
#include "events/on_cancel.h"

namespace zembra::events {

void OnTimeout::handler(const EventArgs& args) {
  auto trans = detail::scan_transaction(args);
  if (!trans) {
    ZLOG_ERROR("Transaction is null");
    return;
  }
  if (trans->stopped) {
    ZLOG_INFO("Skip to check, transaction is already stopped");
    return;
  }
  if (trans->scanned) {
    ZLOG_INFO("Skip to check, scanning is finished");
    return;
  }
  ZLOG_INFO("Timed out, force to stop transaction");
  push_event(std::make_shared<OnCancel>(detail::carrying(args.trans)));
}

}  // namespace zembra::events
