#include "events/on_upload_file.h"

#include <memory>

#include "cloud/cloud_api.h"
#include "core/log.h"
#include "events/detail.h"
#include "events/on_cancel.h"
#include "events/on_finished.h"

namespace zembra::events {

void OnUploadFile::handler(const EventArgs& args) {
  auto trans = detail::scan_transaction(args);
  if (!trans) {
    ZLOG_ERROR("Transaction is null");
    detail::queue<OnCancel>(*this);
    return;
  }
  if (!detail::is_set(trans->qmf_file_path)) {
    ZLOG_ERROR("Could not upload file, file is missing");
    detail::queue<OnCancel>(*this, args.trans);
    return;
  }
  const std::string url = trans->upload_url.value_or("");
  ZLOG_INFO("Start to upload result, url: {}", url);
  if (!cloud_api::upload_qmf(url, *trans->qmf_file_path)) {
    ZLOG_ERROR("Failed to upload file");
    detail::queue<OnCancel>(*this, args.trans);
    return;
  }
  trans->cloud_file_path = "";
  ZLOG_INFO("Upload finished");
  // A cancel during the upload has queued the clean-up itself.
  if (trans->stopped) return;
  detail::queue<OnFinished>(*this, args.trans);
}

}  // namespace zembra::events
