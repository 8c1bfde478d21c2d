/*
 * Tests how events run, how they reach the shared queue and what happens when one fails. An event
 * runs on its caller, where errors escape, or on its own thread, where they are logged. After a
 * failed IDLE or UPLOAD_FILE event, recovery waits, empties the queue and queues a new idle event,
 * unless a stop is requested meanwhile. Queue, idle factory and stop request are process-wide
 * state, so the tests set them up and put them back.
 */
#include "core/event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/recovery.h"
#include "core/shared_state.h"
#include "core/stop.h"
#include "support/log_capture.h"
#include "test_events.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::name_of;
using testing::ProbeEvent;

class EventTest : public ::testing::Test {
 protected:
  // The queue must be published before an event uses it, and the factory must be set before a
  // recovery asks for an idle event. Its name, "fresh idle", tells the new event from those a test
  // queued.
  void SetUp() override {
    queue = Handler::create();
    shared_state::set_handler(queue);
    set_idle_event_factory([] { return std::make_shared<ProbeEvent>(EventType::IDLE, "fresh idle"); });
  }
  // Both settings outlive the fixture object; left in place, they would carry over into the next
  // test.
  void TearDown() override {
    set_idle_event_factory({});
    shared_state::reset_for_testing();
  }

  // Waits until `pred` holds or `limit` passes.
  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested again after each sleep and before the clock is read, so a change
    // during the last sleep still counts.
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::shared_ptr<Handler> queue;
};

// No waiting is needed here: execute() returns after the handler has run, and what the handler
// throws reaches the caller.
TEST_F(EventTest, InlineHandlerRunsOnTheCallerAndItsErrorEscapes) {
  std::thread::id ran_on;
  auto ok = std::make_shared<ProbeEvent>(EventType::CLEANUP, "ok", false, [&] { ran_on = std::this_thread::get_id(); });
  ok->execute();
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  auto bad = std::make_shared<ProbeEvent>(EventType::CLEANUP, "bad", false, [] { throw std::runtime_error("boom"); });
  EXPECT_THROW(bad->execute(), std::runtime_error);
}

TEST_F(EventTest, OwnThreadHandlerReturnsAtOnceAndRunsElsewhere) {
  std::promise<std::thread::id> ran_on;
  std::promise<void> release;
  // The lambda keeps its own copy of the shared_future, so the thread can go on waiting on it even
  // after the test's locals are gone.
  auto gate = release.get_future().share();
  auto e = std::make_shared<ProbeEvent>(EventType::SCAN, "slow", true, [&, gate] {
    ran_on.set_value(std::this_thread::get_id());
    gate.wait();
  });
  auto start = std::chrono::steady_clock::now();
  // The handler blocks until release is set further down, so an execute() that ran it inline would
  // hang here; the 500 ms are just a margin.
  e->execute();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  auto id = ran_on.get_future().get();
  EXPECT_NE(id, std::this_thread::get_id());
  release.set_value();
}

TEST_F(EventTest, QueueOperationsActOnThePublishedQueue) {
  auto self = std::make_shared<ProbeEvent>(EventType::SCANNED, "self");
  self->push_event(std::make_shared<ProbeEvent>(EventType::CHECK_TRANS, "check"));
  self->push_event(std::make_shared<ProbeEvent>(EventType::UPLOAD_FILE, "upload"));
  self->push_event_delayed(std::make_shared<ProbeEvent>(EventType::BG_HANDLE_PC, "pc"), 100);
  // Two, not three: the delayed event is not counted while it waits to fall due.
  EXPECT_EQ(self->event_count(), 2u);
  self->remove_events(EventType::CHECK_TRANS);
  EXPECT_EQ(name_of(queue->get_event(0)), "upload");
  // Unlike the call above, this one allows time, because the delayed event may not be due yet.
  EXPECT_EQ(name_of(queue->get_event(5)), "pc");
  self->push_event(std::make_shared<ProbeEvent>(EventType::IDLE, "x"));
  self->remove_all_events();
  EXPECT_EQ(queue->event_count(), 0u);
}

TEST_F(EventTest, WithoutAPublishedQueueOperationsFailClearly) {
  // The fixture still holds the queue; what goes is the published pointer, and its absence must
  // show as a logic_error.
  shared_state::set_handler(nullptr);
  auto self = std::make_shared<ProbeEvent>(EventType::SCANNED, "self");
  EXPECT_THROW(self->event_count(), std::logic_error);
}

struct ThreadErrorCase {
  EventType type;
  bool restarts_idle;
};

// EventTest already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class ThreadErrorTest : public EventTest, public ::testing::WithParamInterface<ThreadErrorCase> {};

