// The portal's POST actions: the calibration captures, the calculation and
// its report, the sensor parameter download, the sensor test and the reset.
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log.h"
#include "device/utils.h"
#include "portal/calib_portal.h"
#include "portal/form_data.h"
#include "portal/portal_scanner.h"

namespace zembra::portal {
namespace {

using namespace std::chrono_literals;

// How long the toolkit's light takes to settle after a switch.
constexpr std::chrono::milliseconds kLightSettle = 500ms;

struct SensorLabel {
  std::string_view label;
  int index;  // (row - 1) * 4 + (column - 1)
};

constexpr std::array<SensorLabel, 16> kSensorLabels{{
    {"1-1", 0},
    {"1-2", 1},
    {"1-3", 2},
    {"1-4", 3},
    {"2-1", 4},
    {"2-2", 5},
    {"2-3", 6},
    {"2-4", 7},
    {"3-1", 8},
    {"3-2", 9},
    {"3-3", 10},
    {"3-4", 11},
    {"4-1", 12},
    {"4-2", 13},
    {"4-3", 14},
    {"4-4", 15},
}};

// A form value as log text: control bytes show as \xNN, so that a posted
// value cannot forge log records.
std::string printable(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// After an error inside a scanner step: the scanner is released all the
// same, and the first error is the one that ends the request.
void release_scanner_after_error() {
  try {
    utils::uninit_scanner();
  } catch (...) {
    ZLOG_WARNING("Failed to release the scanner after an error: {}", error_message(std::current_exception()));
  }
}

// Brings the scanner up around `calls` and releases it afterwards, also
// when `calls` fails; the results of init_scanner and uninit_scanner are not
// looked at.
template <class Calls>
void scanner_step(Calls&& calls) {
  try {
    utils::init_scanner();
    calls();
  } catch (...) {
    release_scanner_after_error();
    throw;
  }
  utils::uninit_scanner();
}

}  // namespace

struct CalibServerHandlerClass::Actions {
  CalibServerHandlerClass& handler;

  PortalStatus& status() { return handler.server_controller.status; }

  void download_calib_params() {
    status().download_calib = false;
    scanner_step([&] { status().download_calib = handler.download_sensor_params(); });
    handler.render_control_panel();
  }

  // IR image with the light on, then depth image with it off, the scanner
  // released while the light is switched.
  void capture_sequence(int level, bool PortalStatus::*ir_field, bool PortalStatus::*depth_field) {
    status().*ir_field = false;
    status().*depth_field = false;
    const std::optional<std::string> dev = status().toolkit_dev;
    if (!dev || dev->empty()) {
      ZLOG_WARNING("Failed to find toolkit dev");
      handler.render_control_panel();
      return;
    }

    bool on = false;
    try {
      on = handler.control_toolkit_ir(*dev, true);
    } catch (...) {
      switch_light_off_after_error(*dev);
      throw;
    }
    if (!on) {
      ZLOG_WARNING("Failed to turn on ir, toolkit dev: {}", *dev);
      handler.render_control_panel();
      return;
    }
    try {
      handler.server_controller.pause(kLightSettle);
      scanner_step([&] { status().*ir_field = current_scanner()->captureForCalibration(level, 1); });
    } catch (...) {
      switch_light_off_after_error(*dev);
      throw;
    }

    if (!handler.control_toolkit_ir(*dev, false)) {
      ZLOG_WARNING("Failed to turn off ir, toolkit dev: {}", *dev);
      handler.render_control_panel();
      return;
    }
    handler.server_controller.pause(kLightSettle);
    scanner_step([&] { status().*depth_field = current_scanner()->captureForCalibration(level, 0); });
    handler.render_control_panel();
  }

  // The light must not stay on after a failed sequence; the error that
  // ended the sequence is the one that goes on.
  void switch_light_off_after_error(const std::string& dev) {
    try {
      if (!handler.control_toolkit_ir(dev, false)) {
        ZLOG_WARNING("Failed to turn off ir, toolkit dev: {}", dev);
      }
    } catch (...) {
      ZLOG_WARNING("Failed to turn off ir after an error, toolkit dev: {}: {}", dev,
                   error_message(std::current_exception()));
    }
  }

