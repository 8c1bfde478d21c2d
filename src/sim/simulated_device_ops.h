// The device services of the simulated device, plain: what each operation
// does when nothing is planned to go wrong. The fault plan plays no part
// here; sim/fault_injecting.h layers it on top.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "device/device_ops.h"
#include "device/scanner.h"
#include "sim/simulated_scanner.h"

namespace zembra::device {

class SimulatedDeviceOps final : public DeviceOps {
 public:
  // What init_scanner publishes for the plain scanner it makes (the fault
  // layer's scanner around it, for one).
  using ScannerLayer = std::function<std::shared_ptr<Scanner>(std::shared_ptr<Scanner>)>;
  explicit SimulatedDeviceOps(ScannerLayer layer = {});

  // Reads "configs/device.json" (sim/simulated_device.h).
  void check_device_file() override;
  void logrotate_hourly() override;
  std::string get_model() override;
  std::string get_serial() override;
  std::string get_soft_id() override;
  std::string get_fw_version() override;
  std::string get_sw_version() override;
  bool has_crash_report() override;
  void stop_soft_ap() override;
  void restart_soft_ap(const std::string& name, const std::string& wifi_pwd) override;
  void set_timezone(const std::optional<std::string>& timezone) override;
  std::string random_session_key() override;
  void stop_broadcast_uuid() override;
  void start_broadcast_uuid(const std::string& device_id, const std::string& session_key,
                            const std::string& name) override;
  bool init_scanner() override;
  void uninit_scanner() override;
  void polygon_reduction(const std::string& raw_path, const std::string& reduced_path) override;
  void convert_to_qmf(const std::string& mesh_path, const std::string& qmf_path) override;
  std::optional<std::string> md5_sum(const std::string& path) override;
  std::optional<std::string> get_ip_addr() override;
  nlohmann::json connect_openvpn(const std::string& tid, const nlohmann::json& openvpn_conf_url) override;
  nlohmann::json connect_vpn(const nlohmann::json& host, const nlohmann::json& username,
                             const nlohmann::json& password) override;

 private:
  ScannerLayer layer_;
  std::mutex scanner_mutex_;
  std::shared_ptr<SimulatedScanner> scanner_;  // made at the first init_scanner
  std::shared_ptr<Scanner> published_;         // scanner_, in its layer
};

}  // namespace zembra::device
