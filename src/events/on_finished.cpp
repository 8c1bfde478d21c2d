#include "events/on_finished.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>

#include "cloud/cloud_api.h"
#include "core/log.h"
#include "core/shared_state.h"
#include "device/utils.h"
#include "events/detail.h"
#include "events/on_cancel.h"
#include "events/on_cleanup.h"
#include "lan/file_server.h"

namespace zembra::events {

void OnFinished::handler(const EventArgs& args) {
  auto trans = detail::scan_transaction(args);
  if (!trans) {
    ZLOG_ERROR("Transaction is null");
    detail::queue<OnCancel>(*this, args.trans);
    return;
  }
  if (!detail::is_set(trans->file_md5)) {
    ZLOG_ERROR("MD5 for result file is null");
    detail::queue<OnCancel>(*this, args.trans);
    return;
  }
  std::optional<std::string> local_ip = utils::get_ip_addr();
  std::string local_url;
  // The file server is asked for only once an address was found.
  std::shared_ptr<lan::FileServer> server = detail::is_set(local_ip) ? shared_state::get_file_server() : nullptr;
  if (server) {
    local_url = fmt::format("http://{}:{}/{}.qmf", *local_ip, server->get_port(), trans->tid);
    ZLOG_INFO("Report local url: {}", local_url);
  } else {
    ZLOG_INFO("Local url does not available");
  }
  // A refused report has been logged by the report itself.
  if (cloud_api::finished(trans->scanner_id, trans->tid, trans->cloud_file_path, local_url, trans->file_md5)) {
    detail::queue<OnCleanup>(*this, args.trans);
  } else {
    detail::queue<OnCancel>(*this, args.trans);
  }
}

}  // namespace zembra::events
