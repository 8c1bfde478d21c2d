#include "controller/idle_refresh.h"

#include "core/config.h"
#include "core/log.h"

namespace zembra::controller {

void IdleRefresh::run(const shared_state::ScannerSettings& settings) {
  bool ble_info_changed = false;
  bool softap_info_changed = false;

  if (scanner_name_ != settings.name) {
    scanner_name_ = settings.name;
    ble_info_changed = true;
    softap_info_changed = true;
  }
  if (scanner_wifi_pwd_ != settings.wifi_pwd) {
    scanner_wifi_pwd_ = settings.wifi_pwd;
    softap_info_changed = true;
  }
  // No time zone at the start equals no time zone in the settings.
  const std::optional<std::string> last_timezone = scanner_timezone_.value_or(std::nullopt);
  if (last_timezone != settings.timezone) {
    scanner_timezone_ = settings.timezone;
    device_.set_timezone(settings.timezone);
    session_key_gtime_.reset();
  }

  bool key_due = !session_key_gtime_;
  if (!key_due) {
    // The key's whole age counts, days included. A negative age means the
    // clock was stepped back since the key was made: its true age is unknown.
    auto age = std::chrono::floor<std::chrono::seconds>(device_.now() - *session_key_gtime_);
    key_due = age.count() < 0 || age.count() > config::SESSION_KEY_EXPIRED_INTERVAL;
  }
  if (key_due) {
    std::string key = device_.random_session_key();
    session_key_gtime_ = device_.now();
    ZLOG_DEBUG("Using session key: {}", "****");
    session_key_ = key;
    shared_state::set_session_key(key);
    ble_info_changed = true;
  }

  if (ble_info_changed) {
    device_.stop_broadcast_uuid();
    device_.start_broadcast_uuid(device_id_, session_key_.value_or(""), *scanner_name_);
  }
  if (softap_info_changed) device_.restart_soft_ap(*scanner_name_, *scanner_wifi_pwd_);
}

}  // namespace zembra::controller
