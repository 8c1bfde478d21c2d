// Shared set-up of the events' tests: the real event queue published in the
// shared state, a device id and session key, a scan output directory under a
// fresh working directory, the device fault plan cleared, and the events'
// delayed pushes caught so that no test waits for their minutes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/event.h"
#include "core/handler.h"
#include "core/transaction.h"
#include "support/cloud_service/test_cloud_service.h"
#include "support/log_capture.h"
#include "support/pki.h"
#include "support/temp_dir.h"

namespace zembra::events::evtest {

// Runs `command` through /bin/sh; its standard output. Throws
// std::runtime_error when it cannot run or exits non-zero.
std::string run_command(const std::string& command);

// The entry names of a zip archive, read by Python's zipfile module (an
// implementation independent of ours), in archive order.
std::vector<std::string> zip_entries(const std::filesystem::path& zip);

// Runs an event's handler on the calling thread, whatever its class runs on.
template <class E>
class Direct : public E {
 public:
  using E::E;
  void run() { this->handler(this->args()); }
};

template <class E>
void run_direct(EventArgs args = {}) {
  std::make_shared<Direct<E>>(std::move(args))->run();
}

inline EventArgs with(std::shared_ptr<Transaction> trans) {
  EventArgs a;
  a.trans = std::move(trans);
  return a;
}

struct DelayedPush {
  EventPtr event;
  std::int64_t delay_millis;
};

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Every event now waiting in the queue, taken out, oldest first.
  std::vector<EventPtr> drain();
  static std::vector<EventType> types(const std::vector<EventPtr>& events);

  // The delayed pushes caught so far, taken out. Those of the types in
  // `deliver_at_once` have also gone to the queue at once, as if their delay
  // had passed; the others wait for the test.
  std::vector<DelayedPush> take_delayed();
  void deliver_at_once(std::vector<EventType> event_types);

  // Plays the main loop: takes events and executes them until one of type
  // `until` is taken (returned, not executed), an error escapes an event run
  // on this thread (kept in `loop_error`; nullptr returned) or `limit`
  // passes (nullptr). The types of the events taken are appended to `seen`.
  EventPtr run_until(EventType until, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Waits until `pred` holds; false when `limit` passed first.
  template <class Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::shared_ptr<ScanTransaction> scan_trans(const std::string& tid = "t-1");

  static std::vector<std::string> journal();

  // The waits after failed idle polls, taken out; the fixture does not sleep them.
  std::vector<std::chrono::milliseconds> take_failed_poll_waits();

  std::shared_ptr<Handler> queue;
  std::vector<EventType> seen;
  std::exception_ptr loop_error;
  testing::TempDir dir;
  std::unique_ptr<testing::ScopedCwd> cwd;
  testing::LogCapture log;

 private:
  std::mutex delayed_mutex_;
  std::vector<DelayedPush> delayed_;
  std::vector<EventType> at_once_;
  std::vector<std::chrono::milliseconds> failed_poll_waits_;
  std::string old_tmpdir_;
  bool had_tmpdir_ = false;
};

// The same with the test HTTPS service in place of the cloud service: the
// client's base URL, CA and client identity point at it; the service domain
// is "cloud.localhost".
class CloudEventsTest : public EventsTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Requests to `path`, in order.
  std::vector<testing::RecordedRequest> requests_to(const std::string& path) const {
    return service->requests_to(path);
  }

  testing::TestCa ca{"Zembra Test CA"};
  std::unique_ptr<testing::TestCloudService> service;
};

}  // namespace zembra::events::evtest
