#include "device/utils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "../qmf/qmf_reader.h"
#include "core/deployment.h"
#include "device/fault_plan.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_deployment.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(CrashReportTest, OnlyARegularFileWithTheControllersPrefixCounts) {
  TempDir dir;
  EXPECT_FALSE(utils::detail::has_crash_report_in(dir / "missing")) << "no directory, no report";
  EXPECT_FALSE(utils::detail::has_crash_report_in(dir.path()));
  write_file(dir / "_usr_bin_other.crash", "x");
  fs::create_directory(dir / "_usr_orvo_zembra.dir");
  write_file(dir / "target", "x");
  fs::create_symlink(dir / "target", dir / "_usr_orvo_zembra.link.crash");
  EXPECT_FALSE(utils::detail::has_crash_report_in(dir.path()));
  write_file(dir / "_usr_orvo_zembra.1000.crash", "x");
  EXPECT_TRUE(utils::detail::has_crash_report_in(dir.path()));
}

TEST(SessionKeyTest, FreshHexKeysFromTheSecureSource) {
  std::string a = utils::random_session_key(), b = utils::random_session_key();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

TEST(IpAddressTest, IsAnIpv4TextOrNone) {
  auto ip = utils::get_ip_addr();
  if (ip) {
    in_addr addr;
    EXPECT_EQ(::inet_pton(AF_INET, ip->c_str(), &addr), 1) << *ip;
    EXPECT_NE(ip->rfind("127.", 0), 0u) << "loopback is skipped";
  }
}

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

TEST(ConvertToQmfTest, EncodesTheMeshWithTheDeploymentKeys) {
  TempDir dir;
  deployment::install(testing::test_deployment());
  testing::write_file(dir / "m.obj", "v 1.0 2.0 3.0\nv 1.125 0.875 3.0\nf 1 2 1\n");
  utils::convert_to_qmf((dir / "m.obj").string(), (dir / "m.qmf").string());
  auto file = zembra::testing::qmf::read_scan_file(dir / "m.qmf", {"0123456789abcdef", "fedcba9876543210", 90});
  ASSERT_EQ(file.decoded.size(), 3u);
  EXPECT_EQ(file.decoded[2].type, 'f');
  EXPECT_THROW(utils::convert_to_qmf((dir / "none.obj").string(), (dir / "n.qmf").string()), std::exception);
  EXPECT_FALSE(fs::exists(dir / "n.qmf"));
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
