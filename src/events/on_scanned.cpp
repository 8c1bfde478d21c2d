#include "events/on_scanned.h"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "cloud/cloud_api.h"
#include "core/config.h"
#include "core/log.h"
#include "device/utils.h"
#include "events/detail.h"
#include "events/on_cancel.h"
#include "events/on_delete_qmf.h"
#include "events/on_pointcloud.h"
#include "events/on_upload_file.h"

namespace zembra::events {
namespace {

constexpr std::int64_t kPointcloudDelayMillis = 5000;

std::string output_path(const char* pattern, const std::string& tid) {
  return fmt::format(fmt::runtime(pattern), config::SCAN_OUTPUT_DIR, tid);
}

// The service's transaction id names the output files, which the scanner,
// the clean-up and the background jobs write and remove. One that is no
// plain file name could place them outside the scan output directory.
bool names_a_file(const std::string& tid) { return tid.find_first_of(std::string("/\0", 2)) == std::string::npos; }

}  // namespace

void OnScanned::handler(const EventArgs& args) {
  auto trans = detail::scan_transaction(args);
  if (!trans) {
    ZLOG_ERROR("Transaction is null");
    detail::queue<OnCancel>(*this);
    return;
  }
  // Before any blocking call, so that no watch or time-out acts from now on.
  trans->scanned = true;
  remove_events(EventType::CHECK_TRANS);

  // A failed step cancels; the scanner is released all the same.
  auto cancel = [&] {
    detail::queue<OnCancel>(*this, args.trans);
    utils::uninit_scanner();
  };

  const bool reported = cloud_api::scanned(trans->scanner_id, trans->tid);
  detail::scanner()->closeSensors();
  if (!reported) {
    ZLOG_ERROR("Failed to report scanned event");
    cancel();
    return;
  }

  if (!names_a_file(trans->tid)) {
    ZLOG_ERROR("Could not name the output files, transaction id: {}", trans->tid);
    cancel();
    return;
  }
  trans->raw_file_path = output_path("{}/{}_raw.obj", trans->tid);
  trans->pc_file_path = output_path("{}/{}_raw.txt", trans->tid);
  trans->local_file_path = output_path("{}/{}.obj", trans->tid);
  trans->qmf_file_path = output_path("{}/{}.qmf", trans->tid);
  trans->zip_pc_file_path = output_path("{}/{}_pc.tar.bz2", trans->tid);

  if (!detail::scanner()->saveObj(false, *trans->raw_file_path, *trans->pc_file_path)) {
    ZLOG_ERROR("Failed to save OBJ to {}", *trans->raw_file_path);
    cancel();
    return;
  }

  utils::polygon_reduction(*trans->raw_file_path, *trans->local_file_path);
  utils::convert_to_qmf(*trans->local_file_path, *trans->qmf_file_path);
  // Stored unchecked: a missing digest makes OnFinished cancel.
  trans->file_md5 = utils::md5_sum(*trans->qmf_file_path);
  ZLOG_INFO("OBJ result save to {}, slim to {}, qmf file: {}, md5: {}", *trans->raw_file_path, *trans->local_file_path,
            *trans->qmf_file_path, detail::or_none(trans->file_md5));
  ZLOG_INFO("PointCloud result save to {}", *trans->pc_file_path);

  trans->pc_job_pending = true;
  detail::queue_delayed<OnPointcloud>(*this, kPointcloudDelayMillis, args.trans);
  // The file server offers the scan file for as long.
  detail::queue_delayed<OnDeleteQmf>(*this, static_cast<std::int64_t>(config::URL_EXPIRED_TIME) * 1000, args.trans);
  detail::queue<OnUploadFile>(*this, args.trans);
  utils::uninit_scanner();
}

}  // namespace zembra::events
