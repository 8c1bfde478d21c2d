// End-to-end runs of the built controller against the test HTTPS service.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "../unit/qmf/qmf_reader.h"
#include "support/digest.h"
#include "support/temp_dir.h"
#include "zembra_run.h"

namespace zembra::testing {
namespace {

struct CommandResult {
  int status;
  std::string output;
};

// Runs a command line; its standard output only.
CommandResult run_command(const std::string& command_line) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command_line.c_str(), "r"), ::pclose);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  return {::pclose(pipe.release()), out};
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether the main thread of `pid` is asleep in a timed sleep (not a wait
// for a descriptor or a lock).
bool main_thread_sleeps(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return false;  // "running"
#ifdef SYS_nanosleep
  if (number == SYS_nanosleep) return true;
#endif
  return number == SYS_clock_nanosleep;
}

class ZembraE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { run.service.start(); }

  // Idle polls after the scripted ones: "nothing to do" after a second.
  void idle_replies(std::vector<Reply> first) {
    auto script = std::make_shared<std::vector<Reply>>(std::move(first));
    auto next = std::make_shared<std::size_t>(0);
    auto mutex = std::make_shared<std::mutex>();
    run.service.on("POST", "/api/v1/scanners/*/idle", [script, next, mutex](const RecordedRequest&) {
      std::lock_guard lock(*mutex);
      if (*next < script->size()) return (*script)[(*next)++];
      return Reply::json(200, {{"cmd", 1}}).after(1000ms);
    });
  }

  // Where `m` stands in `messages` at or after `from`; messages.size() when not.
  std::size_t index_of(const std::vector<std::string>& messages, const std::string& m, std::size_t from = 0) {
    auto start = messages.begin() + static_cast<std::ptrdiff_t>(std::min(from, messages.size()));
    return static_cast<std::size_t>(std::find(start, messages.end(), m) - messages.begin());
  }

  void TearDown() override {
    if (!HasFailure()) return;
    std::cerr << "--- controller log ---\n";
    for (const auto& d : run.syslog.datagrams()) std::cerr << d << "\n";
    std::cerr << "--- device commands ---\n";
    for (const auto& c : run.stub_calls()) std::cerr << c << "\n";
  }

  // Each of `lines` stands in `messages`, in this order (others may come between).
  void expect_in_order(const std::vector<std::string>& messages, const std::vector<std::string>& lines) {
    std::size_t last = 0;
    for (const auto& line : lines) {
      std::size_t at = index_of(messages, line, last);
      ASSERT_LT(at, messages.size()) << "missing or out of order: " << line;
      last = at;
    }
  }

  // Start signals for any transaction: its two upload URLs, both accepted,
  // as are its reports.
  void serve_scans() {
    auto& svc = run.service;
    svc.on("POST", "/api/v1/scanners/*/*/wait_start", [&svc](const RecordedRequest& r) {
      std::string tid = r.path.substr(0, r.path.rfind('/'));
      tid = tid.substr(tid.rfind('/') + 1);
      return Reply::json(200, {{"upload_url", svc.url_on("cloud.localhost", "/upload/qmf/" + tid)},
                               {"pc_upload_url", svc.url_on("localhost", "/upload/pc/" + tid)}});
    });
    for (const char* report : {"scanned", "finished", "cancel"}) {
      svc.on("POST", std::string("/api/v1/scanners/*/*/") + report, Reply::status_only(200));
    }
    svc.on("PUT", "/upload/qmf/*", Reply::status_only(200));
    svc.on("PUT", "/upload/pc/*", Reply::status_only(200), false);
  }

  // The files of output/ whose names begin with `tid`.
  std::vector<std::string> files_of(const std::string& tid) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(run.path("output"))) {
      std::string name = e.path().filename().string();
      if (name.rfind(tid, 0) == 0 || name.find("." + tid) == 0) out.push_back(name);
    }
    return out;
  }

  std::size_t requests_to(const std::string& path) { return run.service.requests_to(path).size(); }

  bool logged(const std::string& message) {
    auto ms = run.syslog.messages();
    return std::find(ms.begin(), ms.end(), message) != ms.end();
  }

  // No log line and no device command carries any of `secrets`.
  void expect_no_secret_leaked(const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
      ASSERT_FALSE(secret.empty());
      for (const auto& d : run.syslog.datagrams()) EXPECT_EQ(d.find(secret), std::string::npos) << d;
      for (const auto& c : run.stub_calls()) EXPECT_EQ(c.find(secret), std::string::npos) << c;
    }
  }

  ZembraRun run;
};

