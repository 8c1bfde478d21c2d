#include "core/config.h"

#include <sys/stat.h>

#include "core/deployment.h"
#include "core/log.h"

namespace zembra::config {

bool dev_entry_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

const std::string& SERVER_DOMAIN_NAME() {
  static const std::string value = [] {
    const deployment::Settings& s = deployment::get();
    std::string url = dev_entry_exists("dev") ? s.server_url_development : s.server_url_production;
    ZLOG_INFO("Using server domain: {}", url);
    return url;
  }();
  return value;
}

}  // namespace zembra::config
