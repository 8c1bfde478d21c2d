// The calibration portal: an HTTPS server, open only to clients whose
// certificate verifies against the calibration CA file, that serves the
// control page and the calibration actions, one connection at a time on its
// own serving thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "portal/control_page.h"
#include "portal/http_exchange.h"
#include "portal/toolkit_link.h"

namespace zembra::portal {

inline constexpr const char* SERIALS_FILE = "serials.txt";

// The calibration data's places, copied from the configuration when the
// module loads. Relative paths are taken from the working directory at each
// use; both directories end in "/".
inline const std::string CALIBRATION_SAMPLES_DIR{config::CALIBRATION_SAMPLES_DIR};
inline const std::string CALIBRATION_SENSOR_PARAMS_DIR{config::CALIBRATION_SENSOR_PARAMS_DIR};
inline const std::string CALIBRATION_SAMPLES_ZIP{config::CALIBRATION_SAMPLES_ZIP};

// The same three for one portal. Tests move the report archive away from
// its machine-wide path in /tmp.
struct CalibPaths {
  std::string samples_dir{CALIBRATION_SAMPLES_DIR};
  std::string sensor_params_dir{CALIBRATION_SENSOR_PARAMS_DIR};
  std::string samples_zip{CALIBRATION_SAMPLES_ZIP};
};

// Bounds that keep one slow or oversized client from holding the serving
// thread.
struct PortalLimits {
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::milliseconds request_timeout{10000};  // whole request: head and body
  // The whole answer must be taken by the client (sent and acknowledged)
  // within write_timeout, or within the time the bytes sent so far take at
  // write_min_rate bytes a second when that is longer, counted from its
  // first write.
  std::chrono::milliseconds write_timeout{10000};
  std::uint64_t write_min_rate = 1000 * 1000;
  std::size_t header_limit = 16 * 1024;  // bytes of request line and headers
  std::size_t body_limit = 64 * 1024;    // bytes of request body
};

struct PortalOptions {
  std::shared_ptr<SerialPorts> serial_ports{};  // none: this machine's ports
  PortalLimits limits{};
  CalibPaths calib_paths{};
  // The waits of the actions (the light settling); none: the serving thread
  // sleeps. Called on the serving thread.
  std::function<void(std::chrono::milliseconds)> sleep{};
};

// What the serving loop makes of `request`, all the bytes a client sent
// over its connection before it closed its side, read with `limits` but
// from memory (no TLS): the status of the bare error answer for a request
// that cannot be read or is too large; none of it and not `handled` when
// the client gets no answer at all; else `handler` has run on the request
// (no client certificate), the answer it wrote kept in `answer`. Errors of
// the handler leave it. For tests and fuzzing.
struct MemoryRequest {
  std::optional<int> error_answer;
  bool handled = false;
  std::string answer;
};
MemoryRequest read_request_from_memory(std::string_view request, const PortalLimits& limits,
                                       const std::function<void(HttpExchange&)>& handler);

class CalibPortal;

// Serves one request for the portal `server_controller`. Made by the serving
// loop for each accepted connection, on the serving thread, and gone when the
// answer is written.
class CalibServerHandlerClass {
 public:
  CalibServerHandlerClass(CalibPortal& server_controller, HttpExchange& request)
      : server_controller(server_controller), request_(request) {}

  // Dispatches by method: GET to do_GET, POST to do_POST, any other method
  // is answered 501. Errors of the methods leave it.
  void handle();

  // Writes the whole answer: 200, "Content-type" "text/html", the
  // "Content-Length", and the control page of the current status.
  void render_control_panel();
  // Fetches the calibration parameters of every depth sensor into the
  // parameter directory: true when the service gave one URL per serial and
  // every download succeeded. Rewrites the serial list first. Errors of the
  // scanner, the files and the cloud service client leave it.
  bool download_sensor_params();
  // Reports a calibration: zips the samples (".png", then ".yaml") and the
  // serial list into the report archive and sends it with `err_msg` (none
  // after a successful computation, else {"err_code": code}) under a new
  // time-based UUID. The result of the service's answer; errors leave it.
  bool upload_calibration_images(const std::optional<nlohmann::json>& err_msg = std::nullopt);
  std::optional<std::string> find_calib_toolkit_serial_port();
  bool control_toolkit_ir(const std::string& serial_dev, bool on);
  // "/" probes the toolkit into `toolkit_dev` and answers with the page;
  // any other path gets a bare 404.
  void do_GET();
  // The twelve calibration actions, each answered with the page; any other
  // path gets a bare 404. An error ends the request without an answer,
  // after the scanner has been released (and, in a capture sequence, the
  // toolkit's light switched off).
  void do_POST();

  CalibPortal& server_controller;

 private:
  struct Actions;  // the POST actions, in portal_actions.cpp

  // The request line and the first attribute of each name of the client
  // certificate's subject, at INFO.
  void log_request(const char* method);

  HttpExchange& request_;
};

// Binds the handler class to one portal: what the serving loop calls for
// each accepted connection.
class CalibServerHandler {
 public:
  explicit CalibServerHandler(CalibPortal& server_controller) : server_controller_(server_controller) {}
  void operator()(HttpExchange& request) const {
    CalibServerHandlerClass handler(server_controller_, request);
    handler.handle();
  }

 private:
  CalibPortal& server_controller_;
};

class CalibPortal {
 public:
  // Binds all IPv4 interfaces at `port` (0: the system chooses) and listens
  // (queue 5, no address reuse); throws SocketError when that fails, before
  // anything else is made. Then makes the server certificate (createCert),
  // sets the status to its start values and sets up TLS: the client must
  // present a certificate that verifies against the PEM file
  // `clientCertCAs` (one or more CA certificates), read here. Those failures
  // throw CertError or another std::exception. Clients that connect before
  // start() wait in the listen queue.
  CalibPortal(int port, const std::string& clientCertCAs, PortalOptions options = {});
  // Stops the serving thread and waits for it: an answer being written is
  // cut off, a request inside a long action finishes first. The controller
  // keeps its portal until the process ends.
  ~CalibPortal();
  CalibPortal(const CalibPortal&) = delete;
  CalibPortal& operator=(const CalibPortal&) = delete;

  int get_port() const;
  // Starts the serving thread; once.
  void start();
  // Does nothing: the portal serves until the process ends.
  void stop();

  SerialPorts& serial_ports() { return *serial_ports_; }
  const CalibPaths& calib_paths() const { return calib_paths_; }
  // Waits `duration` on the serving thread (or as the options said).
  void pause(std::chrono::milliseconds duration);

  // Written before start() by the constructor, then only by the serving
  // thread; no lock.
  PortalStatus status;

 private:
  struct Server;
  CalibServerHandler handler_;
  std::shared_ptr<SerialPorts> serial_ports_;
  CalibPaths calib_paths_;
  std::function<void(std::chrono::milliseconds)> sleep_;
  std::unique_ptr<Server> server_;
};

}  // namespace zembra::portal
