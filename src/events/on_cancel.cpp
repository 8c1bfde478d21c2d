#include "events/on_cancel.h"

#include <memory>

#include "cloud/cloud_api.h"
#include "core/log.h"
#include "events/detail.h"
#include "events/on_cleanup.h"

namespace zembra::events {

namespace {

void stop_and_report(ScanTransaction& trans) {
  // First, so the threads of the transaction's events see it as soon as
  // their blocking call returns; an already stopped one is reported again.
  trans.cancelled = true;
  trans.stopped = true;
  ZLOG_WARNING("Transaction {} is canceled", trans.tid);
  if (!cloud_api::cancel(trans.scanner_id, trans.tid)) {
    ZLOG_WARNING("Failed to cancel transaction {}", trans.tid);
  }
}

}  // namespace

void OnCancel::handler(const EventArgs& args) {
  if (auto trans = detail::scan_transaction(args)) stop_and_report(*trans);
  detail::queue<OnCleanup>(*this, args.trans);
}

void cancel_and_close(const std::shared_ptr<ScanTransaction>& trans) {
  if (!trans->stopped) {
    try {
      stop_and_report(*trans);
    } catch (const std::exception& e) {
      ZLOG_WARNING("Failed to cancel transaction {}: {}", trans->tid, e.what());
    }
  }
  try {
    ZLOG_DEBUG("Cleanup transaction {}", trans->tid);
    trans->close();
  } catch (const std::exception& e) {
    ZLOG_ERROR("Failed to clean up transaction {}: {}", trans->tid, e.what());
  }
}

}  // namespace zembra::events
