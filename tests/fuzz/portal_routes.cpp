// The portal from the bytes a client sends to its answer: the serving
// loop's request reading, the handler's routing and its actions on the
// simulated scanner, with the cloud service's stand-in for the sensor
// parameter download and the calibration report. Per method and path: the
// status and Content-Length of the answer, the status fields the action
// sets, the errors that may end it without an answer, and the file system:
// nothing written anywhere but the calibration folders and the report
// archive, and the parameter files exactly those of the serials downloaded.
//
// Input: byte 0 picks the service's answers and the device's state (the
// k... bits below), byte 1 the number of sensors (0 to 16), then the
// calibration version and each sensor's serial as a length byte and that
// many bytes; the rest is the request.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cloud_peer.h"
#include "core/error.h"
#include "device/utils.h"
#include "fuzz_support.h"
#include "portal/calib_portal.h"
#include "portal/control_page.h"
#include "portal/form_data.h"
#include "portal/toolkit_link.h"
#include "sim/fault_plan.h"
#include "sim/simulated_device.h"

namespace {

namespace fs = std::filesystem;
namespace portal = zembra::portal;
using nlohmann::json;
using zembra::error_message;
using zembra::fuzz::check;
using zembra::fuzz::fail;
using zembra::fuzz::is_a;

// Byte 0.
constexpr std::uint8_t kUrlsMask = 0x03;           // the URL query: kUrls... below
constexpr std::uint8_t kLastDownloadFails = 0x04;  // the last parameter file answers 404
constexpr std::uint8_t kSamplesPresent = 0x08;     // the samples folder exists, with a sample
constexpr std::uint8_t kToolkitKnown = 0x10;       // the status names the toolkit
constexpr std::uint8_t kToolkitAnswers = 0x20;     // the toolkit acknowledges its commands
constexpr std::uint8_t kStatusSet = 0x40;          // the status starts with every outcome set
enum UrlsMode { kUrlsOnePerSerial = 0, kUrlsCountDiffers = 1, kUrlsRefused = 2, kUrlsMissing = 3 };

constexpr const char* kToolkitDev = "/dev/fuzz-toolkit";
const std::string kSamples = "configs/calibration/samples/";
const std::string kParams = "configs/calibration/sensor/";

// The service's answers for the current input; read on its serving thread.
struct ServicePlan {
  int urls = kUrlsOnePerSerial;
  std::optional<std::size_t> failing_download;
};
std::mutex g_plan_mutex;
ServicePlan g_plan;

ServicePlan plan() {
  std::lock_guard lock(g_plan_mutex);
  return g_plan;
}

// The calibration toolkit, in memory: one port that answers a command byte
// with its lower case, or stays silent.
class FakeToolkit final : public portal::SerialPorts {
 public:
  bool answers = true;

  std::vector<portal::SerialPortInfo> list_ports() override { return {{kToolkitDev, "Arduino Uno (fuzz)"}}; }
  std::unique_ptr<portal::SerialLine> open(const std::string& name, int) override {
    if (name != kToolkitDev) throw portal::SerialError("no such port: " + name);
    return std::make_unique<Line>(answers);
  }

 private:
  class Line final : public portal::SerialLine {
   public:
    explicit Line(bool answers) : answers_(answers) {}
    void write_byte(std::uint8_t byte) override {
      if (answers_ && byte >= 'A' && byte <= 'Z') pending_ = static_cast<std::uint8_t>(byte - 'A' + 'a');
    }
    std::optional<std::uint8_t> read_byte(std::chrono::milliseconds) override {
      auto out = pending_;
      pending_.reset();
      return out;
    }

   private:
    bool answers_;
    std::optional<std::uint8_t> pending_;
  };
};

std::set<fs::path> tree_of(const fs::path& root) {
  std::set<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) out.insert(entry.path());
  return out;
}

struct World {
  fs::path root = zembra::fuzz::scratch_dir();
  fs::path work = root / "work";
  fs::path zip = root / "report" / "calib_samples.zip";
  std::shared_ptr<FakeToolkit> toolkit = std::make_shared<FakeToolkit>();
  std::unique_ptr<portal::CalibPortal> portal;
  portal::PortalLimits limits;
  std::set<fs::path> baseline;

