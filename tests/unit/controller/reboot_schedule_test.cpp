/*
 * Checks plan_reboot against fixed local times: the target it names, and the delay left once the
 * time between its first and last arguments has passed. The target falls on the next calendar day
 * at 02:MM, while the delay stays under a day.
 */
#include "controller/reboot_schedule.h"

#include <gtest/gtest.h>

namespace zembra {
namespace {

using namespace std::chrono;
using controller::format_local_time;
using controller::make_local_time;
using controller::plan_reboot;

TEST(RebootScheduleTest, AfterTwoTheRebootIsTheNextNight) {
  auto now = make_local_time(2026, 12, 26, 3, 0, 0, 0);
  auto later = now + microseconds{150};
  auto plan = plan_reboot(now, 30, later);
  EXPECT_EQ(format_local_time(plan.target_time), "2026-12-27 02:30:00");
  // The 150 microseconds already spent leave just under 23 h 30 min, and the delay drops to whole
  // seconds: 84599 s.
  EXPECT_EQ(plan.delay_ms, ((23 * 60 + 30) * 60 - 1) * 1000);
}

TEST(RebootScheduleTest, BeforeTwoTheLogNamesTheNextDayButTheRebootFallsTonight) {
  auto now = make_local_time(2026, 12, 26, 1, 0, 0, 0);
  auto plan = plan_reboot(now, 30, now + microseconds{150});
  EXPECT_EQ(format_local_time(plan.target_time), "2026-12-27 02:30:00");
  // The named target is 25 h 30 min away, but the delay leaves out the whole day: 5399 s.
  EXPECT_EQ(plan.delay_ms, ((1 * 60 + 30) * 60 - 1) * 1000);
}

TEST(RebootScheduleTest, KeepsSecondAndMicrosecondAndRollsOverMonthAndYear) {
  auto now = make_local_time(2026, 12, 31, 23, 59, 7, 250000);
  auto plan = plan_reboot(now, 5, now);
  EXPECT_EQ(format_local_time(plan.target_time), "2027-01-01 02:05:07.250000");
  // No time passes between the two arguments, so no second is lost: 23:59:07.25 to 02:05:07.25 is
  // exactly 7560 s.
  EXPECT_EQ(plan.delay_ms, (2 * 3600 + 6 * 60) * 1000);
  EXPECT_EQ(
      format_local_time(
          plan_reboot(make_local_time(2028, 2, 28, 12, 0, 0), 0, make_local_time(2028, 2, 28, 12, 0, 0)).target_time),
      "2028-02-29 02:00:00");
}

TEST(RebootScheduleTest, DelayIsAlwaysLessThanADay) {
  for (int minute : {0, 59}) {
    for (int hour = 0; hour < 24; ++hour) {
      auto now = make_local_time(2026, 6, 1, hour, minute, 30, 1);
      // At hour 2 the target is exactly 24 h ahead, so the 3 ms bring the delay just below the
      // limit.
      auto plan = plan_reboot(now, minute, now + milliseconds{3});
      EXPECT_GE(plan.delay_ms, 0);
      EXPECT_LT(plan.delay_ms, 86400 * 1000);
    }
  }
}

}  // namespace
}  // namespace zembra
