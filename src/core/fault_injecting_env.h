// Envs for tests (core/file_io.h), in a test-only library:
//
// FaultInjectingEnv fails chosen system calls of the file layer: the nth
// call of an operation from now on fails with a chosen errno, and writes
// may be cut short. Everything else passes to the system. A failed close
// still closes the descriptor, as Linux does, so nothing leaks.
//
// CrashSimulatingEnv keeps track of what the disk holds, as leveldb's
// fault-injection environment does, and forgets the rest at a simulated
// power cut: the data of a file counts once it was synced (fdatasync or
// fsync of the file), a name made, renamed or removed in a directory once
// that directory was synced.
//
// Both are safe from any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "core/file_io.h"

namespace zembra::file_io {

class FaultInjectingEnv final : public Env {
 public:
  enum class Op { kOpen, kRead, kWrite, kSync, kSyncDirectory, kClose, kLink, kRename };

  // The `nth` call of `op` from now on (1: the next one) fails with
  // `error`; one planned failure per operation, replacing any before.
  // kSync counts fdatasync, kSyncDirectory fsync.
  void fail(Op op, int nth, int error);
  // Each write writes at most `bytes` (0: no limit).
  void limit_writes(std::size_t bytes);
  // Opens of unnamed files (O_TMPFILE) fail with EOPNOTSUPP, as on a file
  // system that has none.
  void refuse_unnamed_files() { refuse_unnamed_ = true; }
  // Calls of `op` since construction.
  int calls(Op op) const;

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t read(int fd, void* data, std::size_t size) override;
  ssize_t write(int fd, const void* data, std::size_t size) override;
  int fdatasync(int fd) override;
  int fsync(int fd) override;
  int close(int fd) override;
  int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) override;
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
  std::array<Plan, 8> plans_;
  std::size_t write_limit_ = 0;
  std::atomic<bool> refuse_unnamed_ = false;
};

class CrashSimulatingEnv final : public Env {
 public:
  // The power fails just before the `nth` call of the layer from now on
  // (1: the next one), whatever its kind: crash() runs in its place.
  void crash_at(int nth);
  // The power fails now: every file the layer wrote is cut back to what was
  // synced of it, and every directory it changed gets back the names it had
  // when last synced (or when the layer first touched it), each with the
  // synced content of its file. Every later call fails with EIO, as nothing
  // a dead process does reaches the disk.
  void crash();
  // Opens of unnamed files (O_TMPFILE) fail with EOPNOTSUPP.
  void refuse_unnamed_files() { refuse_unnamed_ = true; }
  bool crashed() const;
  // Calls of the layer so far.
  int calls() const;

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t read(int fd, void* data, std::size_t size) override;
  ssize_t write(int fd, const void* data, std::size_t size) override;
  int fdatasync(int fd) override;
  int fsync(int fd) override;
  int close(int fd) override;
  int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) override;
  int rename(const char* from, const char* to) override;

 private:
  using Inode = std::pair<dev_t, ino_t>;
  // What the disk holds of a file.
  struct Durable {
    std::string content;
    mode_t mode = 0600;
  };
  // False (errno EIO) once the power has failed; runs the planned crash.
  bool enter();
  // The regular files in `dir` now; those the layer did not write count as
  // on the disk.
  std::map<std::string, Inode> names_in(const std::filesystem::path& dir, std::error_code& ec);
  // Starts tracking `dir` if it is new: its regular files as they are now
  // count as on the disk.
  void watch(const std::filesystem::path& dir);
  void sync_file(int fd);
  void crash_locked();

  mutable std::mutex mutex_;
  int calls_ = 0;
  int crash_at_ = 0;  // 0: none planned
  bool crashed_ = false;
  bool refuse_unnamed_ = false;
  std::map<Inode, Durable> files_;
  // Per directory: the names the disk holds, and their files.
  std::map<std::filesystem::path, std::map<std::string, Inode>> dirs_;
  // Open descriptors of directories, for fsync.
  std::map<int, std::filesystem::path> dir_fds_;
};

// Crash tests of a writer, as leveldb's fault-injection tests run them:
// `write` runs once for every call of the layer it makes, the power failing
// just before that call, and once more with the power failing after it
// returned. Each run starts from `setup` (made outside the layer, so all of
// it counts as on the disk); `check` then sees what the disk holds, told
// before which call the power failed (0: after `write`) and whether `write`
// returned (true) or threw. Throws std::logic_error where `write` makes no
// call of the layer at all.
struct Crash {
  int before_call;  // 0: after `write`
  bool returned;
};
void for_every_crash(const std::function<void()>& setup, const std::function<void()>& write,
                     const std::function<void(const Crash&)>& check);

}  // namespace zembra::file_io
