#include "device/utils.h"

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "device/device_ops.h"

namespace zembra::utils {
namespace {

device::DeviceOps& ops() { return device::device_ops(); }

}  // namespace

void check_device_file() { ops().check_device_file(); }

void logrotate_hourly() { ops().logrotate_hourly(); }

std::string get_model() { return ops().get_model(); }
std::string get_serial() { return ops().get_serial(); }
std::string get_soft_id() { return ops().get_soft_id(); }
std::string get_fw_version() { return ops().get_fw_version(); }
std::string get_sw_version() { return ops().get_sw_version(); }

namespace detail {
bool has_crash_report_in(const std::filesystem::path& crash_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(crash_dir, ec);
  if (ec) return false;  // no crash directory: no crash report
  for (const auto& entry : it) {
    // A link is no crash report (anyone may write to the crash directory).
    if (entry.path().filename().string().rfind("_usr_orvo_zembra", 0) == 0 &&
        std::filesystem::is_regular_file(entry.symlink_status(ec))) {
      return true;
    }
  }
  return false;
}
}  // namespace detail

bool has_crash_report() { return ops().has_crash_report(); }
void stop_soft_ap() { ops().stop_soft_ap(); }
void restart_soft_ap(const std::string& name, const std::string& wifi_pwd) { ops().restart_soft_ap(name, wifi_pwd); }
void set_timezone(const std::optional<std::string>& timezone) { ops().set_timezone(timezone); }
std::string random_session_key() { return ops().random_session_key(); }
void stop_broadcast_uuid() { ops().stop_broadcast_uuid(); }
void start_broadcast_uuid(const std::string& device_id, const std::string& session_key, const std::string& name) {
  ops().start_broadcast_uuid(device_id, session_key, name);
}
bool init_scanner() { return ops().init_scanner(); }
void uninit_scanner() { ops().uninit_scanner(); }
void polygon_reduction(const std::string& raw_path, const std::string& reduced_path) {
  ops().polygon_reduction(raw_path, reduced_path);
}
void convert_to_qmf(const std::string& mesh_path, const std::string& qmf_path) {
  ops().convert_to_qmf(mesh_path, qmf_path);
}
std::optional<std::string> md5_sum(const std::string& path) { return ops().md5_sum(path); }
std::optional<std::string> get_ip_addr() { return ops().get_ip_addr(); }
nlohmann::json connect_openvpn(const std::string& tid, const nlohmann::json& openvpn_conf_url) {
  return ops().connect_openvpn(tid, openvpn_conf_url);
}
nlohmann::json connect_vpn(const nlohmann::json& host, const nlohmann::json& username, const nlohmann::json& password) {
  return ops().connect_vpn(host, username, password);
}

}  // namespace zembra::utils
