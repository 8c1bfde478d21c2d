// The device services behind utils (device/utils.h), as one object: what a
// device provides. utils forwards each operation to the object the program
// installs at start. This build's device is the simulator (src/sim/: the
// plain simulated operations inside a fault layer); a real device would
// install its own, calling the real pieces of this library
// (device/platform.h, the archives, the advertiser of lan/). Contracts as
// in device/utils.h.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zembra::device {

class DeviceOps {
 public:
  virtual ~DeviceOps() = default;

  // Reads the device's own configuration now rather than at its first use
  // (utils::check_device_file).
  virtual void check_device_file() = 0;

  // The operations of the list in device/device_calls.def.
#define ZEMBRA_UTILS_CALL(name, parameters, ...) virtual __VA_ARGS__ name parameters = 0;
#include "device/device_calls.def"
};

// Installs the process's device services, once, before the first utils
// call; a later call throws std::logic_error. The object is never
// destroyed: detached event threads may still call in at exit.
void install_device_ops(std::unique_ptr<DeviceOps> ops);

// The installed object. Throws std::logic_error when there is none.
DeviceOps& device_ops();

}  // namespace zembra::device
