/*
 * Switches the calibration toolkit's light over a serial line and finds the port the toolkit is
 * on. A conversation is one command byte and at most one answer byte, on a line opened for it and
 * closed right after. The free functions work on the SerialPorts interface, the classes here
 * implement it with libserialport, and the handler's methods pass in the server controller's
 * ports. Library errors become SerialError, whereas a missing answer is an empty optional and
 * simply counts as not confirmed.
 */
#include "portal/toolkit_link.h"

#include <fmt/format.h>
#include <libserialport.h>

#include <algorithm>
#include <cctype>

#include "core/log.h"
#include "portal/calib_portal.h"

namespace zembra::portal {
namespace {

// Each command is confirmed by the same letter in lower case; any other byte counts as a refusal.
constexpr std::uint8_t kCommandOn = 'H';
constexpr std::uint8_t kCommandOff = 'L';
constexpr std::uint8_t kAnswerOn = 'h';
constexpr std::uint8_t kAnswerOff = 'l';
constexpr int kWriteTimeoutMs = 1000;

// An empty result means that no answer came within kToolkitReadTimeout; errors on the line throw.
std::optional<std::uint8_t> exchange(SerialLine& line, std::uint8_t command) {
  line.write_byte(command);
  return line.read_byte(kToolkitReadTimeout);
}

std::string lower(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The answer as log text; a byte that is no printable ASCII shows as \xNN so
// that a noisy line cannot forge log records.
std::string answer_text(const std::optional<std::uint8_t>& answer) {
  if (!answer) return "";
  if (*answer >= 0x20 && *answer < 0x7f) return std::string(1, static_cast<char>(*answer));
  // A line feed, for example, is logged as \x0a.
  return fmt::format("\\x{:02x}", *answer);
}

[[noreturn]] void sp_fail(sp_return code, const std::string& what) {
  std::string detail;
  // Only SP_ERR_FAIL has an operating system message behind it; other codes are reported by
  // number. The library allocates the message, so it is copied and then given back with
  // sp_free_error_message.
  if (code == SP_ERR_FAIL) {
    char* message = sp_last_error_message();
    detail = message ? message : "";
    sp_free_error_message(message);
  } else {
    detail = fmt::format("libserialport error {}", static_cast<int>(code));
  }
  throw SerialError(what + ": " + detail);
}

void sp_check(sp_return code, const std::string& what) {
  if (code != SP_OK) sp_fail(code, what);
}

class LibSerialLine final : public SerialLine {
 public:
  // The destructor does not run when a constructor throws, so each failure after the port lookup
  // has to release by hand what was acquired so far: the port alone if opening failed, the open
  // line and the port if a setting was refused.
  LibSerialLine(const std::string& name, int baudrate) : name_(name) {
    sp_check(sp_get_port_by_name(name.c_str(), &port_), "serial port " + name);
    sp_return r = sp_open(port_, SP_MODE_READ_WRITE);
    if (r != SP_OK) {
      sp_free_port(port_);
      sp_fail(r, "opening " + name);
    }
    try {
      // Sets 8 data bits, no parity, 1 stop bit and no flow control explicitly, so the line does
      // not depend on settings an earlier user of the port left behind.
      sp_check(sp_set_baudrate(port_, baudrate), "baud rate of " + name);
      sp_check(sp_set_bits(port_, 8), "data bits of " + name);
      sp_check(sp_set_parity(port_, SP_PARITY_NONE), "parity of " + name);
      sp_check(sp_set_stopbits(port_, 1), "stop bits of " + name);
      sp_check(sp_set_flowcontrol(port_, SP_FLOWCONTROL_NONE), "flow control of " + name);
    } catch (...) {
      sp_close(port_);
      sp_free_port(port_);
      throw;
    }
  }
  ~LibSerialLine() override {
    sp_close(port_);
    sp_free_port(port_);
  }

  void write_byte(std::uint8_t byte) override {
    // Returns the number of bytes written or a negative error code; 0 means that the time-out
    // passed first.
    int n = sp_blocking_write(port_, &byte, 1, kWriteTimeoutMs);
    if (n < 0) sp_fail(static_cast<sp_return>(n), "writing to " + name_);
    if (n != 1) throw SerialError("writing to " + name_ + ": timed out");
  }

  // Gives an empty optional on a time-out. Negative times are raised to 1 ms as well, since the
  // cast to unsigned would turn them into very long waits.
  std::optional<std::uint8_t> read_byte(std::chrono::milliseconds timeout) override {
    std::uint8_t byte = 0;
    // A time-out of 0 means "wait for ever" to libserialport; never ask for that.
    auto ms = static_cast<unsigned>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1));
    int n = sp_blocking_read(port_, &byte, 1, ms);
    if (n < 0) sp_fail(static_cast<sp_return>(n), "reading from " + name_);
    if (n == 0) return std::nullopt;
    return byte;
  }

