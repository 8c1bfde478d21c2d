#include "core/file_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zembra::file_io {
namespace {

Env g_system_env;
std::atomic<Env*> g_env{&g_system_env};

std::error_code last_error() { return {errno, std::generic_category()}; }
std::error_code error_of(int error) { return {error, std::generic_category()}; }

// Twelve hexadecimal digits from the kernel's random source.
constexpr std::size_t kRandomDigits = 12;
std::string random_hex() {
  unsigned char bytes[kRandomDigits / 2];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(last_error(), "cannot draw a random file name");
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xf];
  }
  return hex;
}

// The named temporary files of the AtomicFiles alive, for
// remove_temporary_files(). The lock is also held while a file is named
// and renamed into its place.
std::mutex g_temp_mutex;
std::vector<const std::filesystem::path*> g_temp_files;

void forget_temp(const std::filesystem::path* path) { std::erase(g_temp_files, path); }

}  // namespace

int Env::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t Env::read(int fd, void* data, std::size_t size) { return ::read(fd, data, size); }
ssize_t Env::write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int Env::fdatasync(int fd) { return ::fdatasync(fd); }
int Env::fsync(int fd) { return ::fsync(fd); }
int Env::close(int fd) { return ::close(fd); }
int Env::linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return ::linkat(from_dir, from, to_dir, to, flags);
}
int Env::rename(const char* from, const char* to) { return ::rename(from, to); }

Env& env() { return *g_env.load(); }

ScopedEnv::ScopedEnv(Env& env) : previous_(g_env.exchange(&env)) {}
ScopedEnv::~ScopedEnv() { g_env.store(previous_); }

std::error_code write_all(const UniqueFd& fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = env().write(fd.get(), p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);  // no progress: never loop for ever
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code read_all(const UniqueFd& fd, std::span<char> out, std::size_t& count) {
  count = 0;
  while (count < out.size()) {
    const ssize_t n = env().read(fd.get(), out.data() + count, out.size() - count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) break;
    count += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code close(UniqueFd& fd) {
  // No retry after EINTR: on Linux the descriptor is gone whatever close says.
  if (env().close(fd.release()) != 0) return last_error();
  return {};
}

std::error_code open_read(const std::filesystem::path& path, UniqueFd& fd) {
  fd.reset(env().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!fd) return last_error();
  return {};
}

std::error_code create(const std::filesystem::path& path, UniqueFd& fd, mode_t mode) {
  fd.reset(env().open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return last_error();
  return {};
}

namespace {

// A new file named `prefix`, random digits and `suffix` in `dir`; none
// (errno set) when it cannot be made. A name already taken is drawn again;
// any other error ends the attempts.
UniqueFd create_unique(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix, int access,
                       mode_t mode, std::filesystem::path& path) {
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    std::string name(prefix);
    name += random_hex();
    name += suffix;
    path = dir / name;
    fd.reset(env().open(path.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) break;
  }
  return fd;
}

// The directory a file of `path` is in, as a path that open() takes.
std::filesystem::path directory_of(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  return dir.empty() ? "." : dir;
}

// ".<name>." before the random digits and ".tmp": the name cut short where
// the whole would pass the file system's bound, so that a target whose own
// name fits never fails for its temporary file's.
std::string temp_prefix(const std::filesystem::path& path) {
  constexpr std::size_t kAround = 1 + 1 + kRandomDigits + 4;
  std::string name = path.filename().string();
  if (name.size() > NAME_MAX - kAround) name.resize(NAME_MAX - kAround);
  return "." + name + ".";
}

// Where a chain of symbolic links from `path` ends: a path that is no link,
// or names nothing yet (a file to create there).
std::filesystem::path follow_links(std::filesystem::path path) {
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      throw std::system_error(last_error(), "cannot create " + path.string());
    }
    if (!S_ISLNK(st.st_mode)) return path;
    // As the kernel's own bound on a path's links.
    if (hops == 40) throw std::system_error(error_of(ELOOP), "cannot create " + path.string());
    std::error_code ec;
    const std::filesystem::path link = std::filesystem::read_symlink(path, ec);
    if (ec) throw std::system_error(ec, "cannot create " + path.string());
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
}

// Syncs the directory `dir`, so that the names made or changed in it are on
// the disk.
std::error_code sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(env().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd) return last_error();
  if (env().fsync(fd.get()) != 0) {
    const std::error_code ec = last_error();
    (void)close(fd);
    return ec;
  }
  return close(fd);
}

// Syncs the data of `fd`. A device or FIFO that has nothing to sync
// (EINVAL) counts as synced.
std::error_code sync_data(const UniqueFd& fd, bool special) {
  if (env().fdatasync(fd.get()) == 0) return {};
  if (special && errno == EINVAL) return {};
  return last_error();
}

}  // namespace

TempFile::TempFile(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix, mode_t mode)
    : fd_(create_unique(dir, prefix, suffix, O_WRONLY, mode, path_)) {
  if (!fd_) throw std::system_error(last_error(), "cannot create a file in " + dir.string());
}

TempFile::~TempFile() {
  fd_.reset();
  if (!kept_) ::unlink(path_.c_str());
}

// ---- AtomicFile --------------------------------------------------------------

AtomicFile::AtomicFile(std::filesystem::path target, mode_t mode) : AtomicFile(std::move(target), mode, Options{}) {}

AtomicFile::AtomicFile(std::filesystem::path target, mode_t mode, Options options)
    : target_(std::move(target)), path_(target_), sync_(options.sync) {
  auto refuse = [&](std::error_code ec) { throw std::system_error(ec, "cannot create " + target_.string()); };
  struct stat st {};
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) refuse(last_error());
  // A directory can take no file's place; say so before any work is done.
  if (exists && S_ISDIR(st.st_mode)) refuse(error_of(EISDIR));

  if (options.as_opened && exists && !S_ISREG(st.st_mode)) {
    // A device or FIFO has no file to replace: it is written as it is.
    kind_ = Kind::kInPlace;
    fd_.reset(env().open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC, 0));
    if (!fd_) refuse(last_error());
    return;
  }
  if (options.as_opened) {
    path_ = follow_links(target_);
    copy_ = exists && st.st_nlink > 1;
  }
  open_temporary(directory_of(path_), mode);
  if (options.as_opened && exists && !copy_) {
    // The new file takes the old one's owner where the process may (the
    // group alone where only that is allowed), then its mode: a change of
    // owner clears the set-user-ID bits.
    if (::fchown(fd_.get(), st.st_uid, st.st_gid) != 0) (void)::fchown(fd_.get(), static_cast<uid_t>(-1), st.st_gid);
    if (::fchmod(fd_.get(), st.st_mode & 07777) != 0) {
      const std::error_code ec = last_error();
      discard();
      refuse(ec);
    }
  }
}

