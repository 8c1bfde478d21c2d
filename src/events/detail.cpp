#include "events/detail.h"

#include <stdexcept>

#include "core/log.h"
#include "core/shared_state.h"

namespace zembra::events::detail {

std::shared_ptr<ScanTransaction> scan_transaction(const EventArgs& args) {
  return std::dynamic_pointer_cast<ScanTransaction>(args.trans);
}

std::shared_ptr<ScanTransaction> running_scan_transaction(const EventArgs& args) {
  auto trans = scan_transaction(args);
  if (!trans) {
    ZLOG_ERROR("Transaction is null");
    return nullptr;
  }
  if (trans->stopped) {
    ZLOG_INFO("Skip to check, transaction is already stopped");
    return nullptr;
  }
  if (trans->scanned) {
    ZLOG_INFO("Skip to check, scanning is finished");
    return nullptr;
  }
  return trans;
}

std::shared_ptr<GenericTransaction> generic_transaction(const EventArgs& args) {
  return std::dynamic_pointer_cast<GenericTransaction>(args.trans);
}

std::shared_ptr<device::Scanner> scanner() {
  std::shared_ptr<device::Scanner> s = shared_state::get_scanner();
  if (!s) throw std::runtime_error("no scanner object is available");
  return s;
}

}  // namespace zembra::events::detail