 private:
  std::string name_;
  sp_port* port_ = nullptr;
};

class LibSerialPorts final : public SerialPorts {
 public:
  std::vector<SerialPortInfo> list_ports() override {
    sp_port** list = nullptr;
    sp_check(sp_list_ports(&list), "listing serial ports");
    std::vector<SerialPortInfo> out;
    // The library ends the list with a null pointer.
    for (int i = 0; list[i]; ++i) {
      const char* name = sp_get_port_name(list[i]);
      const char* description = sp_get_port_description(list[i]);
      // Name and description belong to the list and may be null, so they are copied as strings
      // before the list is freed.
      out.push_back({name ? name : "", description ? description : ""});
    }
    sp_free_port_list(list);
    return out;
  }

  std::unique_ptr<SerialLine> open(const std::string& name, int baudrate) override {
    return std::make_unique<LibSerialLine>(name, baudrate);
  }
};

}  // namespace

std::shared_ptr<SerialPorts> system_serial_ports() { return std::make_shared<LibSerialPorts>(); }

// Probes with the off command, so the search leaves the light of the toolkit it finds switched
// off.
std::optional<std::string> find_calib_toolkit_serial_port(SerialPorts& ports) {
  for (const SerialPortInfo& port : ports.list_ports()) {
    // Skipping other descriptions keeps the probe byte away from unrelated serial devices.
    if (lower(port.description).find("arduino") == std::string::npos) continue;
    std::optional<std::uint8_t> answer;
    {
      std::unique_ptr<SerialLine> line = ports.open(port.name, kToolkitBaudrate);
      answer = exchange(*line, kCommandOff);
    }
    // An empty answer never equals a byte, so a silent port is passed over like one with a wrong
    // answer. The inner scope has closed the line by now, and the caller can open the port again.
    if (answer == kAnswerOff) return port.name;
  }
  return std::nullopt;
}

// True only when the toolkit confirms the requested state: for on, 'H' is sent and 'h' must come
// back; 'l' or silence gives false.
bool control_toolkit_ir(SerialPorts& ports, const std::string& serial_dev, bool on) {
  std::optional<std::uint8_t> answer;
  {
    std::unique_ptr<SerialLine> line = ports.open(serial_dev, kToolkitBaudrate);
    ZLOG_INFO("calib toolkit set led to {}", on ? "ON" : "OFF");
    answer = exchange(*line, on ? kCommandOn : kCommandOff);
  }
  ZLOG_INFO("calib toolkit return {}", answer_text(answer));
  return answer == (on ? kAnswerOn : kAnswerOff);
}

std::optional<std::string> CalibServerHandlerClass::find_calib_toolkit_serial_port() {
  // The qualification is needed: inside the class the plain name finds this method, which hides
  // the free function. The same holds for control_toolkit_ir below.
  return portal::find_calib_toolkit_serial_port(server_controller.serial_ports());
}

bool CalibServerHandlerClass::control_toolkit_ir(const std::string& serial_dev, bool on) {
  return portal::control_toolkit_ir(server_controller.serial_ports(), serial_dev, on);
}

}  // namespace zembra::portal
