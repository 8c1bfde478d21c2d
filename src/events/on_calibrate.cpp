#include "events/on_calibrate.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "events/detail.h"
#include "events/on_calibrated.h"
#include "events/on_cleanup.h"

namespace zembra::events {
namespace {

constexpr std::size_t kSensors = 16;

}  // namespace

void OnCalibrate::handler(const EventArgs& args) {
  auto trans = detail::generic_transaction(args);
  if (!trans) {
    ZLOG_ERROR("Transaction is null");
    detail::queue<OnCleanup>(*this, args.trans);
    return;
  }
  ZLOG_INFO("Starting calibration");
  // Used in whatever state the scanner is: the job neither initialises nor
  // releases it.
  std::vector<double> scores = detail::scanner()->genReviseMatrix();
  if (scores.size() != kSensors) {
    ZLOG_ERROR("Failed to do calibration");
  } else {
    ZLOG_INFO("Calibration finished");
  }
  // Stored and reported whatever the count: the service judges the scores.
  trans->results = nlohmann::json::array({scores, std::string(config::CALIBRATION_OUTPUT)});
  detail::queue<OnCalibrated>(*this, args.trans);
}

}  // namespace zembra::events
