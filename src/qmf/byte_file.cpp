#include "qmf/byte_file.h"

#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include "qmf/scan_body.h"

namespace zembra::qmf {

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

namespace {

file_io::AtomicFile create_scan_file(const std::filesystem::path& target) {
  try {
    return file_io::AtomicFile(target, 0666, {.as_opened = true});
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "Cannot create scan file " + target.string());
  }
}

// The scan body's blocks go to the file as they are, never copied into the
// writer's buffer: the writer takes data of its buffer's size or more
// straight.
static_assert(ScanBody::kBlock >= file_io::BufferedWriter::kBufferSize);

}  // namespace

OutputFile::OutputFile(const std::filesystem::path& target)
    : file_(create_scan_file(target)), writer_(file_.fd(), target.string()) {}

void OutputFile::fail(const std::system_error& error, const char* what) const {
  throw std::system_error(error.code(), std::string(what) + " " + file_.target().string());
}

std::size_t OutputFile::read(std::span<std::uint8_t>) {
  // The scan file is only ever written; reading it back is the reader's job.
  throw std::logic_error("OutputFile is write-only");
}

void OutputFile::write(std::span<const std::uint8_t> data) {
  try {
    writer_.append(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  } catch (const std::system_error& e) {
    fail(e, "Cannot write scan file");
  }
}

void OutputFile::seek(std::uint64_t pos) {
  if (pos == tell()) return;
  try {
    writer_.flush();
  } catch (const std::system_error& e) {
    fail(e, "Cannot write scan file");
  }
  try {
    writer_.seek(pos);
  } catch (const std::system_error& e) {
    fail(e, "Cannot seek in scan file");
  }
}

void OutputFile::commit() {
  try {
    writer_.flush();
    file_.commit();
  } catch (const file_io::CommitError& e) {
    // A delayed write error shows in the sync or the close.
    using Step = file_io::CommitError::Step;
    switch (e.step) {
      case Step::kSync:
      case Step::kClose:
        fail(e, "Cannot write scan file");
      case Step::kRename:
        fail(e, "Cannot replace scan file");
      case Step::kSyncDirectory:
        fail(e, "Cannot sync the directory of scan file");
    }
    throw;
  } catch (const std::system_error& e) {
    fail(e, "Cannot write scan file");
  }
}

}  // namespace zembra::qmf
