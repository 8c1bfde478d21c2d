// Seekable byte files for the scan file encoder: the record stream and the
// compressed body live in memory (MemoryFile), the scan file goes to disk
// through a hidden temporary file that only replaces its target once it is
// complete (OutputFile). Neither class is thread-safe; each conversion owns
// its files.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "core/file_io.h"

namespace zembra::qmf {

class ByteFile {
 public:
  virtual ~ByteFile() = default;

  // Reads up to out.size() bytes at the position and moves it on. A read may
  // deliver fewer bytes than asked; 0 means the end of the file.
  virtual std::size_t read(std::span<std::uint8_t> out) = 0;
  // Writes all of `data` at the position (extending the file) and moves it on.
  virtual void write(std::span<const std::uint8_t> data) = 0;
  virtual void seek(std::uint64_t pos) = 0;
  virtual std::uint64_t tell() const = 0;

  void write(const void* data, std::size_t size) { write(std::span(static_cast<const std::uint8_t*>(data), size)); }
};

// A growable in-memory file. Growth goes through realloc, which moves a
// block the allocator mapped on its own (a large one) by remapping its pages
// rather than copying them.
class MemoryFile final : public ByteFile {
 public:
  MemoryFile() = default;
  MemoryFile(MemoryFile&& other) noexcept { swap(other); }
  MemoryFile& operator=(MemoryFile&& other) noexcept {
    MemoryFile(std::move(other)).swap(*this);
    return *this;
  }
  ~MemoryFile() override { std::free(data_); }

  std::size_t read(std::span<std::uint8_t> out) override {
    std::size_t n = pos_ < size_ ? std::min(out.size(), size_ - pos_) : 0;
    if (n != 0) std::memcpy(out.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }

  void write(std::span<const std::uint8_t> data) override {
    std::uint8_t* dest = extend(data.size());
    if (!data.empty()) std::memcpy(dest, data.data(), data.size());
  }
  using ByteFile::write;

  void seek(std::uint64_t pos) override { pos_ = static_cast<std::size_t>(pos); }
  std::uint64_t tell() const override { return pos_; }

  // Makes room for `n` bytes at the position, moves the position past them
  // and returns where they go; the caller fills them in. Bytes between the
  // old end and a position beyond it read as zero, as in a sparse file.
  std::uint8_t* extend(std::size_t n) {
    std::size_t end = pos_ + n;
    if (end > capacity_) grow(end);
    if (pos_ > size_) std::memset(data_ + size_, 0, pos_ - size_);
    std::uint8_t* dest = data_ + pos_;
    pos_ = end;
    if (end > size_) size_ = end;
    return dest;
  }

  // extend() for a file positioned at its end, as a stream being written is.
  std::uint8_t* append(std::size_t n) {
    if (pos_ != size_) return extend(n);
    if (size_ + n > capacity_) grow(size_ + n);
    std::uint8_t* dest = data_ + size_;
    size_ += n;
    pos_ = size_;
    return dest;
  }

  // Cuts the file to `size` bytes (never longer than it is).
  void truncate(std::size_t size) {
    if (size < size_) size_ = size;
    if (pos_ > size_) pos_ = size_;
  }

  // The bytes from the position to the end.
  std::span<const std::uint8_t> rest() const {
    return pos_ < size_ ? std::span<const std::uint8_t>(data_ + pos_, size_ - pos_) : std::span<const std::uint8_t>();
  }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }

 private:
  void swap(MemoryFile& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(pos_, other.pos_);
  }
  void grow(std::size_t needed);
  void grow_exact(std::size_t capacity);

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t pos_ = 0;
};

// The scan file being written: the file layer's AtomicFile (a temporary
// file in the target's directory that commit() syncs and renames over it,
// gone on every other way out) through a BufferedWriter, so a failed
// conversion leaves nothing behind and a finished one is on the disk. The
// output path is taken as opening it would take it (AtomicFile's
// as_opened): a link leads to its target, a device or FIFO is written in
// place, a file of several links keeps them, and a file replaced keeps its
// mode and owner; a new file gets the usual mode (0666 less the process's
// umask). Errors are std::system_error with the errno of the call that
// failed, naming the scan file.
class OutputFile final : public ByteFile {
 public:
  explicit OutputFile(const std::filesystem::path& target);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::size_t read(std::span<std::uint8_t> out) override;
  void write(std::span<const std::uint8_t> data) override;
  using ByteFile::write;
  // A seek to the current position costs nothing, so writing chunk after
  // chunk with a seek in between keeps the buffer.
  void seek(std::uint64_t pos) override;
  std::uint64_t tell() const override { return writer_.tell(); }

  // Writes out what is buffered, syncs and closes the file (checking the
  // close) and puts it in the target's place.
  void commit();

 private:
  [[noreturn]] void fail(const std::system_error& error, const char* what) const;

  file_io::AtomicFile file_;
  file_io::BufferedWriter writer_;
};

}  // namespace zembra::qmf