TEST_F(ZembraE2eTest, WholeScanTransaction) {
  const std::string tid = "t-0001";
  idle_replies({Reply::json(200, {{"cmd", 2}, {"tid", tid}})});
  run.service.on("POST", "/api/v1/scanners/*/*/wait_start",
                 Reply::json(200, {{"upload_url", run.service.url_on("cloud.localhost", "/upload/qmf/" + tid)},
                                   {"pc_upload_url", run.service.url_on("localhost", "/upload/pc/" + tid)}}));
  run.service.on("POST", "/api/v1/scanners/*/*/scanned", Reply::status_only(200));
  run.service.on("POST", "/api/v1/scanners/*/*/finished", Reply::status_only(200));
  run.service.on("PUT", "/upload/qmf/*", Reply::status_only(200));
  run.service.on("PUT", "/upload/pc/*", Reply::status_only(200), false);
  run.start();

  auto pc = run.service.wait_for_request([](const RecordedRequest& r) { return r.path == "/upload/pc/t-0001"; }, 60s);
  ASSERT_TRUE(pc) << "no point-cloud upload";
  ASSERT_TRUE(
      eventually([&] { return run.service.requests_to("/api/v1/scanners/scanner-e2e-01/idle").size() >= 2; }, 30s));

  // The requests of one transaction, in order.
  std::vector<std::string> order;
  for (const auto& r : run.service.requests()) {
    if (r.path.rfind("/upload/pc", 0) == 0) continue;  // runs beside the chain
    order.push_back(r.method + " " + r.path);
  }
  std::vector<std::string> expected{"POST /api/v1/scanners",
                                    "POST /api/v1/scanners/scanner-e2e-01/idle",
                                    "POST /api/v1/scanners/scanner-e2e-01/t-0001/wait_start",
                                    "POST /api/v1/scanners/scanner-e2e-01/t-0001/scanned",
                                    "PUT /upload/qmf/t-0001",
                                    "POST /api/v1/scanners/scanner-e2e-01/t-0001/finished",
                                    "POST /api/v1/scanners/scanner-e2e-01/idle"};
  ASSERT_GE(order.size(), expected.size());
  order.resize(expected.size());
  EXPECT_EQ(order, expected);

  // The scan file went with the client certificate and decodes.
  auto qmf = run.service.requests_to("/upload/qmf/t-0001").at(0);
  EXPECT_TRUE(qmf.client_cert_verified);
  const FormPartRecord* part = qmf.part("qmf");
  ASSERT_NE(part, nullptr);
  qmf::ReaderKeys keys{"0123456789abcdef", "fedcba9876543210", 90};
  auto scan = qmf::read_scan_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(part->data.data()), part->data.size()), keys);
  std::size_t vertices = 0, faces = 0;
  for (const auto& rec : scan.decoded) (rec.type == 'v' ? vertices : faces) += 1;
  EXPECT_GT(vertices, 5000u);
  EXPECT_GT(faces, 10000u);

  // The finished report carries the file's MD5 and its LAN URL.
  auto finished = run.service.requests_to("/api/v1/scanners/scanner-e2e-01/t-0001/finished").at(0).json();
  EXPECT_EQ(finished["file"], "");
  EXPECT_EQ(finished["md5"], md5_hex(part->data));
  std::string lan_url = finished["local_url"].get<std::string>();
  if (!lan_url.empty()) {
    auto fetched = run_command("curl -sf --max-time 10 " + lan_url);
    EXPECT_EQ(fetched.status, 0) << lan_url;
    EXPECT_EQ(fetched.output == part->data, true) << "the LAN URL serves the same bytes";
  }

  // The point cloud went by raw PUT without a certificate, as a tar.bz2.
  EXPECT_FALSE(pc->client_cert_presented);
  EXPECT_EQ(pc->body.substr(0, 3), "BZh");

  // Files: the meshes gone with the clean-up, the point cloud and its
  // archive with their upload; the scan file stays for the LAN.
  ASSERT_TRUE(eventually([&] { return !fs::exists(run.path("output/t-0001_raw.txt")); }, 30s));
  EXPECT_FALSE(fs::exists(run.path("output/t-0001_raw.obj")));
  EXPECT_FALSE(fs::exists(run.path("output/t-0001.obj")));
  EXPECT_FALSE(fs::exists(run.path("output/t-0001_pc.tar.bz2")));
  ASSERT_TRUE(fs::exists(run.path("output/t-0001.qmf")));
  EXPECT_EQ(read_file(run.path("output/t-0001.qmf")), part->data);

  EXPECT_EQ(run.stop(SIGTERM, 5s), 0);
}

