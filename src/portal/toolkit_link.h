// The calibration toolkit: a board on a serial port (its description holds
// "arduino") that switches the IR light for the IR captures. One command
// byte, one answer byte, the port open for that exchange only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zembra::portal {

inline constexpr int kToolkitBaudrate = 9600;
inline constexpr std::chrono::milliseconds kToolkitReadTimeout{1000};

// A port that cannot be opened, or a write or read that fails.
class SerialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SerialPortInfo {
  std::string name;         // device path, by which the port opens
  std::string description;  // as the enumeration gives it; may be empty
};

// One open port; closed when the object goes.
class SerialLine {
 public:
  virtual ~SerialLine() = default;
  // Throws SerialError when the byte could not be sent.
  virtual void write_byte(std::uint8_t byte) = 0;
  // The byte that arrived within `timeout`, or none. Throws SerialError.
  virtual std::optional<std::uint8_t> read_byte(std::chrono::milliseconds timeout) = 0;
};

// The platform's serial ports. The portal calls it from its serving thread
// only.
class SerialPorts {
 public:
  virtual ~SerialPorts() = default;
  // In the platform's enumeration order. Throws SerialError.
  virtual std::vector<SerialPortInfo> list_ports() = 0;
  // Opens `name` at `baudrate`, 8 data bits, no parity, one stop bit, no flow
  // control. Throws SerialError.
  virtual std::unique_ptr<SerialLine> open(const std::string& name, int baudrate) = 0;
};

// The ports of this machine, through libserialport.
std::shared_ptr<SerialPorts> system_serial_ports();

// The device path of the first port whose lower-cased description contains
// "arduino" and that answers "L" with "l", or none. Ports after the winner are
// not opened; an error on one port stops the search there (SerialError).
// Logs nothing.
std::optional<std::string> find_calib_toolkit_serial_port(SerialPorts& ports);

// Switches the light on ("H", expecting "h") or off ("L", expecting "l").
// True only for the exact expected answer within the read time-out. Logs
// "calib toolkit set led to ON|OFF" once the port is open and
// "calib toolkit return <answer>" after the read. Throws SerialError.
bool control_toolkit_ir(SerialPorts& ports, const std::string& serial_dev, bool on);

}  // namespace zembra::portal
