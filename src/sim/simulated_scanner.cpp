/*
 * Plays a scanner by generating a body mesh in place of a measurement. A scan runs in order:
 * openSensors, fastScan, which stores a numbered capture, then saveObj, which writes it as a mesh
 * and a point cloud and drops it. The mutex guards the capture and its counter, while the open
 * flag is atomic and read without it. Calibration captures write one placeholder image per sensor,
 * and the remaining calls return fixed results.
 */
#include "sim/simulated_scanner.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/config.h"
#include "core/file_io.h"
#include "core/log.h"
#include "sim/body.h"

namespace zembra::device {
namespace {

// Serials, test results, scores and image sets all loop to this count, so their entries match by
// index.
constexpr int kSensors = 16;

// The capture's resolution: about 38 000 vertices, 77 000 faces.
constexpr int kRings = 240;
constexpr int kSegments = 160;

// A valid 1x1 grey PNG.
constexpr unsigned char kGreyPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x3a, 0x7e, 0x9b, 0x55, 0x00,
    0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x68, 0x00, 0x00, 0x00, 0x82, 0x00, 0x81,
    0x77, 0xcd, 0x72, 0xb6, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Pads to eight digits: sensor 0 is SIM00001000 and sensor 15 is SIM00001015.
std::string serial_of(int sensor) { return fmt::format("SIM{:08d}", 1000 + sensor); }

}  // namespace

void write_point_cloud(const Mesh& capture, const std::string& path) {
  // A normal's x and y lie in [-1, 1] (or are nan): "-1.0000" at most.
  constexpr std::size_t kLongestLine = 3 * (kFixed6Size + 1) + 3 * 8;
  // An intermediate of one scan, as the mesh is (device/mesh.cpp).
  file_io::AtomicFile file(path, 0666, {.sync = false});
  file_io::BufferedWriter out(file.fd(), path);
  for (const auto& v : capture.vertices) {
    // The normal points straight away from the z axis: x = 3, y = 4 gives a length of 5 and the
    // normal 0.6000 0.8000. A vertex on the axis has length 0 and gets a zero normal instead of a
    // division by zero.
    double n = std::hypot(v[0], v[1]);
    double nx = n > 0 ? v[0] / n : 0, ny = n > 0 ? v[1] / n : 0;
    // Room for the longest possible line is reserved first, so the formatting below needs no
    // checks; advance() then counts only the bytes really written.
    char* const line = out.room(kLongestLine);
    char* p = line;
    for (float c : v) {
      p += format_fixed6(c, p);
      *p++ = ' ';
    }
    // The normal is horizontal: printf's text of its z is always "0.0000".
    p = fmt::format_to(p, FMT_COMPILE("{:.4f} {:.4f} 0.0000\n"), nx, ny);
    out.advance(static_cast<std::size_t>(p - line));
  }
  // Must come before commit(), or the lines still in the buffer would be missing from the finished
  // file.
  out.flush();
  file.commit();
}

SimulatedScanner::SimulatedScanner() = default;

bool SimulatedScanner::openSensors() {
  sensors_open_ = true;
  return true;
}

bool SimulatedScanner::fastScan() {
  // Closed sensors fail the scan before anything changes, so an earlier unsaved capture stays.
  if (!sensors_open_) return false;
  std::lock_guard lock(mutex_);
  // Replaces a capture that was never saved. The counter is raised first, so the first body is
  // made with 1 and the second with 2.
  capture_ = make_body(kRings, kSegments, ++captures_);
  return true;
}

// Leaves the capture alone, so a scan can still be saved after the sensors are closed.
void SimulatedScanner::closeSensors() { sensors_open_ = false; }

// False without a capture, which is also the case on a second call after a successful save. When
// either write fails the capture is kept and the call can be repeated; a mesh already written
// stays if only the point cloud fails.
bool SimulatedScanner::saveObj(bool /*textured*/, const std::string& obj_path, const std::string& pointcloud_path) {
  std::lock_guard lock(mutex_);
  if (!capture_) return false;
  try {
    write_obj(*capture_, obj_path);
  } catch (const MeshError& e) {
    ZLOG_ERROR("Scanner could not save the mesh: {}", e.what());
    return false;
  }
  try {
    write_point_cloud(*capture_, pointcloud_path);
  } catch (const std::system_error& e) {
    ZLOG_ERROR("Scanner could not save the point cloud: {}", e.what());
    return false;
  }
  // Saved: the capture is not needed again and would only hold memory.
  capture_.reset();
  return true;
}

std::pair<bool, nlohmann::json> SimulatedScanner::testSensors() {
  nlohmann::json sensors = nlohmann::json::array();
  for (int i = 0; i < kSensors; ++i) {
    // The first entry is an object with index 0, serial SIM00001000 and status ok.
    sensors.push_back({{"index", i}, {"serial", serial_of(i)}, {"status", "ok"}});
  }
  return {true, sensors};
}

std::vector<double> SimulatedScanner::genReviseMatrix() {
  std::vector<double> scores;
  // The scores repeat every seven sensors, from 0.9 up to 0.93: sensor 6 gets 0.93, sensor 7 is
  // back at 0.9 and sensor 15 gets 0.905.
  for (int i = 0; i < kSensors; ++i) scores.push_back(0.9 + 0.005 * (i % 7));
  return scores;
}

std::string SimulatedScanner::getSensorCalibVersion() { return "2.1"; }

std::vector<std::string> SimulatedScanner::getAllSerials() {
  std::vector<std::string> serials;
  for (int i = 0; i < kSensors; ++i) serials.push_back(serial_of(i));
  return serials;
}

bool SimulatedScanner::captureForCalibration(int level, int ir) {
  // Any nonzero ir selects the infrared name. Level 2 with ir 0 gives the kind depth_l2, and its
  // first file is depth_l2_SIM00001000.png; repeating the same capture replaces the same files.
  return write_samples(fmt::format("{}_l{}", ir ? "ir" : "depth", level));
}

bool SimulatedScanner::captureGroundForCalibration() { return write_samples("ground"); }

int SimulatedScanner::scannerCalibration() { return 0; }

void SimulatedScanner::importCalibrationData() {}

bool SimulatedScanner::captureRefSpot() { return true; }

bool SimulatedScanner::captureRefSpotDepth(int /*depth_mode*/) { return true; }

void SimulatedScanner::testSensor(int /*index*/) {}

bool SimulatedScanner::write_samples(const std::string& kind) {
  const std::filesystem::path dir{std::string(config::CALIBRATION_SAMPLES_DIR)};
  try {
    // Inside the try because this overload throws filesystem_error, which is a system_error and so
    // ends in the same log line and false.
    std::filesystem::create_directories(dir);
    // Each image whole or not at all: the calibration report sends them.
    for (int i = 0; i < kSensors; ++i) {
      file_io::AtomicFile image(dir / fmt::format("{}_{}.png", kind, serial_of(i)), 0666);
      // The size is passed explicitly since the image holds zero bytes, at which a C string would
      // end.
      image.write({reinterpret_cast<const char*>(kGreyPng), sizeof kGreyPng});
      image.commit();
    }
  } catch (const std::system_error& e) {
    ZLOG_ERROR("Scanner could not save the calibration images: {}", e.what());
    // The loop stops at the first failure; images committed before it remain in the directory.
    return false;
  }
  return true;
}

}  // namespace zembra::device
