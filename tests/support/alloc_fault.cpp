/*
 * Replaces the program's global operator new and delete by malloc and free, with a countdown per
 * thread that makes one chosen allocation throw.
 */
#include "support/alloc_fault.h"

#include <cstdlib>
#include <new>

namespace zembra::testing {
namespace {

thread_local long t_countdown = 0;  // 0: no failure planned
thread_local bool t_failed = false;

void* allocate(std::size_t size) {
  // With 3 planned, two allocations pass and the third throws; the countdown then rests at 0, so
  // later ones succeed.
  if (t_countdown > 0 && --t_countdown == 0) {
    t_failed = true;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which operator new must not.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

FailingAllocation::FailingAllocation(long nth) {
  t_countdown = nth;
  t_failed = false;
}

// Ends the plan, if the nth allocation never came.
FailingAllocation::~FailingAllocation() { t_countdown = 0; }

bool FailingAllocation::failed() const { return t_failed; }

}  // namespace zembra::testing

// The nothrow and array forms of the library call these.
void* operator new(std::size_t size) { return zembra::testing::allocate(size); }
void* operator new[](std::size_t size) { return zembra::testing::allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
