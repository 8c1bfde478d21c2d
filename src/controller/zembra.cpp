#include "controller/zembra.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cloud/cloud_api.h"
#include "controller/idle_refresh.h"
#include "controller/logging.h"
#include "controller/output_cleanup.h"
#include "controller/reboot_schedule.h"
#include "controller/signals.h"
#include "core/config.h"
#include "core/deployment.h"
#include "core/error.h"
#include "core/handler.h"
#include "core/log.h"
#include "core/recovery.h"
#include "core/shared_state.h"
#include "core/stop.h"
#include "core/transaction.h"
#include "device/utils.h"
#include "events/events.h"
#include "events/on_cancel.h"
#include "lan/file_server.h"
#include "portal/calib_portal.h"

namespace zembra::controller {
namespace {

using namespace std::chrono_literals;

class UtilsControls final : public DeviceControls {
 public:
  void set_timezone(const std::optional<std::string>& timezone) override { utils::set_timezone(timezone); }
  std::string random_session_key() override { return utils::random_session_key(); }
  void stop_broadcast_uuid() override { utils::stop_broadcast_uuid(); }
  void start_broadcast_uuid(const std::string& device_id, const std::string& session_key,
                            const std::string& name) override {
    utils::start_broadcast_uuid(device_id, session_key, name);
  }
  void restart_soft_ap(const std::string& name, const std::string& wifi_pwd) override {
    utils::restart_soft_ap(name, wifi_pwd);
  }
  LocalTime now() override { return local_now(); }
};

void rotate_logs() {
  utils::logrotate_hourly();
  raise_if_stop_requested();
}

void log_identity() {
  std::string model = utils::get_model();
  std::string serial = utils::get_serial();
  std::string soft_id = utils::get_soft_id();
  std::string fw_version = utils::get_fw_version();
  std::string sw_version = utils::get_sw_version();
  ZLOG_INFO("Zembra model: {}, serial: {}, soft_id: {}, fw version: {}, sw version: {}", model, serial, soft_id,
            fw_version, sw_version);
  raise_if_stop_requested();
}

// Enrols until the service accepts the device; returns its device id.
std::string enrol() {
  for (;;) {
    cloud_api::RegisterResult result;
    try {
      std::string model = utils::get_model();
      std::string serial = utils::get_serial();
      std::string soft_id = utils::get_soft_id();
      std::string fw_version = utils::get_fw_version();
      std::string sw_version = utils::get_sw_version();
      result = cloud_api::register_scanner(model, serial, soft_id, fw_version, sw_version);
    } catch (const stop::StopRequest&) {
      throw;
    } catch (...) {
      ZLOG_ERROR("Failed to register scanner, retry after 10 seconds, error: {}",
                 error_message(std::current_exception()));
      sleep_or_stop(10s);
      continue;
    }
    raise_if_stop_requested();  // a stop that came during the request
    if (result.ok && result.uuid && !result.uuid->empty()) {
      ZLOG_DEBUG("Scanner' uuid: {}", *result.uuid);
      return *result.uuid;
    }
    ZLOG_WARNING("Register scanner failed, retry after 60 seconds");
    sleep_or_stop(60s);
  }
}

// Made when missing; an existing entry of that name, of whatever kind, is
// left as it is. Swept before the file server offers anything: what an
// earlier run left. Returns the scan files still offered, whose deletion
// jobs ended with that run.
std::vector<KeptScanFile> prepare_output_dir() {
  const std::filesystem::path output_dir{std::string(config::SCAN_OUTPUT_DIR)};
  if (!std::filesystem::exists(std::filesystem::symlink_status(output_dir))) {
    std::filesystem::create_directories(output_dir);
  }
  Sweep sweep = sweep_output(output_dir, std::chrono::seconds(config::URL_EXPIRED_TIME));
  ZLOG_INFO("Removed {} leftover files from {}", sweep.removed, output_dir.string());
  raise_if_stop_requested();
  return std::move(sweep.scan_files);
}

// The one event queue, published with the device id, holding the first
// events in the order the main loop takes them.
std::shared_ptr<Handler> open_queue(const std::string& device_id) {
  auto event_handler = Handler::create();
  shared_state::set_scanner_uuid(device_id);
  shared_state::set_handler(event_handler);

  if (utils::has_crash_report()) event_handler->push_event(std::make_shared<events::OnSendFeedback>());
  event_handler->push_event(std::make_shared<events::CheckUpdateEvent>());
  event_handler->push_event(std::make_shared<events::OnIdle>());
  raise_if_stop_requested();
  return event_handler;
}

void schedule_reboot(Handler& queue) {
  LocalTime now = local_now();
  std::random_device entropy;
  int minute = std::uniform_int_distribution<int>(0, 59)(entropy);
  RebootPlan plan = plan_reboot(now, minute, now);
  ZLOG_INFO("Schedule to reboot at {}", format_local_time(plan.target_time));
  plan = plan_reboot(now, minute, local_now());
  queue.push_event_delayed(std::make_shared<events::OnReboot>(), plan.delay_ms);
  raise_if_stop_requested();
}

// Builds a server, retrying a socket error `attempts` times 3 s apart. A stop
// request that came during an attempt is raised once the attempt returns.
template <class Server, class... Args>
std::shared_ptr<Server> bind_with_retries(int attempts, const char* retry_message, const char* give_up_message,
                                          Args&&... args) {
  for (int attempt = 1;; ++attempt) {
    std::shared_ptr<Server> server;
    try {
      server = std::make_shared<Server>(std::forward<Args>(args)...);
    } catch (const SocketError&) {
      if (attempt == attempts) {
        ZLOG_ERROR("{}", give_up_message);
        raise_if_stop_requested();
        return nullptr;
      }
      ZLOG_WARNING("{}", retry_message);
      sleep_or_stop(3s);
      continue;
    }
    raise_if_stop_requested();
    return server;
  }
}

// Down until the main loop's first idle refresh brings it up.
void stop_access_point() {
  utils::stop_soft_ap();
  raise_if_stop_requested();
}

// Published at once; none when every bind attempt failed.
std::shared_ptr<lan::FileServer> start_file_server() {
  auto file_server =
      bind_with_retries<lan::FileServer>(11, "Failed to bind http port, retry after 3 seconds",
                                         "Failed to bind http port, skip to run http server", config::HTTP_PORT);
  if (file_server) {
    shared_state::set_file_server(file_server);
    ZLOG_DEBUG("Start http at port: {}", file_server->get_port());
    file_server->start();
    raise_if_stop_requested();
  }
  return file_server;
}

// Never published and never stopped.
void start_portal() {
  // The portal serves until the process ends: it is kept beyond start(), so
  // that no request still running holds up the end of the process.
  static std::shared_ptr<portal::CalibPortal> portal;
  portal = bind_with_retries<portal::CalibPortal>(31, "Failed to bind 8443 port, retry after 3 seconds",
                                                  "Failed to bind 8443 port, skip to run calib https server",
                                                  config::CALIB_HTTPS_PORT, std::string(config::CALIB_CLIENT_CERT_CA));
  if (portal) {
    ZLOG_DEBUG("Start calib https at port: {}", portal->get_port());
    portal->start();
    raise_if_stop_requested();
  }
}

// A failure to bring the scanner up is only logged, whether it says so or
// raises: the controller still serves the cloud and the portal.
void bring_up_scanner() {
  try {
    if (!utils::init_scanner()) ZLOG_ERROR("Failed to init scanner");
  } catch (const stop::StopRequest&) {
    throw;
  } catch (...) {
    ZLOG_ERROR("Failed to init scanner");
    ZLOG_ERROR("{}", error_message(std::current_exception()));
  }
  raise_if_stop_requested();
}

// One shutdown step: an error is logged and the shutdown goes on.
template <class Step>
void shutdown_step(const char* name, Step step) {
  try {
    step();
  } catch (...) {
    ZLOG_ERROR("Error in shutdown step {}: {}", name, error_message(std::current_exception()));
  }
}

// After a stop request, in this order; the portal and the queue end with
// the process.
void shut_down(lan::FileServer* file_server) {
  shutdown_step("stop_soft_ap", [] { utils::stop_soft_ap(); });
  shutdown_step("stop_broadcast_uuid", [] { utils::stop_broadcast_uuid(); });
  shutdown_step("uninit_scanner", [] { utils::uninit_scanner(); });
  if (file_server) shutdown_step("file server stop", [&] { file_server->stop(); });
  ZLOG_INFO("---- Zembra stopped ----");
}

// Line breaks shown as "\n", "\r".
std::string on_one_line(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

void main_loop(Handler& queue, IdleRefresh& refresh) {
  std::optional<EventType> current;  // of what get_event returned last
  // The scan transaction that event carried, if any: a failed step of it
  // must not leave it open, unreported and with its files.
  std::shared_ptr<ScanTransaction> current_scan;
  for (;;) {
    std::exception_ptr error;
    try {
      for (;;) {
        EventPtr event = queue.get_event(10);
        raise_if_stop_requested();
        current = event ? std::optional(event->type()) : std::nullopt;
        current_scan = event ? std::dynamic_pointer_cast<ScanTransaction>(event->args().trans) : nullptr;
        if (!event) continue;
        ZLOG_DEBUG("Handle event: {}", event->type());
        if (event->type() == EventType::IDLE) refresh.run(shared_state::get_scanner_settings());
        event->execute();
        raise_if_stop_requested();
      }
    } catch (const stop::StopRequest&) {
      ZLOG_INFO("Got keyboard interrupt or system exit");
      return;
    } catch (...) {
      error = std::current_exception();
    }
    // Outside the try: a stop request during the wait leaves start() at once.
    ErrorRecovery how;
    how.failed = current;
    // The queue is emptied, so the cancel cannot be queued: it is done here.
    if (current_scan) how.close_failed = [&] { events::cancel_and_close(current_scan); };
    if (!recover_from_error(error, how)) raise_if_stop_requested();
  }
}

}  // namespace

void start() {
  // A stop request that comes during a step that is no wait ends start-up
  // as soon as that step returns: each step from the log rotation to the
  // scanner checks for one before it returns.
  setup_logger();
  install_signal_handler();
  ZLOG_INFO("==== Zembra started =====");
  rotate_logs();
  log_identity();
  const std::string device_id = enrol();
  const std::vector<KeptScanFile> scan_files = prepare_output_dir();
  std::shared_ptr<Handler> event_handler = open_queue(device_id);
  schedule_deletions(*event_handler, device_id, scan_files);
  schedule_reboot(*event_handler);

  // The main loop's remembered values, all none until its first refresh.
  UtilsControls controls;
  IdleRefresh refresh(controls, device_id);

  stop_access_point();
  std::shared_ptr<lan::FileServer> file_server = start_file_server();
  start_portal();
  bring_up_scanner();
  main_loop(*event_handler, refresh);
  shut_down(file_server.get());
}

int main_entry() {
  std::signal(SIGPIPE, SIG_IGN);
  // A file size limit is a write error (EFBIG) of the file at hand.
  std::signal(SIGXFSZ, SIG_IGN);
  // The settings are read before anything starts, so a broken file stops the
  // program at once with the file and the key named (never a value).
  try {
    deployment::get();
    config::SERVER_DOMAIN_NAME();
    utils::check_device_file();
  } catch (const std::exception& e) {
    std::cerr << "zembra: " << e.what() << std::endl;
    return 2;
  }
  events::install();
  try {
    start();
    return 0;
  } catch (const stop::StopRequest&) {
    return 0;
  } catch (...) {
    // One write of one line: once the logging set-up has taken over
    // std::cerr, each line of each write is a record of its own.
    std::cerr << "zembra: start-up failed: " + on_one_line(error_message(std::current_exception())) << std::endl;
    return 1;
  }
}

}  // namespace zembra::controller