TEST_F(ZembraE2eTest, SettingsCommandIsAppliedAtTheNextIdleRefresh) {
  idle_replies({Reply::json(
      200,
      {{"cmd", 8},
       {"settings", {{"name", "Lab Scanner \"2\" & co"}, {"wifi_pwd", "87654321"}, {"timezone", "Europe/Berlin"}}}})});
  run.start();
  const std::string idle_path = "/api/v1/scanners/scanner-e2e-01/idle";
  ASSERT_TRUE(eventually([&] { return run.service.requests_to(idle_path).size() >= 2; }, 30s));
  auto polls = run.service.requests_to(idle_path);
  auto first = polls[0].json(), second = polls[1].json();
  EXPECT_EQ(first["name"], "");
  EXPECT_EQ(first["wifi_pwd"], "12345678") << "the access point's default pass phrase";
  EXPECT_TRUE(first["timezone"].is_null());
  EXPECT_EQ(second["name"], "Lab Scanner \"2\" & co");
  EXPECT_EQ(second["wifi_pwd"], "87654321");
  EXPECT_EQ(second["timezone"], "Europe/Berlin");
  EXPECT_NE(first["session_key"], second["session_key"]) << "a new time zone makes a new key";

  // The advertisement restarted with the new name as one argument, the
  // access point with the new name and pass phrase.
  auto calls = run.stub_calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "would run: [hciconfig] [hci0] [name] [Lab Scanner \"2\" & co]"),
            calls.end());
  std::string ap = read_file(run.path("run/soft_ap.conf"));
  EXPECT_NE(ap.find("ssid=Lab Scanner \"2\" & co\nwpa_passphrase=87654321\n"), std::string::npos) << ap;
  EXPECT_TRUE(logged("Time zone set to Europe/Berlin (simulated device)"));
  expect_no_secret_leaked(
      {"87654321", first["session_key"].get<std::string>(), second["session_key"].get<std::string>()});
  EXPECT_EQ(run.stop(SIGTERM, 5s), 0);
}

TEST_F(ZembraE2eTest, PollingGoesOnAfterARefusedPollAndADroppedConnection) {
  idle_replies({Reply::status_only(500), Reply::drop()});
  run.start();
  const std::string idle_path = "/api/v1/scanners/scanner-e2e-01/idle";
  ASSERT_TRUE(eventually([&] { return run.service.requests_to(idle_path).size() >= 4; }, 30s));
  EXPECT_TRUE(run.syslog.wait_for(
      [](const std::vector<std::string>& ms) {
        return std::any_of(ms.begin(), ms.end(), [](const auto& m) { return m.rfind("Error: 500", 0) == 0; });
      },
      10s));
  EXPECT_TRUE(logged("Unexpected error when executing event: 1")) << "the dropped poll went to the recovery";
  // Paced as the second failed poll in a row: 2 s and up to a fifth more.
  const auto messages = run.syslog.messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                          [](const auto& m) { return m.rfind("Restart the controller after 2", 0) == 0; }));
  EXPECT_EQ(run.stop(SIGTERM, 5s), 0);
}

