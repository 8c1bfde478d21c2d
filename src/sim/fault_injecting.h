// The fault plan (sim/fault_plan.h) as a layer around the simulated
// device, in the manner of a wrapping environment: each call is journalled
// and entered in the plan under its name ("scanner.<method>",
// "utils.<operation>"), then either answered as planned (a failure value, a
// chosen value, an error, after an optional block) or passed on unchanged to
// the plain object inside.
#pragma once

#include <memory>

#include "device/device_ops.h"
#include "device/scanner.h"

namespace zembra::device {

class FaultInjectingScanner final : public Scanner {
 public:
  explicit FaultInjectingScanner(std::shared_ptr<Scanner> target) : target_(std::move(target)) {}

  // The scanner inside the layer.
  const std::shared_ptr<Scanner>& target() const { return target_; }

  bool openSensors() override;
  bool fastScan() override;
  void closeSensors() override;
  bool saveObj(bool textured, const std::string& obj_path, const std::string& pointcloud_path) override;
  // A planned failure reports every sensor as giving no frames.
  std::pair<bool, nlohmann::json> testSensors() override;
  // A planned failure leaves one sensor without its score.
  std::vector<double> genReviseMatrix() override;
  std::string getSensorCalibVersion() override;
  std::vector<std::string> getAllSerials() override;
  bool captureForCalibration(int level, int ir) override;
  bool captureGroundForCalibration() override;
  // A planned failure is error code 3.
  int scannerCalibration() override;
  void importCalibrationData() override;
  bool captureRefSpot() override;
  bool captureRefSpotDepth(int depth_mode) override;
  void testSensor(int index) override;

 private:
  std::shared_ptr<Scanner> target_;
};

// The layer for the device services. Before each call it reads
// "configs/device.json" (once: its fault plan applies from the first call;
// a malformed file throws utils::DeviceFileError from every call).
class FaultInjectingDeviceOps final : public DeviceOps {
 public:
  explicit FaultInjectingDeviceOps(std::unique_ptr<DeviceOps> target) : target_(std::move(target)) {}

  // Passed on, outside the plan.
  void check_device_file() override;
  void logrotate_hourly() override;
  std::string get_model() override;
  std::string get_serial() override;
  std::string get_soft_id() override;
  std::string get_fw_version() override;
  std::string get_sw_version() override;
  bool has_crash_report() override;
  void stop_soft_ap() override;
  // The journal names the pass phrase only by its length.
  void restart_soft_ap(const std::string& name, const std::string& wifi_pwd) override;
  void set_timezone(const std::optional<std::string>& timezone) override;
  std::string random_session_key() override;
  void stop_broadcast_uuid() override;
  // The journal leaves the session key out.
  void start_broadcast_uuid(const std::string& device_id, const std::string& session_key,
                            const std::string& name) override;
  bool init_scanner() override;
  void uninit_scanner() override;
  void polygon_reduction(const std::string& raw_path, const std::string& reduced_path) override;
  void convert_to_qmf(const std::string& mesh_path, const std::string& qmf_path) override;
  std::optional<std::string> md5_sum(const std::string& path) override;
  std::optional<std::string> get_ip_addr() override;
  nlohmann::json connect_openvpn(const std::string& tid, const nlohmann::json& openvpn_conf_url) override;
  // The journal leaves the password out.
  nlohmann::json connect_vpn(const nlohmann::json& host, const nlohmann::json& username,
                             const nlohmann::json& password) override;

 private:
  std::unique_ptr<DeviceOps> target_;
};

}  // namespace zembra::device
