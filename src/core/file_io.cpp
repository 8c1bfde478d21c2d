#include "core/file_io.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace zembra::file_io {
namespace {

Env g_system_env;
std::atomic<Env*> g_env{&g_system_env};

std::error_code last_error() { return {errno, std::generic_category()}; }

// Twelve hexadecimal digits from the kernel's random source.
std::string random_hex() {
  unsigned char bytes[6];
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

}  // namespace

int Env::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t Env::read(int fd, void* data, std::size_t size) { return ::read(fd, data, size); }
ssize_t Env::write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
ssize_t Env::pwrite(int fd, const void* data, std::size_t size, off_t offset) {
  return ::pwrite(fd, data, size, offset);
}
int Env::close(int fd) { return ::close(fd); }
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

std::error_code pwrite_all(const UniqueFd& fd, const void* data, std::size_t size, std::uint64_t offset) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = env().pwrite(fd.get(), p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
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
UniqueFd create_unique(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix, mode_t mode,
                       std::filesystem::path& path) {
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    std::string name(prefix);
    name += random_hex();
    name += suffix;
    path = dir / name;
    fd.reset(env().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) break;
  }
  return fd;
}

}  // namespace

TempFile::TempFile(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix, mode_t mode)
    : fd_(create_unique(dir, prefix, suffix, mode, path_)) {
  if (!fd_) throw std::system_error(last_error(), "cannot create a file in " + dir.string());
}

TempFile::~TempFile() {
  fd_.reset();
  if (!kept_) ::unlink(path_.c_str());
}

AtomicFile::AtomicFile(std::filesystem::path target, mode_t mode)
    : target_(std::move(target)),
      fd_(create_unique(target_.parent_path(), "." + target_.filename().string() + ".", ".tmp", mode, temp_)) {
  if (!fd_) throw std::system_error(last_error(), "cannot create " + target_.string());
}

AtomicFile::~AtomicFile() {
  if (done_) return;
  fd_.reset();
  ::unlink(temp_.c_str());
}

void AtomicFile::write(std::string_view data) {
  if (auto ec = write_all(fd_, data)) throw std::system_error(ec, "cannot write " + target_.string());
}

void AtomicFile::pwrite(std::string_view data, std::uint64_t offset) {
  if (auto ec = pwrite_all(fd_, data.data(), data.size(), offset)) {
    throw std::system_error(ec, "cannot write " + target_.string());
  }
}

void AtomicFile::commit() {
  if (auto ec = close(fd_)) {
    ::unlink(temp_.c_str());
    done_ = true;
    throw CommitError(CommitError::Step::kClose, ec, "cannot finish " + target_.string());
  }
  if (env().rename(temp_.c_str(), target_.c_str()) != 0) {
    const std::error_code ec = last_error();
    ::unlink(temp_.c_str());
    done_ = true;
    throw CommitError(CommitError::Step::kRename, ec, "cannot replace " + target_.string());
  }
  done_ = true;
}

BufferedWriter::BufferedWriter(const UniqueFd& fd, std::string name)
    : fd_(fd), name_(std::move(name)), buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

void BufferedWriter::append(std::string_view data) {
  // Data as large as the whole buffer goes out as it is: copying it in
  // would gain nothing.
  if (data.size() <= kBufferSize - used_ && data.size() < kBufferSize) {
    std::memcpy(buffer_.get() + used_, data.data(), data.size());
    used_ += data.size();
    return;
  }
  // Too large for the room left: what is buffered, then the data itself.
  flush();
  if (auto ec = write_all(fd_, data)) throw std::system_error(ec, "cannot write " + name_);
  offset_ += data.size();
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