TEST_F(ZembraE2eTest, SigtermWhileTheMainLoopWaitsShutsDownInOrderWithinASecond) {
  run.service.on("POST", "/api/v1/scanners/*/idle", Reply::hang());
  run.start();
  ASSERT_TRUE(run.service.wait_for_request(
      [](const RecordedRequest& r) { return r.path.find("/idle") != std::string::npos; }, 30s));
  ASSERT_TRUE(run.syslog.wait_for_message("Access point restarted with name:  (simulated device)", 5s));
  auto sent = std::chrono::steady_clock::now();
  auto status = run.stop(SIGTERM, 5s);
  auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_EQ(status, 0);
  EXPECT_LT(took, kPromptStop);

  auto ms = run.syslog.messages();
  expect_in_order(ms, {"Start to stopping zembra", "Got keyboard interrupt or system exit",
                       "Access point stopped (simulated device)", "---- Zembra stopped ----"});
  EXPECT_EQ(ms.back(), "---- Zembra stopped ----");
  auto calls = run.stub_calls();
  EXPECT_EQ(calls.back(), "would run: [hciconfig] [hci0] [down]") << "the advertisement stops";
}

TEST_F(ZembraE2eTest, SigtermDuringTheEnrolmentRetryEndsWithoutTheShutdown) {
  run.service.on("POST", "/api/v1/scanners", Reply::status_only(500));
  run.start();
  ASSERT_TRUE(run.syslog.wait_for_message("Register scanner failed, retry after 60 seconds", 30s));
  auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(run.stop(SIGTERM, 5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, kPromptStop);
  EXPECT_TRUE(logged("Start to stopping zembra"));
  EXPECT_FALSE(logged("---- Zembra stopped ----"));
  EXPECT_FALSE(logged("Got keyboard interrupt or system exit"));
  EXPECT_TRUE(run.service.requests_to("/api/v1/scanners/scanner-e2e-01/idle").empty());
}

TEST_F(ZembraE2eTest, NoSyslogSocketEndsTheProgramBeforeItStarts) {
  struct Case {
    const char* name;
    bool stale_socket;  // a socket file nobody listens on: the connection is refused
  };
  run.syslog.close();
  for (const Case& tc : {Case{"missing", false}, Case{"refusing", true}}) {
    SCOPED_TRACE(tc.name);
    if (tc.stale_socket) {
      SyslogListener stale;
      ASSERT_TRUE(stale.available());
      int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "/dev/log");
      stale.close();
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ::close(fd);  // the file stays, nobody behind it
    }
    run.start();
    auto status = run.wait_exit(20s);
    if (tc.stale_socket) ::unlink("/dev/log");
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    std::string out = run.output();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("cannot use the system log socket \"/dev/log\""), std::string::npos) << out;
    EXPECT_EQ(out.find("Zembra started"), std::string::npos) << out;
    EXPECT_TRUE(run.service.requests().empty()) << "nothing is sent before the log works";
  }
}

TEST_F(ZembraE2eTest, RecordsReachASyslogDaemonThatRestarted) {
  idle_replies({});
  run.start();
  ASSERT_TRUE(run.syslog.wait_for_message("Handle event: 1", 30s));
  run.syslog.reopen();
  // The next idle rounds are logged into the new socket.
  EXPECT_TRUE(run.syslog.wait_for_message("Handle event: 1", 10s));
  EXPECT_EQ(run.stop(SIGTERM, 5s), 0);
  EXPECT_TRUE(logged("---- Zembra stopped ----"));
}

