#include "qmf/byte_file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <system_error>

namespace zembra::qmf {

namespace {

constexpr std::size_t kOutputBufferSize = 256 * 1024;

std::system_error io_error(int err, const std::string& what) {
  return std::system_error(err, std::generic_category(), what);
}

}  // namespace

void MemoryFile::grow(std::size_t needed) {
  std::size_t capacity = capacity_ < 4096 ? 4096 : capacity_;
  while (capacity < needed) capacity += capacity / 2;
  grow_exact(capacity);
}

void MemoryFile::grow_exact(std::size_t capacity) {
  void* grown = std::realloc(data_, capacity);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(grown);
  capacity_ = capacity;
}

OutputFile::OutputFile(std::filesystem::path target) : target_(std::move(target)) {
  std::string base(1, '.');
  base += target_.filename().string();
  base += '.';
  for (int attempt = 0; attempt < 16 && !fd_; ++attempt) {
    unsigned char random[6];
    if (RAND_bytes(random, sizeof random) != 1) {
      throw std::runtime_error("Cannot draw random bytes for a temporary file name");
    }
    char suffix[2 * sizeof random + 1];
    for (std::size_t i = 0; i < sizeof random; ++i) {
      std::snprintf(suffix + 2 * i, 3, "%02x", random[i]);
    }
    temp_ = target_.parent_path() / (base + suffix + ".tmp");
    fd_.reset(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd_ && errno != EEXIST) break;
  }
  if (!fd_) throw io_error(errno, "Cannot create scan file next to " + target_.string());
  buffer_ = std::make_unique<std::uint8_t[]>(kOutputBufferSize);
}

OutputFile::~OutputFile() {
  if (fd_) {
    fd_.reset();
    ::unlink(temp_.c_str());
  }
}

void OutputFile::fail(const char* what) const { throw io_error(errno, std::string(what) + " " + target_.string()); }

std::size_t OutputFile::read(std::span<std::uint8_t>) {
  // The scan file is only ever written; reading it back is the reader's job.
  throw std::logic_error("OutputFile is write-only");
}

void OutputFile::write(std::span<const std::uint8_t> data) {
  if (!fd_) throw std::logic_error("OutputFile is closed");
  if (buffered_ + data.size() > kOutputBufferSize) flush();
  if (data.size() >= kOutputBufferSize) {
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
      ssize_t n = ::write(fd_.get(), p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("Cannot write scan file");
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    pos_ += data.size();
    return;
  }
  std::memcpy(buffer_.get() + buffered_, data.data(), data.size());
  buffered_ += data.size();
}

void OutputFile::flush() {
  std::size_t done = 0;
  while (done < buffered_) {
    ssize_t n = ::write(fd_.get(), buffer_.get() + done, buffered_ - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write scan file");
    }
    done += static_cast<std::size_t>(n);
  }
  pos_ += buffered_;
  buffered_ = 0;
}

void OutputFile::seek(std::uint64_t pos) {
  if (!fd_) throw std::logic_error("OutputFile is closed");
  if (pos == tell()) return;
  flush();
  if (::lseek(fd_.get(), static_cast<off_t>(pos), SEEK_SET) < 0) fail("Cannot seek in scan file");
  pos_ = pos;
}

void OutputFile::commit() {
  if (!fd_) throw std::logic_error("OutputFile is closed");
  flush();
  // The close's result matters here: a delayed write error shows in it.
  if (::close(fd_.release()) != 0) {
    int err = errno;
    ::unlink(temp_.c_str());
    throw io_error(err, "Cannot write scan file " + target_.string());
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    ::unlink(temp_.c_str());
    throw io_error(err, "Cannot replace scan file " + target_.string());
  }
}

}  // namespace zembra::qmf
