#include "events/on_idle.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "cloud/cloud_api.h"
#include "core/config.h"
#include "core/log.h"
#include "core/recovery.h"
#include "core/shared_state.h"
#include "core/stop.h"
#include "core/transaction.h"
#include "events/delayed_push.h"
#include "events/detail.h"
#include "events/on_calibrate.h"
#include "events/on_check_transaction.h"
#include "events/on_cleanup.h"
#include "events/on_connect_vpn.h"
#include "events/on_send_feedback.h"
#include "events/on_test_sensor.h"
#include "events/on_timeout.h"
#include "events/on_wait_start.h"

namespace zembra::events {
namespace {

using nlohmann::json;

// Failed polls in a row, of either kind; only one cycle polls at a time.
std::atomic<int> g_failed_polls{0};

std::mutex g_sleep_mutex;
std::function<bool(std::chrono::milliseconds)> g_sleep_hook;

bool failed_poll_sleep(std::chrono::milliseconds wait) {
  std::function<bool(std::chrono::milliseconds)> hook;
  {
    std::lock_guard lock(g_sleep_mutex);
    hook = g_sleep_hook;
  }
  return hook ? hook(wait) : stop::sleep_for(wait);
}

double random_jitter() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// Counts one more failed poll; the wait before the next cycle.
std::chrono::milliseconds next_failed_poll_wait() { return failed_poll_wait(++g_failed_polls, random_jitter()); }

// Clears the idling flag once the cycle no longer owns the poll, and on
// every way out of a cycle that owns it.
class IdlingFlag {
 public:
  IdlingFlag() = default;
  IdlingFlag(const IdlingFlag&) = delete;
  IdlingFlag& operator=(const IdlingFlag&) = delete;
  ~IdlingFlag() { release(); }
  void release() {
    if (held_) shared_state::set_scanner_idling(false);
    held_ = false;
  }

