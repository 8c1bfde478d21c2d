// The system's configuration constants. Relative paths are resolved against
// the working directory of the process.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zembra::config {

inline constexpr bool USE_FAKE_ZEMBRA = false;
inline constexpr bool LOG_TO_STDOUT = false;

// Base URL of the cloud service ("https://host", no path, no trailing slash):
// the development URL of the deployment settings when an entry "dev" exists
// in the working directory at the first call, else the production URL. The
// choice is made once per process and logged at INFO as
// "Using server domain: %s". Throws deployment::DeploymentError when the
// settings cannot be read.
const std::string& SERVER_DOMAIN_NAME();

inline constexpr bool ENABLE_SOFT_AP = true;
inline constexpr std::string_view SOFT_AP_IP_ADDR = "10.0.0.1";
inline constexpr int HTTP_PORT = 0;
inline constexpr int URL_EXPIRED_TIME = 900;  // s
inline constexpr std::string_view BLE_DEVICE = "hci0";
inline constexpr int SESSION_KEY_EXPIRED_INTERVAL = 3600;  // s
inline constexpr int FIRST_CHECK_TRANS_INTERVAL = 5000;    // ms
inline constexpr int CHECK_TRANS_INTERVAL = 15000;         // ms
inline constexpr int TRANS_TIMEOUT_INTERVAL = 360000;      // ms
inline constexpr std::string_view SCAN_OUTPUT_DIR = "output";
inline constexpr std::string_view LOGS_TEMP_FILE = "/tmp/zembra_logs.zip";
inline constexpr std::string_view ZEMBRA_CONFIG_PATH = "./configs";
inline constexpr std::string_view CALIBRATION_OUTPUT = "./configs/calibration/icp_revise.ini";
inline constexpr std::string_view CALIBRATION_SAMPLES_DIR = "./configs/calibration/samples/";
inline constexpr std::string_view CALIBRATION_SENSOR_PARAMS_DIR = "./configs/calibration/sensor/";
inline constexpr std::string_view CALIBRATION_SAMPLES_ZIP = "/tmp/calib_samples.zip";
inline constexpr std::string_view MESHLABSERVER_EXEC = "meshlabserver";
inline constexpr int CHECK_UPDATE_INTERVAL = 660;
inline constexpr std::string_view UPDATOR_EXE = "./updator";
inline constexpr int CALIB_HTTPS_PORT = 8443;
inline constexpr std::string_view CALIB_CLIENT_CERT_CA = "./ssl/zembra_calib_ca.crt";

// The "dev" test: true when `path` names an entry whose status can be read,
// following links (a dangling link or an unreadable path counts as absent).
bool dev_entry_exists(const std::filesystem::path& path);

}  // namespace zembra::config
