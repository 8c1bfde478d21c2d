/*
 * Runs the idle refresh against a device that records every call, and compares the recorded calls
 * in order. Most tests do a first refresh to set the baseline, discard its calls, change one
 * setting or move the clock, and refresh again. What the second run calls shows which change leads
 * to which action. The session key also lands in the process-wide shared state, which is reset
 * after each test.
 */
#include "controller/idle_refresh.h"

#include <gtest/gtest.h>

#include "core/shared_state.h"
#include "support/log_capture.h"

namespace zembra {
namespace {

using namespace std::chrono;
using controller::LocalTime;
using Settings = shared_state::ScannerSettings;

// Stands in for the hardware: calls are kept as text, session keys are numbered and time moves
// only when a test changes the clock.
class RecordingDevice : public controller::DeviceControls {
 public:
  void set_timezone(const std::optional<std::string>& tz) override {
    calls.push_back("set_timezone(" + tz.value_or("None") + ")");
  }
  std::string random_session_key() override {
    // Counts up before use, so the first key is "key1" and a renewal is visible as "key2".
    std::string key = "key" + std::to_string(++keys);
    calls.push_back("random_session_key() -> " + key);
    return key;
  }
  void stop_broadcast_uuid() override { calls.push_back("stop_broadcast_uuid()"); }
  void start_broadcast_uuid(const std::string& id, const std::string& key, const std::string& name) override {
    calls.push_back("start_broadcast_uuid(" + id + ", " + key + ", " + name + ")");
  }
  void restart_soft_ap(const std::string& name, const std::string& pwd) override {
    // Throws before recording, so a failed restart leaves no entry in calls.
    if (fail_soft_ap) throw std::runtime_error("hostapd down");
    calls.push_back("restart_soft_ap(" + name + ", " + pwd + ")");
  }
  LocalTime now() override { return clock; }

  // Hands over the calls so far and empties the list, so the next take() shows only what came
  // after.
  std::vector<std::string> take() { return std::exchange(calls, {}); }

