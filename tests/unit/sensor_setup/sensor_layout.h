// Test fixtures: the scanner's sensors as wired, and USB devices that are not
// sensors, shared by the sensor setup tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sensor_setup/sensor_setup.h"

namespace zembra::testing {

struct LayoutSensor {
  int index;
  int bus;
  int port;
  int address;
};

// The sixteen sensors on their layout positions. The addresses are chosen so
// that neither address order nor index order matches the sorted order: on
// bus 9 the port 1 sensor has the higher address, on bus 3 the lower.
inline constexpr std::array<LayoutSensor, 16> kLayout = {{
    {0, 9, 2, 4},
    {1, 9, 1, 9},
    {2, 17, 2, 11},
    {3, 17, 1, 2},
    {4, 7, 2, 14},
    {5, 7, 1, 6},
    {6, 15, 2, 21},
    {7, 15, 1, 3},
    {8, 5, 2, 8},
    {9, 5, 1, 12},
    {10, 13, 2, 5},
    {11, 13, 1, 19},
    {12, 3, 2, 10},
    {13, 3, 1, 7},
    {14, 11, 2, 16},
    {15, 11, 1, 13},
}};

// The table the tool must write for kLayout.
inline constexpr const char* kLayoutTable =
    "0 1d27/0600@9/4\n"
    "1 1d27/0600@9/9\n"
    "2 1d27/0600@17/11\n"
    "3 1d27/0600@17/2\n"
    "4 1d27/0600@7/14\n"
    "5 1d27/0600@7/6\n"
    "6 1d27/0600@15/21\n"
    "7 1d27/0600@15/3\n"
    "8 1d27/0600@5/8\n"
    "9 1d27/0600@5/12\n"
    "10 1d27/0600@13/5\n"
    "11 1d27/0600@13/19\n"
    "12 1d27/0600@3/10\n"
    "13 1d27/0600@3/7\n"
    "14 1d27/0600@11/16\n"
    "15 1d27/0600@11/13\n";

inline constexpr std::uint16_t kSensorVid = 0x1d27;
inline constexpr std::uint16_t kSensorPid = 0x0600;

inline sensor_setup::UsbDevice sensor(int bus, int port, int address) {
  return {kSensorVid, kSensorPid, bus, port, address};
}

inline std::vector<sensor_setup::UsbDevice> layout_sensors() {
  std::vector<sensor_setup::UsbDevice> out;
  for (const LayoutSensor& s : kLayout) out.push_back(sensor(s.bus, s.port, s.address));
  return out;
}

// Devices that must never count as sensors: hubs, and ids that match in one
// half only.
inline std::vector<sensor_setup::UsbDevice> foreign_devices() {
  return {
      {0x1d6b, 0x0002, 3, 0, 1},   // root hub
      {0x05e3, 0x0608, 5, 3, 2},   // external hub
      {0x1d27, 0x0601, 7, 3, 30},  // sensor vendor, other product
      {0x2bc5, 0x0600, 9, 3, 31},  // other vendor, sensor product
      {0x1d6b, 0x0003, 17, 0, 1},  // root hub
  };
}

}  // namespace zembra::testing