  void single_capture(int level, int ir, bool PortalStatus::*field) {
    status().*field = false;
    scanner_step([&] { status().*field = current_scanner()->captureForCalibration(level, ir); });
    handler.render_control_panel();
  }

  void capture_ground() {
    status().ground = false;
    scanner_step([&] { status().ground = current_scanner()->captureGroundForCalibration(); });
    handler.render_control_panel();
  }

  // The report goes out after the import, while the scanner is still up,
  // whatever code the computation gave.
  void scanner_calib() {
    status().calibrated = PortalStatus::kNotCalibrated;
    scanner_step([&] {
      int code = current_scanner()->scannerCalibration();
      status().calibrated = code;
      std::optional<nlohmann::json> err_msg = nlohmann::json{{"err_code", code}};
      if (code == 0) {
        current_scanner()->importCalibrationData();
        err_msg.reset();
      }
      handler.upload_calibration_images(err_msg);
    });
    handler.render_control_panel();
  }

  void capture_ref_spot() {
    status().ref_spot = false;
    scanner_step([&] {
      if (current_scanner()->captureRefSpot()) {
        status().ref_spot = current_scanner()->captureRefSpotDepth(1);
      } else {
        status().ref_spot = false;
      }
    });
    handler.render_control_panel();
  }

  void reset() {
    PortalStatus& s = status();
    s.download_calib = false;
    s.ir_l1 = false;
    s.ir_l2 = false;
    s.depth_l1 = false;
    s.depth_l2 = false;
    s.ground = false;
    s.calibrated = PortalStatus::kNotCalibrated;
    s.ref_spot = false;
    handler.render_control_panel();
  }

  // Tests one sensor without a scanner step around it.
  void test_sensor() {
    FormFields form = read_form(handler.request_);
    auto field = form.find("sensor");
    if (field == form.end() || field->second.empty()) {
      ZLOG_WARNING("Missing sensor number for testing");
    } else {
      const std::string& value = field->second.front();
      const SensorLabel* match = nullptr;
      for (const SensorLabel& label : kSensorLabels) {
        if (label.label == value) match = &label;
      }
      if (match) {
        ZLOG_INFO("Test sensor {}", match->label);
        current_scanner()->testSensor(match->index);
      } else {
        ZLOG_WARNING("Wrong sensor number for testing: {}", printable(value));
      }
    }
    handler.render_control_panel();
  }
};

void CalibServerHandlerClass::do_POST() {
  using A = Actions;
  struct Route {
    std::string_view path;
    void (*run)(A&);
  };
  // Compared in this order, as whole texts, case included.
  static constexpr Route kRoutes[] = {
      {"/download_calib_params", [](A& a) { a.download_calib_params(); }},
      {"/capture_l1", [](A& a) { a.capture_sequence(1, &PortalStatus::ir_l1, &PortalStatus::depth_l1); }},
      {"/capture_l2", [](A& a) { a.capture_sequence(2, &PortalStatus::ir_l2, &PortalStatus::depth_l2); }},
      {"/capture_ir_l1", [](A& a) { a.single_capture(1, 1, &PortalStatus::ir_l1); }},
      {"/capture_depth_l1", [](A& a) { a.single_capture(1, 0, &PortalStatus::depth_l1); }},
      {"/capture_ir_l2", [](A& a) { a.single_capture(2, 1, &PortalStatus::ir_l2); }},
      {"/capture_depth_l2", [](A& a) { a.single_capture(2, 0, &PortalStatus::depth_l2); }},
      {"/capture_ground", [](A& a) { a.capture_ground(); }},
      {"/scanner_calib", [](A& a) { a.scanner_calib(); }},
      {"/capture_ref_spot", [](A& a) { a.capture_ref_spot(); }},
      {"/reset", [](A& a) { a.reset(); }},
      {"/test_sensor", [](A& a) { a.test_sensor(); }},
  };

  log_request("POST");
  for (const Route& route : kRoutes) {
    if (request_.path() == route.path) {
      Actions actions{*this};
      route.run(actions);
      return;
    }
  }
  request_.send_response(404);
  request_.end_headers();
}

}  // namespace zembra::portal
