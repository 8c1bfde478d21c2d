// The local wall-clock time as the controller reads it: a date and a time of
// day with microseconds, no time zone attached; arithmetic on it is plain
// calendar arithmetic.
#pragma once

#include <chrono>
#include <string>

namespace zembra::controller {

using LocalTime = std::chrono::local_time<std::chrono::microseconds>;

LocalTime local_now();

// "2026-12-27 02:30:00" and, when the microsecond is not 0, ".123456".
std::string format_local_time(LocalTime t);

LocalTime make_local_time(int year, unsigned month, unsigned day, int hour, int minute, int second,
                          int microsecond = 0);

// The whole seconds of `later - earlier` with its whole days and its
// fraction of a second dropped: 0 to 86399, also for a negative difference
// (days are counted downwards, as calendars do).
long seconds_component(std::chrono::microseconds difference);

}  // namespace zembra::controller
