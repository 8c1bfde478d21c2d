// Runs the built `zembra` program in a throw-away working directory against
// the test HTTPS service, with the device command stand-ins first on PATH
// and a test-owned "/dev/log". The test programs' main (e2e_main.cpp) gives
// each test a mount and network namespace of its own, so that "/dev/log"
// and the portal's port 8443 are the test's whatever the machine runs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/cloud_service/enrolment_kit.h"
#include "support/cloud_service/test_cloud_service.h"
#include "support/pki.h"
#include "support/temp_dir.h"

namespace zembra::testing {

// Why the running test has no namespaces of its own, or empty. Set by the
// test programs' main before each test; while it is set, ZembraRun and a
// SyslogListener on "/dev/log" refuse to be made (std::runtime_error naming
// it), so that no test touches the machine's "/dev/log" or ports.
void set_namespace_failure(std::string why);

// Listens on the local syslog socket for the duration of the object.
class SyslogListener {
 public:
  // One datagram and when it reached the socket (the kernel's time stamp
  // of its sending, on this clock): free of the listener's own delays.
  struct Record {
    std::chrono::steady_clock::time_point at;
    std::string datagram;
  };

  // Binds `path`; std::runtime_error when it cannot (the path is taken).
  explicit SyslogListener(std::filesystem::path path = "/dev/log");
  ~SyslogListener();
  SyslogListener(const SyslogListener&) = delete;
  SyslogListener& operator=(const SyslogListener&) = delete;

  // Until close().
  bool available() const { return fd_ >= 0; }
  std::vector<std::string> datagrams() const;
  std::vector<Record> records() const;
  // The controller's own records: the text after "] LEVEL (file:line) - [name] ".
  std::vector<std::string> messages() const;
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& pred,
                std::chrono::milliseconds timeout) const;
  bool wait_for_message(const std::string& message, std::chrono::milliseconds timeout) const;
  void clear();
  // Takes at most `records_per_second` datagrams a second, as a slow syslog
  // daemon; 0 takes them as fast as they come.
  void set_pace(int records_per_second) { pace_ = records_per_second; }
  // Stops listening and removes the socket, as a syslog daemon that ends.
  void close();
  // A daemon's restart: the socket removed and made anew at the same path.
  // What was received before is dropped.
  void reopen();

 private:
  bool bind_path();
  void receive_loop();

  std::filesystem::path path_;
  int fd_ = -1;
  // The kernel stamps datagrams by the wall clock: this turns them to the
  // steady one.
  std::chrono::nanoseconds wall_minus_steady_{};
  std::atomic<bool> stopping_ = false;
  std::atomic<int> pace_ = 0;
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  std::thread thread_;
};

// The text of a syslog datagram's record after "- [logger] ", or empty.
std::string record_message(const std::string& datagram);

namespace detail {
// Made first: throws when the running test has no namespaces of its own.
struct OwnNamespacesRequired {
  OwnNamespacesRequired();
};
}  // namespace detail

class ZembraRun : private detail::OwnNamespacesRequired {
 public:
  // `pattern_format`: the 9-byte format text of the pass-phrase pattern.
  explicit ZembraRun(const std::string& pattern_format = "zb-%X-key");
  ~ZembraRun();

  TempDir work;
  TestCa ca{"Test Cloud CA"};
  TestCa calib_ca{"Test Calibration CA"};
  EnrolmentSecrets secrets = random_enrolment_secrets();
  // The pass-phrase pattern setting, in its deployment form.
  std::string pattern;
  EnrolmentIssuer issuer;
  TestCloudService service{ca};
  SyslogListener syslog;
  // Keys of configs/deployment.json to set (or, when null, remove) after
  // the provisioning wrote it.
  nlohmann::json settings_changes = nlohmann::json::object();

  // Writes the provisioning (deployment settings, "reg.dat", the
  // calibration CA, configs/device.json with `device`) and starts the
  // program. The service must be running.
  void start(const nlohmann::json& device = nlohmann::json::object());
  // Sends `signal` and waits for the exit; the exit status or none on time-out.
  std::optional<int> stop(int signal, std::chrono::milliseconds timeout);
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

  // What the program wrote to its descriptors 1 and 2 (before the logging
  // set-up took them over).
  std::string output() const;
  // What the device command stand-ins recorded, one line a call.
  std::vector<std::string> stub_calls() const;
  std::filesystem::path path(const std::string& relative) const { return work.path() / relative; }

 private:
  pid_t pid_ = -1;
};

// The bound on how long a stop takes where it must cut a wait short: the
// controller sees the request within about 100 ms and ends; this leaves room
// for a loaded machine and the sanitizers' exit checks, and stays well below
// the shortest wait that a stop must not sit out (seconds).
inline constexpr std::chrono::milliseconds kPromptStop{1000};

// Polls `pred` every 20 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

}  // namespace zembra::testing