TEST_F(ZembraE2eTest, SigtermDuringASlowScannerStartEndsWithoutTheShutdown) {
  idle_replies({});
  run.start({{"faults", {{"utils.init_scanner", {{"block_ms", 3000}}}}}});
  ASSERT_TRUE(run.syslog.wait_for_message("Start calib https at port: 8443", 30s));
  // The scanner's start comes next: its 3 s are the main thread's only sleep.
  ASSERT_TRUE(eventually([&] { return main_thread_sleeps(run.pid()); }, 3s)) << "init_scanner does not block";
  EXPECT_EQ(run.stop(SIGTERM, 10s), 0);
  EXPECT_TRUE(logged("Start to stopping zembra"));
  EXPECT_FALSE(logged("Got keyboard interrupt or system exit"));
  EXPECT_FALSE(logged("---- Zembra stopped ----"));
  EXPECT_FALSE(logged("Failed to init scanner"));
  EXPECT_TRUE(run.service.requests_to("/api/v1/scanners/scanner-e2e-01/idle").empty()) << "no poll after the stop";
  EXPECT_EQ(run.syslog.messages().back(), "Start to stopping zembra");
}

TEST_F(ZembraE2eTest, ThrowingStartAndShutdownStepsAreLoggedAndTheShutdownGoesOn) {
  idle_replies({});
  // stop_broadcast_uuid throws at the first idle refresh too (the main
  // loop's recovery takes that) and again in the shutdown.
  run.start({{"faults",
              {{"utils.init_scanner", {{"throw", "sensor hub not found"}}},
               {"utils.stop_broadcast_uuid", {{"throw", "adapter gone"}}},
               {"utils.uninit_scanner", {{"throw", "sensor bus gone"}}}}}});
  const std::string idle_path = "/api/v1/scanners/scanner-e2e-01/idle";
  ASSERT_TRUE(eventually([&] { return !run.service.requests_to(idle_path).empty(); }, 30s));
  EXPECT_EQ(run.stop(SIGTERM, 5s), 0);
  auto ms = run.syslog.messages();
  expect_in_order(
      ms, {"Failed to init scanner", "sensor hub not found", "Got keyboard interrupt or system exit",
           "Access point stopped (simulated device)", "Error in shutdown step stop_broadcast_uuid: adapter gone",
           "Error in shutdown step uninit_scanner: sensor bus gone", "---- Zembra stopped ----"});
  EXPECT_EQ(ms.back(), "---- Zembra stopped ----");
}

// Before any parameter download there is no serial list file; the report
// still goes and the technician gets the control page.
TEST_F(ZembraE2eTest, CalibrationBeforeAnyDownloadAnswersWithThePageAndReports) {
  idle_replies({});
  run.service.on("POST", "/api/v1/scanners/*/calibration/*/finished", Reply::status_only(200));
  run.start();
  ASSERT_TRUE(run.syslog.wait_for_message("Start calib https at port: 8443", 30s));
  // A sample as the capture steps leave it; no download has written the
  // serial list file.
  write_file(run.path("configs/calibration/samples/ir_0.png"), "sample image");
  ASSERT_FALSE(fs::exists(run.path("configs/calibration/samples/serials.txt")));
  Identity technician = run.calib_ca.issue_client({{"O", "Test Service"}, {"CN", "technician"}});
  write_file(run.path("technician.crt"), technician.cert_pem);
  write_file(run.path("technician.key"), technician.key_pem);
  const std::string curl = "curl -sk --max-time 60 -w '\\n%{http_code}' --cert " + run.path("technician.crt").string() +
                           " --key " + run.path("technician.key").string() +
                           " -X POST https://127.0.0.1:8443/scanner_calib";
  CommandResult answer;
  ASSERT_TRUE(eventually([&] { return (answer = run_command(curl)).status == 0; }, 10s)) << answer.output;
  EXPECT_NE(answer.output.find("Calibration Control Panel"), std::string::npos) << answer.output;
  EXPECT_EQ(answer.output.substr(answer.output.size() - 4), "\n200") << answer.output;

  std::vector<RecordedRequest> reports;
  for (const auto& r : run.service.requests()) {
    if (r.path.rfind("/api/v1/scanners/scanner-e2e-01/calibration/", 0) == 0) reports.push_back(r);
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].client_cert_verified);
  const FormPartRecord* images = reports[0].part("images");
  ASSERT_NE(images, nullptr);
  EXPECT_EQ(images->filename, "images.zip");
  write_file(run.path("received.zip"), images->data);
  EXPECT_EQ(run_command("unzip -Z1 " + run.path("received.zip").string()).output, "ir_0.png\n");
  EXPECT_EQ(run.stop(SIGTERM, 5s), 0);
}