  World() {
    zembra::fuzz::quiet_logging();
    fs::create_directories(work);
    fs::create_directories(root / "tmp");
    fs::create_directories(zip.parent_path());
    // The portal's certificate files go to the temporary directory.
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    if (::chdir(work.c_str()) != 0) fail("cannot enter the working directory");
    zembra::device::install_simulated_device();
    // As the controller's start-up does: the sensor test uses the scanner
    // without bringing it up.
    if (!zembra::utils::init_scanner()) fail("the simulated scanner does not come up");

    zembra::testing::TestCloudService& service = zembra::fuzz::cloud_peer();
    const std::string base = service.base_url();
    service.on("POST", "/api/v1/scanners/*/calib_params", [base](const zembra::testing::RecordedRequest& r) {
      const ServicePlan p = plan();
      if (p.urls == kUrlsRefused) return zembra::testing::Reply::json(500, {{"error", "refused"}});
      if (p.urls == kUrlsMissing) return zembra::testing::Reply::json(200, json::object());
      const json body = json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body.contains("serials") || !body["serials"].is_array()) {
        return zembra::testing::Reply::json(400, {{"error", "no serials"}});
      }
      std::size_t count = body["serials"].size();
      if (p.urls == kUrlsCountDiffers) count = count == 0 ? 1 : count - 1;
      json urls = json::array();
      for (std::size_t i = 0; i < count; ++i) urls.push_back(fmt::format("{}/files/{}", base, i));
      return zembra::testing::Reply::json(200, {{"urls", urls}});
    });
    service.on(
        "GET", "/files/*",
        [](const zembra::testing::RecordedRequest& r) {
          const std::string index = r.path.substr(std::string("/files/").size());
          const ServicePlan p = plan();
          if (p.failing_download && index == std::to_string(*p.failing_download)) {
            return zembra::testing::Reply::text(404, "gone");
          }
          return zembra::testing::Reply::text(200, "params " + index + "\n");
        },
        /*require_client_cert=*/false);
    service.on("POST", "/api/v1/scanners/*/calibration/*/finished", zembra::testing::Reply::json(200, json::object()));

    portal::PortalOptions options;
    options.serial_ports = toolkit;
    // Small, so that the limits are reached.
    options.limits.header_limit = 1024;
    options.limits.body_limit = 2048;
    limits = options.limits;
    options.calib_paths.samples_zip = zip.string();
    options.sleep = [](std::chrono::milliseconds) {};
    portal = std::make_unique<portal::CalibPortal>(0, (root / "cloud-ca.pem").string(), std::move(options));
    baseline = tree_of(root);
  }
};

struct Input {
  std::uint8_t flags = 0;
  std::string version;
  std::vector<std::string> serials;
  std::string_view request;
};

Input read_input(const std::uint8_t* data, std::size_t size) {
  Input in;
  std::string_view rest = zembra::fuzz::text_of(data, size);
  auto byte = [&]() -> std::uint8_t {
    if (rest.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest.front());
    rest.remove_prefix(1);
    return b;
  };
  auto text = [&] {
    const std::size_t n = std::min<std::size_t>(byte(), rest.size());
    std::string out(rest.substr(0, n));
    rest.remove_prefix(n);
    return out;
  };
  in.flags = byte();
  const int count = byte() % 17;
  in.version = text();
  for (int i = 0; i < count; ++i) in.serials.push_back(text());
  in.request = rest;
  return in;
}

