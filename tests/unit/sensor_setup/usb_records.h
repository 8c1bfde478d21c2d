// umockdev device records for fake USB devices, made at test time. libusb's
// Linux backend takes bus and address from the sysfs attributes, the port
// from the last number of the sysfs name and the ids from the binary
// "descriptors" file, so that is what each record carries.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace zembra::testing {

// `topology` is the sysfs name below the bus: "" for the root hub, "1" for
// port 1 of the root hub, "2.4" for port 4 of the hub on port 2.
inline std::string usb_record(int bus, const std::string& topology, int address, std::uint16_t vid, std::uint16_t pid,
                              bool hub = false) {
  std::string path = fmt::format("/devices/pci0000:00/0000:00:{:02x}.0/usb{}", bus, bus);
  if (!topology.empty()) {
    // Every hub on the way is a directory level: 3-2.4 lives in 3-2.
    std::string name = fmt::format("{}-", bus);
    std::size_t start = 0;
    while (true) {
      std::size_t dot = topology.find('.', start);
      name += topology.substr(start, dot - start);
      path += "/" + name;
      if (dot == std::string::npos) break;
      name += ".";
      start = dot + 1;
    }
  }
  // Device descriptor (ids little-endian), then one configuration with one
  // interface and two endpoints: libusb drops a device without it.
  std::string descriptors = fmt::format(
      "12010002{:02X}000040{:02X}{:02X}{:02X}{:02X}000101020301"
      "090220000101008032"
      "0904000002{:02X}000000"
      "07058102000200"
      "07050202000200",
      hub ? 9 : 0, vid & 0xff, vid >> 8, pid & 0xff, pid >> 8, hub ? 9 : 0xff);
  return fmt::format(
      "P: {}\n"
      "N: bus/usb/{:03}/{:03}\n"
      "E: DEVNAME=/dev/bus/usb/{:03}/{:03}\n"
      "E: DEVTYPE=usb_device\n"
      "E: SUBSYSTEM=usb\n"
      "E: BUSNUM={:03}\n"
      "E: DEVNUM={:03}\n"
      "A: busnum={}\n"
      "A: devnum={}\n"
      "A: speed=480\n"
      "H: descriptors={}\n"
      "\n",  // records must be separated by a blank line
      path, bus, address, bus, address, bus, address, bus, address, descriptors);
}

inline std::string root_hub_record(int bus) { return usb_record(bus, "", 1, 0x1d6b, 0x0002, true); }

}  // namespace zembra::testing
