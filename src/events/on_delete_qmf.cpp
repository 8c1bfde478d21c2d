#include "events/on_delete_qmf.h"

#include <filesystem>

#include "core/log.h"
#include "events/detail.h"

namespace zembra::events {

void OnDeleteQmf::handler(const EventArgs& args) {
  auto trans = detail::scan_transaction(args);
  if (!trans) {
    ZLOG_WARNING("Transaction is null");
    return;
  }
  // Whether the transaction has ended meanwhile does not matter: the file's
  // offer on the LAN has run out.
  if (detail::is_set(trans->qmf_file_path) && std::filesystem::exists(*trans->qmf_file_path)) {
    ZLOG_INFO("Delete QMF file: {}", *trans->qmf_file_path);
    std::filesystem::remove(*trans->qmf_file_path);
    return;
  }
  ZLOG_INFO("QMF file does not exist, path: {}", detail::or_none(trans->qmf_file_path));
}

}  // namespace zembra::events