bool valid_utf8(std::string_view s) {
  try {
    (void)json(std::string(s)).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// What "/download_calib_params" must come to.
struct Download {
  bool urls_ok = false;
  bool result = false;
  bool name_error = false;      // a parameter file name too long for the file system ends the request
  std::set<std::string> files;  // the parameter files written
};

Download expected_download(const Input& in) {
  Download d;
  // A serial or version that no request can carry, or that cannot name a
  // file, fails the download before the service is asked.
  const auto usable = [](const std::string& text) {
    return valid_utf8(text) && text.find('/') == std::string::npos && text.find('\0') == std::string::npos;
  };
  if (!usable(in.version) || !std::all_of(in.serials.begin(), in.serials.end(), usable)) return d;
  const int mode = in.flags & kUrlsMask;
  d.urls_ok = mode == kUrlsOnePerSerial;
  if (!d.urls_ok) return d;
  for (std::size_t i = 0; i < in.serials.size(); ++i) {
    const std::string name = "SN" + in.serials[i] + "_calibPara" + in.version + ".yaml";
    if ((in.flags & kLastDownloadFails) && i + 1 == in.serials.size()) return d;
    if (name.size() > NAME_MAX) {
      d.name_error = true;
      return d;
    }
    d.files.insert(name);
  }
  d.result = true;
  return d;
}

portal::PortalStatus start_status(std::uint8_t flags) {
  portal::PortalStatus s;
  if (flags & kStatusSet) {
    s.download_calib = s.ir_l1 = s.depth_l1 = s.ir_l2 = s.depth_l2 = s.ground = s.ref_spot = true;
    s.calibrated = 7;
  }
  if (flags & kToolkitKnown) s.toolkit_dev = kToolkitDev;
  return s;
}

// The POST paths and what a successful run sets; the rest of the status
// stays as it was.
using Effect = void (*)(portal::PortalStatus&, const Input&);
struct Route {
  std::string_view path;
  Effect effect;
};

void capture_sequence(bool& ir, bool& depth, const portal::PortalStatus& s, const Input& in) {
  const bool ok = s.toolkit_dev && (in.flags & kToolkitAnswers);
  ir = depth = ok;
}

constexpr Route kRoutes[] = {
    {"/download_calib_params",
     [](portal::PortalStatus& s, const Input& in) { s.download_calib = expected_download(in).result; }},
    {"/capture_l1", [](portal::PortalStatus& s, const Input& in) { capture_sequence(s.ir_l1, s.depth_l1, s, in); }},
    {"/capture_l2", [](portal::PortalStatus& s, const Input& in) { capture_sequence(s.ir_l2, s.depth_l2, s, in); }},
    {"/capture_ir_l1", [](portal::PortalStatus& s, const Input&) { s.ir_l1 = true; }},
    {"/capture_depth_l1", [](portal::PortalStatus& s, const Input&) { s.depth_l1 = true; }},
    {"/capture_ir_l2", [](portal::PortalStatus& s, const Input&) { s.ir_l2 = true; }},
    {"/capture_depth_l2", [](portal::PortalStatus& s, const Input&) { s.depth_l2 = true; }},
    {"/capture_ground", [](portal::PortalStatus& s, const Input&) { s.ground = true; }},
    {"/scanner_calib", [](portal::PortalStatus& s, const Input&) { s.calibrated = 0; }},
    {"/capture_ref_spot", [](portal::PortalStatus& s, const Input&) { s.ref_spot = true; }},
    {"/reset",
     [](portal::PortalStatus& s, const Input&) {
       std::optional<std::string> dev = s.toolkit_dev;
       s = portal::PortalStatus{};
       s.toolkit_dev = dev;
     }},
    {"/test_sensor", [](portal::PortalStatus&, const Input&) {}},
};

const Route* route_of(std::string_view path) {
  for (const Route& r : kRoutes) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

// An HTTP/1.0 answer as a client reads it.
Answer parse_answer(const std::string& raw) {
  Answer a;
  const std::size_t head_end = raw.find("\r\n\r\n");
  check(head_end != std::string::npos, "an answer without the end of its head");
  const std::string head = raw.substr(0, head_end + 2);
  a.body = raw.substr(head_end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  check(status_line.rfind("HTTP/1.0 ", 0) == 0 && status_line.size() > 13 && status_line[12] == ' ',
        "an answer whose status line is not HTTP/1.0's");
  a.status = std::atoi(status_line.substr(9, 3).c_str());
  for (std::size_t pos = line_end + 2; pos < head.size(); pos = line_end + 2) {
    line_end = head.find("\r\n", pos);
    const std::string line = head.substr(pos, line_end - pos);
    const std::size_t colon = line.find(": ");
    check(colon != std::string::npos, "a header line without its colon");
    a.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  check(a.headers.size() >= 2 && a.headers[0].first == "Server" && a.headers[1].first == "Date",
        "an answer without the Server and Date headers first");
  return a;
}

bool is_system_error(const std::exception_ptr& error, int code) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code().value() == code;
  } catch (...) {
    return false;
  }
}

// The errors an action documents as ending its request without an answer,
// in a device whose scanner, toolkit and service all work.
bool allowed_error(std::string_view path, const std::exception_ptr& error, const Input& in, bool samples_present) {
  if (path == "/test_sensor") return is_a<portal::FormError>(error);
  if (path == "/scanner_calib") return !samples_present && is_a<fs::filesystem_error>(error);
  if (path == "/download_calib_params") {
    // The file name of a serial, refused by the file system when too long.
    const Download d = expected_download(in);
    return d.name_error && is_system_error(error, ENAMETOOLONG);
  }
  return false;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

std::string serial_list(const std::vector<std::string>& serials) {
  std::string out;
  for (std::size_t i = 0; i < serials.size(); ++i) out += fmt::format("{:02d} {}\n", i, serials[i]);
  return out;
}

std::string read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(missing)";
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

bool under(const fs::path& path, const fs::path& dir) {
  const std::string p = path.string();
  const std::string d = dir.string();
  return p == d || (p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/');
}

// Nothing but the calibration folders (with the folders above them) and the
// report archive has changed; then the slate is cleaned for the next input.
void check_and_clean_files(World& w) {
  const fs::path configs = w.work / "configs";
  const fs::path calibration = configs / "calibration";
  for (const fs::path& p : w.baseline)
    check(fs::exists(fs::symlink_status(p)), "a file outside was removed: " + p.string());
  for (const fs::path& p : tree_of(w.root)) {
    if (w.baseline.count(p)) continue;
    const bool allowed = p == configs || p == calibration || under(p, calibration / "samples") ||
                         under(p, calibration / "sensor") || p == w.zip;
    check(allowed, "written outside the calibration folders: " + p.string());
  }
  std::error_code ec;
  fs::remove_all(configs, ec);
  fs::remove(w.zip, ec);
  if (ec) fail("cannot clean up: " + ec.message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  const Input in = read_input(data, size);

  {
    std::lock_guard lock(g_plan_mutex);
    g_plan.urls = in.flags & kUrlsMask;
    g_plan.failing_download.reset();
    if ((in.flags & kLastDownloadFails) && !in.serials.empty()) g_plan.failing_download = in.serials.size() - 1;
  }
  auto& faults = zembra::device::FaultPlan::instance();
  faults.set("scanner.getSensorCalibVersion", zembra::device::Fault::returns(in.version));
  faults.set("scanner.getAllSerials", zembra::device::Fault::returns(in.serials));
  const bool samples_present = in.flags & kSamplesPresent;
  if (samples_present) {
    fs::create_directories(kSamples);
    zembra::fuzz::write_file(kSamples + "a.png", "png");
    zembra::fuzz::write_file(kSamples + "b.yaml", "yaml");
  }
  world.toolkit->answers = in.flags & kToolkitAnswers;
  const portal::PortalStatus before = start_status(in.flags);
  world.portal->status = before;

  std::string method;
  std::string path;
  std::exception_ptr error;
  const portal::MemoryRequest result =
      portal::read_request_from_memory(in.request, world.limits, [&](portal::HttpExchange& exchange) {
        method = exchange.command();
        path = exchange.path();
        try {
          portal::CalibServerHandler (*world.portal)(exchange);
        } catch (...) {
          error = std::current_exception();
        }
      });
  zembra::fuzz::cloud_peer().clear_requests();

  if (!result.handled) {
    if (result.error_answer) {
      const int s = *result.error_answer;
      check(s == 400 || s == 413 || s == 431, "an error answer the portal does not give");
    }
    check(world.portal->status == before, "the status changed without a request");
    check_and_clean_files(world);
    return 0;
  }

  const Route* route = method == "POST" ? route_of(path) : nullptr;
  const bool is_download = route && route->path == "/download_calib_params";
  const Download download = expected_download(in);
  if (error) {
    check(result.answer.empty(), "a failed action wrote part of an answer");
    if (!allowed_error(path, error, in, samples_present)) {
      fail(fmt::format("{} {} ended without an answer: {}", method, path, error_message(error)));
    }
  } else {
    const Answer answer = parse_answer(result.answer);
    const int expected = method == "GET" ? (path == "/" ? 200 : 404) : method == "POST" ? (route ? 200 : 404) : 501;
    check(answer.status == expected, fmt::format("{} {} answered {}, not {}", method, path, answer.status, expected));
    const std::optional<std::string> length = answer.header("Content-Length");
    if (expected == 200) {
      check(answer.header("Content-type") == "text/html", "the page is not text/html");
      check(length == std::to_string(answer.body.size()), "a Content-Length that is not the page's length");
      check(answer.body == portal::render_control_page(world.portal->status), "the page does not show the status");
    } else if (expected == 501) {
      check(length == "0" && answer.body.empty(), "a 501 answer with a body");
    } else {
      check(!length && answer.body.empty(), "a 404 answer with headers or a body");
    }

    portal::PortalStatus want = before;
    if (route) {
      route->effect(want, in);
    } else if (method == "GET" && path == "/") {
      want.toolkit_dev = (in.flags & kToolkitAnswers) ? std::optional<std::string>(kToolkitDev) : std::nullopt;
    }
    check(world.portal->status == want, fmt::format("{} {} left the status other than it says", method, path));
  }

  if (is_download && (!error || download.name_error)) {
    check(read_whole(kSamples + portal::SERIALS_FILE) == serial_list(in.serials), "the serial list file is wrong");
    check(names_in(kParams) == download.files, "other parameter files than the serials'");
  }
  check_and_clean_files(world);
  return 0;
}
