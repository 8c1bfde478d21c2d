/*
 * Builds the portal's single HTML page from the current status and answers GET requests with it. A
 * GET for the root path first refreshes the toolkit's device in the portal's shared status, then
 * renders the page from that status and sends it through the exchange. The page keeps no state of
 * its own: its buttons post to action paths, and the texts beside them are computed afresh at each
 * rendering. Status is read and written without a lock, so this code must run on the serving
 * thread.
 */
#include "portal/control_page.h"

#include <fmt/format.h>

#include "core/log.h"
#include "portal/calib_portal.h"

namespace zembra::portal {
namespace {

struct ActionForm {
  const char* action;
  const char* label;
  int countdown_seconds;  // how long the page's progress bar runs
};

// Row order matters: each row takes the slot text at its own position in render_control_page, so a
// row added or moved here needs the same change there.
constexpr ActionForm kCalibrationSteps[] = {
    {"/download_calib_params", "1. Download calib params", 30},
    {"/capture_l1", "2. Capture L1", 30},
    {"/capture_l2", "3. Capture L2", 30},
    {"/capture_ground", "4. Capture Ground", 10},
    {"/scanner_calib", "5. Calculate", 120},
    {"/capture_ref_spot", "6. Ref depth", 60},
};

constexpr ActionForm kSingleCaptures[] = {
    {"/capture_ir_l1", "2-1. (ON)Capture IR L1", 5},
    {"/capture_depth_l1", "2-2. (OFF)Capture Depth L1", 30},
    {"/capture_ir_l2", "3-1. (ON)Capture IR L2", 5},
    {"/capture_depth_l2", "3-2. (OFF)Capture Depth L2", 30},
};

const char* ok_or_unknown(bool ok) { return ok ? "OK" : "Unknown"; }

std::string calibration_text(int code) {
  if (code == 0) return "OK";
  if (code == PortalStatus::kNotCalibrated) return "Unknown";
  return fmt::format("Error: {}", code);
}

// Device paths come from the platform's port enumeration; escaped so that
// no name can add markup to the page.
std::string escape_html(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersands of inserted entities are not escaped again: "a<b"
  // becomes "a&lt;b".
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Inserts everything as it is, inside single-quoted attributes; labels must hold no single quote,
// and slot text must already be escaped.
void append_form(std::string& page, const ActionForm& form, const std::string& slot) {
  page += fmt::format(
      " <form action='{}' method='post'><input type='submit' value='{}' onclick='countDown({})'> "
      "{}</form>",
      form.action, form.label, form.countdown_seconds, slot);
}

}  // namespace

std::string render_control_page(const PortalStatus& s) {
  // Slot texts in page order.
  const std::string slots[] = {
      ok_or_unknown(s.download_calib),
      ok_or_unknown(s.ir_l1 && s.depth_l1),
      ok_or_unknown(s.ir_l2 && s.depth_l2),
      ok_or_unknown(s.ground),
      calibration_text(s.calibrated),
      ok_or_unknown(s.ref_spot),
      ok_or_unknown(s.ir_l1),
      ok_or_unknown(s.depth_l1),
      ok_or_unknown(s.ir_l2),
      ok_or_unknown(s.depth_l2),
      s.toolkit_dev ? escape_html(*s.toolkit_dev) : "None",
  };

  std::string page = "<html><body> <h2>Calibration Control Panel</h2>";
  page += " <form action='/test_sensor' method='post'>Sensor test:";
  for (int row = 1; row <= 4; ++row) {
    page += " <br>";
    for (int column = 1; column <= 4; ++column) {
      // The button pressed is sent as the field "sensor", row first: the third button of the
      // second row posts "2-3".
      page += fmt::format(" <input type='submit' name='sensor' value='{}-{}'>", row, column);
    }
  }
  page += " </form> <hr>";
  // Runs on through both tables: the six steps use slots 0 to 5, the four single captures 6 to 9,
  // which leaves 10 for the toolkit line.
  int slot = 0;
  for (const ActionForm& form : kCalibrationSteps) append_form(page, form, slots[slot++]);
  page += " <hr> <span>For Old Toolkit</span>";
  for (const ActionForm& form : kSingleCaptures) append_form(page, form, slots[slot++]);
  page += " <hr> <progress id='progressbar' value='0' max='100' style='display:none'></progress>";
  page += " <br>";
  page += " <form action='/reset' method='post'><input type='submit' value='Reset'></form>";
  page += " <div>Calib Toolkit: " + slots[slot] + "</div>";
  page +=
      " <script type='text/javascript'>function countDown(time) {"
      " var bar = document.getElementById('progressbar');"
      " bar.value = 0; bar.max = time; bar.style.display = 'block';"
      " setInterval(function() { bar.value = bar.value + 1; }, 1000); }</script>";
  page += " </body></html>";
  return page;
}

void CalibServerHandlerClass::render_control_panel() {
  // Rendered before any header because Content-Length needs the final size in bytes.
  std::string page = render_control_page(server_controller.status);
  request_.send_response(200);
  request_.send_header("Content-type", "text/html");
  request_.send_header("Content-Length", std::to_string(page.size()));
  request_.end_headers();
  request_.write(page);
}

void CalibServerHandlerClass::do_GET() {
  log_request("GET");
  // The target is compared whole, so "/?a=1" also gets the 404.
  if (request_.path() != "/") {
    request_.send_response(404);
    request_.end_headers();
    return;
  }
  server_controller.status.toolkit_dev = find_calib_toolkit_serial_port();
  render_control_panel();
}

}  // namespace zembra::portal
