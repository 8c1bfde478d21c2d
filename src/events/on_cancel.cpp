#include "events/on_cancel.h"

#include <memory>

#include "cloud/cloud_api.h"
#include "core/log.h"
#include "events/detail.h"
#include "events/on_cleanup.h"

namespace zembra::events {

void OnCancel::handler(const EventArgs& args) {
  if (auto trans = detail::scan_transaction(args)) {
    // First, so the threads of the transaction's events see it as soon as
    // their blocking call returns; an already stopped one is reported again.
    trans->stopped = true;
    ZLOG_WARNING("Transaction {} is canceled", trans->tid);
    if (!cloud_api::cancel(trans->scanner_id, trans->tid)) {
      ZLOG_WARNING("Failed to cancel transaction {}", trans->tid);
    }
  }
  push_event(std::make_shared<OnCleanup>(detail::carrying(args.trans)));
}

}  // namespace zembra::events
