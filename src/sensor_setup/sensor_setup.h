// The sensor setup tool: finds the scanner's sixteen depth sensors on the USB
// bus, gives each a fixed sensor index by its place in the USB topology and
// writes the table "index URI" for the sensor driver, which reads it from
// ./configs/configuration/configuration.ini.
//
// Single-threaded; keeps no state between calls. Every operation enumerates
// the bus afresh. Relative paths resolve against the working directory.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zembra::sensor_setup {

inline constexpr int SENSOR_VID = 0x1d27;  // 7463
inline constexpr int SENSOR_PID = 0x0600;  // 1536
// Fixed text, then bus number and device address in decimal. The part before
// "@" is not formatted from the ids on purpose: the reader matches it as is.
inline constexpr std::string_view URI_TEMPLATE = "1d27/0600@{}/{}";
inline constexpr std::size_t NUMBER_OF_DEVS = 16;

struct BusPort {
  int bus;
  int port;
};

// The sensor layout: the position in the table is the sensor index. Four rows
// of four sensors; each of the odd buses 3 to 17 carries one sensor on port 2
// and one on port 1.
inline constexpr std::array<BusPort, 16> BUS_PORT_MAP_8x2 = {{
    {9, 2},
    {9, 1},
    {17, 2},
    {17, 1},
    {7, 2},
    {7, 1},
    {15, 2},
    {15, 1},
    {5, 2},
    {5, 1},
    {13, 2},
    {13, 1},
    {3, 2},
    {3, 1},
    {11, 2},
    {11, 1},
}};
inline constexpr const std::array<BusPort, 16>& BUS_PORT_MAP = BUS_PORT_MAP_8x2;

// Sensor index of the sensor at each sorted position (ascending bus, port,
// address). On the layout above this equals the lookup in BUS_PORT_MAP, but it
// never looks at the numbers themselves, so sensors on other buses still get
// an index.
inline constexpr std::array<int, 16> SORTED_POSITION_TO_INDEX = {
    13, 12, 9, 8, 5, 4, 1, 0, 15, 14, 11, 10, 7, 6, 3, 2,
};

// One sensor as libusb reports it; compares field by field in this order.
struct SensorDescriptor {
  int bus;
  int port;     // port on the parent hub
  int address;  // device address on the bus
  auto operator<=>(const SensorDescriptor&) const = default;
};

// One USB device of the enumeration, sensor or not.
struct UsbDevice {
  std::uint16_t vendor_id;
  std::uint16_t product_id;
  int bus;
  int port;
  int address;
};

// libusb could not be set up or could not list the devices.
class UsbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Lists every USB device, in the enumeration's order. The seam for tests.
using UsbEnumerator = std::function<std::vector<UsbDevice>()>;

// Every USB device libusb sees, in its order, read from the cached device
// descriptors (no device is opened). Throws UsbError.
std::vector<UsbDevice> enumerate_usb();

// The operations below enumerate through `enumerate` (libusb by default) and
// let its errors pass.

// Descriptors of the devices with SENSOR_VID and SENSOR_PID, in enumeration
// order.
std::vector<SensorDescriptor> get_devs(const UsbEnumerator& enumerate = enumerate_usb);

// Sixteen URIs in sensor index order, indices by sorted position; an empty
// list (logged) unless exactly NUMBER_OF_DEVS sensors are present.
std::vector<std::string> generate_uri_by_sequence(const UsbEnumerator& enumerate = enumerate_usb);

// One URI per BUS_PORT_MAP entry, set where a sensor sits on that entry's
// bus and port (a later sensor on the same pair wins); empty texts elsewhere.
std::vector<std::string> generate_uri_by_index(const UsbEnumerator& enumerate = enumerate_usb);

// Writes `uris` as the table: nothing touched unless it holds NUMBER_OF_DEVS
// entries; otherwise the directory is created when missing and the file is
// rewritten in place, stopping before the first empty URI. True when every
// line was written. Errors of the file system (directory, write, close) are
// thrown, leaving what was done so far.
bool write_uri_table(const std::vector<std::string>& uris);

// The table from generate_uri_by_sequence(). True when all 16 lines were
// written.
bool generate_uri_config(const UsbEnumerator& enumerate = enumerate_usb);

// Exit statuses of the program.
inline constexpr int EXIT_TABLE_WRITTEN = 0;
inline constexpr int EXIT_TABLE_NOT_WRITTEN = 1;  // the tool's own refusal, logged
inline constexpr int EXIT_ERROR = 2;              // USB or file-system error, logged

// Sends the log tree to standard error only, as "time LEVEL message", INFO
// and above.
void setup_logging();

// The program: writes the table and maps the outcome to an exit status. No
// error leaves it.
int run(const UsbEnumerator& enumerate = enumerate_usb);

}  // namespace zembra::sensor_setup
