#include "events/on_idle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cloud/cloud_api.h"
#include "cloud/errors.h"
#include "core/config.h"
#include "core/shared_state.h"
#include "event_fixture.h"

namespace zembra::events {
namespace {

using evtest::CloudEventsTest;
using evtest::run_direct;
using nlohmann::json;
using testing::Reply;

constexpr const char* kIdlePath = "/api/v1/scanners/dev-1/idle";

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

TEST(RefusedPollWaitTest, DoublesFromOneSecondUpToAMinuteWithAFifthOfJitter) {
  using std::chrono::milliseconds;
  struct Case {
    int refusals;
    double jitter;
    milliseconds wait;
  } cases[] = {{1, 0.0, milliseconds(1000)},    {2, 0.0, milliseconds(2000)},  {3, 0.5, milliseconds(4400)},
               {6, 0.0, milliseconds(32000)},   {7, 0.0, milliseconds(60000)}, {7, 0.999, milliseconds(71988)},
               {1000, 0.0, milliseconds(60000)}};
  for (const Case& c : cases) EXPECT_EQ(refused_poll_wait(c.refusals, c.jitter), c.wait) << c.refusals;
}

TEST_F(OnIdleTest, RefusedPollsBackOffAndA200EndsTheBackOff) {
  using std::chrono::milliseconds;
  auto within = [](milliseconds wait, int base_ms) {
    return wait >= milliseconds(base_ms) && wait <= milliseconds(base_ms + base_ms / 5);
  };
  answer(Reply::text(500, "busy"));
  for (int i = 0; i < 3; ++i) run_direct<OnIdle>();
  auto waits = take_refused_poll_waits();
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_TRUE(within(waits[0], 1000)) << waits[0].count();
  EXPECT_TRUE(within(waits[1], 2000)) << waits[1].count();
  EXPECT_TRUE(within(waits[2], 4000)) << waits[2].count();
  EXPECT_EQ(types(drain()), std::vector<EventType>(3, EventType::CLEANUP)) << "each cycle still ends in a clean-up";

  answer(Reply::json(200, {{"cmd", 1}}));
  run_direct<OnIdle>();
  EXPECT_TRUE(take_refused_poll_waits().empty()) << "a poll answered 200 keeps its pace";
  answer(Reply::text(500, "busy"));
  run_direct<OnIdle>();
  waits = take_refused_poll_waits();
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_TRUE(within(waits[0], 1000)) << "the 200 ended the back-off: " << waits[0].count();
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

TEST_F(OnIdleTest, APollThatFailsOrTimesOutClearsTheFlagAndQueuesNothing) {
  answer(Reply::drop());
  EXPECT_THROW(run_direct<OnIdle>(), std::exception);
  EXPECT_FALSE(shared_state::is_scanner_idling());
  EXPECT_TRUE(drain().empty());

  cloud_api::testing::TimeLimits limits;
  limits.long_poll = std::chrono::milliseconds(300);
  cloud_api::testing::set_time_limits(limits);
  answer(Reply::hang());
  EXPECT_THROW(run_direct<OnIdle>(), TimeoutError);
  cloud_api::testing::set_time_limits(std::nullopt);
  EXPECT_FALSE(shared_state::is_scanner_idling());
  EXPECT_TRUE(drain().empty());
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
