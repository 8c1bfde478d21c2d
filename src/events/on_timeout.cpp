#include "events/on_timeout.h"

#include <memory>

#include "core/log.h"
#include "events/detail.h"
#include "events/on_cancel.h"

namespace zembra::events {

void OnTimeout::handler(const EventArgs& args) {
  if (!detail::running_scan_transaction(args)) return;
  ZLOG_INFO("Timed out, force to stop transaction");
  detail::queue<OnCancel>(*this, args.trans);
}

}  // namespace zembra::events