// Runs that each need a program of their own, one after the other.
TEST(ZembraE2eProvisioningTest, PatternInItsDeploymentFormEnrolsWithSerialsAbove64Bits) {
  struct Case {
    const char* format;  // the 9 bytes the setting's base64 holds
    const char* serial;
  };
  const Case cases[] = {
      {"zb-%d-key", "147573952589687672303"},  // 2^67 + 0xEF
      {"zb-%x-key", "295147905179352890062"},  // 2^68 + 0xFACE: an odd number of hex digits
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.format);
    ZembraRun run(tc.format);
    ASSERT_EQ(run.pattern.size(), 12u);
    run.issuer.queue_serials({tc.serial});
    run.service.on("POST", "/api/v1/scanners/*/idle", Reply::json(200, {{"cmd", 1}}).after(1000ms));
    run.service.start();
    run.start();
    // The poll presents the issued certificate: its key opened with the pass
    // phrase derived from the serial.
    auto poll = run.service.wait_for_request(
        [](const RecordedRequest& r) { return r.path.find("/idle") != std::string::npos; }, 60s);
    ASSERT_TRUE(poll) << run.output();
    EXPECT_TRUE(poll->client_cert_verified);
    EXPECT_EQ(poll->client_serial, tc.serial);
    auto issued = run.issuer.issued();
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0].passphrase, derive_issued_passphrase_python(run.pattern, tc.serial));
    EXPECT_EQ(run.stop(SIGTERM, 5s), 0);
  }
}

TEST(ZembraE2eProvisioningTest, MalformedSettingStopsTheProgramAtOnceNamingItsKey) {
  struct Case {
    const char* name;
    const char* file;
    const char* key;
    nlohmann::json value;   // for configs/deployment.json
    nlohmann::json device;  // configs/device.json
  };
  const nlohmann::json none = nlohmann::json::object();
  const std::vector<Case> cases{
      {"pattern_decoded", "deployment.json", "issued_key_passphrase_pattern", "zb-%X-key", none},
      {"pattern_two_conversions", "deployment.json", "issued_key_passphrase_pattern", pattern_setting("k%d%x-key"),
       none},
      {"key_url_safe", "deployment.json", "reg_decrypt_key", std::string(40, 'A') + "-_A", none},
      {"passphrase_padded", "deployment.json", "reg_passphrase", std::string(43, 'Q') + "=", none},
      {"salt_short", "deployment.json", "reg_decrypt_salt", "pepper", none},
      {"api_key_with_dashes", "deployment.json", "feedback_api_key", "0123abcd-0123-abcd-0123-0123456789ab", none},
      {"model_number", "device.json", "model", nullptr, {{"model", 16}}},
      {"fault_plan_bad_type",
       "device.json",
       "faults",
       nullptr,
       {{"faults", {{"utils.init_scanner", {{"block_ms", "slow"}}}}}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ZembraRun run;
    if (!tc.value.is_null()) run.settings_changes[tc.key] = tc.value;
    run.service.start();
    run.start(tc.device);
    EXPECT_EQ(run.wait_exit(20s), 2);
    std::string out = run.output();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find(tc.file), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("\"") + tc.key + "\""), std::string::npos) << out;
    if (tc.value.is_string()) {
      EXPECT_EQ(out.find(tc.value.get<std::string>()), std::string::npos) << out;
    }
    EXPECT_TRUE(run.service.requests().empty()) << "nothing is sent";
    EXPECT_TRUE(run.syslog.datagrams().empty()) << "the program stops before its logging";
  }
}

