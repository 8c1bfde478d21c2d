/*
 * Drives the simulated access point, VPN and Bluetooth advertising calls and checks the traces
 * they leave in the log, the fault plan's journal, the configuration file and the commands run.
 * Secrets must stay out of the log, the journal and the recorded commands; the access point
 * configuration holds the pass phrase only while the access point is up. The advertising test puts
 * stub commands first on PATH and reads what they recorded.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/fault_injecting_env.h"
#include "device/utils.h"
#include "sim/fault_plan.h"
#include "support/file_limits.h"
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
  // The journal belongs to an instance shared by the whole process, so entries of earlier tests
  // would break the exact comparison below.
  device::FaultPlan::instance().clear_journal();
  utils::restart_soft_ap("Scanner A", "s3cr3tpw");
  utils::connect_vpn("vpn.example", "tech", "hunter22");
  // What is searched is there: both calls were logged and journalled.
  EXPECT_TRUE(log.contains("INFO", "Access point restarted with name: Scanner A (simulated device)"));
  EXPECT_TRUE(log.contains("INFO", "VPN tunnel up (simulated device)"));
  EXPECT_EQ(device::FaultPlan::instance().journal(),
            (std::vector<std::string>{"utils.restart_soft_ap(Scanner A, <8 characters>)",
                                      "utils.connect_vpn(\"vpn.example\", \"tech\", ****)"}));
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
  // The mask leaves out the set-id and sticky bits. What remains must be exactly 0600, as the file
  // holds the pass phrase in clear.
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string conf = testing::read_file(utils::kSoftApConfig);
  EXPECT_NE(conf.find("state=up\nssid=Scanner A\nwpa_passphrase=s3cr3tpw\n"), std::string::npos) << conf;
  utils::stop_soft_ap();
  conf = testing::read_file(utils::kSoftApConfig);
  EXPECT_NE(conf.find("state=down"), std::string::npos);
  EXPECT_EQ(conf.find("s3cr3tpw"), std::string::npos) << "a stopped access point keeps no pass phrase";
}

// A configuration that cannot be put in its place (a directory in the way,
// a full disk) is an error naming the file and the errno's text; the
// configuration before stays, and no temporary file.
TEST(SoftApTest, AFailedWriteKeepsTheConfigurationBefore) {
  using Op = file_io::FaultInjectingEnv::Op;
  TempDir dir;
  testing::ScopedCwd cwd(dir.path());
  const std::string prefix = "cannot write the access point configuration " + utils::kSoftApConfig.string() + ": ";
  // A directory with an entry in it stands where the file belongs, which gives EISDIR.
  fs::create_directories(utils::kSoftApConfig / "in-the-way");
  try {
    utils::restart_soft_ap("Scanner A", "s3cr3tpw");
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), prefix + "Is a directory");
  }
  EXPECT_EQ(testing::names_in(utils::kSoftApConfig.parent_path()),
            std::vector<std::string>{utils::kSoftApConfig.filename().string()});

  fs::remove_all(utils::kSoftApConfig);
  // With the obstacle gone, this writes the good configuration that the failed write must leave
  // untouched.
  utils::stop_soft_ap();
  const std::string before = testing::read_file(utils::kSoftApConfig);
  {
    file_io::FaultInjectingEnv faults;
    file_io::ScopedEnv scoped(faults);
    // At most eight bytes go out per write, so the text needs several and the second one, which
    // fails, is sure to come after a partial write.
    faults.limit_writes(8);
    faults.fail(Op::kWrite, 2, ENOSPC);
    try {
      utils::restart_soft_ap("Scanner A", "s3cr3tpw");
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), prefix + "No space left on device");
    }
  }
  EXPECT_EQ(testing::read_file(utils::kSoftApConfig), before);
  // A temporary file left behind would appear here as a second name.
  EXPECT_EQ(testing::names_in(utils::kSoftApConfig.parent_path()),
            std::vector<std::string>{utils::kSoftApConfig.filename().string()});
}

}  // namespace
}  // namespace zembra

namespace zembra {
namespace {

TEST(AdvertisingTest, RunsTheBluetoothCommandsOnHci0WithoutTheKeyInClear) {
  testing::TempDir dir;
  std::string log = (dir / "calls.log").string();
  // Copied into a string, because the pointer from getenv may not survive the setenv below.
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (std::string(ZEMBRA_SOURCE_DIR) + "/scripts/stubs:" + old_path).c_str(), 1);
  ::setenv("ZEMBRA_STUB_LOG", log.c_str(), 1);
  utils::start_broadcast_uuid("device-0001", "a1b2c3d4e5f60718", "Lab Scanner");
  utils::stop_broadcast_uuid();
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("ZEMBRA_STUB_LOG");
  std::string calls = testing::read_file(log);
  EXPECT_NE(calls.find("[hciconfig] [hci0]"), std::string::npos) << calls;
  // The name has to arrive as one argument: split at its space, it would not stand within one pair
  // of brackets.
  EXPECT_NE(calls.find("[Lab Scanner]"), std::string::npos) << calls;
  // Means something only after the two checks above, since an empty log would pass it too.
  EXPECT_EQ(calls.find("a1b2c3d4e5f60718"), std::string::npos) << calls;
}

}  // namespace
}  // namespace zembra
