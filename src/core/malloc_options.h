// The allocator settings of the controller, in one place, so that the
// benchmarks measure the allocator the daemon runs with. Call once, first
// thing in main, before any other thread starts.
#pragma once

#include <malloc.h>

namespace zembra {

inline void set_malloc_options() {
  // A handful of threads, mostly waiting: one heap arena is enough. The
  // thresholds stay glibc's adaptive ones, so the large blocks of a scan
  // (meshes, the simplifier's tables, read buffers) are reused within it
  // rather than mapped and faulted in afresh each time; the jobs give the
  // free pages back when they end (malloc_trim in the clean-up, the
  // point-cloud job and the restart after a failed job).
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace zembra
