/*
 * Drives the event queue with named probe events: a test pushes names, takes them back with
 * get_event and compares order, count and timing. A take hands out the head of the queue, or null
 * when the timeout passes or a stop is requested, so several tests also measure elapsed time to
 * tell these endings apart. Delayed pushes wait outside the queue on a timer thread and join the
 * tail when due. Until then neither the count nor the removals see them.
 */
#include "core/handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/stop.h"
#include "test_events.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using testing::name_of;
using testing::probe;
using Clock = std::chrono::steady_clock;

// Takes with a zero timeout until the first null, so a delayed push that is not yet due is missing
// from the result. The queue is empty afterwards.
std::vector<std::string> drain(Handler& h) {
  std::vector<std::string> names;
  while (EventPtr e = h.get_event(0)) names.push_back(name_of(e));
  return names;
}

TEST(HandlerTest, EventsComeOutInTheOrderTheyWentIn) {
  auto h = Handler::create();
  for (const char* n : {"a", "b", "c", "d"}) h->push_event(probe(EventType::IDLE, n));
  EXPECT_EQ(h->event_count(), 4u);
  EXPECT_EQ(drain(*h), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(h->event_count(), 0u);
}

TEST(HandlerTest, EmptyQueueWithZeroTimeoutReturnsNoneAtOnce) {
  auto h = Handler::create();
  auto start = Clock::now();
  EXPECT_EQ(h->get_event(0), nullptr);
  EXPECT_LT(Clock::now() - start, 50ms);
}

TEST(HandlerTest, TimeoutIsMeasuredFromTheCall) {
  auto h = Handler::create();
  auto start = Clock::now();
  // The take's timeout is in seconds, 0.3 being 300 ms, whereas push_event_delayed counts in
  // milliseconds.
  EXPECT_EQ(h->get_event(0.3), nullptr);
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);
}

TEST(HandlerTest, PushFromAnotherThreadWakesAWaitingTakeAtOnce) {
  auto h = Handler::create();
  std::thread pusher([&] {
    std::this_thread::sleep_for(100ms);
    h->push_event(probe(EventType::SCAN, "late"));
  });
  auto start = Clock::now();
  EventPtr e = h->get_event(10);
  auto waited = Clock::now() - start;
  // The join comes before the ASSERT, which returns from the test when it fails: destroying a
  // thread that is still joinable would end the process.
  pusher.join();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(name_of(e), "late");
  // The push comes about 100 ms in and the timeout is 10 s, so a bound of 2 s fails a take that
  // sleeps on until its timeout.
  EXPECT_LT(waited, 2s);
}

TEST(HandlerTest, NegativeTimeoutIsRefused) {
  auto h = Handler::create();
  EXPECT_THROW(h->get_event(-1), std::invalid_argument);
}

TEST(HandlerTest, RemoveEventsDropsOneTypeAndKeepsTheOthersInOrder) {
  auto h = Handler::create();
  h->push_event(probe(EventType::TIMEOUT, "timeout"));
  h->push_event(probe(EventType::CHECK_TRANS, "check1"));
  h->push_event(probe(EventType::IDLE, "idle"));
  h->push_event(probe(EventType::CHECK_TRANS, "check2"));
  h->remove_events(EventType::CHECK_TRANS);
  EXPECT_EQ(drain(*h), (std::vector<std::string>{"timeout", "idle"}));

  h->push_event(probe(EventType::IDLE, "x"));
  h->push_event(probe(EventType::SCAN, "y"));
  // Nothing of this type is queued now, so the removal must leave both events alone.
  h->remove_events(EventType::CHECK_TRANS);
  EXPECT_EQ(drain(*h), (std::vector<std::string>{"x", "y"}));
}

