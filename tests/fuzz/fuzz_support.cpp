/*
 * Small helpers behind the fuzz targets; a failed directory creation or file write ends in fail(),
 * which aborts, so callers get no error to handle.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/log.h"

namespace zembra::fuzz {

void quiet_logging() {
  log::output()->set_sinks({});
  log::set_level(spdlog::level::trace);
}

namespace {

struct ScratchDir {
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zembra-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a scratch directory");
    path = pattern;
  }
  ~ScratchDir() {
    // Takes an error_code because an exception leaving a destructor would terminate the process.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

}  // namespace

const std::filesystem::path& scratch_dir() {
  static const ScratchDir dir;
  return dir.path;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create " + path.string());
  std::size_t done = 0;
  // write() may take less than asked: if 4 of 10 bytes go out, `done` is 4 and the next call sends
  // the other 6.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fail("cannot write " + path.string());
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) fail("cannot close " + path.string());
}

void fail(std::string_view what) {
  // A string_view need not end in a zero byte, so the precision bounds the read.
  std::fprintf(stderr, "fuzz target: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace zembra::fuzz
