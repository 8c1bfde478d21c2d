// The scanner object: the sixteen depth sensors behind one interface.
//
// One object serves the whole process; it is published in the shared state
// by utils::init_scanner and taken afresh from there for each use. Calls may
// come from the main loop, event threads and the portal's serving thread at
// the same time; an implementation orders its own work.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace zembra::device {

class Scanner {
 public:
  virtual ~Scanner() = default;

  virtual bool openSensors() = 0;
  // Takes one capture; it stays inside the object until saveObj.
  virtual bool fastScan() = 0;
  virtual void closeSensors() = 0;
  // Writes the last capture: the mesh as OBJ text at `obj_path` and the
  // point cloud (six numbers a line) at `pointcloud_path`. `textured` asks
  // for texture coordinates, which this scanner does not make. Once both are
  // written the capture is let go: saving again needs a new capture.
  virtual bool saveObj(bool textured, const std::string& obj_path, const std::string& pointcloud_path) = 0;
  // Self-test of every sensor: (all passed, the per-sensor result).
  virtual std::pair<bool, nlohmann::json> testSensors() = 0;
  // Calibration computation: one score per sensor; 16 means success.
  virtual std::vector<double> genReviseMatrix() = 0;

  // Calibration portal.
  virtual std::string getSensorCalibVersion() = 0;
  virtual std::vector<std::string> getAllSerials() = 0;
  // `level` 1 or 2; `ir` 1 for the IR image, 0 for the depth image.
  virtual bool captureForCalibration(int level, int ir) = 0;
  virtual bool captureGroundForCalibration() = 0;
  // 0 for success, else an error code.
  virtual int scannerCalibration() = 0;
  virtual void importCalibrationData() = 0;
  virtual bool captureRefSpot() = 0;
  virtual bool captureRefSpotDepth(int depth_mode) = 0;
  // Sensor index 0 to 15.
  virtual void testSensor(int index) = 0;
};

}  // namespace zembra::device
