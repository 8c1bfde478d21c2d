#include "controller/output_cleanup.h"

#include <string>
#include <system_error>

namespace zembra::controller {
namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_intermediate(const std::string& name) {
  // "_raw.obj" ends in ".obj" too.
  for (const char* suffix : {".tmp", ".obj", "_raw.txt", "_pc.tar.bz2"}) {
    if (ends_with(name, suffix)) return true;
  }
  return false;
}

}  // namespace

std::size_t remove_leftovers(const std::filesystem::path& dir, std::chrono::seconds max_age,
                             std::filesystem::file_time_type now) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const std::string name = it->path().filename().string();
    bool remove = is_intermediate(name);
    if (!remove) {
      const auto modified = it->last_write_time(entry_ec);
      remove = !entry_ec && now - modified > max_age;
    }
    if (remove && std::filesystem::remove(it->path(), entry_ec)) ++removed;
  }
  return removed;
}

}  // namespace zembra::controller
