/*
 * Points the process at a test's own directory, queue and hooks, and undoes this afterwards. The
 * hooks record delayed pushes and failed-poll waits in members under one mutex, because events may
 * call them from other threads; the take_ methods empty these lists under the same lock. Tests
 * then either drain the queue or let run_until execute what is in it. The cloud fixture adds a
 * local service on top and relies on the base set-up having run first.
 */
#include "event_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "cloud/cloud_api.h"
#include "core/config.h"
#include "core/deployment.h"
#include "core/shared_state.h"
#include "events/delayed_push.h"
#include "events/events.h"
#include "sim/fault_plan.h"
#include "support/test_deployment.h"

namespace zembra::events::evtest {

// The output is read to its end before pclose, as closing early could stop the command with
// SIGPIPE. The wait status is non-zero for a failing exit code and for death by a signal alike.
std::string run_command(const std::string& command) {
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) throw std::runtime_error("failed: " + command);
  return out;
}

// The path is put between single quotes for the shell, so it must not contain one itself.
std::vector<std::string> zip_entries(const std::filesystem::path& zip) {
  std::string out = run_command(
      "/usr/bin/python3 -c 'import sys, zipfile\nfor n in zipfile.ZipFile(sys.argv[1]).namelist(): print(n)' '" +
      zip.string() + "'");
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < out.size()) {
    // Python's print ends each name with a line feed, so find succeeds on every round; npos + 1
    // would set start back to 0. For "a\nb\n" start goes 0, 2, 4 and the loop ends.
    std::size_t end = out.find('\n', start);
    names.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

void EventsTest::SetUp() {
  // The directory changes before anything else, so that relative paths used from here on fall
  // inside the test's own directory.
  cwd = std::make_unique<testing::ScopedCwd>(dir.path());
  // Files an event makes in the temporary directory land in the test's own.
  if (const char* t = std::getenv("TMPDIR")) {
    // The flag tells an unset TMPDIR from an empty one, so TearDown can restore either.
    had_tmpdir_ = true;
    old_tmpdir_ = t;
  }
  std::filesystem::create_directories(dir / "tmp");
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  std::filesystem::create_directories(std::string(config::SCAN_OUTPUT_DIR));
  queue = Handler::create();
  shared_state::set_handler(queue);
  shared_state::set_scanner_uuid("dev-1");
  shared_state::set_session_key("key-1");
  device::FaultPlan::instance().clear();
  device::FaultPlan::instance().clear_journal();
  set_delayed_push_for_testing([this](EventPtr event, std::int64_t delay) {
    std::lock_guard lock(delayed_mutex_);
    // The push must come before the move in the next line, which empties the pointer. An event
    // delivered at once is still recorded as delayed.
    if (std::find(at_once_.begin(), at_once_.end(), event->type()) != at_once_.end()) queue->push_event(event);
    delayed_.push_back({std::move(event), delay});
  });
  install();
  set_failed_poll_sleep_for_testing([this](std::chrono::milliseconds wait) {
    std::lock_guard lock(delayed_mutex_);
    failed_poll_waits_.push_back(wait);
    return true;
  });
}

void EventsTest::TearDown() {
  // Both hooks capture this fixture, so they have to be gone before it is destroyed.
  set_delayed_push_for_testing({});
  set_failed_poll_sleep_for_testing({});
  set_idle_event_factory({});
  device::FaultPlan::instance().clear();
  shared_state::reset_for_testing();
  if (had_tmpdir_) {
    ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  cwd.reset();
}

// The service starts before its base URL is read for the deployment and the client. The client
// certificate carries dev-1, the same id that the base set-up gave the scanner.
void CloudEventsTest::SetUp() {
  EventsTest::SetUp();
  service = std::make_unique<testing::TestCloudService>(ca);
  service->start();
  ca.write_cert(dir / "ca.pem");
  deployment::Settings settings = testing::test_deployment(service->base_url(), "cloud.localhost");
  settings.server_ca_file = (dir / "ca.pem").string();
  deployment::install(settings);
  cloud_api::testing::set_domain_name(service->base_url());
  testing::Identity id = ca.issue_client({{"CN", "dev-1"}});
  cloud_api::testing::set_identity({id.cert_pem, id.key_pem}, std::nullopt);
}

void CloudEventsTest::TearDown() {
  service->stop();
  cloud_api::testing::set_domain_name(std::nullopt);
  EventsTest::TearDown();
}

// A wait of 0 gives a null event once the queue is empty, which ends the loop.
std::vector<EventPtr> EventsTest::drain() {
  std::vector<EventPtr> out;
  while (EventPtr e = queue->get_event(0)) out.push_back(std::move(e));
  return out;
}

std::vector<EventType> EventsTest::types(const std::vector<EventPtr>& events) {
  std::vector<EventType> out;
  for (const auto& e : events) out.push_back(e->type());
  return out;
}

void EventsTest::deliver_at_once(std::vector<EventType> event_types) {
  std::lock_guard lock(delayed_mutex_);
  at_once_ = std::move(event_types);
}

std::vector<DelayedPush> EventsTest::take_delayed() {
  std::lock_guard lock(delayed_mutex_);
  return std::exchange(delayed_, {});
}

// Each wait lasts at most 0.05 s so that the deadline is looked at regularly, but a running event
// is not interrupted and may overrun it. A null result means a timeout or an error; loop_error
// tells which, provided it was empty before the call.
EventPtr EventsTest::run_until(EventType until, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    EventPtr e = queue->get_event(0.05);
    if (!e) continue;
    seen.push_back(e->type());
    if (e->type() == until) return e;
    try {
      e->execute();
    } catch (...) {
      loop_error = std::current_exception();
      return nullptr;
    }
  }
  return nullptr;
}

std::shared_ptr<ScanTransaction> EventsTest::scan_trans(const std::string& tid) {
  return std::make_shared<ScanTransaction>("dev-1", tid);
}

std::vector<std::chrono::milliseconds> EventsTest::take_failed_poll_waits() {
  std::lock_guard lock(delayed_mutex_);
  return std::exchange(failed_poll_waits_, {});
}

std::vector<std::string> EventsTest::journal() { return device::FaultPlan::instance().journal(); }

}  // namespace zembra::events::evtest
