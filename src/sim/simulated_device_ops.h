// The device services of the simulated device, plain: what each operation
// does when nothing is planned to go wrong. The fault plan plays no part
// here; sim/fault_injecting.h layers it on top.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "device/device_ops.h"
#include "device/scanner.h"
#include "sim/simulated_scanner.h"

namespace zembra::device {

class SimulatedDeviceOps final : public DeviceOps {
 public:
  // What init_scanner publishes for the plain scanner it makes (the fault
  // layer's scanner around it, for one).
  using ScannerLayer = std::function<std::shared_ptr<Scanner>(std::shared_ptr<Scanner>)>;
  explicit SimulatedDeviceOps(ScannerLayer layer = {});

  // Reads "configs/device.json" (sim/simulated_device.h).
  void check_device_file() override;
#define ZEMBRA_UTILS_CALL(name, parameters, ...) __VA_ARGS__ name parameters override;
#include "device/device_calls.def"

 private:
  ScannerLayer layer_;
  std::mutex scanner_mutex_;
  std::shared_ptr<SimulatedScanner> scanner_;  // made at the first init_scanner
  std::shared_ptr<Scanner> published_;         // scanner_, in its layer
};

}  // namespace zembra::device
