// Process-wide values shared by the controller, the events, the portal and
// the device services. Each is stored and read whole under one lock; the
// settings triple as one unit. A read followed by a write is not atomic.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace zembra {
class Handler;
namespace device {
class Scanner;
}
namespace lan {
class FileServer;
}
}  // namespace zembra

namespace zembra::shared_state {

struct ScannerSettings {
  std::string name;      // UTF-8
  std::string wifi_pwd;  // secret: never logged
  std::optional<std::string> timezone;
  bool operator==(const ScannerSettings&) const = default;
};

// Defaults: empty name, the access point's default pass phrase (deployment
// settings, read at the first use of the triple) and no time zone.
void set_scanner_settings(std::string name, std::string wifi_pwd, std::optional<std::string> timezone);
ScannerSettings get_scanner_settings();

void set_scanner_uuid(std::optional<std::string> uuid);
std::optional<std::string> get_scanner_uuid();

void set_scanner_idling(bool idling);
bool is_scanner_idling();
// Sets the flag and returns true when it was clear; false (flag untouched)
// when it was already set. The test and the set are one step.
bool try_set_scanner_idling();

void set_handler(std::shared_ptr<Handler> handler);
std::shared_ptr<Handler> get_handler();

void set_scanner(std::shared_ptr<device::Scanner> scanner);
std::shared_ptr<device::Scanner> get_scanner();

void set_session_key(std::optional<std::string> key);
std::optional<std::string> get_session_key();

void set_file_server(std::shared_ptr<lan::FileServer> file_server);
std::shared_ptr<lan::FileServer> get_file_server();

// Every value back to its default. Tests only.
void reset_for_testing();

}  // namespace zembra::shared_state
