#include "events/on_calibrated.h"

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "cloud/cloud_api.h"
#include "core/file_io.h"
#include "core/log.h"
#include "device/utils.h"
#include "events/detail.h"
#include "events/on_cleanup.h"

namespace zembra::events {
namespace {

// A report archive of its own per job, in the temporary directory, gone when
// the report is done whatever its outcome. zip_files puts the archive in the
// place of the empty file made here.
class ReportArchive {
 public:
  ReportArchive() : file_(open_new(std::filesystem::temp_directory_path())) { file_.fd().reset(); }
  const std::string& path() const { return path_; }

 private:
  static file_io::TempFile open_new(const std::filesystem::path& dir) {
    try {
      return file_io::TempFile(dir, "zembra_calib_", ".zip");
    } catch (const std::system_error& e) {
      throw std::system_error(e.code(), "cannot create the calibration report archive");
    }
  }

  file_io::TempFile file_;
  std::string path_ = file_.path().string();
};

}  // namespace

void OnCalibrated::handler(const EventArgs& args) {
  auto trans = detail::generic_transaction(args);
  if (!trans) {
    ZLOG_ERROR("Transaction is null");
    detail::queue<OnCleanup>(*this, args.trans);
    return;
  }
  const nlohmann::json& results = trans->results;
  if (!results.is_array() || results.size() != 2 || !results[0].is_array() || !results[1].is_string()) {
    throw std::runtime_error("calibration results are not a pair of scores and revise matrix path: " +
                             results.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // The report carries the revise matrix in its archive (when the
  // computation left one) and every score in "errors", so the service can
  // judge a calibration that did not give one score per sensor.
  const std::string revise_matrix = results[1].get<std::string>();
  ReportArchive archive;
  std::vector<std::string> files;
  if (std::filesystem::is_regular_file(revise_matrix)) files.push_back(revise_matrix);
  utils::zip_files(archive.path(), files, true);
  nlohmann::json errors = {{"scores", results[0]}};
  if (!cloud_api::calibrate_finished(trans->scanner_id, trans->tid, archive.path(), errors)) {
    ZLOG_ERROR("Failed to report calibration results");
  }
  detail::queue<OnCleanup>(*this, args.trans);
}

}  // namespace zembra::events
