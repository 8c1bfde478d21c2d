#include "core/fault_injecting_env.h"

#include <cerrno>

namespace zembra::file_io {

void FaultInjectingEnv::fail(Op op, int nth, int error) {
  std::lock_guard lock(mutex_);
  Plan& plan = plans_[static_cast<std::size_t>(op)];
  plan.fail_at = plan.calls + nth;
  plan.error = error;
}

void FaultInjectingEnv::limit_writes(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  write_limit_ = bytes;
}

int FaultInjectingEnv::calls(Op op) const {
  std::lock_guard lock(mutex_);
  return plans_[static_cast<std::size_t>(op)].calls;
}

int FaultInjectingEnv::enter(Op op) {
  std::lock_guard lock(mutex_);
  Plan& plan = plans_[static_cast<std::size_t>(op)];
  return ++plan.calls == plan.fail_at ? plan.error : 0;
}

std::size_t FaultInjectingEnv::write_size(std::size_t size) const {
  std::lock_guard lock(mutex_);
  return write_limit_ != 0 && size > write_limit_ ? write_limit_ : size;
}

int FaultInjectingEnv::open(const char* path, int flags, mode_t mode) {
  if (int error = enter(Op::kOpen)) {
    errno = error;
    return -1;
  }
  return Env::open(path, flags, mode);
}

ssize_t FaultInjectingEnv::read(int fd, void* data, std::size_t size) {
  if (int error = enter(Op::kRead)) {
    errno = error;
    return -1;
  }
  return Env::read(fd, data, size);
}

ssize_t FaultInjectingEnv::write(int fd, const void* data, std::size_t size) {
  if (int error = enter(Op::kWrite)) {
    errno = error;
    return -1;
  }
  return Env::write(fd, data, write_size(size));
}

ssize_t FaultInjectingEnv::pwrite(int fd, const void* data, std::size_t size, off_t offset) {
  if (int error = enter(Op::kWrite)) {
    errno = error;
    return -1;
  }
  return Env::pwrite(fd, data, write_size(size), offset);
}

int FaultInjectingEnv::close(int fd) {
  const int error = enter(Op::kClose);
  const int result = Env::close(fd);
  if (error == 0) return result;
  errno = error;
  return -1;
}

int FaultInjectingEnv::rename(const char* from, const char* to) {
  if (int error = enter(Op::kRename)) {
    errno = error;
    return -1;
  }
  return Env::rename(from, to);
}

}  // namespace zembra::file_io
