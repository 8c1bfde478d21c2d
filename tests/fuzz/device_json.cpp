// The reader of "configs/device.json": identity texts and the simulated
// device's fault plan.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "device/utils.h"
#include "fuzz_support.h"
#include "sim/fault_plan.h"
#include "sim/simulated_device.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (zembra::fuzz::quiet_logging(), true);
  (void)quiet;
  auto& plan = zembra::device::FaultPlan::instance();
  try {
    zembra::device::read_device_json(zembra::fuzz::text_of(data, size));
  } catch (const zembra::utils::DeviceFileError&) {
    // Refused at start, naming the key.
  }
  plan.clear();
  plan.clear_journal();
  return 0;
}
