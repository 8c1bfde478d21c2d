#include "core/stop.h"

#include <condition_variable>
#include <mutex>

namespace zembra::stop {
namespace {

std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}

std::stop_source& source() {
  static std::stop_source* s = new std::stop_source();
  return *s;
}

}  // namespace

void request() noexcept {
  std::lock_guard lock(source_mutex());
  source().request_stop();
}

bool requested() noexcept {
  std::lock_guard lock(source_mutex());
  return source().stop_requested();
}

std::stop_token token() {
  std::lock_guard lock(source_mutex());
  return source().get_token();
}

bool sleep_for(std::chrono::milliseconds duration) {
  std::stop_token t = token();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, t, duration, [] { return false; });
  return !t.stop_requested();
}

void reset_for_testing() {
  std::lock_guard lock(source_mutex());
  source() = std::stop_source();
}

}  // namespace zembra::stop
