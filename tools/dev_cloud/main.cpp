// A development cloud service on loopback for the demo: it makes a
// throw-away provisioning for one simulated device, then plays the cloud's
// part of a device's first minutes (enrolment, a settings command, one scan
// with its uploads, then idle polls), checks what arrives, and shows the
// controller's log when it can own the local syslog socket.
//
//   zembra_dev_cloud --dir DIR [--syslog PATH] [--scan-at-poll N] [--idle-delay-ms MS]
//                    [--failed-upload-on FILE]
//
// --scan-at-poll sends the scan command at the Nth idle poll (default 2, the
// one after the settings command) and then prints every poll; the
// footprint benchmark idles the device before and after the scan with it.
// --idle-delay-ms is how long an idle poll is held before its answer
// (default 2000). --failed-upload-on: the first idle poll after FILE
// exists gets a second scan command (transaction "demo-0002"), whose scan
// file upload and cancel report the service cuts off without an answer, as
// when it goes away in the middle of the upload; the footprint benchmark
// measures the device after that.
//
// Writes DIR/cloud.json once it serves, DIR/received/summary.json once the
// scan transaction is complete, and DIR/received/failed.json once the
// failed one's cancel was cut off and its point-cloud archive came. Runs
// until SIGINT or SIGTERM.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "../../tests/unit/qmf/qmf_reader.h"
#include "support/cloud_service/enrolment_kit.h"
#include "support/cloud_service/test_cloud_service.h"
#include "support/digest.h"
#include "support/pki.h"
#include "support/temp_dir.h"
#include "support/test_deployment.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zembra::testing;

namespace {

// The handlers tell the two transactions apart by these strings in the request path, one of them
// by substring search, so neither may contain the other.
constexpr const char* kTid = "demo-0001";
constexpr const char* kFailedTid = "demo-0002";
constexpr const char* kDeviceId = "demo-scanner-01";

// The digits stay a string, so leading zeros survive and the result is n characters long; zero or
// less gives an empty string. The numbers are drawn anew on each run, so no passphrase is fixed in
// the source.
std::string random_digits(int n) {
  std::random_device rd;
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('0' + rd() % 10);
  return s;
}

// Prints the controller's records as they arrive on the syslog socket.
class SyslogEcho {
 public:
  // Binds a datagram socket at path and starts the reader thread only once that worked. A failure
  // leaves fd_ at -1 and throws nothing; the caller asks listening().
  explicit SyslogEcho(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // One branch serves two failures: if socket() returned -1, bind() on it fails too. A path that
    // already exists also fails here and is left in place, so another process keeps its socket.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    ::chmod(path.c_str(), 0666);
    // recv() gives up after 0.2 s. Without the timeout the reader would block on a silent socket,
    // never look at stop_ again, and the destructor's join would hang.
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // Covers the timeout as well as an empty datagram; both just lead back to the test of
        // stop_.
        if (n <= 0) continue;
        std::string d(buf, static_cast<size_t>(n));
        // Drops the syslog priority in front: "<14>started" is printed as "started". A record that
        // does not start with '<', or has no '>', is printed whole.
        if (auto gt = d.find('>'); d.rfind("<", 0) == 0 && gt != std::string::npos) d.erase(0, gt + 1);
        std::printf("  zembra | %s\n", d.c_str());
        std::fflush(stdout);
      }
    });
  }
  // The thread must be joined before the descriptor is closed, because it still reads from it. The
  // socket file is removed only if this object bound it.
  ~SyslogEcho() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
  }
  bool listening() const { return fd_ >= 0; }

 private:
  fs::path path_;
  int fd_ = -1;
  // Set by the destroying thread while the reader tests it, hence atomic.
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// What has arrived so far, shared by the upload, cancel and finished handlers, which hold the
// mutex for every access. An empty optional means that piece has not come yet, so the pieces may
// arrive in any order.
struct Progress {
  std::mutex mutex;
  std::optional<std::string> qmf;
  std::optional<nlohmann::json> finished;
  std::optional<std::string> pc_archive;
  // Set once the summary is out, so that a repeated upload or report does not write it a second
  // time.
  bool written = false;
  // The failed transaction: its cancel cut off, its point-cloud archive in.
  bool failed_cancel = false;
  bool failed_pc = false;
};

