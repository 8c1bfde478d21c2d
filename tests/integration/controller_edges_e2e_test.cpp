// End-to-end runs of the built controller at the edges of its start-up and
// logging.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "zembra_run.h"

namespace zembra::testing {
namespace {

using namespace std::chrono_literals;

class ControllerEdgesE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!run.syslog.available()) GTEST_SKIP() << "/dev/log is taken; these runs need to own it";
    run.service.start();
  }
  void TearDown() override {
    if (!HasFailure()) return;
    std::cerr << "--- controller output ---\n" << run.output() << "--- controller log ---\n";
    for (const auto& d : run.syslog.datagrams()) std::cerr << d << "\n";
  }

  std::size_t idle_polls() const { return run.service.requests_to("/api/v1/scanners/scanner-e2e-01/idle").size(); }

  ZembraRun run;
};

TEST_F(ControllerEdgesE2eTest, AStartUpFailureIsOneLogRecord) {
  run.start({{"faults", {{"utils.logrotate_hourly", {{"throw", "log rotation failed"}}}}}});
  EXPECT_EQ(run.wait_exit(20s), 1);
  ASSERT_TRUE(run.syslog.wait_for_message("zembra: start-up failed: log rotation failed", 5s));
  std::vector<std::string> records;
  for (const std::string& d : run.syslog.datagrams()) {
    if (d.find("start-up failed") != std::string::npos || d.find("log rotation failed") != std::string::npos) {
      records.push_back(d);
    }
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rfind("<11>orvo_zembra[", 0), 0u) << records[0];
  EXPECT_NE(records[0].find(") - [STDERR] zembra: start-up failed: log rotation failed"), std::string::npos)
      << records[0];
}

TEST_F(ControllerEdgesE2eTest, AFaultPlanForACallThatNothingMakesStopsTheProgramAtStart) {
  run.start({{"faults", {{"utils.get_model", {{"value", "ZB-16"}}}, {"utils.bzip_files", {{"fail", true}}}}}});
  EXPECT_EQ(run.wait_exit(20s), 2);
  const std::string out = run.output();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("configs/device.json: key \"faults\""), std::string::npos) << out;
  EXPECT_NE(out.find("utils.bzip_files"), std::string::npos) << out;
  EXPECT_TRUE(run.service.requests().empty()) << "nothing is sent";
  EXPECT_TRUE(run.syslog.datagrams().empty()) << "the program stops before its logging";
}

}  // namespace
}  // namespace zembra::testing