// A scan whose processing fails on the main loop is cancelled and leaves
// nothing behind; the device goes on and the next scan finishes.
class FailedScanTest : public ZembraE2eTest {
 protected:
  void fail_first_scan_at(const char* call, const char* message) {
    idle_replies({Reply::json(200, {{"cmd", 2}, {"tid", "bad-1"}}), Reply::json(200, {{"cmd", 2}, {"tid", "good-2"}})});
    serve_scans();
    run.start({{"faults", {{call, {{"throw", message}, {"times", 1}}}}}});

    ASSERT_TRUE(run.service.wait_for_request(
        [](const RecordedRequest& r) { return r.path == "/api/v1/scanners/scanner-e2e-01/good-2/finished"; }, 90s))
        << "the next scan finishes";
    EXPECT_EQ(requests_to("/api/v1/scanners/scanner-e2e-01/bad-1/cancel"), 1u) << "the service is told";
    EXPECT_EQ(requests_to("/api/v1/scanners/scanner-e2e-01/bad-1/finished"), 0u);
    EXPECT_TRUE(logged("Transaction bad-1 is canceled"));
    EXPECT_TRUE(eventually([&] { return files_of("bad-1").empty(); }, 30s))
        << "left behind: " << fmt::format("{}", fmt::join(files_of("bad-1"), ", "));
    EXPECT_TRUE(eventually([&] { return files_of("good-2") == std::vector<std::string>{"good-2.qmf"}; }, 30s))
        << "the finished scan keeps its scan file only: " << fmt::format("{}", fmt::join(files_of("good-2"), ", "));
    EXPECT_EQ(run.stop(SIGTERM, 5s), 0);
  }
};

TEST_F(FailedScanTest, ConversionRaises) { fail_first_scan_at("utils.convert_to_qmf", "qmf encoder failed"); }

TEST_F(FailedScanTest, DiskFullOnceTheScanFileIsWritten) {
  fail_first_scan_at("utils.md5_sum", "No space left on device");
}

// A run killed in the middle leaves files that no job removes any more.
TEST_F(ZembraE2eTest, LeftoversOfAnEarlierRunAreRemovedAtStart) {
  fs::create_directories(run.path("output"));
  auto make = [&](const std::string& name, std::chrono::seconds age) {
    write_file(run.path("output/" + name), "left over");
    fs::last_write_time(run.path("output/" + name), fs::file_time_type::clock::now() - age);
  };
  make("k-1_raw.obj", 5s);
  make("k-1.obj", 5s);
  make("k-1_raw.txt", 5s);
  make("k-1_pc.tar.bz2", 5s);
  make(".k-1.qmf.00aa11bb22cc.tmp", 5s);
  // Still offered on the local network: its status changed just now, however
  // old its modification time.
  make("k-1.qmf", 3600s);
  run.start();
  ASSERT_TRUE(run.syslog.wait_for_message("Removed 5 leftover files from output", 30s));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(run.path("output"))) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"k-1.qmf"});
  EXPECT_EQ(run.stop(SIGTERM, 5s), 0);
}

