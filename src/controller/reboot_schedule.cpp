#include "controller/reboot_schedule.h"

namespace zembra::controller {

using namespace std::chrono;

RebootPlan plan_reboot(LocalTime now, int minute, LocalTime later) {
  auto next_day = floor<days>(now) + days{1};
  auto time_of_day = now - floor<days>(now);
  hh_mm_ss<microseconds> hms{time_of_day};
  LocalTime target = next_day + hours{2} + minutes{minute} + hms.seconds() + hms.subseconds();
  return {target, static_cast<std::int64_t>(seconds_component(target - later)) * 1000};
}

}  // namespace zembra::controller
