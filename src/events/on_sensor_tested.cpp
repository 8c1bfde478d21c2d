#include "events/on_sensor_tested.h"

#include <memory>

#include "cloud/cloud_api.h"
#include "core/log.h"
#include "events/detail.h"
#include "events/on_cleanup.h"

namespace zembra::events {

void OnSensorTested::handler(const EventArgs& args) {
  auto trans = detail::generic_transaction(args);
  if (!trans) {
    ZLOG_ERROR("Transaction is null");
    detail::queue<OnCleanup>(*this, args.trans);
    return;
  }
  if (!cloud_api::test_sensor_finished(trans->scanner_id, trans->tid, trans->results)) {
    ZLOG_ERROR("Failed to report test sensor results");
  }
  detail::queue<OnCleanup>(*this, args.trans);
}

}  // namespace zembra::events