void AtomicFile::open_temporary(const std::filesystem::path& dir, mode_t mode) {
  // Open for reading too: a file of several links is copied from it.
  fd_.reset(env().open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (fd_) {
    kind_ = Kind::kUnnamed;
    return;
  }
  // EOPNOTSUPP: a file system without unnamed files; EISDIR: a kernel
  // without O_TMPFILE, which then opens the directory.
  if (errno != EOPNOTSUPP && errno != EISDIR) {
    throw std::system_error(last_error(), "cannot create " + target_.string());
  }
  kind_ = Kind::kNamed;
  std::lock_guard lock(g_temp_mutex);
  fd_ = create_unique(dir, temp_prefix(path_), ".tmp", O_RDWR, mode, temp_);
  if (!fd_) throw std::system_error(last_error(), "cannot create " + target_.string());
  try {
    g_temp_files.push_back(&temp_);
  } catch (...) {
    fd_.reset();
    ::unlink(temp_.c_str());
    throw;
  }
}

AtomicFile::~AtomicFile() {
  if (!done_) discard();
}

void AtomicFile::discard() noexcept {
  fd_.reset();
  if (kind_ == Kind::kNamed) {
    std::lock_guard lock(g_temp_mutex);
    forget_temp(&temp_);
    ::unlink(temp_.c_str());
  }
  done_ = true;
}

void AtomicFile::write(std::string_view data) {
  if (auto ec = write_all(fd_, data)) throw std::system_error(ec, "cannot write " + target_.string());
}

namespace {

CommitError commit_error(CommitError::Step step, std::error_code ec, const std::filesystem::path& target) {
  const char* what = "cannot replace ";
  switch (step) {
    case CommitError::Step::kSync:
      what = "cannot sync ";
      break;
    case CommitError::Step::kClose:
      what = "cannot finish ";
      break;
    case CommitError::Step::kRename:
      break;
    case CommitError::Step::kSyncDirectory:
      what = "cannot sync the directory of ";
      break;
  }
  return CommitError(step, ec, what + target.string());
}

}  // namespace

void AtomicFile::fail(CommitError::Step step, std::error_code ec) {
  discard();
  throw commit_error(step, ec, target_);
}

void AtomicFile::commit() {
  if (kind_ == Kind::kInPlace) return commit_in_place();
  if (copy_) return copy_into_target();
  // Made before anything changes: once the file is in its place, nothing
  // may fail for want of memory.
  const std::filesystem::path dir = directory_of(path_);
  if (sync_) {
    if (auto ec = sync_data(fd_, false)) fail(CommitError::Step::kSync, ec);
  }
  name_and_rename(dir);
  if (sync_) {
    // The file is in its place already: nothing to remove.
    if (auto ec = sync_directory(dir)) throw commit_error(CommitError::Step::kSyncDirectory, ec, target_);
  }
}

// The temporary file gets a name if it has none yet, is closed and renamed
// over the target, all under the lock, so remove_temporary_files() finds
// it either named and not yet in place or in place.
void AtomicFile::name_and_rename(const std::filesystem::path& dir) {
  std::unique_lock lock(g_temp_mutex);
  if (kind_ == Kind::kUnnamed) {
    // The descriptor's /proc link names the unnamed file; linkat's other
    // form (AT_EMPTY_PATH) needs a capability a daemon need not have.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int attempt = 0; attempt < 16 && temp_.empty(); ++attempt) {
      std::filesystem::path name = dir / (temp_prefix(path_) + random_hex() + ".tmp");
      if (env().linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp_ = std::move(name);
      } else if (errno != EEXIST) {
        break;
      }
    }
    if (temp_.empty()) {
      const std::error_code ec = last_error();
      lock.unlock();
      fail(CommitError::Step::kRename, ec);
    }
    // From here the file has a name to remove on every way out.
    kind_ = Kind::kNamed;
    g_temp_files.push_back(&temp_);
  }
  if (auto ec = close(fd_)) {
    lock.unlock();
    fail(CommitError::Step::kClose, ec);
  }
  if (env().rename(temp_.c_str(), path_.c_str()) != 0) {
    const std::error_code ec = last_error();
    lock.unlock();
    fail(CommitError::Step::kRename, ec);
  }
  forget_temp(&temp_);
  done_ = true;
}

