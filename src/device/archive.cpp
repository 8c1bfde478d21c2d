// zip_files and bzip_files on libarchive.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "device/utils.h"

namespace zembra::utils {
namespace {

enum class Format { kZip, kTarBz2 };

struct ArchiveCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string entry_name(const std::string& path, bool junk_paths) {
  std::filesystem::path p(path);
  if (junk_paths) return p.filename().string();
  std::string name = p.lexically_normal().string();
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  return name;
}

// The archive is written to a new owner-only file beside `out_path` and
// renamed over it once complete: whatever stands at `out_path` (a file or a
// link planted there, an older archive) is replaced, never written through,
// and no reader sees a half-written archive.
void write_archive(const std::string& out_path, std::vector<std::string> paths, bool junk_paths, bool skip_missing,
                   Format format) {
  if (skip_missing) {
    std::erase_if(paths, [](const std::string& p) { return !std::filesystem::exists(p); });
  }
  // Every input must be readable before anything is written.
  for (const auto& p : paths) {
    if (!std::filesystem::is_regular_file(p)) throw std::runtime_error("cannot archive " + p + ": no such file");
  }
  const std::filesystem::path out(out_path);
  std::string tmp_name = ".";  // appended in steps: GCC 12 -O3 warns falsely on "." + temporary
  tmp_name += out.filename().string();
  tmp_name += ".XXXXXX";
  std::string tmp = (out.parent_path() / tmp_name).string();
  UniqueFd out_fd(::mkostemp(tmp.data(), O_CLOEXEC));  // O_EXCL, mode 0600
  if (!out_fd) throw std::runtime_error("cannot create " + out_path + ": " + std::strerror(errno));

  std::unique_ptr<archive, ArchiveCloser> a(archive_write_new());
  if (format == Format::kZip) {
    archive_write_set_format_zip(a.get());
  } else {
    archive_write_set_format_pax_restricted(a.get());
    archive_write_add_filter_bzip2(a.get());
  }
  archive_write_set_options(a.get(), "hdrcharset=UTF-8");
  auto fail = [&](const std::string& what) {
    std::string msg = what + ": " + (archive_error_string(a.get()) ? archive_error_string(a.get()) : "error");
    a.reset();
    ::unlink(tmp.c_str());
    throw std::runtime_error(msg);
  };
  if (archive_write_open_fd(a.get(), out_fd.get()) != ARCHIVE_OK) fail("cannot create " + out_path);

  std::vector<char> buffer(1 << 16);
  for (const auto& p : paths) {
    const UniqueFd in(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!in || ::fstat(in.get(), &st) != 0) fail("cannot read " + p);
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    archive_entry_copy_stat(e.get(), &st);
    archive_entry_set_pathname_utf8(e.get(), entry_name(p, junk_paths || format == Format::kTarBz2).c_str());
    if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN) fail("cannot add " + p);
    // Write exactly the size the header announced.
    off_t left = st.st_size;
    while (left > 0) {
      ssize_t n = ::read(in.get(), buffer.data(), std::min<off_t>(left, static_cast<off_t>(buffer.size())));
      if (n <= 0) fail("cannot read " + p);
      if (archive_write_data(a.get(), buffer.data(), static_cast<size_t>(n)) < 0) fail("cannot write " + out_path);
      left -= n;
    }
    if (archive_write_finish_entry(a.get()) < ARCHIVE_WARN) fail("cannot write " + out_path);
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) fail("cannot finish " + out_path);
  if (::close(out_fd.release()) != 0) fail("cannot finish " + out_path);
  if (::rename(tmp.c_str(), out_path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot replace " + out_path + ": " + std::strerror(err));
  }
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
