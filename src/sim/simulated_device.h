// The simulated device as a whole: its identity texts and fault plan from
// "configs/device.json", and its installation as the process's device
// services (device/device_ops.h): the plain simulated operations and
// scanner inside the fault layer (sim/fault_injecting.h). Tests and
// "configs/device.json" may plan faults at any time, so the layer is always
// there; with nothing planned it only passes calls on (and journals them
// once a test asks).
#pragma once

#include <string>
#include <string_view>

namespace zembra::device {

// Installs the simulated device; once per process, the calls after the
// first doing nothing. Safe from any thread.
void install_simulated_device();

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
// fault plan. Throws utils::DeviceFileError, naming the key, for a text
// that is not a JSON object, a member that is not text or a fault plan of
// the wrong form.
Identity read_device_json(std::string_view text);

// The identity texts of "configs/device.json", read (with its fault plan)
// by the first call. A file that is no JSON object or a value of the wrong
// type throws utils::DeviceFileError; a later call reads the file again.
const Identity& identity();

}  // namespace zembra::device
