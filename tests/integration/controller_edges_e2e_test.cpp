// End-to-end runs of the built controller at the edges of its start-up and
// logging: a start-up that fails, a fault plan that names no call, a system
// log that stops reading.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "zembra_run.h"

namespace zembra::testing {
namespace {

using namespace std::chrono_literals;

// A syslog daemon that has stopped reading: its socket at `path` holds as
// many datagrams as it takes, and nobody takes them out.
class StalledSyslog {
 public:
  explicit StalledSyslog(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    daemon_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(daemon_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    filler_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    while (::send(filler_, "<14>filler", 10, MSG_DONTWAIT) == 10) {
    }
    EXPECT_EQ(errno, EAGAIN) << "the socket is full";
    path_ = path;
  }
  ~StalledSyslog() {
    ::close(filler_);
    ::close(daemon_);
    ::unlink(path_.c_str());
  }

 private:
  int daemon_ = -1;
  int filler_ = -1;
  std::string path_;
};

class ControllerEdgesE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { run.service.start(); }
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

// A reason of several lines still makes one record, its breaks shown.
TEST_F(ControllerEdgesE2eTest, AStartUpFailureOfSeveralLinesIsOneLogRecord) {
  run.start({{"faults", {{"utils.logrotate_hourly", {{"throw", "log rotation failed\nat step 2\r\nretry"}}}}}});
  EXPECT_EQ(run.wait_exit(20s), 1);
  const std::string message = "zembra: start-up failed: log rotation failed\\nat step 2\\r\\nretry";
  ASSERT_TRUE(run.syslog.wait_for_message(message, 5s));
  std::vector<std::string> records;
  for (const std::string& d : run.syslog.datagrams()) {
    if (d.find("[STDERR]") != std::string::npos) records.push_back(d);
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].ends_with(") - [STDERR] " + message)) << records[0];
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

// A syslog daemon that stops reading holds up neither the device's work nor
// its stop.
TEST_F(ControllerEdgesE2eTest, AStalledSystemLogHoldsUpNeitherPollingNorTheStop) {
  run.service.on("POST", "/api/v1/scanners/*/idle", Reply::json(200, {{"cmd", 1}}).after(300ms));
  run.start();
  ASSERT_TRUE(eventually([&] { return idle_polls() >= 1; }, 60s));

  // The daemon's socket made anew, and never read.
  run.syslog.close();
  StalledSyslog stalled("/dev/log");
  const std::size_t before = idle_polls();
  ASSERT_TRUE(eventually([&] { return idle_polls() >= before + 3; }, 10s)) << "polling goes on";

  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(run.stop(SIGTERM, 5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, kPromptStop);
}

}  // namespace
}  // namespace zembra::testing
