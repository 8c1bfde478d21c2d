#include <cstdio>
#include <cstdlib>

#include "controller/logging.h"
#include "controller/zembra.h"
#include "core/malloc_options.h"
#include "sim/simulated_device.h"

int main() {
  zembra::set_malloc_options();
  // This build's device: the simulator.
  zembra::device::install_simulated_device();
  int status = zembra::controller::main_entry();
  zembra::controller::finish_logging();
  // Detached threads (event handlers, sleeping delayed pushes, the servers)
  // may still run: end without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
