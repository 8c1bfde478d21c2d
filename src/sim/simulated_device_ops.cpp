/*
 * Stands in for a device's services: the access point becomes a small state file, some calls
 * answer with fixed values or just a log line, and the rest pass to the shared platform, lan and
 * utils functions. The identity getters read their fields from one identity() source. The scanner
 * is the state kept between calls: init_scanner makes it once, wraps it in the optional layer and
 * publishes it through shared_state, and uninit_scanner closes its sensors but keeps the object.
 * Both hold scanner_mutex_ while they work.
 */
#include "sim/simulated_device_ops.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/config.h"
#include "core/file_io.h"
#include "core/log.h"
#include "core/shared_state.h"
#include "device/platform.h"
#include "device/utils.h"
#include "lan/advertiser.h"
#include "sim/simulated_device.h"

namespace zembra::device {
namespace {

// The simulated access point keeps its configuration where a real one keeps
// hostapd's: a file only its owner can read, since it holds the pass phrase.
void write_soft_ap_config(const std::string& body) {
  std::error_code ec;
  // The error code is not looked at here: if the directory is missing, opening the file below
  // fails and reports the reason.
  std::filesystem::create_directories(utils::kSoftApConfig.parent_path(), ec);
  try {
    // Readers of the path see the old configuration until commit() puts the complete new one in
    // its place.
    file_io::AtomicFile file(utils::kSoftApConfig);
    file.write("# access point of the simulated device\n" + body);
    file.commit();
  } catch (const std::system_error& e) {
    // Callers get a runtime_error that names the path and keeps only the text of the system error.
    throw std::runtime_error("cannot write the access point configuration " + utils::kSoftApConfig.string() + ": " +
                             e.code().message());
  }
}

}  // namespace

// An empty layer means the plain scanner itself is published; a given one is not called before the
// first init_scanner.
SimulatedDeviceOps::SimulatedDeviceOps(ScannerLayer layer) : layer_(std::move(layer)) {}

void SimulatedDeviceOps::logrotate_hourly() { ZLOG_DEBUG("Hourly log rotation arranged (simulated device)"); }

std::string SimulatedDeviceOps::get_model() { return identity().model; }
std::string SimulatedDeviceOps::get_serial() { return identity().serial; }
std::string SimulatedDeviceOps::get_soft_id() { return identity().soft_id; }
std::string SimulatedDeviceOps::get_fw_version() { return identity().fw_version; }
std::string SimulatedDeviceOps::get_sw_version() { return identity().sw_version; }

// The result is dropped on purpose: reading the identity is the check.
void SimulatedDeviceOps::check_device_file() { identity(); }

bool SimulatedDeviceOps::has_crash_report() { return utils::detail::has_crash_report_in("/var/crash"); }

void SimulatedDeviceOps::stop_soft_ap() {
  // The whole file is replaced, so the name and pass phrase of an earlier restart do not stay
  // behind.
  write_soft_ap_config("state=down\n");
  ZLOG_INFO("Access point stopped (simulated device)");
}

void SimulatedDeviceOps::restart_soft_ap(const std::string& name, const std::string& wifi_pwd) {
  write_soft_ap_config("state=up\nssid=" + name + "\nwpa_passphrase=" + wifi_pwd + "\n");
  // Logged only after the write succeeded, and without the pass phrase.
  ZLOG_INFO("Access point restarted with name: {} (simulated device)", name);
}

void SimulatedDeviceOps::set_timezone(const std::optional<std::string>& timezone) {
  ZLOG_INFO("Time zone set to {} (simulated device)", timezone.value_or("None"));
}

std::string SimulatedDeviceOps::random_session_key() { return platform::random_session_key(); }

void SimulatedDeviceOps::stop_broadcast_uuid() { lan::stop_broadcast_beacon(config::BLE_DEVICE); }

void SimulatedDeviceOps::start_broadcast_uuid(const std::string& device_id, const std::string& session_key,
                                              const std::string& name) {
  lan::start_device_beacon(config::BLE_DEVICE, device_id, session_key, name);
}

// Repeated calls publish the same object again, so a capture not yet saved and the capture count
// survive an uninit and a new init.
bool SimulatedDeviceOps::init_scanner() {
  std::lock_guard lock(scanner_mutex_);
  if (!scanner_) {
    // scanner_ keeps the concrete type because uninit_scanner needs sensors_open(), while
    // published_ is the object that other code gets.
    scanner_ = std::make_shared<SimulatedScanner>();
    published_ = layer_ ? layer_(scanner_) : scanner_;
  }
  shared_state::set_scanner(published_);
  return true;
}

// Does nothing before the first init_scanner or when the sensors are already closed. The scanner
// stays published, and its sensors must be opened again before the next scan.
void SimulatedDeviceOps::uninit_scanner() {
  std::lock_guard lock(scanner_mutex_);
  // Closed through its layer, as any other user of the scanner would.
  if (scanner_ && scanner_->sensors_open()) published_->closeSensors();
}

void SimulatedDeviceOps::polygon_reduction(const std::string& raw_path, const std::string& reduced_path) {
  platform::polygon_reduction(raw_path, reduced_path);
}

void SimulatedDeviceOps::convert_to_qmf(const std::string& mesh_path, const std::string& qmf_path) {
  platform::convert_to_qmf(mesh_path, qmf_path);
}

std::optional<std::string> SimulatedDeviceOps::md5_sum(const std::string& path) { return platform::md5_sum(path); }

std::optional<std::string> SimulatedDeviceOps::get_ip_addr() { return platform::get_ip_addr(); }

nlohmann::json SimulatedDeviceOps::connect_openvpn(const std::string& /*tid*/,
                                                   const nlohmann::json& /*openvpn_conf_url*/) {
  ZLOG_INFO("OpenVPN tunnel up (simulated device)");
  // Becomes a JSON string, the same for any arguments.
  return "10.8.0.6";
}

nlohmann::json SimulatedDeviceOps::connect_vpn(const nlohmann::json& /*host*/, const nlohmann::json& /*username*/,
                                               const nlohmann::json& /*password*/) {
  ZLOG_INFO("VPN tunnel up (simulated device)");
  return "10.8.0.10";
}

}  // namespace zembra::device
