/*
 * Checks the state that the whole process shares: its defaults, how setters store and clear
 * values, and what concurrent threads see. The state outlives a single test, so the fixture resets
 * it before and after each one.
 */
#include "core/shared_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/deployment.h"
#include "core/handler.h"
#include "support/test_deployment.h"

namespace zembra {
namespace {

class SharedStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deployment::install(testing::test_deployment());
    shared_state::reset_for_testing();
  }
  void TearDown() override { shared_state::reset_for_testing(); }
};

TEST_F(SharedStateTest, DefaultsBeforeAnySetter) {
  auto s = shared_state::get_scanner_settings();
  EXPECT_EQ(s.name, "");
  EXPECT_EQ(s.wifi_pwd, "12345678") << "the access point's default pass phrase";
  EXPECT_FALSE(s.timezone);
  EXPECT_FALSE(shared_state::get_scanner_uuid());
  EXPECT_FALSE(shared_state::is_scanner_idling());
  EXPECT_EQ(shared_state::get_handler(), nullptr);
  EXPECT_EQ(shared_state::get_scanner(), nullptr);
  EXPECT_FALSE(shared_state::get_session_key());
  EXPECT_EQ(shared_state::get_file_server(), nullptr);
}

TEST_F(SharedStateTest, SettersStoreUnchangedAndNoneClears) {
  shared_state::set_scanner_settings("Scanner \xc3\xa9", "pw", "Europe/Berlin");
  // The missing time zone must clear the one stored just before, not leave it standing. The name
  // holds non-ASCII bytes, which must come back unchanged.
  shared_state::set_scanner_settings("Scanner \xc3\xa9", "pw", std::nullopt);
  EXPECT_EQ(shared_state::get_scanner_settings(),
            (shared_state::ScannerSettings{"Scanner \xc3\xa9", "pw", std::nullopt}));
  shared_state::set_session_key("k1");
  shared_state::set_session_key(std::nullopt);
  EXPECT_FALSE(shared_state::get_session_key());
  auto h = Handler::create();
  shared_state::set_handler(h);
  EXPECT_EQ(shared_state::get_handler(), h);
}

TEST_F(SharedStateTest, SettingsTripleIsReadAsOneUnit) {
  // The two values differ in all three fields, so a read that mixed two writes, such as "alpha"
  // with "bbbbbbbb", equals neither.
  const shared_state::ScannerSettings a{"alpha", "aaaaaaaa", "UTC"};
  const shared_state::ScannerSettings b{"bravo", "bbbbbbbb", std::nullopt};
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      const auto& s = i % 2 ? a : b;
      shared_state::set_scanner_settings(s.name, s.wifi_pwd, s.timezone);
    }
    done = true;
  });
  while (!done) {
    auto s = shared_state::get_scanner_settings();
    // After the reset the name is empty, and neither written value has an empty name.
    if (s.name == "") continue;  // before the first write
    ASSERT_TRUE(s == a || s == b) << s.name << " " << s.wifi_pwd;
  }
  writer.join();
}

TEST_F(SharedStateTest, OnlyOneOfTwoRacingIdleCyclesTakesTheFlag) {
  for (int round = 0; round < 200; ++round) {
    shared_state::set_scanner_idling(false);
    // Four threads add to this at once, each 1 for a taken flag or 0.
    std::atomic<int> winners = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([&] { winners += shared_state::try_set_scanner_idling(); });
    for (auto& t : ts) t.join();
    // Zero would mean that nobody got the flag, two or more that testing and setting it were not
    // one step. Many rounds give the threads many chances to collide.
    ASSERT_EQ(winners, 1);
    EXPECT_TRUE(shared_state::is_scanner_idling());
  }
}

}  // namespace
}  // namespace zembra