// A start signal that cannot be read is a refused one: cancelled at once,
// not after the transaction's six-minute time-out.
TEST_F(ZembraE2eTest, AnUnreadableOrDroppedStartSignalCancelsAtOnceAndPollingResumes) {
  idle_replies({Reply::json(200, {{"cmd", 2}, {"tid", "w-1"}}), Reply::json(200, {{"cmd", 2}, {"tid", "w-2"}})});
  serve_scans();
  run.service.on("POST", "/api/v1/scanners/*/w-1/wait_start", Reply::text(200, "<html>busy</html>"));
  run.service.on("POST", "/api/v1/scanners/*/w-2/wait_start", Reply::drop());
  run.start();
  const std::string idle_path = "/api/v1/scanners/scanner-e2e-01/idle";
  ASSERT_TRUE(run.service.wait_for_request(
      [](const RecordedRequest& r) { return r.path.find("/w-1/wait_start") != std::string::npos; }, 30s));
  auto after_first = std::chrono::steady_clock::now();
  // A minute leaves room for a loaded machine and is still far from six.
  ASSERT_TRUE(eventually([&] { return requests_to("/api/v1/scanners/scanner-e2e-01/w-2/wait_start") == 1; }, 60s))
      << "the next idle poll came within a minute";
  EXPECT_LT(std::chrono::steady_clock::now() - after_first, 60s);
  ASSERT_TRUE(eventually([&] { return requests_to(idle_path) >= 3; }, 60s)) << "and again after the dropped one";
  EXPECT_EQ(requests_to("/api/v1/scanners/scanner-e2e-01/w-1/cancel"), 1u);
  EXPECT_EQ(requests_to("/api/v1/scanners/scanner-e2e-01/w-2/cancel"), 1u);
  EXPECT_EQ(run.stop(SIGTERM, 5s), 0);
}

// A report or the enrolment held by the service does not hold up a stop.
class HeldExchangeTest : public ZembraE2eTest {
 protected:
  // `held`: the last path segment of the request the service holds;
  // `serving`: whether the stop comes in the main loop (orderly shutdown).
  void sigterm_while_held(const std::string& held_pattern, bool serving) {
    idle_replies({Reply::json(200, {{"cmd", 2}, {"tid", "h-1"}})});
    serve_scans();
    run.service.on("POST", held_pattern, Reply::hang());
    const std::string last = held_pattern.substr(held_pattern.rfind('/'));
    run.start();
    ASSERT_TRUE(run.service.wait_for_request(
        [&](const RecordedRequest& r) { return r.path.substr(r.path.rfind('/')) == last; }, 90s));
    // Recorded: the request went out whole and the program waits for the answer.
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(run.stop(SIGTERM, 5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, kPromptStop);
    EXPECT_TRUE(logged("Start to stopping zembra"));
    EXPECT_EQ(logged("Got keyboard interrupt or system exit"), serving);
    EXPECT_EQ(logged("---- Zembra stopped ----"), serving);
  }
};

TEST_F(HeldExchangeTest, ScannedReport) { sigterm_while_held("/api/v1/scanners/*/*/scanned", true); }
TEST_F(HeldExchangeTest, FinishedReport) { sigterm_while_held("/api/v1/scanners/*/*/finished", true); }
TEST_F(HeldExchangeTest, Enrolment) { sigterm_while_held("/api/v1/scanners", false); }

// A service that refuses every poll gets a few, not seventeen a second.
TEST_F(ZembraE2eTest, RefusedPollsBackOffAndNormalPollingReturnsWithA200) {
  auto refusing = std::make_shared<std::atomic<bool>>(true);
  run.service.on("POST", "/api/v1/scanners/*/idle", [refusing](const RecordedRequest&) {
    if (*refusing) return Reply::text(500, "overloaded");
    return Reply::json(200, {{"cmd", 1}}).after(200ms);
  });
  run.start();
  const std::string idle_path = "/api/v1/scanners/scanner-e2e-01/idle";
  ASSERT_TRUE(eventually([&] { return requests_to(idle_path) >= 1; }, 30s));
  std::this_thread::sleep_for(20s);
  const std::size_t refused = requests_to(idle_path);
  EXPECT_LE(refused, 20u);
  EXPECT_GE(refused, 3u) << "still polling";
  *refusing = false;
  // The wait already begun runs out (at most 19.2 s at this point); then
  // polls answered 200 follow one another at their own pace.
  ASSERT_TRUE(eventually([&] { return requests_to(idle_path) > refused; }, 25s));
  const std::size_t first_ok = requests_to(idle_path);
  EXPECT_TRUE(eventually([&] { return requests_to(idle_path) >= first_ok + 5; }, 15s));
  EXPECT_EQ(run.stop(SIGTERM, 5s), 0);
}

}  // namespace
}  // namespace zembra::testing