// Replaces the file's whole content and creates missing parent directories. Binary mode matters
// because received uploads go through here too and must be stored byte for byte.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  std::optional<fs::path> syslog_path;
  int scan_at_poll = 2;
  bool print_polls = false;
  std::chrono::milliseconds idle_delay = 2000ms;
  std::optional<fs::path> failed_upload_on;
  constexpr const char* kUsage =
      "usage: zembra_dev_cloud --dir DIR [--syslog PATH] [--scan-at-poll N] [--idle-delay-ms MS]"
      " [--failed-upload-on FILE]\n";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option counts only if a value follows; "--dir" as the last argument falls through to the
    // usage text and exit status 2.
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--syslog" && i + 1 < argc) {
      syslog_path = argv[++i];
    } else if (a == "--scan-at-poll" && i + 1 < argc) {
      // Poll 1 is taken by the settings command, so the scan can come at poll 2 at the earliest.
      // "1", "-3" and text that is no number, which atoi reads as 0, all become 2.
      scan_at_poll = std::max(2, std::atoi(argv[++i]));
      print_polls = true;
    } else if (a == "--idle-delay-ms" && i + 1 < argc) {
      idle_delay = std::chrono::milliseconds(std::max(0, std::atoi(argv[++i])));
    } else if (a == "--failed-upload-on" && i + 1 < argc) {
      failed_upload_on = argv[++i];
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  if (dir.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  // The signals are blocked before any thread exists, since new threads inherit the mask.
  // Otherwise a service or syslog thread could take SIGINT with its default action and end the
  // process before sigwait() sees it.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a connection the device has closed then fails with an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    fs::create_directories(dir / "received");
    // canonical() needs an existing directory, hence the creation first. The absolute path goes
    // into the settings file, where a relative one would depend on the reader's working directory.
    dir = fs::canonical(dir);

    // Provisioning: the service's CA, the enrolment file and its settings,
    // the calibration CA with one technician certificate.
    TestCa ca("Demo Cloud CA");
    TestCa calib_ca("Demo Calibration CA");
    EnrolmentSecrets secrets = random_enrolment_secrets();
    // The issuer and the device's settings get this same pattern; with two different ones the
    // device could not work out the passphrase of the key it is issued.
    const std::string pattern = pattern_setting("demo-%X-k");
    EnrolmentIssuer issuer(ca, pattern, kDeviceId);
    TestCloudService service(ca);
    service.start();

    auto settings = test_deployment_json(service.base_url(), "cloud.localhost");
    settings["server_ca_file"] = (dir / "ca.crt").string();
    settings["reg_decrypt_key"] = secrets.reg_decrypt_key;
    settings["reg_decrypt_salt"] = secrets.reg_decrypt_salt;
    settings["reg_passphrase"] = secrets.reg_passphrase;
    settings["issued_key_passphrase_pattern"] = pattern;
    // Eight characters is the shortest passphrase WPA allows.
    settings["soft_ap_default_passphrase"] = random_digits(8);
    write_deployment(dir, settings);
    ca.write_cert(dir / "ca.crt");
    calib_ca.write_cert(dir / "ssl" / "zembra_calib_ca.crt");
    Identity technician = calib_ca.issue_client({{"O", "Demo Service"}, {"CN", "technician"}});
    write_text(dir / "ssl" / "technician.crt", technician.cert_pem);
    write_text(dir / "ssl" / "technician.key", technician.key_pem);
    fs::permissions(dir / "ssl" / "technician.key", fs::perms::owner_read | fs::perms::owner_write);
    // The key's passphrase, the enrolment file and the settings written above must all come from
    // the one secrets object, or the device could not open what it is given.
    Identity enrolment = ca.issue_client({{"CN", "demo enrolment"}}, "", enrolment_key_passphrase(secrets));
    write_enrolment_file(dir / "reg.dat", secrets, enrolment_plaintext(enrolment));
    write_text(dir / "configs" / "device.json",
               nlohmann::json{{"model", "ZB-16 (demo)"}, {"serial", "ZB16-DEMO-0001"}}.dump(2));

    // Taken from the settings written for the device, so the scan file is decoded with the keys it
    // was provisioned with.
    qmf::ReaderKeys keys{settings["qmf_aes_key1"], settings["qmf_aes_key2"],
                         static_cast<std::uint8_t>(settings["qmf_xor_key"].get<int>())};

    // The cloud's part.
    service.on("POST", "/api/v1/scanners", issuer.handler());
    // The handler captures by value, so the count and the flag live behind shared pointers: copies
    // of the handler then still work on one state.
    auto polls = std::make_shared<std::atomic<int>>(0);
    auto failed_scan_sent = std::make_shared<std::atomic<bool>>(false);
    const std::string wifi = random_digits(8);
    service.on("POST", "/api/v1/scanners/*/idle", [=](const RecordedRequest&) {
      // The atomic increment gives each poll its own number, so the settings command and the first
      // scan command go out once each, even if polls overlap.
      int n = ++*polls;
      std::error_code ec;
      // The exchange stands last so that the flag is used up only when the other tests hold. With
      // scan_at_poll 2 and FILE appearing after poll 3, poll 3 is idle, poll 4 gets the command
      // and poll 5 is idle again. The error code overload makes a failed lookup count as no file
      // instead of throwing.
      if (failed_upload_on && n > scan_at_poll && fs::exists(*failed_upload_on, ec) &&
          !failed_scan_sent->exchange(true)) {
        std::printf("demo cloud: poll %d -> scan command, transaction %s (its upload will fail)\n", n, kFailedTid);
        std::fflush(stdout);
        return Reply::json(200, {{"cmd", 2}, {"tid", kFailedTid}});
      }
      if (n == 1) {
        std::printf("demo cloud: poll %d -> settings command\n", n);
        return Reply::json(
            200,
            {{"cmd", 8}, {"settings", {{"name", "Demo Scanner"}, {"wifi_pwd", wifi}, {"timezone", "Europe/Berlin"}}}});
      }
      if (n == scan_at_poll) {
        std::printf("demo cloud: poll %d -> scan command, transaction %s\n", n, kTid);
        return Reply::json(200, {{"cmd", 2}, {"tid", kTid}});
      }
      if (print_polls) {
        std::printf("demo cloud: poll %d -> idle\n", n);
        std::fflush(stdout);
      }
      // Only idle answers are held back; commands go out at once.
      return Reply::json(200, {{"cmd", 1}}).after(idle_delay);
    });
    service.on("POST", "/api/v1/scanners/*/*/wait_start", [&service](const RecordedRequest& r) {
      std::printf("demo cloud: start signal\n");
      // Any path without the failed transaction's id is treated as the first one.
      const std::string tid = r.path.find(kFailedTid) != std::string::npos ? kFailedTid : kTid;
      // The id becomes the last part of both upload paths, which is how the PUT handlers below
      // know the transaction.
      return Reply::json(200, {{"upload_url", service.url_on("files.cloud.localhost", "/qmf/" + tid)},
                               {"pc_upload_url", service.url_on("localhost", "/pc/" + tid)}});
    });
    service.on("POST", "/api/v1/scanners/*/*/scanned", Reply::status_only(200));
    service.on("POST", "/api/v1/scanners/*/*/cancel", Reply::status_only(200));

    Progress progress;
    // Called after either half of the failed transaction, so their order does not matter. Nothing
    // records that it ran: a repeated cancel or archive writes the same file and prints the line
    // again.
    auto maybe_failed_done = [&] {
      // Under progress.mutex.
      if (!progress.failed_cancel || !progress.failed_pc) return;
      write_text(dir / "received" / "failed.json", nlohmann::json{{"tid", kFailedTid}}.dump(2));
      std::printf("demo cloud: failed transaction over\n");
      std::fflush(stdout);
    };
    // This path also matches the wildcard cancel route above; the cut-off depends on the service
    // choosing this one.
    service.on("POST", std::string("/api/v1/scanners/*/") + kFailedTid + "/cancel", [&](const RecordedRequest&) {
      std::lock_guard lock(progress.mutex);
      std::printf("demo cloud: cancel of %s cut off\n", kFailedTid);
      progress.failed_cancel = true;
      maybe_failed_done();
      return Reply::drop();
    });
    // Each of the three handlers calls this after storing its piece, and the one that comes last
    // does the work.
    auto maybe_summary = [&] {
      // Under progress.mutex.
      if (progress.written || !progress.qmf || !progress.finished || !progress.pc_archive) return;
      // The span points into progress.qmf without copying, so the mutex must stay held while the
      // file is decoded.
      qmf::ScanFile scan = qmf::read_scan_bytes(
          std::span(reinterpret_cast<const std::uint8_t*>(progress.qmf->data()), progress.qmf->size()), keys);
      std::size_t v = 0, f = 0;
      // Every record that is not of type 'v' counts as a face: types v, v, v, f give 3 vertices
      // and 1 face.
      for (const auto& r : scan.decoded) (r.type == 'v' ? v : f) += 1;
      nlohmann::json summary{{"tid", kTid},
                             {"qmf_bytes", progress.qmf->size()},
                             {"vertices", v},
                             {"faces", f},
                             {"md5_received", md5_hex(*progress.qmf)},
                             {"md5_reported", (*progress.finished)["md5"]},
                             {"local_url", (*progress.finished)["local_url"]},
                             {"pc_archive_bytes", progress.pc_archive->size()}};
      write_text(dir / "received" / "summary.json", summary.dump(2));
      progress.written = true;
      std::printf("demo cloud: scan transaction complete\n");
      std::fflush(stdout);
    };
    service.on("PUT", "/qmf/*", [&](const RecordedRequest& r) {
      // Tested before anything is stored, so the failed transaction never fills progress.qmf or
      // touches the first one's summary.
      if (r.path == std::string("/qmf/") + kFailedTid) {
        std::printf("demo cloud: scan file upload of %s cut off\n", kFailedTid);
        std::fflush(stdout);
        return Reply::drop();
      }
      const FormPartRecord* part = r.part("qmf");
      // A refused upload returns before the lock and leaves the progress as it was.
      if (!part || !r.client_cert_verified) return Reply::text(400, "expected a multipart 'qmf' part from the device");
      std::lock_guard lock(progress.mutex);
      progress.qmf = part->data;
      write_text(dir / "received" / (std::string(kTid) + ".qmf"), part->data);
      std::printf("demo cloud: scan file received (%zu bytes)\n", part->data.size());
      maybe_summary();
      return Reply::status_only(200);
    });
    service.on(
        "PUT", "/pc/*",
        [&](const RecordedRequest& r) {
          std::lock_guard lock(progress.mutex);
          if (r.path == std::string("/pc/") + kFailedTid) {
            // Unlike its scan file, this transaction's archive is accepted, but only its arrival
            // is noted; the body is not kept.
            progress.failed_pc = true;
            maybe_failed_done();
            return Reply::status_only(200);
          }
          progress.pc_archive = r.body;
          write_text(dir / "received" / (std::string(kTid) + "_pc.tar.bz2"), r.body);
          std::printf("demo cloud: point-cloud archive received (%zu bytes)\n", r.body.size());
          maybe_summary();
          return Reply::status_only(200);
        },
        false);
    service.on("POST", "/api/v1/scanners/*/*/finished", [&](const RecordedRequest& r) {
      std::lock_guard lock(progress.mutex);
      progress.finished = r.json();
      std::printf("demo cloud: finished report, md5 %s, LAN URL %s\n", (*progress.finished)["md5"].dump().c_str(),
                  (*progress.finished)["local_url"].dump().c_str());
      maybe_summary();
      return Reply::status_only(200);
    });

    std::optional<SyslogEcho> echo;
    if (syslog_path) {
      // Built in place because the reader thread holds a pointer to the object, which must not
      // move.
      echo.emplace(*syslog_path);
      // Not fatal: the demo goes on without the controller's log.
      if (!echo->listening()) std::printf("demo cloud: cannot listen on %s\n", syslog_path->c_str());
    }
    // Written after all routes are registered, so a script waiting for this file finds every one
    // of them in place.
    write_text(dir / "cloud.json", nlohmann::json{{"base_url", service.base_url()}}.dump());
    std::printf("demo cloud: serving %s, provisioning in %s\n", service.base_url().c_str(), dir.c_str());
    std::fflush(stdout);

    int sig = 0;
    // A signal that came during the setup is still pending, and this then returns at once.
    sigwait(&stop_signals, &sig);
    // Comes before the return because the handlers refer to locals such as progress, which are
    // destroyed before service is.
    service.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "zembra_dev_cloud: " << e.what() << "\n";
    return 1;
  }
}
