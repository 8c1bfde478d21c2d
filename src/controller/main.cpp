#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "controller/zembra.h"
#include "sim/simulated_device.h"

int main() {
  // A handful of threads, mostly waiting: one heap arena is enough, and
  // blocks from 128 KiB on (a mesh, a record stream) are mapped apart and go
  // back to the system when freed, as does free space at the heap's top.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  // This build's device: the simulator.
  zembra::device::install_simulated_device();
  int status = zembra::controller::main_entry();
  // Detached threads (event handlers, sleeping delayed pushes, the servers)
  // may still run: end without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
