// The simulated access point's configuration after a power cut.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/fault_injecting_env.h"
#include "device/utils.h"
#include "support/temp_dir.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;

// After a power cut at any call of the file layer, the configuration is the
// one written before or the new one, whole, and the new one once the call
// returned: a device that restarts finds an access point it can bring up.
TEST(SoftApCrashTest, TheConfigurationIsTheOldOneOrTheNewOne) {
  testing::TempDir dir;
  testing::ScopedCwd cwd(dir.path());
  utils::restart_soft_ap("Scanner A", "s3cr3tpw");
  const std::string up = testing::read_file(utils::kSoftApConfig);
  utils::stop_soft_ap();
  const std::string down = testing::read_file(utils::kSoftApConfig);
  bool old_seen = false;
  file_io::for_every_crash(
      [&] { testing::write_file(utils::kSoftApConfig, down); },
      [&] { utils::restart_soft_ap("Scanner A", "s3cr3tpw"); },
      [&](const file_io::Crash& crash) {
        SCOPED_TRACE(crash.before_call);
        const std::string now = testing::read_file(utils::kSoftApConfig);
        if (crash.returned) {
          EXPECT_EQ(now, up);
        } else {
          EXPECT_TRUE(now == up || now == down) << now;
        }
        old_seen |= now == down;
        EXPECT_EQ(std::distance(fs::directory_iterator(utils::kSoftApConfig.parent_path()), fs::directory_iterator()),
                  1);
      });
  EXPECT_TRUE(old_seen);
}

}  // namespace
}  // namespace zembra
