// Device services: identity, access point, time zone, session keys, the
// Bluetooth LE advertisement, the scanner's life cycle, the scan-file
// pipeline, archives, network address and VPN.
//
// Every operation but the archives goes to the device services the program
// installed (device/device_ops.h); the archives are written here. In this
// build that is the simulated device (src/sim/): real on this machine are
// md5_sum, zip_files, bzip_files, polygon_reduction, convert_to_qmf,
// get_ip_addr, has_crash_report, random_session_key and the advertisement;
// simulated (logged) are the sensors, access point, time zone, VPN tunnel,
// log rotation and identity texts (from "configs/device.json" when
// present), and a fault plan (sim/fault_plan.h) may make any of its calls
// fail. Every operation may be called from any thread.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zembra::utils {

// "configs/device.json" holds a value of the wrong type; the message names
// the file and the key.
class DeviceFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the device's own configuration ("configs/device.json" of the
// simulated device: identity texts, fault plan) now rather than at the
// first device call. Throws DeviceFileError.
void check_device_file();

void logrotate_hourly();

std::string get_model();
std::string get_serial();
std::string get_soft_id();
std::string get_fw_version();
std::string get_sw_version();

// A crash report of the controller waits in "/var/crash".
bool has_crash_report();

// The simulated access point writes its state to kSoftApConfig (mode 0600).
inline const std::filesystem::path kSoftApConfig = "run/soft_ap.conf";
void stop_soft_ap();
void restart_soft_ap(const std::string& name, const std::string& wifi_pwd);
void set_timezone(const std::optional<std::string>& timezone);

// A fresh session key: 16 hexadecimal digits from the secure random source.
std::string random_session_key();

// The advertisement on config::BLE_DEVICE, through sudo, hciconfig and
// hcitool; the device id and the session key are reduced to the first 7 and
// 4 bytes of their SHA-256 (lan/advertiser.h).
void stop_broadcast_uuid();
void start_broadcast_uuid(const std::string& device_id, const std::string& session_key, const std::string& name);

// Brings the scanner up and publishes it with shared_state::set_scanner.
// The scanner object stays published after uninit_scanner.
bool init_scanner();
void uninit_scanner();

// Writes the mesh at `raw_path`, simplified to about half its triangles, as
// OBJ text at `reduced_path`. Throws device::MeshError for a missing,
// malformed or empty mesh.
void polygon_reduction(const std::string& raw_path, const std::string& reduced_path);

// Encodes the OBJ mesh at `mesh_path` into the scan file at `qmf_path` with
// the deployment's keys.
void convert_to_qmf(const std::string& mesh_path, const std::string& qmf_path);

// Lower-case hexadecimal MD5 of the file; none when it cannot be read.
std::optional<std::string> md5_sum(const std::string& path);

// A zip of the listed files at `zip_path`; entries keep their paths (a
// leading "/" dropped). A missing input throws std::runtime_error before
// anything is written. The archive is written owner-only (0600) to a new file
// in the same directory and renamed over `zip_path`: what stood there (a
// file, a link) is replaced, never written through, and readers never see a
// half-written archive. Other errors throw and leave `zip_path` as it was,
// and no temporary file.
void zip_files(const std::string& zip_path, const std::vector<std::string>& paths);
// With `flat_skip_missing` true: entries under their base names only, and
// listed files that do not exist are left out. False: as the two-argument form.
void zip_files(const std::string& zip_path, const std::vector<std::string>& paths, bool flat_skip_missing);

// A bzip2-compressed tar of the listed files (under their base names) at
// `archive_path`, written as zip_files writes. Errors as zip_files.
void bzip_files(const std::string& archive_path, const std::vector<std::string>& paths);

// The first IPv4 address of an interface that is up and not a loopback.
std::optional<std::string> get_ip_addr();

// Bring a VPN tunnel up; the tunnel's address, or null when it did not come
// up. The password is never logged.
nlohmann::json connect_openvpn(const std::string& tid, const nlohmann::json& openvpn_conf_url);
nlohmann::json connect_vpn(const nlohmann::json& host, const nlohmann::json& username, const nlohmann::json& password);

namespace detail {
// has_crash_report on another directory.
bool has_crash_report_in(const std::filesystem::path& crash_dir);
}  // namespace detail

}  // namespace zembra::utils
