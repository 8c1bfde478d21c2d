// The portal's calibration data exchange with the cloud service: the sensor
// parameter download and the calibration report.
#include <fmt/format.h>
#include <uuid/uuid.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cloud/cloud_api.h"
#include "core/file_io.h"
#include "core/log.h"
#include "core/shared_state.h"
#include "device/utils.h"
#include "portal/calib_portal.h"
#include "portal/portal_scanner.h"

namespace zembra::portal {
namespace {

namespace fs = std::filesystem;

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

void create_directories_if_missing(const std::string& dir) {
  if (!fs::exists(dir)) fs::create_directories(dir);
}

// The device id of every cloud call; the portal runs only after enrolment.
std::string device_id() {
  std::optional<std::string> uuid = shared_state::get_scanner_uuid();
  if (!uuid) throw std::runtime_error("no device id: the scanner has not enrolled");
  return *uuid;
}

// The serial list goes whole or not at all: a failed write leaves the
// list of the attempt before, never a part of this one.
void write_text_file(const fs::path& path, const std::string& text) {
  file_io::AtomicFile file(path, 0666);
  file.write(text);
  file.commit();
}

// The parameter file of one sensor. Serial and version come from the
// sensors; neither may lead the path out of the parameter directory.
fs::path parameter_file(const std::string& dir, const std::string& serial, const std::string& calib_ver) {
  std::string name = fmt::format("SN{}_calibPara{}.yaml", serial, calib_ver);
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    throw std::runtime_error("sensor serial or calibration version cannot name a file: " + name);
  }
  return fs::path(dir) / name;
}

// True when the JSON writer takes `text`: valid UTF-8, as every text of a
// request to the service must be.
bool is_json_text(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

// A sensor's value for the log: bytes outside printable ASCII as \xNN, so
// that neither broken UTF-8 nor control bytes reach the record as they are.
std::string shown(std::string_view value) {
  std::string out;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// Why the service cannot be asked for a value's parameters, or none.
std::optional<std::string_view> unusable(const std::string& value) {
  if (!is_json_text(value)) return "is not UTF-8 text";
  if (value.find('/') != std::string::npos || value.find('\0') != std::string::npos) return "cannot name a file";
  return std::nullopt;
}

// Logs each serial, and the version, that can neither go to the service nor
// name a parameter file; true when there was one. Such values come from the
// sensors: the download then fails with the sensor named, and the
// technician still gets the page.
bool refuse_unusable_values(const std::vector<std::string>& serials, const std::string& calib_ver) {
  bool refused = false;
  for (std::size_t i = 0; i < serials.size(); ++i) {
    if (std::optional<std::string_view> why = unusable(serials[i])) {
      ZLOG_WARNING("Serial of sensor {:02d} {}: {}", i, *why, shown(serials[i]));
      refused = true;
    }
  }
  if (std::optional<std::string_view> why = unusable(calib_ver)) {
    ZLOG_WARNING("Sensor calibration version {}: {}", *why, shown(calib_ver));
    refused = true;
  }
  return refused;
}

// Full paths of the directory's regular files (links to them included)
// whose names end with `suffix`, in listing order.
std::vector<std::string> samples_ending_with(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> out;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(suffix)) continue;
    std::error_code ec;
    if (fs::is_regular_file(entry.path(), ec)) out.push_back((fs::path(dir) / name).string());
  }
  return out;
}

// A new version-1 (time-based) UUID in its canonical lower-case text.
std::string time_uuid() {
  uuid_t uuid;
  uuid_generate_time(uuid);
  char text[37];
  uuid_unparse_lower(uuid, text);
  return text;
}

}  // namespace

std::shared_ptr<device::Scanner> current_scanner() {
  std::shared_ptr<device::Scanner> scanner = shared_state::get_scanner();
  if (!scanner) throw std::runtime_error("no scanner: init_scanner has not published one");
  return scanner;
}

bool CalibServerHandlerClass::download_sensor_params() {
  const CalibPaths& paths = server_controller.calib_paths();
  create_directories_if_missing(paths.samples_dir);

  std::string calib_ver = current_scanner()->getSensorCalibVersion();
  ZLOG_INFO("Using calib version: {}", calib_ver);
  std::vector<std::string> serials = current_scanner()->getAllSerials();
  ZLOG_INFO("Sensor serials: {}", join(serials, ", "));

  fs::path serials_file = fs::path(paths.samples_dir) / SERIALS_FILE;
  ZLOG_INFO("Save serial list to {}", serials_file.string());
  std::string lines;
  for (std::size_t i = 0; i < serials.size(); ++i) lines += fmt::format("{:02d} {}\n", i, serials[i]);
  write_text_file(serials_file, lines);

  if (refuse_unusable_values(serials, calib_ver)) return false;
  cloud_api::CalibUrlsResult reply = cloud_api::sensor_calibs_urls(device_id(), serials, calib_ver);
  std::vector<std::string> urls;
  bool have_list = reply.urls && reply.urls->is_array();
  if (have_list) {
    for (const nlohmann::json& url : *reply.urls) {
      if (!url.is_string()) {
        throw std::runtime_error("the service's URL list holds a value that is no text: " + url.dump());
      }
      urls.push_back(url.get<std::string>());
    }
    ZLOG_DEBUG("Return urls: {}", join(urls, ", "));
  }
  if (!reply.ok || !have_list || urls.size() != serials.size()) {
    ZLOG_WARNING("Failed to get all urls for sensors");
    return false;
  }

  create_directories_if_missing(paths.sensor_params_dir);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    fs::path file_path = parameter_file(paths.sensor_params_dir, serials[i], calib_ver);
    ZLOG_INFO("Download url: {}, and save to {}", urls[i], file_path.string());
    if (!cloud_api::download_file(urls[i], file_path)) {
      ZLOG_INFO("Failed to download from url: {}", urls[i]);
      return false;
    }
  }
  return true;
}

bool CalibServerHandlerClass::upload_calibration_images(const std::optional<nlohmann::json>& err_msg) {
  const CalibPaths& paths = server_controller.calib_paths();
  std::vector<std::string> files = samples_ending_with(paths.samples_dir, ".png");
  std::vector<std::string> data = samples_ending_with(paths.samples_dir, ".yaml");
  files.insert(files.end(), data.begin(), data.end());
  files.push_back((fs::path(paths.samples_dir) / SERIALS_FILE).string());

  std::string random_uuid = time_uuid();
  ZLOG_INFO("Upload calibration images with uuid: {}", random_uuid);
  ZLOG_DEBUG("upload calib files:\n{}", join(files, ",\n"));
  utils::zip_files(paths.samples_zip, files, true);
  return cloud_api::calibrate_finished(device_id(), random_uuid, paths.samples_zip, err_msg);
}

}  // namespace zembra::portal
