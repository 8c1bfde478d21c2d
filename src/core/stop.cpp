#include "core/stop.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace zembra::stop {
namespace {

std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}

// Held through a pointer that is never freed: event threads may still ask
// at exit. Replaced whole by reset_for_testing.
std::unique_ptr<std::stop_source>& source_ptr() {
  static auto* s = new std::unique_ptr<std::stop_source>(std::make_unique<std::stop_source>());
  return *s;
}

std::stop_source& source() { return *source_ptr(); }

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
  // A new source made on the heap: GCC 12 at -Os warns falsely
  // (maybe-uninitialized) on a std::stop_source made on the stack here.
  source_ptr() = std::make_unique<std::stop_source>();
}

}  // namespace zembra::stop
