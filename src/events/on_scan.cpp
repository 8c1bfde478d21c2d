#include "events/on_scan.h"

#include <memory>

#include "core/log.h"
#include "events/detail.h"
#include "events/on_cancel.h"
#include "events/on_scanned.h"

namespace zembra::events {

void OnScan::handler(const EventArgs& args) {
  auto trans = detail::scan_transaction(args);
  if (!trans) {
    ZLOG_ERROR("Transaction is null");
    detail::queue<OnCancel>(*this, args.trans);
    return;
  }
  ZLOG_INFO("Starting fast scan");
  // The scanner is fetched afresh for every call on it.
  if (!detail::scanner()->openSensors()) {
    ZLOG_ERROR("Failed to open sensors");
    detail::scanner()->closeSensors();
    detail::queue<OnCancel>(*this, args.trans);
    return;
  }
  if (!detail::scanner()->fastScan()) {
    ZLOG_ERROR("Failed to do fast scan");
    detail::scanner()->closeSensors();
    detail::queue<OnCancel>(*this, args.trans);
    return;
  }
  ZLOG_INFO("Fast scan finished");
  // A cancel that came during the capture has queued the clean-up itself.
  if (trans->stopped) return;
  detail::queue<OnScanned>(*this, args.trans);
}

}  // namespace zembra::events
