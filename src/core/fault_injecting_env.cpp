/*
 * Provides two Env layers that pass file calls to the system but make chosen ones fail, and a
 * driver that cuts the power at each step of a writer. FaultInjectingEnv counts calls in enter(),
 * and unless() turns a planned errno into a failed call. CrashSimulatingEnv records synced
 * contents in files_ and synced names in dirs_, from which crash_locked() rebuilds the
 * directories. Its system call overrides take mutex_ and then call enter() first, so a planned
 * crash strikes before the call does anything. for_every_crash() learns the number of crash points
 * from calls().
 */
#include "core/fault_injecting_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zembra::file_io {

// ---- FaultInjectingEnv -------------------------------------------------------

void FaultInjectingEnv::fail(Op op, int nth, int error) {
  std::lock_guard lock(mutex_);
  Plan& plan = plans_[static_cast<std::size_t>(op)];
  // Counted from the calls already made: after 3 calls, nth 1 gives 4, which the next enter()
  // reaches.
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
  // Equality makes a plan fire once. The count is at least 1 after the increment, so a fail_at of
  // 0 never matches.
  return ++plan.calls == plan.fail_at ? plan.error : 0;
}

std::size_t FaultInjectingEnv::write_size(std::size_t size) const {
  std::lock_guard lock(mutex_);
  // With a limit of 4, a write of 10 bytes becomes one of 4 and returns a short count, so the
  // caller has to write the rest itself.
  return write_limit_ != 0 && size > write_limit_ ? write_limit_ : size;
}

namespace {

// -1 with errno `error` when it is not 0; else the call's own result.
template <class Call>
auto unless(int error, Call call) -> decltype(call()) {
  if (error != 0) {
    errno = error;
    return -1;
  }
  return call();
}

// On Linux O_TMPFILE includes the O_DIRECTORY bit, so all its bits are compared; a plain non-zero
// test would also match the opening of a directory.
bool is_unnamed(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

}  // namespace

int FaultInjectingEnv::open(const char* path, int flags, mode_t mode) {
  // Counted before the refusal, so a refused open counts as a call too, and a planned error wins
  // over EOPNOTSUPP.
  int error = enter(Op::kOpen);
  if (error == 0 && refuse_unnamed_ && is_unnamed(flags)) error = EOPNOTSUPP;
  return unless(error, [&] { return Env::open(path, flags, mode); });
}

ssize_t FaultInjectingEnv::read(int fd, void* data, std::size_t size) {
  return unless(enter(Op::kRead), [&] { return Env::read(fd, data, size); });
}

ssize_t FaultInjectingEnv::write(int fd, const void* data, std::size_t size) {
  return unless(enter(Op::kWrite), [&] { return Env::write(fd, data, write_size(size)); });
}

int FaultInjectingEnv::fdatasync(int fd) {
  return unless(enter(Op::kSync), [&] { return Env::fdatasync(fd); });
}

int FaultInjectingEnv::fsync(int fd) {
  return unless(enter(Op::kSyncDirectory), [&] { return Env::fsync(fd); });
}

int FaultInjectingEnv::close(int fd) {
  const int error = enter(Op::kClose);
  // The real close comes before the planned errno is set, so it cannot overwrite that errno.
  const int result = Env::close(fd);
  return unless(error, [&] { return result; });
}

int FaultInjectingEnv::linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return unless(enter(Op::kLink), [&] { return Env::linkat(from_dir, from, to_dir, to, flags); });
}

int FaultInjectingEnv::rename(const char* from, const char* to) {
  return unless(enter(Op::kRename), [&] { return Env::rename(from, to); });
}

// ---- CrashSimulatingEnv ------------------------------------------------------