 private:
  bool held_ = true;
};

std::string text_of(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The command code when "cmd" is an integer; any other value matches no row.
std::optional<std::int64_t> command_of(const cloud_api::IdleResult& result) {
  if (!result.ok || !result.cmd) return std::nullopt;
  const json& cmd = *result.cmd;
  if (cmd.is_number_unsigned()) {
    auto u = cmd.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (cmd.is_number_integer()) return cmd.get<std::int64_t>();
  return std::nullopt;
}

// The "cmd" place of the result line: -1 after a failed poll, else the code,
// or the value's own text when it is no integer.
std::string command_text(const cloud_api::IdleResult& result) {
  if (!result.ok) return "-1";
  if (auto code = command_of(result)) return std::to_string(*code);
  return result.cmd ? text_of(*result.cmd) : std::string("None");
}

// The reply for the result line, with its secrets masked.
std::string masked_body(const cloud_api::IdleResult& result) {
  if (!result.ok) return "None";
  json body = result.body;
  if (body.is_object()) {
    if (body.contains("password")) body["password"] = "****";
    auto settings = body.find("settings");
    if (settings != body.end() && settings->is_object() && settings->contains("wifi_pwd")) {
      (*settings)["wifi_pwd"] = "****";
    }
  }
  return text_of(body);
}

// "tid" when it is a non-empty text; otherwise the empty text.
std::string tid_of(const json& body) {
  if (!body.is_object()) return "";
  auto tid = body.find("tid");
  if (tid == body.end() || !tid->is_string()) return "";
  return tid->get<std::string>();
}

// CMD_SET_SETTINGS: stores the reply's settings, which the main loop applies
// before the next cycle.
void update_settings(const json& settings) {
  auto name = settings.find("name");
  auto wifi_pwd = settings.find("wifi_pwd");
  if (name == settings.end() || wifi_pwd == settings.end() || !wifi_pwd->is_string()) return;
  std::optional<std::string> timezone;
  auto tz = settings.find("timezone");
  if (tz != settings.end() && tz->is_string()) timezone = tz->get<std::string>();
  ZLOG_DEBUG("Got scanner name: {}, wifi pwd: ****, timezone: {}", text_of(*name), detail::or_none(timezone));
  std::string stored_name;
  if (name->is_string()) {
    stored_name = name->get<std::string>();
  } else {
    // Kept as received, in its text form, so the device still has a name.
    stored_name = text_of(*name);
    ZLOG_ERROR("Failed to encode device name to utf8, name: {}", stored_name);
  }
  shared_state::set_scanner_settings(std::move(stored_name), wifi_pwd->get<std::string>(), std::move(timezone));
}

bool holds_all(const json& body, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (!body.contains(key)) return false;
  }
  return true;
}

}  // namespace

std::chrono::milliseconds failed_poll_wait(int failures, double jitter) {
  constexpr std::int64_t kFirstMs = 1000, kLongestMs = 60000;
  std::int64_t base = kFirstMs;
  for (int i = 1; i < failures && base < kLongestMs; ++i) base *= 2;
  base = std::min(base, kLongestMs);
  return std::chrono::milliseconds(base + static_cast<std::int64_t>(static_cast<double>(base) / 5 * jitter));
}

void set_failed_poll_sleep_for_testing(std::function<bool(std::chrono::milliseconds)> wait) {
  std::lock_guard lock(g_sleep_mutex);
  g_sleep_hook = std::move(wait);
  g_failed_polls = 0;
}

void OnIdle::handler(const EventArgs&) {
  // Test and set in one step: of two cycles that start together, one polls.
  if (!shared_state::try_set_scanner_idling()) {
    ZLOG_WARNING("Scanner is already idling, but got another idle event");
    return;
  }
  IdlingFlag owned;

  shared_state::ScannerSettings settings = shared_state::get_scanner_settings();
  std::optional<std::string> uuid = shared_state::get_scanner_uuid();
  std::optional<std::string> session_key = shared_state::get_session_key();
  if (!detail::is_set(uuid)) throw std::runtime_error("Could not get scanner uuid");
  if (!detail::is_set(session_key)) throw std::runtime_error("Could not get session key");
  const std::string& device_id = *uuid;

  ZLOG_INFO("Start idling with uuid: {}, session key: {}, name: {}, wifi_pwd: ****, timezone: {}", device_id, "****",
            settings.name, detail::or_none(settings.timezone));

  cloud_api::IdleResult result;
  try {
    result = cloud_api::idle(device_id, *session_key, settings.name, settings.wifi_pwd, settings.timezone);
  } catch (...) {
    // The recovery the event base would apply, paced like a refusal, with
    // the poll kept until the wait is over.
    ErrorRecovery how;
    how.failed = type();
    how.wait = next_failed_poll_wait();
    how.sleep = failed_poll_sleep;
    how.close_failed = [&] { owned.release(); };
    recover_from_error(std::current_exception(), how);
    return;
  }
  ZLOG_DEBUG("Idle got result: {}, cmd: {}, body: {}", result.ok ? 1 : 0, command_text(result), masked_body(result));

  if (!result.ok) {
    // Without a stop request the cycle ends as usual, only later.
    if (!failed_poll_sleep(next_failed_poll_wait())) return;
    owned.release();
    detail::queue<OnCleanup>(*this);
    return;
  }
  g_failed_polls = 0;
  // Before anything is queued: the clean-up that ends this cycle may bring
  // the next one to its guard while this thread is still on its way out.
  owned.release();
  dispatch(result, device_id);
}

void OnIdle::dispatch(const cloud_api::IdleResult& result, const std::string& device_id) {
  const json& body = result.body;
  const std::string tid = tid_of(body);
  const std::optional<std::int64_t> cmd = command_of(result);
  auto is = [&](int code) { return cmd && *cmd == code; };

  if (is(cloud_api::CMD_SCAN) && !tid.empty()) {
    ZLOG_INFO("Start scan transction: {}", tid);
    auto trans = std::make_shared<ScanTransaction>(device_id, tid);
    detail::queue<OnWaitStart>(*this, trans);
    detail::queue_delayed<OnCheckTransaction>(*this, config::FIRST_CHECK_TRANS_INTERVAL, trans);
    detail::queue_delayed<OnTimeout>(*this, config::TRANS_TIMEOUT_INTERVAL, trans);
  } else if (is(cloud_api::CMD_CALIBRATION) && !tid.empty()) {
    ZLOG_INFO("Start calibrate transction: {}", tid);
    auto trans = std::make_shared<GenericTransaction>(device_id, tid);
    detail::queue<OnCalibrate>(*this, trans);
  } else if (is(cloud_api::CMD_TEST_SENSOR) && !tid.empty()) {
    ZLOG_INFO("Start test sensor transction: {}", tid);
    auto trans = std::make_shared<GenericTransaction>(device_id, tid);
    detail::queue<OnTestSensor>(*this, trans);
  } else if (is(cloud_api::CMD_SET_SETTINGS) && body.contains("settings") && body["settings"].is_object()) {
    update_settings(body["settings"]);
    detail::queue<OnCleanup>(*this);
  } else if (is(cloud_api::CMD_REPORT_LOGS)) {
    // The upload runs before the clean-up empties the queue.
    detail::queue<OnSendFeedback>(*this);
    detail::queue<OnCleanup>(*this);
  } else if (is(cloud_api::CMD_CONNECT_VPN)) {
    if (holds_all(body, {"host", "username", "password", "openvpn_conf_url"})) {
      auto trans = std::make_shared<GenericTransaction>(device_id, tid);
      detail::queue<OnConnectVpn>(*this, EventArgs{.trans = trans,
                                                   .host = body["host"],
                                                   .username = body["username"],
                                                   .password = body["password"],
                                                   .openvpn_conf_url = body["openvpn_conf_url"]});
    } else {
      detail::queue<OnCleanup>(*this);
    }
  } else {
    detail::queue<OnCleanup>(*this);
  }
}

}  // namespace zembra::events
