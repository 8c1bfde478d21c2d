// A scanner without sensors: believable captures, calibration and test
// results, every call succeeding. The failures a real scanner has come from
// the fault layer around it (sim/fault_injecting.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "device/mesh.h"
#include "device/scanner.h"

namespace zembra::device {

// Writes the point-cloud file of a capture: a line per vertex, "x y z nx ny
// nz" with the outward normal in the horizontal plane, as printf's
// "%.6f %.6f %.6f %.4f %.4f %.4f\n" writes it. Streamed through a small
// buffer, so the text is never held whole. Throws std::system_error when the
// file cannot be written.
void write_point_cloud(const Mesh& capture, const std::string& path);

class SimulatedScanner final : public Scanner {
 public:
  SimulatedScanner();

  bool openSensors() override;
  bool fastScan() override;
  void closeSensors() override;
  bool saveObj(bool textured, const std::string& obj_path, const std::string& pointcloud_path) override;
  std::pair<bool, nlohmann::json> testSensors() override;
  std::vector<double> genReviseMatrix() override;
  std::string getSensorCalibVersion() override;
  std::vector<std::string> getAllSerials() override;
  bool captureForCalibration(int level, int ir) override;
  bool captureGroundForCalibration() override;
  int scannerCalibration() override;
  void importCalibrationData() override;
  bool captureRefSpot() override;
  bool captureRefSpotDepth(int depth_mode) override;
  void testSensor(int index) override;

  bool sensors_open() const { return sensors_open_; }

 private:
  // Writes a small grey PNG per sensor into the calibration samples
  // directory, as a real capture leaves its images there.
  void write_samples(const std::string& kind);

  std::mutex mutex_;
  std::atomic<bool> sensors_open_ = false;
  std::optional<Mesh> capture_;
  std::uint32_t captures_ = 0;
};

}  // namespace zembra::device