  std::vector<std::string> calls;
  int keys = 0;
  bool fail_soft_ap = false;
  LocalTime clock = controller::make_local_time(2026, 12, 26, 9, 0, 0);
};

class IdleRefreshTest : public ::testing::Test {
 protected:
  void TearDown() override { shared_state::reset_for_testing(); }
  RecordingDevice device;
  // Declared after device, which it is built from.
  controller::IdleRefresh refresh{device, "dev-1"};
  // Device name, access point password and time zone, in that order.
  const Settings defaults{"", "12345678", std::nullopt};
};

// No time zone is set, as none was asked for, but a first run still needs a key, a broadcast and
// an access point. The key goes to the shared state and appears in the log only as asterisks.
TEST_F(IdleRefreshTest, FirstRefreshWithDefaultsMakesAKeyAndRestartsBothButSetsNoTimezone) {
  testing::LogCapture log;
  refresh.run(defaults);
  EXPECT_EQ(device.take(),
            (std::vector<std::string>{"random_session_key() -> key1", "stop_broadcast_uuid()",
                                      "start_broadcast_uuid(dev-1, key1, )", "restart_soft_ap(, 12345678)"}));
  EXPECT_EQ(shared_state::get_session_key(), "key1");
  EXPECT_TRUE(log.contains("DEBUG", "Using session key: ****"));
  EXPECT_FALSE(log.any_contains("key1"));
}

struct ChangeCase {
  const char* name;
  Settings next;
  std::vector<std::string> calls;
};

class IdleRefreshChangeTest : public IdleRefreshTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(IdleRefreshChangeTest, ActsOnlyOnWhatChanged) {
  // The first refresh acts on everything and uses up key1; its calls are dropped so that only the
  // second refresh is judged.
  refresh.run({"Scanner", "pw000001", "UTC"});
  device.take();
  refresh.run(GetParam().next);
  EXPECT_EQ(device.take(), GetParam().calls);
}

// A new name restarts broadcast and access point but keeps key1. A new password touches the access
// point alone. A new time zone, or dropping it, makes key2 and so restarts the broadcast, while
// the access point is left running.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdleRefreshChangeTest,
    ::testing::Values(ChangeCase{"nothing", {"Scanner", "pw000001", "UTC"}, {}},
                      ChangeCase{"only_wifi", {"Scanner", "pw000002", "UTC"}, {"restart_soft_ap(Scanner, pw000002)"}},
                      ChangeCase{"only_name",
                                 {"Renamed", "pw000001", "UTC"},
                                 {"stop_broadcast_uuid()", "start_broadcast_uuid(dev-1, key1, Renamed)",
                                  "restart_soft_ap(Renamed, pw000001)"}},
                      ChangeCase{"only_timezone",
                                 {"Scanner", "pw000001", "Europe/Berlin"},
                                 {"set_timezone(Europe/Berlin)", "random_session_key() -> key2",
                                  "stop_broadcast_uuid()", "start_broadcast_uuid(dev-1, key2, Scanner)"}},
                      ChangeCase{"timezone_to_none",
                                 {"Scanner", "pw000001", std::nullopt},
                                 {"set_timezone(None)", "random_session_key() -> key2", "stop_broadcast_uuid()",
                                  "start_broadcast_uuid(dev-1, key2, Scanner)"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct AgeCase {
  const char* name;
  seconds age;
  bool renewed;
};

class IdleRefreshAgeTest : public IdleRefreshTest, public ::testing::WithParamInterface<AgeCase> {};

// The limit is 3600 seconds and is itself still allowed: 3600 keeps key1, 3601 gives key2. One day
// and ten minutes must renew although ten minutes alone do not, so the days have to count. A
// negative age, after the clock was set back, renews too.
TEST_P(IdleRefreshAgeTest, RenewsTheKeyOnlyWhenItsWholeAgeExceedsTheInterval) {
  refresh.run(defaults);
  device.take();
  device.clock += GetParam().age;
  refresh.run(defaults);
  // The settings are unchanged, so any recorded call can only come from a renewal.
  bool renewed = !device.take().empty();
  EXPECT_EQ(renewed, GetParam().renewed);
  EXPECT_EQ(shared_state::get_session_key(), GetParam().renewed ? "key2" : "key1");
}

INSTANTIATE_TEST_SUITE_P(Cases, IdleRefreshAgeTest,
                         ::testing::Values(AgeCase{"exactly_interval", seconds{3600}, false},
                                           AgeCase{"one_more_second", seconds{3601}, true},
                                           AgeCase{"one_day_ten_minutes", days{1} + minutes{10}, true},
                                           AgeCase{"ten_minutes", minutes{10}, false},
                                           AgeCase{"clock_stepped_back_a_second", seconds{-1}, true},
                                           AgeCase{"clock_stepped_back_a_day", -days{1}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The settings count as applied even though the restart threw: the same settings lead to no
// further attempt, and it takes a change to bring one about.
TEST_F(IdleRefreshTest, FailedAccessPointRestartIsNotRepeatedWhenNothingChanges) {
  device.fail_soft_ap = true;
  EXPECT_THROW(refresh.run({"Scanner", "pw000001", std::nullopt}), std::runtime_error);
  device.fail_soft_ap = false;
  // Drops what the failed run had recorded before it threw.
  device.take();
  refresh.run({"Scanner", "pw000001", std::nullopt});
  EXPECT_EQ(device.take(), std::vector<std::string>{});
}

// An empty name is still a name, so it differs from the initial state of having none. Only the
// ends of the list are checked: the time zone comes first and the access point last.
TEST_F(IdleRefreshTest, EmptyNameDiffersFromNoneSoTheFirstRefreshRestartsWithEmptyName) {
  refresh.run({"", "12345678", "UTC"});
  auto calls = device.take();
  EXPECT_EQ(calls.front(), "set_timezone(UTC)");
  EXPECT_EQ(calls.back(), "restart_soft_ap(, 12345678)");
}

}  // namespace
}  // namespace zembra
