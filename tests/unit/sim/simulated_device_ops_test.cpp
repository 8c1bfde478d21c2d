#include <gtest/gtest.h>

#include "device/utils.h"
#include "sim/fault_plan.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(SecretsTest, SimulatedServicesNeverLogOrJournalSecrets) {
  TempDir dir;
  testing::ScopedCwd cwd(dir.path());
  testing::LogCapture log;
  device::FaultPlan::instance().clear_journal();
  utils::restart_soft_ap("Scanner A", "s3cr3tpw");
  utils::connect_vpn("vpn.example", "tech", "hunter22");
  for (const auto& line : log.messages()) {
    EXPECT_EQ(line.find("s3cr3tpw"), std::string::npos);
    EXPECT_EQ(line.find("hunter22"), std::string::npos);
  }
  for (const auto& call : device::FaultPlan::instance().journal()) {
    EXPECT_EQ(call.find("s3cr3tpw"), std::string::npos) << call;
    EXPECT_EQ(call.find("hunter22"), std::string::npos) << call;
  }
}

TEST(SoftApTest, ConfigurationIsReadableByItsOwnerOnly) {
  TempDir dir;
  testing::ScopedCwd cwd(dir.path());
  utils::restart_soft_ap("Scanner A", "s3cr3tpw");
  auto perms = fs::status(utils::kSoftApConfig).permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string conf = testing::read_file(utils::kSoftApConfig);
  EXPECT_NE(conf.find("state=up\nssid=Scanner A\nwpa_passphrase=s3cr3tpw\n"), std::string::npos) << conf;
  utils::stop_soft_ap();
  conf = testing::read_file(utils::kSoftApConfig);
  EXPECT_NE(conf.find("state=down"), std::string::npos);
  EXPECT_EQ(conf.find("s3cr3tpw"), std::string::npos) << "a stopped access point keeps no pass phrase";
}

// A configuration that cannot be put in its place is an error and leaves
// no temporary file.
TEST(SoftApTest, AFailedWriteLeavesNoTemporaryFile) {
  TempDir dir;
  testing::ScopedCwd cwd(dir.path());
  fs::create_directories(utils::kSoftApConfig / "in-the-way");
  EXPECT_THROW(utils::restart_soft_ap("Scanner A", "s3cr3tpw"), std::runtime_error);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(utils::kSoftApConfig.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{utils::kSoftApConfig.filename().string()});
}

}  // namespace
}  // namespace zembra

namespace zembra {
namespace {

TEST(AdvertisingTest, RunsTheBluetoothCommandsOnHci0WithoutTheKeyInClear) {
  testing::TempDir dir;
  std::string log = (dir / "calls.log").string();
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (std::string(ZEMBRA_SOURCE_DIR) + "/scripts/stubs:" + old_path).c_str(), 1);
  ::setenv("ZEMBRA_STUB_LOG", log.c_str(), 1);
  utils::start_broadcast_uuid("device-0001", "a1b2c3d4e5f60718", "Lab Scanner");
  utils::stop_broadcast_uuid();
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("ZEMBRA_STUB_LOG");
  std::string calls = testing::read_file(log);
  EXPECT_NE(calls.find("[hciconfig] [hci0]"), std::string::npos) << calls;
  EXPECT_NE(calls.find("[Lab Scanner]"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("a1b2c3d4e5f60718"), std::string::npos) << calls;
}

}  // namespace
}  // namespace zembra
