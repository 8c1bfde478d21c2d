#include "events/on_idle.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "cloud/cloud_api.h"
#include "core/config.h"
#include "core/shared_state.h"
#include "event_fixture.h"
#include "events/on_check_transaction.h"
#include "events/on_delete_qmf.h"

namespace zembra::events {
namespace {

using evtest::CloudEventsTest;
using evtest::run_direct;
using nlohmann::json;
using std::chrono::milliseconds;
using testing::Reply;

constexpr const char* kIdlePath = "/api/v1/scanners/dev-1/idle";

// A loopback port that is bound but does not listen, so that a connection
// to it is refused, for as long as the object lives.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  std::string url() const { return "https://cloud.localhost:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A wait after the n-th failed poll in a row: 1 s doubling, plus at most a fifth.
bool paced(milliseconds wait, int base_ms) {
  return wait >= milliseconds(base_ms) && wait <= milliseconds(base_ms + base_ms / 5);
}

class OnIdleTest : public CloudEventsTest {
 protected:
  void answer(const Reply& reply) { service->on("POST", kIdlePath, reply); }
};

// What one reply leads to: the events queued at once (type, record kind and
// tid), the delayed ones, and the settings stored.
struct Expected {
  EventType type;
  const char* record;  // "scan", "generic" or "none"
  std::string tid;
};

std::string kind_of(const std::shared_ptr<Transaction>& t) {
  if (!t) return "none";
  if (std::dynamic_pointer_cast<ScanTransaction>(t)) return "scan";
  return "generic";
}

TEST_F(OnIdleTest, DispatchOfTheReply) {
  const shared_state::ScannerSettings before{"Old name", "old-pass", std::string("Europe/Berlin")};
  struct Case {
    const char* name;
    Reply reply;
    std::vector<Expected> queued;
    shared_state::ScannerSettings settings_after;
    std::vector<std::string> extra_lines;  // lines besides the start and result lines
  };
  const std::vector<Case> cases = {
      {"scan with a tid",
       Reply::json(200, {{"cmd", 2}, {"tid", "abc"}}),
       {{EventType::WAIT_START, "scan", "abc"}},
       before,
       {"INFO Start scan transction: abc"}},
      {"scan without a tid", Reply::json(200, {{"cmd", 2}}), {{EventType::CLEANUP, "none", ""}}, before, {}},
      {"scan with an empty tid",
       Reply::json(200, {{"cmd", 2}, {"tid", ""}}),
       {{EventType::CLEANUP, "none", ""}},
       before,
       {}},
      {"scan with a tid that is no text",
       Reply::json(200, {{"cmd", 2}, {"tid", 17}}),
       {{EventType::CLEANUP, "none", ""}},
       before,
       {}},
      {"3 holds the scan bit but is no command",
       Reply::json(200, {{"cmd", 3}, {"tid", "abc"}}),
       {{EventType::CLEANUP, "none", ""}},
       before,
       {}},
      {"calibration",
       Reply::json(200, {{"cmd", 4}, {"tid", "c-1"}}),
       {{EventType::CALIB, "generic", "c-1"}},
       before,
       {"INFO Start calibrate transction: c-1"}},
      {"calibration without a tid", Reply::json(200, {{"cmd", 4}}), {{EventType::CLEANUP, "none", ""}}, before, {}},
      {"sensor test",
       Reply::json(200, {{"cmd", 16}, {"tid", "s-1"}}),
       {{EventType::TEST, "generic", "s-1"}},
       before,
       {"INFO Start test sensor transction: s-1"}},
      {"settings without a time zone",
       Reply::json(200, {{"cmd", 8}, {"settings", {{"name", "Scanner Ü"}, {"wifi_pwd", "new-pass"}}}}),
       {{EventType::CLEANUP, "none", ""}},
       {"Scanner Ü", "new-pass", std::nullopt},
       {"DEBUG Got scanner name: Scanner Ü, wifi pwd: ****, timezone: None"}},
      {"settings with a time zone",
       Reply::json(200, {{"cmd", 8}, {"settings", {{"name", "A"}, {"wifi_pwd", "p"}, {"timezone", "Asia/Tokyo"}}}}),
       {{EventType::CLEANUP, "none", ""}},
       {"A", "p", std::string("Asia/Tokyo")},
       {"DEBUG Got scanner name: A, wifi pwd: ****, timezone: Asia/Tokyo"}},
      {"settings whose name is a number",
       Reply::json(200, {{"cmd", 8}, {"settings", {{"name", 42}, {"wifi_pwd", "p"}}}}),
       {{EventType::CLEANUP, "none", ""}},
       {"42", "p", std::nullopt},
       {"DEBUG Got scanner name: 42, wifi pwd: ****, timezone: None",
        "ERROR Failed to encode device name to utf8, name: 42"}},
      {"settings without a pass phrase",
       Reply::json(200, {{"cmd", 8}, {"settings", {{"name", "A"}}}}),
       {{EventType::CLEANUP, "none", ""}},
       before,
       {}},
      {"settings whose pass phrase is no text",
       Reply::json(200, {{"cmd", 8}, {"settings", {{"name", "A"}, {"wifi_pwd", 5}}}}),
       {{EventType::CLEANUP, "none", ""}},
       before,
       {}},
      {"settings command without settings",
       Reply::json(200, {{"cmd", 8}}),
       {{EventType::CLEANUP, "none", ""}},
       before,
       {}},
      {"settings that are no object",
       Reply::json(200, {{"cmd", 8}, {"settings", "A"}}),
       {{EventType::CLEANUP, "none", ""}},
       before,
       {}},
      {"logs: the upload runs before the clean-up",
       Reply::json(200, {{"cmd", 32}}),
       {{EventType::SEND_FEEDBACK, "none", ""}, {EventType::CLEANUP, "none", ""}},
       before,
       {}},
      {"VPN without a tid",
       Reply::json(200, {{"cmd", 64}, {"host", "h"}, {"username", "u"}, {"password", "pw"}, {"openvpn_conf_url", ""}}),
       {{EventType::CONNECT_VPN, "generic", ""}},
       before,
       {}},
      {"VPN without a password",
       Reply::json(200, {{"cmd", 64}, {"host", "h"}, {"username", "u"}, {"openvpn_conf_url", ""}}),
       {{EventType::CLEANUP, "none", ""}},
       before,
       {}},
      {"idle", Reply::json(200, {{"cmd", 1}}), {{EventType::CLEANUP, "none", ""}}, before, {}},
      {"unknown code", Reply::json(200, {{"cmd", 128}, {"tid", "x"}}), {{EventType::CLEANUP, "none", ""}}, before, {}},
      {"no cmd", Reply::json(200, {{"tid", "x"}}), {{EventType::CLEANUP, "none", ""}}, before, {}},
      {"cmd as text", Reply::json(200, {{"cmd", "2"}, {"tid", "x"}}), {{EventType::CLEANUP, "none", ""}}, before, {}},
      {"cmd as a fraction",
       Reply::json(200, {{"cmd", 2.0}, {"tid", "x"}}),
       {{EventType::CLEANUP, "none", ""}},
       before,
       {}},
      {"poll refused", Reply::text(500, "busy"), {{EventType::CLEANUP, "none", ""}}, before, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shared_state::set_scanner_settings(before.name, before.wifi_pwd, before.timezone);
    answer(c.reply);
    log.clear();

    run_direct<OnIdle>();

    auto queued = drain();
    ASSERT_EQ(queued.size(), c.queued.size());
    for (std::size_t i = 0; i < queued.size(); ++i) {
      EXPECT_EQ(queued[i]->type(), c.queued[i].type) << i;
      EXPECT_EQ(kind_of(queued[i]->args().trans), c.queued[i].record) << i;
      if (auto t = queued[i]->args().trans) {
        EXPECT_EQ(t->tid, c.queued[i].tid);
        EXPECT_EQ(t->scanner_id, "dev-1");
      }
    }
    auto delayed = take_delayed();
    if (c.queued[0].type == EventType::WAIT_START) {
      ASSERT_EQ(delayed.size(), 2u);
      EXPECT_EQ(delayed[0].event->type(), EventType::CHECK_TRANS);
      EXPECT_EQ(delayed[0].delay_millis, config::FIRST_CHECK_TRANS_INTERVAL);
      EXPECT_EQ(delayed[1].event->type(), EventType::TIMEOUT);
      EXPECT_EQ(delayed[1].delay_millis, config::TRANS_TIMEOUT_INTERVAL);
      EXPECT_EQ(delayed[0].event->args().trans, queued[0]->args().trans) << "one record for the three";
      EXPECT_EQ(delayed[1].event->args().trans, queued[0]->args().trans);
    } else {
      EXPECT_TRUE(delayed.empty());
    }
    EXPECT_EQ(shared_state::get_scanner_settings(), c.settings_after);
    EXPECT_FALSE(shared_state::is_scanner_idling());

    std::vector<std::string> rest;
    for (const auto& line : log.lines()) {
      if (line.starts_with("INFO Start idling") || line.starts_with("DEBUG Idle got result") ||
          line.starts_with("WARNING Error: ")) {
        continue;
      }
      rest.push_back(line);
    }
    EXPECT_EQ(rest, c.extra_lines);
  }
}

TEST_F(OnIdleTest, TheVpnRowHandsOnTheFourValuesUnchanged) {
  answer(Reply::json(200, {{"cmd", 64},
                           {"tid", "v-1"},
                           {"host", "vpn.example"},
                           {"username", 7},
                           {"password", "pw"},
                           {"openvpn_conf_url", nullptr}}));
  run_direct<OnIdle>();
  auto queued = drain();
  ASSERT_EQ(types(queued), std::vector{EventType::CONNECT_VPN});
  const EventArgs& a = queued[0]->args();
  EXPECT_EQ(a.trans->tid, "v-1");
  EXPECT_EQ(a.host, "vpn.example");
  EXPECT_EQ(a.username, 7);
  EXPECT_EQ(a.password, "pw");
  EXPECT_TRUE(a.openvpn_conf_url.is_null());
}

TEST_F(OnIdleTest, PollsWithTheSharedValuesAndLogsNoSecret) {
  shared_state::set_scanner_settings("Scanner Ü", "wifi-secret", std::nullopt);
  shared_state::set_session_key("session-secret");
  answer(Reply::json(
      200, {{"cmd", 8}, {"password", "vpn-secret"}, {"settings", {{"name", "B"}, {"wifi_pwd", "new-wifi-secret"}}}}));

  run_direct<OnIdle>();

  auto requests = requests_to(kIdlePath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json(), (json{{"session_key", "session-secret"},
                                      {"name", "Scanner Ü"},
                                      {"wifi_pwd", "wifi-secret"},
                                      {"timezone", nullptr}}));
  auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "INFO Start idling with uuid: dev-1, session key: ****, name: Scanner Ü, wifi_pwd: ****, "
            "timezone: None");
  EXPECT_EQ(lines[1],
            "DEBUG Idle got result: 1, cmd: 8, body: "
            "{\"cmd\":8,\"password\":\"****\",\"settings\":{\"name\":\"B\",\"wifi_pwd\":\"****\"}}");
  for (const auto& line : lines) {
    for (const char* secret : {"session-secret", "wifi-secret", "vpn-secret", "new-wifi-secret"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST_F(OnIdleTest, ARefusedPollIsLoggedWithZeroAndMinusOne) {
  answer(Reply::text(500, "down"));
  run_direct<OnIdle>();
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"INFO Start idling with uuid: dev-1, session key: ****, name: , wifi_pwd: ****, "
                                      "timezone: None",
                                      "WARNING Error: 500 down", "DEBUG Idle got result: 0, cmd: -1, body: None"}));
}

TEST(FailedPollWaitTest, DoublesFromOneSecondUpToAMinuteWithAFifthOfJitter) {
  struct Case {
    int failures;
    double jitter;
    milliseconds wait;
  } cases[] = {{1, 0.0, milliseconds(1000)},    {2, 0.0, milliseconds(2000)},  {3, 0.5, milliseconds(4400)},
               {6, 0.0, milliseconds(32000)},   {7, 0.0, milliseconds(60000)}, {7, 0.999, milliseconds(71988)},
               {1000, 0.0, milliseconds(60000)}};
  for (const Case& c : cases) EXPECT_EQ(failed_poll_wait(c.failures, c.jitter), c.wait) << c.failures;
}

TEST_F(OnIdleTest, RefusedPollsBackOffAndA200EndsTheBackOff) {
  answer(Reply::text(500, "busy"));
  for (int i = 0; i < 3; ++i) run_direct<OnIdle>();
  auto waits = take_failed_poll_waits();
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_TRUE(paced(waits[0], 1000)) << waits[0].count();
  EXPECT_TRUE(paced(waits[1], 2000)) << waits[1].count();
  EXPECT_TRUE(paced(waits[2], 4000)) << waits[2].count();
  EXPECT_EQ(types(drain()), std::vector<EventType>(3, EventType::CLEANUP)) << "each cycle still ends in a clean-up";

  answer(Reply::json(200, {{"cmd", 1}}));
  run_direct<OnIdle>();
  EXPECT_TRUE(take_failed_poll_waits().empty()) << "a poll answered 200 keeps its pace";
  answer(Reply::text(500, "busy"));
  run_direct<OnIdle>();
  waits = take_failed_poll_waits();
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_TRUE(paced(waits[0], 1000)) << "the 200 ended the back-off: " << waits[0].count();
}

// A poll that fails on the way goes to the error recovery, which waits as
// after a refusal; both kinds count in one run of failures.
TEST_F(OnIdleTest, FailedPollsOfBothKindsFollowOneScheduleThatA200Resets) {
  ClosedPort closed;
  cloud_api::testing::TimeLimits limits;
  limits.long_poll = milliseconds(300);
  cloud_api::testing::set_time_limits(limits);
  struct RestoreLimits {
    ~RestoreLimits() { cloud_api::testing::set_time_limits(std::nullopt); }
  } restore;
  struct Step {
    const char* name;
    std::optional<Reply> reply;  // none: the poll goes to the closed port
    int base_ms;                 // of the wait; 0: none
    const char* error_kind;      // in the trace of a failure on the way; null otherwise
  };
  const std::vector<Step> steps = {
      {"refused connection", std::nullopt, 1000, "zembra::TransportError"},
      {"refused poll", Reply::text(500, "busy"), 2000, nullptr},
      {"dropped connection", Reply::drop(), 4000, "zembra::TransportError"},
      {"time-out", Reply::hang(), 8000, "zembra::TimeoutError"},
      {"accepted poll", Reply::json(200, {{"cmd", 1}}), 0, nullptr},
      {"refused poll after the 200", Reply::text(500, "busy"), 1000, nullptr},
      {"refused connection after it", std::nullopt, 2000, "zembra::TransportError"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    cloud_api::testing::set_domain_name(step.reply ? service->base_url() : closed.url());
    if (step.reply) answer(*step.reply);
    queue->push_event(std::make_shared<OnCheckTransaction>());  // stale
    queue->push_event(std::make_shared<OnDeleteQmf>());         // a background job
    log.clear();

    run_direct<OnIdle>();

    EXPECT_FALSE(shared_state::is_scanner_idling());
    auto waits = take_failed_poll_waits();
    if (step.base_ms == 0) {
      EXPECT_TRUE(waits.empty());
    } else {
      ASSERT_EQ(waits.size(), 1u);
      EXPECT_TRUE(paced(waits[0], step.base_ms)) << waits[0].count();
    }
    const std::vector<std::string> errors = log.messages("ERROR");
    if (!step.error_kind) {
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(types(drain()), (std::vector{EventType::CHECK_TRANS, EventType::BG_DELETE_QMF, EventType::CLEANUP}));
      continue;
    }
    // The recovery's lines, its restart with the background job kept.
    ASSERT_EQ(errors.size(), 4u) << ::testing::PrintToString(errors);
    EXPECT_EQ(errors[0], "Unexpected error when executing event: 1");
    EXPECT_TRUE(errors[1].starts_with("Unexpected error: ")) << errors[1];
    EXPECT_TRUE(errors[2].starts_with(std::string("Traceback: ") + step.error_kind + ": ")) << errors[2];
    const std::string restart = "Restart the controller after ";
    ASSERT_TRUE(errors[3].starts_with(restart) && errors[3].ends_with(" seconds")) << errors[3];
    EXPECT_NEAR(std::stod(errors[3].substr(restart.size())) * 1000, static_cast<double>(waits[0].count()), 0.5)
        << errors[3];
    EXPECT_EQ(types(drain()), (std::vector{EventType::BG_DELETE_QMF, EventType::IDLE}));
  }
}

// An idle event that comes while a cycle waits after a failed poll (the main
// loop's recovery queues one after an error in another event) stops at the
// guard: one chain polls, and it keeps its pace.
TEST_F(OnIdleTest, AnIdleEventDuringTheWaitAfterAFailedPollStartsNoSecondChain) {
  struct Case {
    const char* name;
    Reply reply;
    EventType next;  // what the cycle queues after its wait
  };
  const std::vector<Case> cases = {
      {"refused poll", Reply::text(500, "busy"), EventType::CLEANUP},
      {"poll failed on the way", Reply::drop(), EventType::IDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    service->clear_requests();
    log.clear();
    // The first wait holds until the test has run the second idle event.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    std::vector<milliseconds> waits;
    set_failed_poll_sleep_for_testing([&, released](milliseconds wait) {
      bool first;
      {
        std::lock_guard lock(mutex);
        waits.push_back(wait);
        first = waits.size() == 1;
      }
      if (first) {
        entered.set_value();
        released.wait();
      }
      return true;
    });

    std::make_shared<OnIdle>()->execute();
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(shared_state::is_scanner_idling()) << "the waiting cycle still owns the poll";
    run_direct<OnIdle>();
    EXPECT_TRUE(log.contains("WARNING", "Scanner is already idling, but got another idle event"));
    EXPECT_EQ(requests_to(kIdlePath).size(), 1u) << "a second chain polled";
    EXPECT_EQ(queue->event_count(), 0u);
    release.set_value();

    // Plays the main loop until four more cycles have started.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int cycles = 1; cycles < 5 && std::chrono::steady_clock::now() < deadline;) {
      EventPtr e = queue->get_event(0.05);
      if (!e) continue;
      if (e->type() == EventType::IDLE) ++cycles;
      e->execute();
    }
    ASSERT_TRUE(eventually([&] { return queue->event_count() == 1 && !shared_state::is_scanner_idling(); }));
    EXPECT_EQ(types(drain()), std::vector{c.next});
    EXPECT_EQ(requests_to(kIdlePath).size(), 5u);
    const auto warnings = log.messages("WARNING");
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Scanner is already idling, but got another idle event"), 1);
    std::lock_guard lock(mutex);
    ASSERT_EQ(waits.size(), 5u) << "one wait per poll";
    for (std::size_t i = 0; i < waits.size(); ++i) {
      EXPECT_TRUE(paced(waits[i], 1000 << i)) << i << ": " << waits[i].count();
    }
  }
}

TEST_F(OnIdleTest, AStopDuringTheWaitAfterAFailedPollEndsTheCycleWithNothingQueued) {
  set_failed_poll_sleep_for_testing([](milliseconds) { return false; });  // as the stop request does
  for (const Reply& reply : {Reply::text(500, "busy"), Reply::drop()}) {
    answer(reply);
    queue->push_event(std::make_shared<OnCheckTransaction>());
    log.clear();
    run_direct<OnIdle>();
    EXPECT_EQ(types(drain()), std::vector{EventType::CHECK_TRANS}) << "nothing queued, nothing removed";
    EXPECT_FALSE(shared_state::is_scanner_idling());
  }
}

TEST_F(OnIdleTest, WithoutDeviceIdOrSessionKeyNothingIsSentAndTheFlagIsClear) {
  struct Case {
    const char* name;
    std::optional<std::string> uuid, key;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no device id", std::nullopt, "key-1", "Could not get scanner uuid"},
      {"empty device id", "", "key-1", "Could not get scanner uuid"},
      {"no session key", "dev-1", std::nullopt, "Could not get session key"},
      {"empty session key", "dev-1", "", "Could not get session key"},
  };
  answer(Reply::json(200, {{"cmd", 1}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shared_state::set_scanner_uuid(c.uuid);
    shared_state::set_session_key(c.key);
    try {
      run_direct<OnIdle>();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_FALSE(shared_state::is_scanner_idling());
    EXPECT_TRUE(drain().empty());
  }
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(OnIdleTest, ASecondCycleWhileOnePollsStopsAtTheGuard) {
  answer(Reply::json(200, {{"cmd", 1}}).after(std::chrono::milliseconds(400)));
  std::make_shared<OnIdle>()->execute();  // polls on its own thread
  ASSERT_TRUE(eventually([&] { return !service->requests().empty(); }));
  EXPECT_TRUE(shared_state::is_scanner_idling());

  run_direct<OnIdle>();
  EXPECT_TRUE(log.contains("WARNING", "Scanner is already idling, but got another idle event"));
  EXPECT_TRUE(shared_state::is_scanner_idling()) << "still owned by the first cycle";

  EventPtr e = queue->get_event(5);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type(), EventType::CLEANUP);
  EXPECT_EQ(queue->event_count(), 0u) << "the second cycle queued nothing";
  EXPECT_TRUE(eventually([] { return !shared_state::is_scanner_idling(); }));
  EXPECT_EQ(service->requests().size(), 1u);
}

TEST_F(OnIdleTest, TheCycleAfterTheCleanupPollsAsSoonAsTheMainLoopRunsIt) {
  // A large reply keeps the finished cycle's thread busy for a while after it
  // queued its clean-up, so the main loop can get to the next cycle first.
  json pad = json::array();
  for (int i = 0; i < 400000; ++i) pad.push_back(0);  // 0.8 MB: under the 1 MiB reply bound
  answer(Reply::json(200, {{"cmd", 1}, {"pad", pad}}));
  pad = nullptr;
  queue->push_event(std::make_shared<OnIdle>());

  EventPtr first = queue->get_event(0);
  ASSERT_TRUE(first);
  first->execute();
  EventPtr next = run_until(EventType::IDLE);  // runs the clean-up on this thread
  ASSERT_TRUE(next);
  next->execute();

  ASSERT_TRUE(eventually([&] { return service->requests().size() == 2 || log.any_contains("already idling"); }));
  ASSERT_FALSE(log.any_contains("already idling")) << "the idle polling would end here";
  EXPECT_EQ(service->requests().size(), 2u);
  EventPtr cleanup = queue->get_event(10);
  ASSERT_TRUE(cleanup);
  EXPECT_EQ(cleanup->type(), EventType::CLEANUP);
}

TEST_F(OnIdleTest, OfCyclesStartedTogetherExactlyOnePolls) {
  answer(Reply::json(200, {{"cmd", 1}}).after(std::chrono::milliseconds(200)));
  std::atomic<bool> go = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      run_direct<OnIdle>();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(service->requests().size(), 1u);
  EXPECT_EQ(log.messages("WARNING").size(), 7u);
  EXPECT_EQ(types(drain()), std::vector{EventType::CLEANUP});
}

TEST_F(OnIdleTest, AFailedPollOnItsOwnThreadRestartsTheIdlePolling) {
  answer(Reply::drop());
  queue->push_event(std::make_shared<OnIdle>());
  EventPtr first = queue->get_event(0);
  first->execute();
  // The event base's recovery: 3 s, the queue emptied, a fresh OnIdle.
  EventPtr next = queue->get_event(8);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type(), EventType::IDLE);
  EXPECT_NE(next, first);
  EXPECT_TRUE(log.any_contains("Unexpected error when executing event: 1"));
}

}  // namespace
}  // namespace zembra::events
