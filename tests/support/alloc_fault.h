// Failing allocations for tests, in the manner of a fail count: while a
// FailingAllocation is in scope, the nth allocation on its thread by
// operator new throws std::bad_alloc; the others succeed. A test that runs
// an operation with n = 1, 2, ... until it succeeds sees every way an
// allocation can fail inside it. A program linking this library has its
// operator new and delete replaced (by malloc and free).
#pragma once

namespace zembra::testing {

class FailingAllocation {
 public:
  explicit FailingAllocation(long nth);
  ~FailingAllocation();
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;

  // Whether the nth allocation came (and failed).
  bool failed() const;
};

}  // namespace zembra::testing
