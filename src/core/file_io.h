// The one file layer: how this system writes and reads its files.
//
// The open, read, write, sync, close, link and rename calls made here go
// through the Env in use, so that a test can make any of them fail at a
// chosen call, or simulate a power cut (core/fault_injecting_env.h), and see
// what the caller makes of it. (The stat, seek, mode and owner calls, the
// removal of a temporary file and the drawing of its name call the system
// directly.)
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
#include <stdexcept>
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
  virtual int fdatasync(int fd);
  virtual int fsync(int fd);
  virtual int close(int fd);
  virtual int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags);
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
// written through (a device, a link's target). Nothing is synced: for files
// written in place by design.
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
// which step it was, for callers that word them apart.
class CommitError : public std::system_error {
 public:
  enum class Step {
    kSync,           // the data could not be synced: "cannot sync <target>"
    kClose,          // a delayed write error, at the close: "cannot finish <target>"
    kRename,         // the file could not be put at the target: "cannot replace <target>"
    kSyncDirectory,  // the new name could not be synced: "cannot sync the directory of <target>"
  };
  CommitError(Step step, std::error_code ec, const std::string& what) : std::system_error(ec, what), step(step) {}
  Step step;
};

// A file that replaces `target` only once it is complete and on the disk.
// Its bytes go to a temporary file in the target's directory: an unnamed one
// (O_TMPFILE) where the file system has them, else ".<name>.<random>.tmp",
// made as a TempFile is; either has `mode` less the umask. commit() syncs
// its data, puts it at the target in one rename and syncs the directory, so
// that after a power cut the target is the old file or the new one, whole.
// Until then the target is untouched; a file never committed is gone when
// the object goes (exceptions, std::bad_alloc and a failed commit included).
// A process killed meanwhile leaves no unnamed file behind, and a named one
// only where it does not end through remove_temporary_files().
//
// A target that names a directory is refused at once (EISDIR). Anything
// else that stands at the target (a file, a link, a device) is replaced by
// the new file, never written through, unless the options say otherwise.
class AtomicFile {
 public:
  struct Options {
    // Sync the data before the rename and the directory after it. Off only
    // for files that the next step makes again when a power cut loses them:
    // then the commit is the rename alone, and after a power cut the file
    // may be the old one, or empty or short under its new name.
    bool sync = true;
    // Write through what stands at the target, as opening it for writing
    // would, yet keep a regular file whole until the commit: follow a
    // symbolic link to its target; write a target that is not a regular
    // file (a device, a FIFO) in place from the start, and copy the finished
    // file into one with more than one link at the commit; give a file that
    // replaces another the other's mode and, where the process may, its
    // owner. For tools that write where a user points them.
    bool as_opened = false;
  };

  // Throw std::system_error "cannot create <target>".
  explicit AtomicFile(std::filesystem::path target, mode_t mode = 0600);
  AtomicFile(std::filesystem::path target, mode_t mode, Options options);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  const std::filesystem::path& target() const { return target_; }
  // The file's descriptor, at offset 0 when the object is made, for writers
  // of their own (a library that writes through callbacks, a
  // BufferedWriter).
  const UniqueFd& fd() const { return fd_; }

  // At the position. Throws std::system_error "cannot write <target>".
  void write(std::string_view data);

  // Syncs, closes (checking the close) and renames over the target, then
  // syncs the directory. Throws CommitError naming its step; on any step
  // before the directory's sync the temporary file is gone and the target
  // as it was. A failed directory sync leaves the new file at the target,
  // where a power cut may yet undo it.
  void commit();

 private:
  enum class Kind {
    kUnnamed,  // O_TMPFILE, named at the commit
    kNamed,    // ".<name>.<random>.tmp"
    kInPlace,  // the target itself
  };
  void open_temporary(const std::filesystem::path& dir, mode_t mode);
  void commit_in_place();
  void copy_into_target();
  void name_and_rename(const std::filesystem::path& dir);
  // Closes the file and removes it if it has a name.
  void discard() noexcept;
  [[noreturn]] void fail(CommitError::Step step, std::error_code ec);

  std::filesystem::path target_;  // as given, for messages
  std::filesystem::path path_;    // where the file goes: the target, or the end of its links
  std::filesystem::path temp_;    // the temporary file's name, while it has one
  UniqueFd fd_;
  Kind kind_ = Kind::kUnnamed;
  bool sync_ = true;
  bool copy_ = false;  // written into the target at the commit (a file of several links)
  bool done_ = false;  // committed, or the commit removed the temporary file
};

// Removes the named temporary files of every AtomicFile now alive and
// keeps the layer from committing or removing any file afterwards; a commit
// under way finishes first, so its file is either in its place or gone. For
// a process on its way out on a signal: the caller ends the process next.
void remove_temporary_files();

// Blocks SIGTERM, SIGINT and SIGHUP (those not ignored) in the calling
// thread, and so in the threads it starts later, and starts a thread that
// waits for them; on one, it calls remove_temporary_files() and ends the
// process by that signal.
// For a tool's main(), before it starts any other thread. Throws
// std::system_error when the thread cannot be started.
void remove_temporary_files_on_signals();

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

  // Room for `size` bytes at the buffer's end, to be filled and then taken
  // with advance(); writes the buffer out first when it has less room.
  // Throws std::length_error for more than kBufferSize.
  char* room(std::size_t size) {
    if (kBufferSize - used_ < size) [[unlikely]] {
      make_room(size);
    }
    return buffer_.get() + used_;
  }
  void advance(std::size_t size) { used_ += size; }

  // Small data is copied into the buffer, filling it up and writing it out
  // as often as it fills; data of the buffer's size or more goes out as it
  // is, after what is buffered.
  void append(std::string_view data);

  // The file offset the next byte goes to.
  std::uint64_t tell() const { return offset_ + used_; }
  // Moves to `offset`; a move to tell() keeps the buffer.
  void seek(std::uint64_t offset);

  // Writes out what the buffer holds.
  void flush();

 private:
  void make_room(std::size_t size);

  const UniqueFd& fd_;
  std::string name_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::uint64_t offset_ = 0;  // of the buffer's first byte
};

}  // namespace zembra::file_io
