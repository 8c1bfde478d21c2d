// The device services behind utils (device/utils.h), as one object: what a
// device provides. utils forwards each operation to the object the program
// installs at start. This build's device is the simulator (src/sim/: the
// plain simulated operations inside a fault layer); a real device would
// install its own, calling the real pieces of this library
// (device/platform.h, the archives, the advertiser of lan/). Contracts as
// in device/utils.h.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zembra::device {

class DeviceOps {
 public:
  virtual ~DeviceOps() = default;

  // Reads the device's own configuration now rather than at its first use
  // (utils::check_device_file).
  virtual void check_device_file() = 0;

  virtual void logrotate_hourly() = 0;
  virtual std::string get_model() = 0;
  virtual std::string get_serial() = 0;
  virtual std::string get_soft_id() = 0;
  virtual std::string get_fw_version() = 0;
  virtual std::string get_sw_version() = 0;
  virtual bool has_crash_report() = 0;
  virtual void stop_soft_ap() = 0;
  virtual void restart_soft_ap(const std::string& name, const std::string& wifi_pwd) = 0;
  virtual void set_timezone(const std::optional<std::string>& timezone) = 0;
  virtual std::string random_session_key() = 0;
  virtual void stop_broadcast_uuid() = 0;
  virtual void start_broadcast_uuid(const std::string& device_id, const std::string& session_key,
                                    const std::string& name) = 0;
  virtual bool init_scanner() = 0;
  virtual void uninit_scanner() = 0;
  virtual void polygon_reduction(const std::string& raw_path, const std::string& reduced_path) = 0;
  virtual void convert_to_qmf(const std::string& mesh_path, const std::string& qmf_path) = 0;
  virtual std::optional<std::string> md5_sum(const std::string& path) = 0;
  virtual std::optional<std::string> get_ip_addr() = 0;
  virtual nlohmann::json connect_openvpn(const std::string& tid, const nlohmann::json& openvpn_conf_url) = 0;
  virtual nlohmann::json connect_vpn(const nlohmann::json& host, const nlohmann::json& username,
                                     const nlohmann::json& password) = 0;
};

// Installs the process's device services, once, before the first utils
// call; a later call throws std::logic_error. The object is never
// destroyed: detached event threads may still call in at exit.
void install_device_ops(std::unique_ptr<DeviceOps> ops);

// The installed object. Throws std::logic_error when there is none.
DeviceOps& device_ops();

}  // namespace zembra::device
