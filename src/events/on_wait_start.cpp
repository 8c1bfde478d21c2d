#include "events/on_wait_start.h"

#include <memory>

#include "cloud/cloud_api.h"
#include "core/log.h"
#include "device/utils.h"
#include "events/detail.h"
#include "events/on_cancel.h"
#include "events/on_scan.h"

namespace zembra::events {

void OnWaitStart::handler(const EventArgs& args) {
  auto trans = detail::scan_transaction(args);
  if (!trans) {
    ZLOG_ERROR("Transaction is null");
    detail::queue<OnCancel>(*this);
    return;
  }
  if (!utils::init_scanner()) {
    ZLOG_ERROR("Failed to init scanner");
    detail::queue<OnCancel>(*this, args.trans);
    return;
  }
  cloud_api::WaitStartResult start = cloud_api::wait_start(trans->scanner_id, trans->tid);
  // A cancel during the poll has queued the clean-up itself.
  if (trans->stopped) return;
  if (start.ok && detail::is_set(start.upload_url)) {
    ZLOG_INFO("Got upload url: {}, pc upload url: {}", *start.upload_url, detail::or_none(start.pc_upload_url));
    trans->upload_url = start.upload_url;
    trans->pc_upload_url = start.pc_upload_url;
    detail::queue<OnScan>(*this, args.trans);
    return;
  }
  detail::queue<OnCancel>(*this, args.trans);
}

}  // namespace zembra::events
