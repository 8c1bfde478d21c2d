#include "events/on_pointcloud.h"

#include <malloc.h>

#include <filesystem>
#include <string>

#include "cloud/cloud_api.h"
#include "core/log.h"
#include "device/utils.h"
#include "events/detail.h"

namespace zembra::events {
namespace {

void remove_if_present(const std::optional<std::string>& path) {
  if (detail::is_set(path) && std::filesystem::exists(*path)) std::filesystem::remove(*path);
}

}  // namespace

void OnPointcloud::handler(const EventArgs& args) {
  auto trans = detail::scan_transaction(args);
  if (!trans) {
    ZLOG_WARNING("Transaction is null");
    return;
  }
  // The files go on every way out, also when packing or the upload fails:
  // nothing else removes them.
  struct Removal {
    ScanTransaction& trans;
    ~Removal() {
      for (const auto* path : {&trans.pc_file_path, &trans.zip_pc_file_path}) {
        try {
          remove_if_present(*path);
        } catch (const std::exception& e) {
          ZLOG_ERROR("Failed to remove point cloud file: {}", e.what());
        }
      }
      trans.pc_job_pending = false;
      // The job runs after the scan's clean-up gave the heap back, and
      // packing leaves free pages of its own: they go back too.
      malloc_trim(0);
    }
  } removal{*trans};
  ZLOG_INFO("Start handle point cloud file");
  const std::string archive = trans->zip_pc_file_path.value_or("");
  utils::bzip_files(archive, {trans->pc_file_path.value_or("")});
  ZLOG_INFO("Uploading point cloud file: {}", archive);
  // Passed as it came, even empty: the upload then fails like any other.
  if (!cloud_api::upload_file(trans->pc_upload_url.value_or(""), archive)) {
    ZLOG_ERROR("Failed to upload point cloud file");
  } else {
    ZLOG_INFO("Finish to upload point cloud file");
  }
  // A refused upload is not retried: the files go either way.
}

}  // namespace zembra::events
