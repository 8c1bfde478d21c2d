// Device services: identity, access point, time zone, session keys, the
// Bluetooth LE advertisement, the scanner's life cycle, the scan-file
// pipeline, archives, network address and VPN.
//
// Real on this machine: md5_sum, zip_files, bzip_files, polygon_reduction,
// convert_to_qmf, get_ip_addr, has_crash_report, random_session_key and the
// advertisement. Simulated (logged): the sensors, access point, time zone,
// VPN tunnel, log rotation and identity texts (from "configs/device.json"
// when present). Every operation but the archives passes through the fault
// layer (device/fault_injecting.h) to the plain simulated operations
// (device/simulated_device_ops.h), which is where a plan or the journal of
// device/fault_plan.h comes in. Every operation may be called from any thread.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zembra::utils {

// "configs/device.json" holds a value of the wrong type; the message names
// the file and the key.
class DeviceFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads "configs/device.json" (identity texts, fault plan) now rather than
// at the first device call. Throws DeviceFileError.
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
// half-written archive. Other errors throw and leave `zip_path` as it was.
void zip_files(const std::string& zip_path, const std::vector<std::string>& paths);
// With `flat_skip_missing` true: entries under their base names only, and
// listed files that do not exist are left out. False: as the two-argument form.
void zip_files(const std::string& zip_path, const std::vector<std::string>& paths, bool flat_skip_missing);

// A bzip2-compressed tar of the listed files (under their base names) at
// `archive_path`, written as zip_files writes. Errors as zip_files.
void bzip_files(const std::string& archive_path, const std::vector<std::string>& paths);
// libarchive is loaded only for the time an archive is written; when it
// cannot be loaded, the archive operations throw std::runtime_error
// "cannot create <path>: <the loader's message>" before anything is written.
// Tests only: the library file to load instead (empty: the installed one).
void set_archive_library_for_testing(std::string file_name);

// The first IPv4 address of an interface that is up and not a loopback.
std::optional<std::string> get_ip_addr();

// Bring a VPN tunnel up; the tunnel's address, or null when it did not come
// up. The password is never logged.
nlohmann::json connect_openvpn(const std::string& tid, const nlohmann::json& openvpn_conf_url);
nlohmann::json connect_vpn(const nlohmann::json& host, const nlohmann::json& username, const nlohmann::json& password);

namespace detail {
// has_crash_report on another directory.
bool has_crash_report_in(const std::filesystem::path& crash_dir);

// The identity texts of the simulated device.
struct Identity {
  std::string model = "ZB-16 (simulated)";
  std::string serial = "ZB16-SIM-0001";
  std::string soft_id = "zembra-sim";
  std::string fw_version = "0.0.0-sim";
  std::string sw_version = "1.0.0";
};

// Reads the text of "configs/device.json": the identity texts it gives,
// the built-in ones for the rest, and its "faults" loaded into the device's
// fault plan. Throws DeviceFileError, naming the key, for a text that is
// not a JSON object, a member that is not text or a fault plan of the wrong
// form.
Identity read_device_json(std::string_view text);

// The identity texts of "configs/device.json", read by the first call (as
// check_device_file does).
const Identity& identity();
}  // namespace detail

}  // namespace zembra::utils
