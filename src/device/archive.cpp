// zip_files and bzip_files on libarchive.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "core/unique_fd.h"
#include "device/utils.h"

namespace zembra::utils {
namespace {

enum class Format { kZip, kTarBz2 };

std::string entry_name(const std::string& path, bool junk_paths) {
  std::filesystem::path p(path);
  if (junk_paths) return p.filename().string();
  std::string name = p.lexically_normal().string();
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  return name;
}

// Where libarchive's output goes: the archive's temporary file. Called from
// C, so nothing may escape.
la_ssize_t write_output(archive* a, void* data, const void* buffer, std::size_t length) {
  const auto* file = static_cast<const file_io::AtomicFile*>(data);
  if (const std::error_code ec = file_io::write_all(file->fd(), buffer, length)) {
    archive_set_error(a, ec.value(), "%s", std::strerror(ec.value()));
    return -1;
  }
  return static_cast<la_ssize_t>(length);
}

// The archive is written to a new owner-only file beside `out_path` and
// renamed over it once complete (file_io::AtomicFile): whatever stands at
// `out_path` (a file or a link planted there, an older archive) is
// replaced, never written through, no reader sees a half-written archive,
// and an archive that fails on any way leaves no temporary file.
void write_archive(const std::string& out_path, std::vector<std::string> paths, bool junk_paths, bool skip_missing,
                   Format format) {
  if (skip_missing) {
    std::erase_if(paths, [](const std::string& p) { return !std::filesystem::exists(p); });
  }
  // Every input must be readable before anything is written.
  for (const auto& p : paths) {
    if (!std::filesystem::is_regular_file(p)) throw std::runtime_error("cannot archive " + p + ": no such file");
  }
  file_io::AtomicFile file(out_path);

  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  if (format == Format::kZip) {
    archive_write_set_format_zip(a.get());
  } else {
    archive_write_set_format_pax_restricted(a.get());
    archive_write_add_filter_bzip2(a.get());
  }
  archive_write_set_options(a.get(), "hdrcharset=UTF-8");
  // As libarchive does for a regular file it writes itself: the last block
  // is not padded.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  auto fail = [&](const std::string& what) {
    const char* error = archive_error_string(a.get());
    return std::runtime_error(what + ": " + (error ? error : "error"));
  };
  if (archive_write_open2(a.get(), &file, nullptr, write_output, nullptr, nullptr) != ARCHIVE_OK) {
    throw fail("cannot create " + out_path);
  }

  std::vector<char> buffer(1 << 16);
  for (const auto& p : paths) {
    UniqueFd in;
    std::error_code opened = file_io::open_read(p, in);
    struct stat st;
    if (!opened && ::fstat(in.get(), &st) != 0) opened = {errno, std::generic_category()};
    if (opened) throw std::runtime_error("cannot read " + p + ": " + opened.message());
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    archive_entry_copy_stat(e.get(), &st);
    archive_entry_set_pathname_utf8(e.get(), entry_name(p, junk_paths || format == Format::kTarBz2).c_str());
    if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN) throw fail("cannot add " + p);
    // Write exactly the size the header announced.
    off_t left = st.st_size;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<off_t>(left, static_cast<off_t>(buffer.size())));
      std::size_t got = 0;
      if (const std::error_code ec = file_io::read_all(in, std::span(buffer.data(), want), got)) {
        throw std::runtime_error("cannot read " + p + ": " + ec.message());
      }
      if (got != want) throw std::runtime_error("cannot read " + p + ": the file became shorter");
      if (archive_write_data(a.get(), buffer.data(), got) < 0) throw fail("cannot write " + out_path);
      left -= static_cast<off_t>(got);
    }
    if (archive_write_finish_entry(a.get()) < ARCHIVE_WARN) throw fail("cannot write " + out_path);
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) throw fail("cannot finish " + out_path);
  file.commit();
}

}  // namespace

void zip_files(const std::string& zip_path, const std::vector<std::string>& paths) {
  write_archive(zip_path, paths, false, false, Format::kZip);
}

void zip_files(const std::string& zip_path, const std::vector<std::string>& paths, bool flat_skip_missing) {
  write_archive(zip_path, paths, flat_skip_missing, flat_skip_missing, Format::kZip);
}

void bzip_files(const std::string& archive_path, const std::vector<std::string>& paths) {
  write_archive(archive_path, paths, true, false, Format::kTarBz2);
}

}  // namespace zembra::utils
