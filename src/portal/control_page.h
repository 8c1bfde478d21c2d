// The portal status and the control page that shows it.
#pragma once

#include <optional>
#include <string>

namespace zembra::portal {

// What the portal remembers between requests, from its construction to the
// end of the process.
struct PortalStatus {
  bool download_calib = false;  // the last sensor parameter download succeeded
  bool ir_l1 = false;           // the last IR capture at level 1 succeeded
  bool depth_l1 = false;        // the last depth capture at level 1 succeeded
  bool ir_l2 = false;
  bool depth_l2 = false;
  bool ground = false;  // the last ground capture succeeded
  // Code of the last calibration computation: kNotCalibrated for no result,
  // 0 for success, anything else the computation's error code.
  int calibrated = kNotCalibrated;
  bool ref_spot = false;                     // the last reference-spot capture succeeded
  std::optional<std::string> toolkit_dev{};  // toolkit's device path, as the last probe found it

  static constexpr int kNotCalibrated = -1000;
  bool operator==(const PortalStatus&) const = default;
};

// The control page for `status`: one line of HTML, about 4 kB. Pure.
std::string render_control_page(const PortalStatus& status);

}  // namespace zembra::portal
