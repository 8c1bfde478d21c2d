#include "controller/local_time.h"

#include <fmt/format.h>

#include <ctime>

namespace zembra::controller {

using namespace std::chrono;

LocalTime local_now() {
  auto now = system_clock::now();
  auto us = duration_cast<microseconds>(now.time_since_epoch());
  std::time_t secs = static_cast<std::time_t>(floor<seconds>(us).count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return make_local_time(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                         tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((us - floor<seconds>(us)).count()));
}

LocalTime make_local_time(int year, unsigned month, unsigned day, int hour, int minute, int second, int microsecond) {
  local_days d{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
  return LocalTime{d} + hours{hour} + minutes{minute} + seconds{second} + microseconds{microsecond};
}

std::string format_local_time(LocalTime t) {
  auto d = floor<days>(t);
  year_month_day ymd{d};
  hh_mm_ss<microseconds> hms{t - d};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (hms.subseconds().count() != 0) out += fmt::format(".{:06d}", hms.subseconds().count());
  return out;
}

long seconds_component(microseconds difference) {
  auto whole_days = floor<days>(difference);
  return static_cast<long>(floor<seconds>(difference - whole_days).count());
}

}  // namespace zembra::controller