namespace {

namespace fs = std::filesystem;

// One spelling per directory, whatever path reached it.
fs::path key_of(const fs::path& dir) {
  fs::path path = fs::absolute(dir.empty() ? fs::path(".") : dir).lexically_normal();
  // A trailing slash leaves an empty file name: "/a/b/" becomes "/a/b". The root has no relative
  // part and stays "/".
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

fs::path directory_of(const char* path) { return key_of(fs::path(path).parent_path()); }

std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

void CrashSimulatingEnv::crash_at(int nth) {
  std::lock_guard lock(mutex_);
  crash_at_ = calls_ + nth;
}

void CrashSimulatingEnv::crash() {
  std::lock_guard lock(mutex_);
  crash_locked();
}

bool CrashSimulatingEnv::crashed() const {
  std::lock_guard lock(mutex_);
  return crashed_;
}

int CrashSimulatingEnv::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// The caller must hold mutex_. Calls are counted after the crash as well, but the restore runs
// just once.
bool CrashSimulatingEnv::enter() {
  ++calls_;
  if (!crashed_ && calls_ == crash_at_) crash_locked();
  if (crashed_) errno = EIO;
  return !crashed_;
}

std::map<std::string, CrashSimulatingEnv::Inode> CrashSimulatingEnv::names_in(const fs::path& dir,
                                                                              std::error_code& ec) {
  std::map<std::string, Inode> names;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    struct stat st {};
    // lstat does not follow symbolic links, so links are passed over along with directories.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const Inode inode{st.st_dev, st.st_ino};
    // A file the layer did not write is on the disk as it is.
    if (!files_.contains(inode)) files_[inode] = {content_of(entry.path()), st.st_mode & 07777};
    names[entry.path().filename().string()] = inode;
  }
  return names;
}

// Only the first sight of a directory counts. Reading it again here would take names made since
// then, but not synced, as being on the disk.
void CrashSimulatingEnv::watch(const fs::path& dir) {
  const fs::path key = key_of(dir);
  if (dirs_.contains(key)) return;
  std::error_code ec;
  std::map<std::string, Inode> names = names_in(key, ec);
  // A directory that could not be read stays unknown, so a later call tries it again.
  if (!ec) dirs_[key] = std::move(names);
}

void CrashSimulatingEnv::sync_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  // The descriptor may be open for writing only: the file is read through
  // its /proc link.
  files_[{st.st_dev, st.st_ino}] = {content_of("/proc/self/fd/" + std::to_string(fd)), st.st_mode & 07777};
}

void CrashSimulatingEnv::crash_locked() {
  crashed_ = true;
  // Names the disk does not hold go first, then the held ones are rebuilt. If "a.tmp" was renamed
  // over "a" and the directory not synced, "a" gets its former content back.
  for (const auto& [dir, names] : dirs_) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.is_regular_file() && !entry.is_symlink() && !names.contains(entry.path().filename().string())) {
        fs::remove(entry.path(), ec);
      }
    }
    for (const auto& [name, inode] : names) {
      const fs::path path = dir / name;
      // Content is looked up by inode, as the name may lead to another file by now. The unlink
      // keeps the write below out of that file, which a second name may share.
      const Durable& durable = files_[inode];
      ::unlink(path.c_str());
      // The temporary stream is closed at the end of this statement, so the content is written out
      // before the mode is set.
      std::ofstream(path, std::ios::binary) << durable.content;
      ::chmod(path.c_str(), durable.mode);
    }
  }
}

int CrashSimulatingEnv::open(const char* path, int flags, mode_t mode) {
  std::lock_guard lock(mutex_);
  if (!enter()) return -1;
  if (is_unnamed(flags)) {
    if (refuse_unnamed_) {
      errno = EOPNOTSUPP;
      return -1;
    }
    // For an unnamed file the path is the directory itself, not a file in it.
    watch(path);
  } else if ((flags & O_DIRECTORY) == 0) {
    // Before the call: a file it creates is not on the disk yet.
    watch(directory_of(path));
  }
  const int fd = Env::open(path, flags, mode);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return fd;
  if (S_ISDIR(st.st_mode)) {
    // fsync gets just a descriptor, so the directory's path is remembered here.
    dir_fds_[fd] = key_of(path);
    // A file that was there before is already known through watch(), so opening it with O_TRUNC
    // leaves its old content as what the disk holds until the next sync.
    watch(path);
  } else if (S_ISREG(st.st_mode) && !files_.contains({st.st_dev, st.st_ino})) {
    // A new file: none of its data is on the disk.
    files_[{st.st_dev, st.st_ino}] = {"", st.st_mode & 07777};
  }
  return fd;
}

