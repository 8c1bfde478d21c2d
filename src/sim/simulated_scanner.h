// A scanner without sensors: believable captures, calibration and test
// results, every call succeeding. The failures a real scanner has come from
// the fault layer around it (sim/fault_injecting.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "device/mesh.h"
#include "device/scanner.h"

namespace zembra::device {

// Writes the point-cloud file of a capture: a line per vertex, "x y z nx ny
// nz" with the outward normal in the horizontal plane, as printf's
// "%.6f %.6f %.6f %.4f %.4f %.4f\n" writes it. Streamed through a small
// buffer, so the text is never held whole; it replaces `path` once complete
// (file_io::AtomicFile). Throws std::system_error, with the errno of the
// failed step, when the file cannot be written; what stood at `path` stays,
// and no partial file.
void write_point_cloud(const Mesh& capture, const std::string& path);

class SimulatedScanner final : public Scanner {
 public:
  SimulatedScanner();

#define ZEMBRA_SCANNER_CALL(name, parameters, ...) __VA_ARGS__ name parameters override;
#include "device/device_calls.def"

  bool sensors_open() const { return sensors_open_; }

 private:
  // Writes a small grey PNG per sensor into the calibration samples
  // directory, as a real capture leaves its images there. False, after an
  // ERROR line with the error, when they cannot be written.
  bool write_samples(const std::string& kind);

  std::mutex mutex_;
  std::atomic<bool> sensors_open_ = false;
  std::optional<Mesh> capture_;
  std::uint32_t captures_ = 0;
};

}  // namespace zembra::device
