// The service URL is chosen once, at the first use, from the working
// directory of that moment.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/config.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_deployment.h"

namespace zembra {
namespace {

using testing::TempDir;

// This needs a process in which nothing has asked for the domain yet, since an earlier call would
// already have fixed the answer.
TEST(ServerDomainTest, DevEntryChoosesTheDevelopmentUrlOnceAndLogsIt) {
  TempDir dir;
  auto doc = testing::test_deployment_json();
  doc["server_url_production"] = "https://prod.example";
  doc["server_url_development"] = "https://dev.example:8443";
  testing::write_deployment(dir.path(), doc);
  // The entry's presence in the working directory selects the development URL.
  std::filesystem::create_directory(dir / "dev");

  testing::LogCapture log;
  {
    testing::ScopedCwd cwd(dir.path());
    EXPECT_EQ(config::SERVER_DOMAIN_NAME(), "https://dev.example:8443");
  }
  EXPECT_TRUE(log.contains("INFO", "Using server domain: https://dev.example:8443"));

  // With the entry gone and the working directory restored, a fresh choice would no longer find
  // dev here; the same URL and an empty log show that none was made.
  std::filesystem::remove(dir / "dev");
  log.clear();
  EXPECT_EQ(config::SERVER_DOMAIN_NAME(), "https://dev.example:8443") << "made once per process";
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
}  // namespace zembra