TEST(HandlerTest, DelayedEventIsInvisibleUntilDueThenLandsAtTheTail) {
  auto h = Handler::create();
  auto start = Clock::now();
  h->push_event_delayed(probe(EventType::CHECK_TRANS, "delayed"), 400);
  EXPECT_LT(Clock::now() - start, 50ms) << "a delayed push returns at once";

  h->push_event(probe(EventType::IDLE, "a"));
  h->push_event(probe(EventType::IDLE, "b"));
  h->push_event(probe(EventType::IDLE, "c"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h->event_count(), 3u) << "a sleeping push is not counted";
  // Both removals run some 50 ms in, long before the delayed event is due at 400 ms. The first
  // finds nothing of its type in the queue, the second drops a, b and c.
  h->remove_events(EventType::CHECK_TRANS);
  h->remove_all_events();
  EXPECT_EQ(h->event_count(), 0u);
  h->push_event(probe(EventType::IDLE, "before"));

  EXPECT_EQ(name_of(h->get_event(0)), "before");
  // The queue is empty again, so this take waits out the rest of the 400 ms.
  EventPtr e = h->get_event(5);
  ASSERT_NE(e, nullptr) << "removals do not reach a sleeping push";
  EXPECT_EQ(name_of(e), "delayed");
  EXPECT_GE(Clock::now() - start, 400ms);
}

TEST(HandlerTest, DelayedEventKeepsTheQueueAlive) {
  // A weak pointer watches the handler without keeping it alive. Once the block ends, only the
  // pending push can hold it.
  std::weak_ptr<Handler> weak;
  {
    auto h = Handler::create();
    weak = h;
    h->push_event_delayed(probe(EventType::IDLE, "x"), 100);
  }
  EXPECT_FALSE(weak.expired());
  auto deadline = Clock::now() + 5s;
  while (!weak.expired() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired()) << "released once the push has landed";
}

TEST(HandlerTest, EmptyingAllButSomeTypesKeepsThoseInOrder) {
  auto h = Handler::create();
  h->push_event(probe(EventType::SCANNED, "a"));
  h->push_event(probe(EventType::BG_HANDLE_PC, "pc-1"));
  h->push_event(probe(EventType::IDLE, "b"));
  h->push_event(probe(EventType::BG_DELETE_QMF, "del"));
  h->push_event(probe(EventType::BG_HANDLE_PC, "pc-2"));
  h->remove_all_events_except({EventType::BG_HANDLE_PC, EventType::BG_DELETE_QMF});
  EXPECT_EQ(drain(*h), (std::vector<std::string>{"pc-1", "del", "pc-2"}));
}

// Linux shows one directory entry here for each thread of the calling process.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(HandlerTest, DelayedPushesShareOneTimerThreadAndLandByDueTime) {
  auto h = Handler::create();
  std::thread([] {}).join();  // a sanitizer's helper thread starts with the first thread
  const std::size_t before = thread_count();
  // Forty events due at 400 ms go in before the one due at 100 ms, so landing in push order would
  // give "late" first.
  for (int i = 0; i < 40; ++i) h->push_event_delayed(probe(EventType::BG_DELETE_QMF, "late"), 400);
  h->push_event_delayed(probe(EventType::CHECK_TRANS, "early"), 100);
  EXPECT_LE(thread_count(), before + 1) << "one timer thread for every pending push";

  EventPtr first = h->get_event(5);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(name_of(first), "early") << "a later push due sooner lands first";
  // Stops at 40 or at the first take that times out, so a lost push shows as a lower count and not
  // as a hang.
  std::size_t late = 0;
  while (late < 40 && h->get_event(5)) ++late;
  EXPECT_EQ(late, 40u);
  auto deadline = Clock::now() + 5s;
  while (thread_count() > before && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(thread_count(), before) << "the timer thread ends once nothing is pending";
}

TEST(HandlerTest, StopRequestEndsTheWaitAtOnce) {
  stop::reset_for_testing();
  auto h = Handler::create();
  std::thread signaller([] {
    std::this_thread::sleep_for(100ms);
    stop::request();
  });
  auto start = Clock::now();
  // Null is also the answer to a timeout, so the time check below is what proves that the stop
  // ended the wait.
  EXPECT_EQ(h->get_event(10), nullptr);
  EXPECT_LT(Clock::now() - start, 2s);
  signaller.join();
  EXPECT_TRUE(stop::requested());
  // The stop flag outlives this handler and, left set, would reach later tests in the same
  // process.
  stop::reset_for_testing();
}

TEST(HandlerTest, ConcurrentPushersLoseNothingAndKeepEachOwnOrder) {
  auto h = Handler::create();
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        h->push_event(probe(EventType::IDLE, std::to_string(t) + ":" + std::to_string(i)));
    });
  }
  // Holds the number expected next from each pusher. Pushers may interleave freely, but "2:17" may
  // only arrive when next[2] is 17.
  std::vector<int> next(kThreads, 0);
  int taken = 0;
  while (taken < kThreads * kEach) {
    EventPtr e = h->get_event(5);
    ASSERT_NE(e, nullptr);
    std::string n = name_of(e);
    int t = std::stoi(n.substr(0, n.find(':')));
    int i = std::stoi(n.substr(n.find(':') + 1));
    EXPECT_EQ(i, next[t]++);
    ++taken;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(h->event_count(), 0u);
}

}  // namespace
}  // namespace zembra
