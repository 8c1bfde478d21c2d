// End-to-end runs of the built controller against a system log that takes
// records slowly: the device's work and its stop go on at their own pace,
// and what the log could not take is counted.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "zembra_run.h"

namespace zembra::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The counts of the controller's notices of dropped records, in order.
std::vector<long> dropped_counts(const std::vector<std::string>& texts) {
  const std::string tail = " log records dropped while the system log took none";
  std::vector<long> out;
  for (const auto& t : texts) {
    for (std::size_t at = t.find(tail); at != std::string::npos; at = t.find(tail, at + 1)) {
      std::size_t begin = at;
      while (begin > 0 && t[begin - 1] >= '0' && t[begin - 1] <= '9') --begin;
      if (begin < at) out.push_back(std::stol(t.substr(begin, at - begin)));
    }
  }
  return out;
}

class SlowLogE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service's own delay sets the pace of the polls, so that the pace
    // under both logs compares on a loaded machine too.
    run.service.on("POST", "/api/v1/scanners/*/idle", Reply::json(200, {{"cmd", 1}}).after(50ms));
    run.service.start();
  }
  void TearDown() override {
    if (!HasFailure()) return;
    std::cerr << "--- controller output ---\n" << run.output() << "--- controller log (last 50) ---\n";
    auto all = run.syslog.datagrams();
    for (std::size_t i = all.size() > 50 ? all.size() - 50 : 0; i < all.size(); ++i) std::cerr << all[i] << "\n";
  }

  std::size_t idle_polls() const { return run.service.requests_to("/api/v1/scanners/scanner-e2e-01/idle").size(); }

  // Idle polls in `span`.
  std::size_t polls_in(std::chrono::milliseconds span) {
    const std::size_t before = idle_polls();
    std::this_thread::sleep_for(span);
    return idle_polls() - before;
  }

  ZembraRun run;
};

TEST_F(SlowLogE2eTest, ASlowSystemLogSlowsNeitherPollingNorTheStop) {
  run.start();
  ASSERT_TRUE(eventually([&] { return idle_polls() >= 3; }, 60s));

  const std::size_t fast = polls_in(6s);
  run.syslog.set_pace(10);
  std::this_thread::sleep_for(1s);  // the socket's own queue fills first
  const std::size_t slow = polls_in(6s);
  std::cerr << "idle polls in 6 s: " << fast << " under a fast log, " << slow << " under one of 10 records/s\n";
  ASSERT_GT(fast, 20u);
  EXPECT_GE(static_cast<double>(slow), 0.7 * static_cast<double>(fast));

  // Taking records at full speed again, the log learns how many it missed.
  const std::size_t counts_before = dropped_counts(run.syslog.messages()).size();
  run.syslog.set_pace(0);
  ASSERT_TRUE(run.syslog.wait_for([&](const auto& ms) { return dropped_counts(ms).size() > counts_before; }, 10s))
      << "no count of the dropped records";
  EXPECT_GT(dropped_counts(run.syslog.messages()).back(), 0);

  // Stopped under a slow log, the program ends at once; the records still
  // waiting are counted at the end, to the log or to standard error.
  run.syslog.set_pace(10);
  std::this_thread::sleep_for(3s);
  const auto sent = Clock::now();
  EXPECT_EQ(run.stop(SIGTERM, 5s), 0);
  const auto stopped_in = Clock::now() - sent;
  std::cerr << "stopped in " << std::chrono::duration_cast<std::chrono::milliseconds>(stopped_in).count()
            << " ms under a log of 10 records/s\n";
  EXPECT_LT(stopped_in, 1s);

  run.syslog.set_pace(0);
  std::size_t seen = 0;
  do {  // until the socket's own queue has been read out
    seen = run.syslog.datagrams().size();
    std::this_thread::sleep_for(300ms);
  } while (run.syslog.datagrams().size() != seen);
  const std::vector<std::string> log = run.syslog.messages();
  const bool last_is_count = !log.empty() && !dropped_counts({log.back()}).empty();
  const bool count_on_stderr = !dropped_counts({run.output()}).empty();
  EXPECT_TRUE(last_is_count || count_on_stderr) << "the records lost at the end are not counted";
}

}  // namespace
}  // namespace zembra::testing
