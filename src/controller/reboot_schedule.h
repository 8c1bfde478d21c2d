// When the nightly reboot falls: the next time of day 02:MM after start-up.
#pragma once

#include <cstdint>
#include <string>

#include "controller/local_time.h"

namespace zembra::controller {

struct RebootPlan {
  LocalTime target_time;  // `now` plus one day at 02:`minute`, second and microsecond of `now`
  std::int64_t delay_ms;  // seconds component of (target_time - later) times 1000
};

// `now` is the first clock reading, `later` the second, `minute` 0 to 59.
RebootPlan plan_reboot(LocalTime now, int minute, LocalTime later);

}  // namespace zembra::controller
