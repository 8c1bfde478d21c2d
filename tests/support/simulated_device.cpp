// Linked into a test program (as an object library), makes every test of it
// run against the simulated device, as the controller does.
#include "sim/simulated_device.h"

#include <gtest/gtest.h>

namespace {

class SimulatedDevice : public ::testing::Environment {
 public:
  void SetUp() override { zembra::device::install_simulated_device(); }
};

[[maybe_unused]] ::testing::Environment* const g_simulated_device =
    ::testing::AddGlobalTestEnvironment(new SimulatedDevice);

}  // namespace
