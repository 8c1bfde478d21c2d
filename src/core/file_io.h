// The one file layer: how this system writes and reads its files.
//
// The open, read, write, pwrite, close and rename calls made here go
// through the Env in use, so that a test can make any of them fail at a
// chosen call (core/fault_injecting_env.h) and see what the caller makes of
// it. (The seek, the removal of a temporary file and the drawing of its
// name call the system directly.)
//
// Errors carry the errno of the call that failed: the free functions return
// it as a std::error_code (empty on success); the classes throw it as a
// std::system_error whose text names the operation and the file. Nothing
// here logs. Each object is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/unique_fd.h"

namespace zembra::file_io {

// The system calls beneath the layer; each behaves as its POSIX namesake
// (-1 and errno on failure). The base class makes the real calls.
class Env {
 public:
  virtual ~Env() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t read(int fd, void* data, std::size_t size);
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  virtual ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset);
  virtual int close(int fd);
  virtual int rename(const char* from, const char* to);
};

// The Env in use: the system's, unless a ScopedEnv put another in place.
Env& env();

// Puts `env` in place of the current Env for the object's lifetime, then
// the previous one back. Tests only: no file may be in the middle of being
// written on another thread meanwhile.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env& env);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* previous_;
};

// Writes all of `data` at the descriptor's position (moving it on),
// however many calls that takes: interrupted and short writes go on.
[[nodiscard]] std::error_code write_all(const UniqueFd& fd, const void* data, std::size_t size);
[[nodiscard]] inline std::error_code write_all(const UniqueFd& fd, std::string_view data) {
  return write_all(fd, data.data(), data.size());
}
// As write_all, at `offset`, leaving the descriptor's position alone.
[[nodiscard]] std::error_code pwrite_all(const UniqueFd& fd, const void* data, std::size_t size, std::uint64_t offset);

// Reads into `out` until it is full or the file ends; `count` is the
// number of bytes read (fewer than out.size() only at the end).
[[nodiscard]] std::error_code read_all(const UniqueFd& fd, std::span<char> out, std::size_t& count);

// Closes the descriptor (which `fd` holds no more, whatever the outcome)
// and returns what the close reported: a delayed write error shows there.
[[nodiscard]] std::error_code close(UniqueFd& fd);

// Opens `path` for reading, close-on-exec.
[[nodiscard]] std::error_code open_read(const std::filesystem::path& path, UniqueFd& fd);

// Opens `path` for writing as fopen's "wb" does: created with `mode` less
// the umask, or truncated; close-on-exec. Whatever stands at the path is
// written through (a device, a link's target).
[[nodiscard]] std::error_code create(const std::filesystem::path& path, UniqueFd& fd, mode_t mode = 0666);

// A new file of its own in `dir`, named `prefix`, twelve random hexadecimal
// digits and `suffix`: created exclusively (never an existing file or a
// link), with `mode` less the umask, close-on-exec, open for writing. It is
// removed when the object goes, on every way out, unless keep() was called.
class TempFile {
 public:
  // Throws std::system_error "cannot create a file in <dir>".
  TempFile(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix = {}, mode_t mode = 0600);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The open descriptor (none once closed through it).
  UniqueFd& fd() { return fd_; }

  // The file stays where it is when the object goes.
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
  bool kept_ = false;
};

// What AtomicFile::commit() throws: the errno of the step that failed, and
// which step it was, for callers that word the two apart.
class CommitError : public std::system_error {
 public:
  enum class Step { kClose, kRename };
  CommitError(Step step, std::error_code ec, const std::string& what) : std::system_error(ec, what), step(step) {}
  Step step;
};

// A file that replaces `target` only once it is complete: its bytes go to a
// temporary file beside the target (".<name>.<random>.tmp", made as a
// TempFile is, with `mode`), which commit() renames over the target. Until
// then the target is untouched; a file never committed is removed when the
// object goes (exceptions, std::bad_alloc and a failed commit included).
// Whatever stood at the target (a file, a link) is replaced, never written
// through.
class AtomicFile {
 public:
  // Throws std::system_error "cannot create <target>".
  explicit AtomicFile(std::filesystem::path target, mode_t mode = 0600);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  const std::filesystem::path& target() const { return target_; }
  // The temporary file's descriptor, for writers of their own (a library
  // that writes through callbacks, a BufferedWriter).
  const UniqueFd& fd() const { return fd_; }

  // At the position / at `offset`. Throw std::system_error "cannot write
  // <target>".
  void write(std::string_view data);
  void pwrite(std::string_view data, std::uint64_t offset);

  // Closes the temporary file, checking the close, and renames it over the
  // target. Throws CommitError "cannot finish <target>" (the close) or
  // "cannot replace <target>" (the rename); either way the temporary file
  // is gone and the target as it was.
  void commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
  UniqueFd fd_;
  bool done_ = false;  // committed, or the commit removed the temporary file
};

// Writes a file through one buffer, in large blocks. `fd` stays the
// caller's and must outlive the writer; it is at offset 0 when the writer
// starts (a new or truncated file). Errors throw std::system_error
// "cannot write <name>" ("cannot seek in <name>").
class BufferedWriter {
 public:
  static constexpr std::size_t kBufferSize = std::size_t{1} << 18;

  BufferedWriter(const UniqueFd& fd, std::string name);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // Room for `size` bytes (at most kBufferSize) at the buffer's end, to be
  // filled and then taken with advance(); writes the buffer out first when
  // it has less room.
  char* room(std::size_t size) {
    if (kBufferSize - used_ < size) flush();
    return buffer_.get() + used_;
  }
  void advance(std::size_t size) { used_ += size; }

  void append(std::string_view data);

  // The file offset the next byte goes to.
  std::uint64_t tell() const { return offset_ + used_; }
  // Moves to `offset`; a move to tell() keeps the buffer.
  void seek(std::uint64_t offset);

  // Writes out what the buffer holds.
  void flush();

 private:
  const UniqueFd& fd_;
  std::string name_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::uint64_t offset_ = 0;  // of the buffer's first byte
};

}  // namespace zembra::file_io
