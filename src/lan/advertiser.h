// Bluetooth LE advertising of the device id and session key, driven through
// the BlueZ tools `hciconfig` and `hcitool`, each run with `sudo`.
//
// Every command is a child process started with an argument vector (no
// shell) from PATH, with an empty signal mask and only descriptors 0 to 2,
// and is waited for before the next one starts. Both operations block the
// calling thread until their commands have ended; calls must not overlap.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zembra::lan {

// The advertising-data command as text: the argument vector is these words,
// with the interface name one argument and every byte its own argument.
inline constexpr std::string_view CMD_TEMPLATE =
    "sudo hcitool -i %s cmd 0x08 0x0008 %02x 02 01 06 %02x FF 56 FE %02x %s %s %s";

inline constexpr std::size_t DEVICE_ID_BYTES = 7;
inline constexpr std::size_t SESSION_KEY_BYTES = 4;

// The device name handed to start_broadcast_beacon is not valid UTF-8.
class InvalidUtf8Error : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Sets the adapter `bt_dev` up with `device_name` as its local name (one
// argument, byte for byte), page and inquiry scan off, and advertises
// `device_id` (exactly 7 bytes) and `session_key` (exactly 4 bytes) with the
// tag "ORVO". Returns -1, running nothing, when a length is wrong; otherwise
// the wait status of the advertising-data command (0 when it exited 0; a
// command that cannot be started counts as exit code 127). The advertising
// parameter and enable commands always address hci0. Throws InvalidUtf8Error
// before anything else when `device_name` is not valid UTF-8. The session
// key is never logged.
int start_broadcast_beacon(std::string_view bt_dev, std::string_view device_id, std::string_view session_key,
                           std::string_view device_name);

// Takes `bt_dev` down, which ends the advertising.
void stop_broadcast_beacon(std::string_view bt_dev);

// The reductions the device services advertise: the first 7 (device id) and
// first 4 (session key) bytes of the SHA-256 digest of the text as given.
// A scanner app that knows the device id can compute the same bytes.
std::string beacon_device_id(std::string_view device_id);
std::string beacon_session_key(std::string_view session_key);

// start_broadcast_beacon with the device id and session key texts reduced as
// above; for the device services' start_broadcast_uuid.
int start_device_beacon(std::string_view bt_dev, std::string_view device_id, std::string_view session_key,
                        std::string_view device_name);

}  // namespace zembra::lan
