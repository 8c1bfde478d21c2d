// The main loop's refresh before each idle event: apply a new time zone,
// renew the session key when due, and restart the Bluetooth LE advertisement
// and the access point when what they show changed.
#pragma once

#include <optional>
#include <string>

#include "controller/local_time.h"
#include "core/shared_state.h"

namespace zembra::controller {

// What the refresh does to the device; the controller's is device/utils.
class DeviceControls {
 public:
  virtual ~DeviceControls() = default;
  virtual void set_timezone(const std::optional<std::string>& timezone) = 0;
  virtual std::string random_session_key() = 0;
  virtual void stop_broadcast_uuid() = 0;
  virtual void start_broadcast_uuid(const std::string& device_id, const std::string& session_key,
                                    const std::string& name) = 0;
  virtual void restart_soft_ap(const std::string& name, const std::string& wifi_pwd) = 0;
  virtual LocalTime now() = 0;
};

class IdleRefresh {
 public:
  IdleRefresh(DeviceControls& device, std::string device_id) : device_(device), device_id_(std::move(device_id)) {}

  // One refresh with the shared settings; publishes a new key with
  // shared_state::set_session_key. Remembered values are updated as soon as
  // a change is seen, so a refresh that fails half-way is not repeated.
  void run(const shared_state::ScannerSettings& settings);

  const std::optional<std::string>& session_key() const { return session_key_; }

 private:
  DeviceControls& device_;
  std::string device_id_;
  std::optional<std::string> scanner_name_;
  std::optional<std::string> scanner_wifi_pwd_;
  std::optional<std::optional<std::string>> scanner_timezone_;  // outer none: nothing seen yet
  std::optional<LocalTime> session_key_gtime_;
  std::optional<std::string> session_key_;
};

}  // namespace zembra::controller
