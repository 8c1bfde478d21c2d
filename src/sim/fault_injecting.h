// The fault plan (sim/fault_plan.h) as a layer around the simulated
// device, in the manner of a wrapping environment: each call of the list in
// device/device_calls.def is journalled and entered in the plan under its
// name ("scanner.<method>", "utils.<operation>"), then either answered as
// planned (a failure value, a chosen value, an error, after an optional
// block) or passed on unchanged to the plain object inside.
#pragma once

#include <memory>

#include "device/device_ops.h"
#include "device/scanner.h"

namespace zembra::device {

// A planned failure makes a method that gives a truth value give false;
// testSensors then reports every sensor as giving no frames,
// genReviseMatrix leaves one sensor without its score and
// scannerCalibration gives error code 3. The other methods ignore it.
class FaultInjectingScanner final : public Scanner {
 public:
  explicit FaultInjectingScanner(std::shared_ptr<Scanner> target) : target_(std::move(target)) {}

  // The scanner inside the layer.
  const std::shared_ptr<Scanner>& target() const { return target_; }

#define ZEMBRA_SCANNER_CALL(name, parameters, ...) __VA_ARGS__ name parameters override;
#include "device/device_calls.def"

 private:
  std::shared_ptr<Scanner> target_;
};

// The layer for the device services. Before each call it reads
// "configs/device.json" (once: its fault plan applies from the first call;
// a malformed file throws utils::DeviceFileError from every call).
// check_device_file is passed on, outside the plan. The journal names the
// Wi-Fi pass phrase of restart_soft_ap only by its length and leaves out the
// session key of start_broadcast_uuid and the password of connect_vpn.
class FaultInjectingDeviceOps final : public DeviceOps {
 public:
  explicit FaultInjectingDeviceOps(std::unique_ptr<DeviceOps> target) : target_(std::move(target)) {}

  void check_device_file() override;
#define ZEMBRA_UTILS_CALL(name, parameters, ...) __VA_ARGS__ name parameters override;
#include "device/device_calls.def"

 private:
  std::unique_ptr<DeviceOps> target_;
};

}  // namespace zembra::device
