// Writes the controller's reduced scan mesh, as a scan makes it: one
// simulated capture, saved, then the polygon reduction. A program apart
// from qmf_bench, so that the device layer's libraries do not weigh on the
// benchmark's memory figures.
//
//   qmf_reduced_mesh OUTPUT
#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <string>

#include "device/platform.h"
#include "sim/simulated_scanner.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: qmf_reduced_mesh OUTPUT\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  const std::string raw = out.string() + ".raw.obj";
  const std::string cloud = out.string() + ".raw.txt";
  try {
    zembra::device::SimulatedScanner scanner;
    if (!scanner.openSensors() || !scanner.fastScan() || !scanner.saveObj(false, raw, cloud)) {
      fmt::print(stderr, "qmf_reduced_mesh: the simulated capture failed\n");
      return 1;
    }
    zembra::device::platform::polygon_reduction(raw, out.string());
  } catch (const std::exception& e) {
    fmt::print(stderr, "qmf_reduced_mesh: {}\n", e.what());
    return 1;
  }
  std::filesystem::remove(raw);
  std::filesystem::remove(cloud);
  return 0;
}
