#include "lan/server_handler.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <system_error>

#include "core/log.h"
#include "net/http_kit.h"

namespace zembra::lan {
namespace fs = std::filesystem;

WallTime system_wall_clock() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

namespace {

// True when `inner` names an entry strictly below `dir` (both canonical).
bool lies_inside(const fs::path& inner, const fs::path& dir) {
  auto [dir_end, inner_rest] = std::mismatch(dir.begin(), dir.end(), inner.begin(), inner.end());
  return dir_end == dir.end() && inner_rest != inner.end();
}

Answer not_found() { return Answer{404, std::nullopt}; }

}  // namespace

ServerHandler::ServerHandler(fs::path output_dir, std::chrono::seconds max_age, WallClock clock)
    : output_dir_(std::move(output_dir)), max_age_(max_age), clock_(std::move(clock)) {}

Answer ServerHandler::handle(std::string_view method, std::string_view target) const {
  if (method == "GET") return do_GET(target);
  return Answer{501, std::nullopt};
}

Answer ServerHandler::do_GET(std::string_view target) const {
  ZLOG_DEBUG("Get http request, path: {}", target);
  if (target.find("..") != std::string_view::npos) return not_found();
  if (!target.ends_with("qmf")) return not_found();
  // Path calls end a name at a NUL byte, which would serve another file.
  if (target.find('\0') != std::string_view::npos) return not_found();

  const std::string_view name = target.substr(1);
  const fs::path file_path = output_dir_ / fs::path(std::string(name));
  std::error_code ec;
  const fs::path dir = fs::canonical(output_dir_, ec);
  if (ec) return not_found();

  // The usual request names a plain file right in the directory: below the
  // resolved directory it needs no resolving of its own, and its lstat is
  // the status the tests need. Anything else (a link, a deeper name) is
  // resolved in full.
  fs::path resolved;
  struct stat st {};
  if (!name.empty() && name.find('/') == std::string_view::npos) {
    resolved = dir / name;
    if (::lstat(resolved.c_str(), &st) != 0) return not_found();
  }
  if (resolved.empty() || S_ISLNK(st.st_mode)) {
    resolved = fs::canonical(file_path, ec);
    if (ec || !lies_inside(resolved, dir)) return not_found();
    if (::stat(resolved.c_str(), &st) != 0) return not_found();
  }
  if (!S_ISREG(st.st_mode)) return not_found();

  const WallTime changed{std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)};
  if (clock_() - changed > max_age_) {
    ZLOG_DEBUG("File {} expired", file_path.string());
    return not_found();
  }

  ZLOG_DEBUG("Response file path: {}", file_path.string());
  return Answer{200, CheckedFile{resolved, st.st_dev, st.st_ino}};
}

std::string http_date(WallTime time) {
  return httpkit::http_date(
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(time)));
}

}  // namespace zembra::lan