TEST_P(ThreadErrorTest, ErrorOnOwnThreadIsLoggedAndIdlePollingResumesWhereItMust) {
  LogCapture log;
  // Two stale events, so that a count of 1 later proves a restart: the queue goes from 2 to 0 to
  // 1. With a single one, an untouched queue would pass the count as well.
  queue->push_event(std::make_shared<ProbeEvent>(EventType::CHECK_TRANS, "stale"));
  queue->push_event(std::make_shared<ProbeEvent>(EventType::CHECK_TRANS, "stale too"));
  auto failing = std::make_shared<ProbeEvent>(GetParam().type, "failing", true,
                                              [] { throw std::runtime_error("sensor link lost"); });
  failing->execute();

  const std::string event_line =
      "Unexpected error when executing event: " + std::to_string(static_cast<int>(GetParam().type));
  // The trace is the last of the three lines.
  ASSERT_TRUE(eventually([&] { return log.any_contains("std::runtime_error: sensor link lost"); }, 2s))
      << "the trace names the kind";
  EXPECT_TRUE(log.contains("ERROR", event_line));
  EXPECT_TRUE(log.contains("ERROR", "Unexpected error: sensor link lost"));

  if (GetParam().restarts_idle) {
    ASSERT_TRUE(eventually([&] { return log.contains("ERROR", "Restart the controller after 3 seconds"); }, 2s));
    // The limit has to cover the 3 second wait before the restart.
    ASSERT_TRUE(eventually([&] { return queue->event_count() == 1; }, 6s));
    EXPECT_EQ(name_of(queue->get_event(0)), "fresh idle") << "the stale events were dropped first";
  } else {
    // That nothing happens can only be shown by waiting a while; the trace has already been logged
    // by now.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(log.any_contains("Restart the controller"));
    EXPECT_EQ(name_of(queue->get_event(0)), "stale") << "the queue is left alone";
  }
}

// The numeric type is the test's name, so a type may appear once in this table.
INSTANTIATE_TEST_SUITE_P(ByType, ThreadErrorTest,
                         ::testing::Values(ThreadErrorCase{EventType::IDLE, true},
                                           ThreadErrorCase{EventType::UPLOAD_FILE, true},
                                           ThreadErrorCase{EventType::WAIT_START, false},
                                           ThreadErrorCase{EventType::SCAN, false},
                                           ThreadErrorCase{EventType::BG_HANDLE_PC, false},
                                           ThreadErrorCase{EventType::BG_DELETE_QMF, false}),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param.type)); });

TEST_F(EventTest, StopRequestDuringTheRestartWaitEndsTheThreadAndQueuesNothing) {
  LogCapture log;
  queue->push_event(std::make_shared<ProbeEvent>(EventType::CHECK_TRANS, "stale"));
  auto failing = std::make_shared<ProbeEvent>(EventType::IDLE, "failing", true,
                                              [] { throw std::runtime_error("sensor link lost"); });
  failing->execute();
  // The request must fall into the wait, so the test holds back until the line that announces it
  // is logged.
  ASSERT_TRUE(eventually([&] { return log.contains("ERROR", "Restart the controller after 3 seconds"); }, 2s));
  stop::request();
  // Past the end of an uncut wait: a recovery that ignored the request would
  // have emptied the queue by now.
  std::this_thread::sleep_for(3500ms);
  // Comes after the sleep, since a reset made earlier could hide the request from the waiting
  // thread; without it, later tests would start with a stop pending.
  stop::reset_for_testing();
  EXPECT_EQ(queue->event_count(), 1u);
  EXPECT_EQ(name_of(queue->get_event(0)), "stale");
}

// Sanitizer builds bring their own allocator, which keeps its free pages
// by its own rules: there is no glibc heap to look at.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// The private dirty memory of this process, in KiB.
long private_dirty_kib() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    // The label is 14 characters long; stol skips the blanks after it and stops before the unit,
    // so "Private_Dirty:   1234 kB" gives 1234.
    if (line.rfind("Private_Dirty:", 0) == 0) return std::stol(line.substr(14));
  }
  // No such file or no such line; the caller's check for a value above 0 then fails the test.
  return -1;
}

// A failed job's heap goes back on the restart, as a finished job's does at
// its clean-up: free pages in the middle of the heap stay resident until
// something hands them back.
TEST_F(EventTest, TheRestartAfterAFailedJobGivesItsFreeHeapBack) {
  constexpr std::size_t kBlocks = 16 * 1024, kBlock = 4000;  // about 64 MB, each block below mmap's threshold
  std::vector<char*> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
    ASSERT_NE(blocks.back(), nullptr);
    // Pages count as dirty once written to, so malloc alone would leave little to measure.
    std::memset(blocks.back(), static_cast<int>(i), kBlock);
  }
  // Allocated last, it keeps the heap's top where it is.
  std::unique_ptr<char, decltype(&std::free)> pin(static_cast<char*>(std::malloc(kBlock)), &std::free);
  std::memset(pin.get(), 1, kBlock);
  for (char* b : blocks) std::free(b);
  const long before = private_dirty_kib();
  ASSERT_GT(before, 0);

  ErrorRecovery how;
  how.failed = EventType::UPLOAD_FILE;
  // Replaces the real wait, so the test does not spend 3 seconds; after true, the recovery goes on
  // to queue the idle event.
  how.sleep = [](std::chrono::milliseconds) { return true; };
  EXPECT_TRUE(recover_from_error(std::make_exception_ptr(std::runtime_error("upload failed")), how));
  // 16384 blocks of 4000 bytes are 64000 KiB; asking for more than 49152 leaves room for pages
  // that stay in use.
  EXPECT_GT(before - private_dirty_kib(), 48 * 1024) << "KiB given back of about 64 MiB freed";
  EXPECT_EQ(name_of(queue->get_event(0)), "fresh idle");
}

#endif

TEST_F(EventTest, ErrorThatIsNoStdExceptionDoesNotEndTheProcess) {
  LogCapture log;
  // An int has no what(), so the log says "unknown error". An exception that left the thread's
  // function would call std::terminate and end the whole test run.
  auto e = std::make_shared<ProbeEvent>(EventType::SCAN, "odd", true, [] { throw 42; });
  e->execute();
  ASSERT_TRUE(eventually([&] { return log.contains("ERROR", "Unexpected error: unknown error"); }, 2s));
}

}  // namespace
}  // namespace zembra
