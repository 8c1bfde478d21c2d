// An Env for tests that fails chosen system calls of the file layer
// (core/file_io.h): the nth open, read, write, close or rename from now on
// fails with a chosen errno, and writes may be cut short. Everything else
// passes to the system. A failed close still closes the descriptor, as
// Linux does, so nothing leaks. Safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>

#include "core/file_io.h"

namespace zembra::file_io {

class FaultInjectingEnv final : public Env {
 public:
  enum class Op { kOpen, kRead, kWrite, kClose, kRename };  // kWrite counts pwrite too

  // The `nth` call of `op` from now on (1: the next one) fails with
  // `error`; one planned failure per operation, replacing any before.
  void fail(Op op, int nth, int error);
  // Each write or pwrite writes at most `bytes` (0: no limit).
  void limit_writes(std::size_t bytes);
  // Calls of `op` since construction.
  int calls(Op op) const;

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t read(int fd, void* data, std::size_t size) override;
  ssize_t write(int fd, const void* data, std::size_t size) override;
  ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) override;
  int close(int fd) override;
  int rename(const char* from, const char* to) override;

 private:
  struct Plan {
    int calls = 0;
    int fail_at = 0;  // 0: none planned
    int error = 0;
  };
  // Counts a call of `op`; its planned errno, or 0.
  int enter(Op op);
  std::size_t write_size(std::size_t size) const;

  mutable std::mutex mutex_;
  std::array<Plan, 5> plans_;
  std::size_t write_limit_ = 0;
};

}  // namespace zembra::file_io
