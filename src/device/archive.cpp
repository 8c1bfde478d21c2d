// zip_files and bzip_files on libarchive, loaded from the installed library
// only while an archive is written: libarchive brings the XML, ICU and
// compressor libraries with it, which an idling controller then never maps.
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "core/unique_fd.h"
#include "device/utils.h"

namespace zembra::utils {
namespace {

static_assert(ARCHIVE_VERSION_NUMBER >= 3000000 && ARCHIVE_VERSION_NUMBER < 4000000,
              "libarchive 3 has the soname libarchive.so.13");
constexpr const char* kLibArchive = "libarchive.so.13";

std::mutex g_library_mutex;
std::string g_library_for_testing;

std::string library_file() {
  std::lock_guard lock(g_library_mutex);
  return g_library_for_testing.empty() ? kLibArchive : g_library_for_testing;
}

// Every libarchive function used here, typed by the installed headers.
// clang-format off
#define ZEMBRA_ARCHIVE_FUNCTIONS(X) \
  X(archive_write_new) \
  X(archive_write_free) \
  X(archive_write_set_format_zip) \
  X(archive_write_set_format_pax_restricted) \
  X(archive_write_add_filter_bzip2) \
  X(archive_write_set_options) \
  X(archive_error_string) \
  X(archive_write_open2) \
  X(archive_set_error) \
  X(archive_write_set_bytes_in_last_block) \
  X(archive_write_header) \
  X(archive_write_data) \
  X(archive_write_finish_entry) \
  X(archive_write_close) \
  X(archive_entry_new) \
  X(archive_entry_free) \
  X(archive_entry_copy_stat) \
  X(archive_entry_set_pathname_utf8)
// clang-format on

// The library, loaded for the lifetime of one object; the loader counts the
// loads, so concurrent archives share one mapping, and the last one to end
// unloads it.
class LibArchive {
 public:
  // Throws std::runtime_error "<what>: <the loader's message>" (which names
  // the library or the function) when the library or a function is missing.
  explicit LibArchive(const std::string& what) : handle_(::dlopen(library_file().c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) throw std::runtime_error(what + ": " + loader_error());
#define ZEMBRA_BIND(name) name = bind<decltype(&::name)>(#name, what);
    ZEMBRA_ARCHIVE_FUNCTIONS(ZEMBRA_BIND)
#undef ZEMBRA_BIND
  }
  LibArchive(const LibArchive&) = delete;
  LibArchive& operator=(const LibArchive&) = delete;
  ~LibArchive() { ::dlclose(handle_); }

#define ZEMBRA_MEMBER(name) decltype(&::name) name = nullptr;
  ZEMBRA_ARCHIVE_FUNCTIONS(ZEMBRA_MEMBER)
#undef ZEMBRA_MEMBER

 private:
  static std::string loader_error() {
    const char* e = ::dlerror();
    return e ? e : "cannot load " + library_file();
  }
  template <typename F>
  F bind(const char* name, const std::string& what) {
    ::dlerror();
    void* f = ::dlsym(handle_, name);
    if (!f) {
      std::string msg = what + ": " + loader_error();
      ::dlclose(handle_);
      throw std::runtime_error(msg);
    }
    return reinterpret_cast<F>(f);
  }

  void* handle_;
};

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
struct Output {
  const LibArchive* la;
  const UniqueFd* fd;
};

la_ssize_t write_output(archive* a, void* data, const void* buffer, std::size_t length) {
  const auto* out = static_cast<const Output*>(data);
  if (const std::error_code ec = file_io::write_all(*out->fd, buffer, length)) {
    out->la->archive_set_error(a, ec.value(), "%s", std::strerror(ec.value()));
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
  const LibArchive la("cannot create " + out_path);
  file_io::AtomicFile file(out_path);
  Output output{&la, &file.fd()};

  auto close_archive = [&la](archive* x) { la.archive_write_free(x); };
  std::unique_ptr<archive, decltype(close_archive)> a(la.archive_write_new(), close_archive);
  if (format == Format::kZip) {
    la.archive_write_set_format_zip(a.get());
  } else {
    la.archive_write_set_format_pax_restricted(a.get());
    la.archive_write_add_filter_bzip2(a.get());
  }
  la.archive_write_set_options(a.get(), "hdrcharset=UTF-8");
  // As libarchive does for a regular file it writes itself: the last block
  // is not padded.
  la.archive_write_set_bytes_in_last_block(a.get(), 1);
  auto fail = [&](const std::string& what) {
    const char* error = la.archive_error_string(a.get());
    return std::runtime_error(what + ": " + (error ? error : "error"));
  };
  if (la.archive_write_open2(a.get(), &output, nullptr, write_output, nullptr, nullptr) != ARCHIVE_OK) {
    throw fail("cannot create " + out_path);
  }

  std::vector<char> buffer(1 << 16);
  for (const auto& p : paths) {
    const UniqueFd in(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!in || ::fstat(in.get(), &st) != 0) {
      throw std::runtime_error("cannot read " + p + ": " + std::strerror(errno));
    }
    auto free_entry = [&la](archive_entry* x) { la.archive_entry_free(x); };
    std::unique_ptr<archive_entry, decltype(free_entry)> e(la.archive_entry_new(), free_entry);
    la.archive_entry_copy_stat(e.get(), &st);
    la.archive_entry_set_pathname_utf8(e.get(), entry_name(p, junk_paths || format == Format::kTarBz2).c_str());
    if (la.archive_write_header(a.get(), e.get()) < ARCHIVE_WARN) throw fail("cannot add " + p);
    // Write exactly the size the header announced.
    off_t left = st.st_size;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<off_t>(left, static_cast<off_t>(buffer.size())));
      std::size_t got = 0;
      if (const std::error_code ec = file_io::read_all(in, std::span(buffer.data(), want), got)) {
        throw std::runtime_error("cannot read " + p + ": " + ec.message());
      }
      if (got != want) throw std::runtime_error("cannot read " + p + ": the file became shorter");
      if (la.archive_write_data(a.get(), buffer.data(), got) < 0) throw fail("cannot write " + out_path);
      left -= static_cast<off_t>(got);
    }
    if (la.archive_write_finish_entry(a.get()) < ARCHIVE_WARN) throw fail("cannot write " + out_path);
  }
  if (la.archive_write_close(a.get()) != ARCHIVE_OK) throw fail("cannot finish " + out_path);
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

void set_archive_library_for_testing(std::string file_name) {
  std::lock_guard lock(g_library_mutex);
  g_library_for_testing = std::move(file_name);
}

}  // namespace zembra::utils