ssize_t CrashSimulatingEnv::read(int fd, void* data, std::size_t size) {
  std::lock_guard lock(mutex_);
  return enter() ? Env::read(fd, data, size) : -1;
}

ssize_t CrashSimulatingEnv::write(int fd, const void* data, std::size_t size) {
  std::lock_guard lock(mutex_);
  return enter() ? Env::write(fd, data, size) : -1;
}

int CrashSimulatingEnv::fdatasync(int fd) {
  std::lock_guard lock(mutex_);
  // The content is recorded only after the real sync succeeded; a failed one leaves the earlier
  // record in force.
  if (!enter() || Env::fdatasync(fd) != 0) return -1;
  sync_file(fd);
  return 0;
}

int CrashSimulatingEnv::fsync(int fd) {
  std::lock_guard lock(mutex_);
  if (!enter() || Env::fsync(fd) != 0) return -1;
  const auto dir = dir_fds_.find(fd);
  if (dir == dir_fds_.end()) {
    sync_file(fd);
    return 0;
  }
  // The names the directory holds now are on the disk, each with what is
  // on the disk of its file.
  std::error_code ec;
  // This records names, not data: a new file that was written but never synced itself comes back
  // empty after a crash, even though its name survives.
  dirs_[dir->second] = names_in(dir->second, ec);
  return 0;
}

int CrashSimulatingEnv::close(int fd) {
  std::lock_guard lock(mutex_);
  const bool alive = enter();
  // Descriptor numbers are reused: a stale entry would make a later fsync of a file pass for one
  // of a directory.
  dir_fds_.erase(fd);
  const int result = Env::close(fd);
  if (alive) return result;
  // Set after the real close, which runs even once the power has failed and may change errno
  // itself.
  errno = EIO;
  return -1;
}

int CrashSimulatingEnv::linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  std::lock_guard lock(mutex_);
  if (!enter()) return -1;
  // Must precede the link, or the new name would be taken as already on the disk.
  watch(directory_of(to));
  return Env::linkat(from_dir, from, to_dir, to, flags);
}

int CrashSimulatingEnv::rename(const char* from, const char* to) {
  std::lock_guard lock(mutex_);
  if (!enter()) return -1;
  // A rename changes two directories when the file moves between them, so both are recorded before
  // it.
  watch(directory_of(from));
  watch(directory_of(to));
  return Env::rename(from, to);
}

void for_every_crash(const std::function<void()>& setup, const std::function<void()>& write,
                     const std::function<void(const Crash&)>& check) {
  int calls = 0;
  {
    // A first run without a crash counts the calls. The runs below rely on `write` making the same
    // calls each time from the same setup.
    setup();
    CrashSimulatingEnv counting;
    ScopedEnv scoped(counting);
    write();
    calls = counting.calls();
  }
  if (calls == 0) throw std::logic_error("the writer made no call of the file layer");
  // With 5 calls, runs 1 to 5 cut the power before that call and run 6 cuts it after `write` has
  // ended.
  for (int n = 1; n <= calls + 1; ++n) {
    setup();
    CrashSimulatingEnv env;
    bool returned = true;
    {
      ScopedEnv scoped(env);
      if (n <= calls) env.crash_at(n);
      // After the cut the writer sees EIO and may throw or carry on and return, so the outcome is
      // noted and not treated as a test failure.
      try {
        write();
      } catch (...) {
        returned = false;
      }
      // Covers the last run, which plans no crash, and any run that ended before its planned call.
      if (!env.crashed()) env.crash();
    }
    check({n <= calls ? n : 0, returned});
  }
}

}  // namespace zembra::file_io