void AtomicFile::commit_in_place() {
  if (sync_) {
    if (auto ec = sync_data(fd_, true)) fail(CommitError::Step::kSync, ec);
  }
  if (auto ec = close(fd_)) fail(CommitError::Step::kClose, ec);
  done_ = true;
}

// A file of several links keeps them: the finished file is written into it
// (so it is whole up to the commit, yet not at a power cut during the copy).
void AtomicFile::copy_into_target() {
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) fail(CommitError::Step::kClose, last_error());
  UniqueFd out(env().open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC, 0));
  if (!out) fail(CommitError::Step::kRename, last_error());
  const auto buffer = std::make_unique_for_overwrite<char[]>(BufferedWriter::kBufferSize);
  for (;;) {
    std::size_t count = 0;
    if (auto ec = read_all(fd_, std::span(buffer.get(), BufferedWriter::kBufferSize), count)) {
      fail(CommitError::Step::kClose, ec);
    }
    if (count == 0) break;
    if (auto ec = write_all(out, buffer.get(), count)) fail(CommitError::Step::kClose, ec);
  }
  if (sync_) {
    if (auto ec = sync_data(out, false)) fail(CommitError::Step::kSync, ec);
  }
  if (auto ec = close(out)) fail(CommitError::Step::kClose, ec);
  discard();
}

// ---- leaving on a signal ---------------------------------------------------

void remove_temporary_files() {
  // Taken for good: nothing is committed or removed after this.
  g_temp_mutex.lock();
  for (const std::filesystem::path* path : g_temp_files) ::unlink(path->c_str());
}

void remove_temporary_files_on_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // A signal the process was started to ignore (nohup) stays ignored: a
    // blocked signal would be queued for sigwait instead.
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    throw std::system_error(error_of(rc), "cannot block SIGTERM, SIGINT and SIGHUP");
  }
  std::thread([set] {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    remove_temporary_files();
    // Ends the process as the signal would have: the default action, once
    // the signal, raised here again, is unblocked.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::_exit(128 + sig);  // not reached
  }).detach();
}

// ---- BufferedWriter ----------------------------------------------------------

BufferedWriter::BufferedWriter(const UniqueFd& fd, std::string name)
    : fd_(fd), name_(std::move(name)), buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

void BufferedWriter::make_room(std::size_t size) {
  if (size > kBufferSize) {
    throw std::length_error("room for " + std::to_string(size) + " bytes asked of a writer of " +
                            std::to_string(kBufferSize));
  }
  flush();
}

void BufferedWriter::append(std::string_view data) {
  if (data.size() >= kBufferSize) {
    // Copying it in would gain nothing.
    flush();
    if (auto ec = write_all(fd_, data)) throw std::system_error(ec, "cannot write " + name_);
    offset_ += data.size();
    return;
  }
  // Small data fills what room is left, so every write out is a full buffer.
  const std::size_t head = std::min(data.size(), kBufferSize - used_);
  std::memcpy(buffer_.get() + used_, data.data(), head);
  used_ += head;
  if (head == data.size()) return;
  flush();
  std::memcpy(buffer_.get(), data.data() + head, data.size() - head);
  used_ = data.size() - head;
}

void BufferedWriter::flush() {
  if (used_ == 0) return;
  const std::error_code ec = write_all(fd_, buffer_.get(), used_);
  if (ec) throw std::system_error(ec, "cannot write " + name_);
  offset_ += used_;
  used_ = 0;
}

void BufferedWriter::seek(std::uint64_t offset) {
  if (offset == tell()) return;
  flush();
  if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    throw std::system_error(last_error(), "cannot seek in " + name_);
  }
  offset_ = offset;
}

}  // namespace zembra::file_io
