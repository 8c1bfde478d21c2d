#include "events/on_test_sensor.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/log.h"
#include "device/utils.h"
#include "events/detail.h"
#include "events/on_cleanup.h"
#include "events/on_sensor_tested.h"

namespace zembra::events {
namespace {

std::string text_of(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace

void OnTestSensor::handler(const EventArgs& args) {
  auto trans = detail::generic_transaction(args);
  if (!trans) {
    ZLOG_ERROR("Transaction is null");
    detail::queue<OnCleanup>(*this, args.trans);
    return;
  }
  nlohmann::json result;
  if (!utils::init_scanner()) {
    ZLOG_ERROR("Failed to init scanner");
    result = "Failed to init scanner";
  } else {
    ZLOG_INFO("Starting test sensor");
    auto [passed, outcome] = detail::scanner()->testSensors();
    if (!passed) ZLOG_ERROR("Failed to test sensors");
    // The flag is not reported: the per-sensor result tells the service.
    result = std::move(outcome);
  }
  ZLOG_INFO("Test sensor finished, result: {}", text_of(result));
  trans->results = std::move(result);
  // No uninit_scanner: the scanner stays up after the job.
  detail::queue<OnSensorTested>(*this, args.trans);
}

}  // namespace zembra::events
