// The allocator settings of the controller, in one place, so that the
// benchmarks measure the allocator the daemon runs with. Call once, first
// thing in main, before any other thread starts.
#pragma once

#include <malloc.h>

namespace zembra {

inline void set_malloc_options() {
  // A handful of threads, mostly waiting: one heap arena is enough, and
  // blocks from 128 KiB on (a mesh, a record stream) are mapped apart and go
  // back to the system when freed, as does free space at the heap's top.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

}  // namespace zembra
