/*
 * Checks dev_entry_exists against real directory entries and pins the config constants to literal
 * values. A DevCase builds, or leaves out, an entry called dev in a fresh temporary directory, and
 * the parameterised test compares the function's answer with the expected one. Links are judged by
 * their target, and a path that cannot be resolved counts as absent.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

struct DevCase {
  // Ends up in the gtest name, so it must be unique in the table and hold just letters, digits and
  // underscores.
  const char* name;
  // A plain function pointer: the lambdas in the table cannot capture, so the directory comes in
  // as the argument.
  void (*make)(const fs::path& dir);  // makes dir/"dev" (or not)
  bool expected;
};

class DevEntryTest : public ::testing::TestWithParam<DevCase> {};

TEST_P(DevEntryTest, SelectsTheDevelopmentUrlOnlyForAnEntryThatCanBeExamined) {
  TempDir dir;
  GetParam().make(dir.path());
  EXPECT_EQ(config::dev_entry_exists(dir / "dev"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DevEntryTest,
    ::testing::Values(DevCase{"absent", [](const fs::path&) {}, false},
                      DevCase{"directory", [](const fs::path& d) { fs::create_directory(d / "dev"); }, true},
                      DevCase{"file", [](const fs::path& d) { write_file(d / "dev", ""); }, true},
                      DevCase{"link_to_file",
                              [](const fs::path& d) {
                                write_file(d / "target", "");
                                fs::create_symlink(d / "target", d / "dev");
                              },
                              true},
                      DevCase{"dangling_link", [](const fs::path& d) { fs::create_symlink(d / "gone", d / "dev"); },
                              false},
                      DevCase{"link_loop",
                              [](const fs::path& d) {
                                // Each link points at the other, so resolving dev ends in ELOOP,
                                // not ENOENT. The answer must be false for that error too; an
                                // exception would fail the case.
                                fs::create_symlink(d / "dev2", d / "dev");
                                fs::create_symlink(d / "dev", d / "dev2");
                              },
                              false}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST, so it takes no DevCase. The parameterised cases run under the suite name
// Cases/DevEntryTest, which keeps the two apart.
TEST(DevEntryTest, PathThatCannotBeExaminedCountsAsAbsent) {
  TempDir dir;
  write_file(dir / "plain", "");
  EXPECT_FALSE(config::dev_entry_exists(dir / "plain" / "dev"));  // ENOTDIR
}

// The values are written out again, so a changed constant fails here until both places agree.
TEST(ConfigTest, ValuesAreExactlyTheTable) {
  EXPECT_FALSE(config::USE_FAKE_ZEMBRA);
  EXPECT_FALSE(config::LOG_TO_STDOUT);
  EXPECT_TRUE(config::ENABLE_SOFT_AP);
  EXPECT_EQ(config::SOFT_AP_IP_ADDR, "10.0.0.1");
  EXPECT_EQ(config::HTTP_PORT, 0);
  EXPECT_EQ(config::URL_EXPIRED_TIME, 900);
  EXPECT_EQ(config::BLE_DEVICE, "hci0");
  EXPECT_EQ(config::SESSION_KEY_EXPIRED_INTERVAL, 3600);
  EXPECT_EQ(config::FIRST_CHECK_TRANS_INTERVAL, 5000);
  EXPECT_EQ(config::CHECK_TRANS_INTERVAL, 15000);
  EXPECT_EQ(config::TRANS_TIMEOUT_INTERVAL, 360000);
  EXPECT_EQ(config::SCAN_OUTPUT_DIR, "output");
  EXPECT_EQ(config::LOGS_TEMP_FILE, "/tmp/zembra_logs.zip");
  EXPECT_EQ(config::ZEMBRA_CONFIG_PATH, "./configs");
  EXPECT_EQ(config::CALIBRATION_OUTPUT, "./configs/calibration/icp_revise.ini");
  EXPECT_EQ(config::CALIBRATION_SAMPLES_DIR, "./configs/calibration/samples/");
  EXPECT_EQ(config::CALIBRATION_SENSOR_PARAMS_DIR, "./configs/calibration/sensor/");
  EXPECT_EQ(config::CALIBRATION_SAMPLES_ZIP, "/tmp/calib_samples.zip");
  EXPECT_EQ(config::MESHLABSERVER_EXEC, "meshlabserver");
  EXPECT_EQ(config::CHECK_UPDATE_INTERVAL, 660);
  EXPECT_EQ(config::UPDATOR_EXE, "./updator");
  EXPECT_EQ(config::CALIB_HTTPS_PORT, 8443);
  EXPECT_EQ(config::CALIB_CLIENT_CERT_CA, "./ssl/zembra_calib_ca.crt");
}

}  // namespace
}  // namespace zembra
