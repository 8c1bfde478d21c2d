#include "events/on_calibrated.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "cloud/cloud_api.h"
#include "core/log.h"
#include "device/utils.h"
#include "events/detail.h"
#include "events/on_cleanup.h"

namespace zembra::events {
namespace {

// A report archive of its own per job, in the temporary directory, gone when
// the report is done whatever its outcome.
class ReportArchive {
 public:
  ReportArchive() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zembra_calib_XXXXXX.zip").string();
    int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create the calibration report archive");
    ::close(fd);
    path_ = pattern;
  }
  ~ReportArchive() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  ReportArchive(const ReportArchive&) = delete;
  ReportArchive& operator=(const ReportArchive&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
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
