/*
 * Holds the process's one device-services object in an atomic pointer, filled once by the install
 * and read by each lookup.
 */
#include "device/device_ops.h"

#include <atomic>
#include <stdexcept>

namespace zembra::device {
namespace {

std::atomic<DeviceOps*> g_ops{nullptr};

}  // namespace

void install_device_ops(std::unique_ptr<DeviceOps> ops) {
  DeviceOps* none = nullptr;
  // Succeeds only from null; a refused object is freed by its unique_ptr.
  if (!g_ops.compare_exchange_strong(none, ops.get())) throw std::logic_error("the device services are installed");
  (void)ops.release();  // lives as long as the process
}

DeviceOps& device_ops() {
  DeviceOps* ops = g_ops.load();
  if (ops == nullptr) throw std::logic_error("no device services are installed");
  return *ops;
}

}  // namespace zembra::device
