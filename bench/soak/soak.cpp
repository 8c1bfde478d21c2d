// Back-to-back scans against the test cloud service for a while, sampling
// the controller's threads, descriptors, resident memory and output
// directory; every uploaded scan file is decoded.
//
//   zembra_soak [SECONDS] [SAMPLE_SECONDS]     (defaults: 600, 30)
//
// Needs to own "/dev/log" and port 8443: run it through bench/soak/run.sh.
// Exits non-zero when a scan did not finish or decode, or the thread count
// reached 24.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "support/digest.h"
#include "unit/qmf/qmf_reader.h"
#include "zembra_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zembra::testing::RecordedRequest;
using zembra::testing::Reply;

// Shared by the service's request handlers and the main thread, so every access after the start
// holds the mutex. The counters are compared with one another at the end: a clean run has started,
// decoded and finished equal, with the other two at zero.
struct Counts {
  std::mutex mutex;
  int started = 0;
  int decoded = 0;
  int bad_files = 0;
  int finished = 0;
  int cancelled = 0;
  std::map<std::string, std::string> md5_of;  // tid -> MD5 of the uploaded scan file
};

// Drops `from_end` trailing segments, then returns the last one left: "/upload/qmf/s-00003" with 0
// and ".../s-00003/finished" with 1 both give "s-00003".
std::string tid_in(const std::string& path, int from_end) {
  std::string p = path;
  for (int i = 0; i < from_end; ++i) p = p.substr(0, p.rfind('/'));
  return p.substr(p.rfind('/') + 1);
}

// The colon added to the name keeps a longer field name from matching. strtol skips the padding
// and stops at the unit, so memory fields come back in kB; -1 means that the process or the field
// is not there.
long status_field(pid_t pid, const std::string& name) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

// The error_code overloads end the walk instead of throwing when the process is gone or a
// descriptor closes meanwhile; a directory that cannot be opened counts as 0.
long fd_count(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const auto duration = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 600);
  const auto every = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 30);
  zembra::testing::ZembraRun run;
  if (!run.syslog.available()) {
    std::fprintf(stderr, "zembra_soak: /dev/log is taken; run it through bench/soak/run.sh\n");
    return 2;
  }
  auto& svc = run.service;
  Counts counts;
  std::atomic<int> next_tid{0};
  std::atomic<bool> scanning{true};

  // Every idle poll starts the next scan while the run lasts.
  svc.on("POST", "/api/v1/scanners/*/idle", [&](const RecordedRequest&) {
    // Once the run is over, polls get a delayed reply without a tid and are not counted as
    // started.
    if (!scanning) return Reply::json(200, {{"cmd", 1}}).after(1000ms);
    std::lock_guard lock(counts.mutex);
    ++counts.started;
    return Reply::json(200, {{"cmd", 2}, {"tid", fmt::format("s-{:05}", next_tid++)}});
  });
  svc.on("POST", "/api/v1/scanners/*/*/wait_start", [&svc](const RecordedRequest& r) {
    const std::string tid = tid_in(r.path, 1);
    // The tid ends both upload paths, which lets the PUT handler find it again with tid_in(path,
    // 0).
    return Reply::json(200, {{"upload_url", svc.url_on("cloud.localhost", "/upload/qmf/" + tid)},
                             {"pc_upload_url", svc.url_on("localhost", "/upload/pc/" + tid)}});
  });
  svc.on("POST", "/api/v1/scanners/*/*/scanned", Reply::status_only(200));
  svc.on("POST", "/api/v1/scanners/*/*/cancel", [&](const RecordedRequest&) {
    std::lock_guard lock(counts.mutex);
    ++counts.cancelled;
    return Reply::status_only(200);
  });
  svc.on("POST", "/api/v1/scanners/*/*/finished", [&](const RecordedRequest& r) {
    std::lock_guard lock(counts.mutex);
    const std::string tid = tid_in(r.path, 1);
    auto body = r.json();
    // Relies on the upload having been handled first, since that is what records the digest. A tid
    // without one gets an empty entry here, which no real MD5 equals.
    if (body.value("md5", "") == counts.md5_of[tid]) ++counts.finished;
    return Reply::status_only(200);
  });
  const zembra::testing::qmf::ReaderKeys keys{"0123456789abcdef", "fedcba9876543210", 90};
  // Decoding and hashing run before the lock is taken, so a large file does not hold up the other
  // handlers. A missing part, a reader exception and an empty result all count as a bad file. Each
  // PUT counts, so a tid uploaded twice leaves decoded above started and fails the run.
  svc.on("PUT", "/upload/qmf/*", [&](const RecordedRequest& r) {
    const auto* part = r.part("qmf");
    bool ok = false;
    std::string md5;
    if (part) {
      try {
        auto scan = zembra::testing::qmf::read_scan_bytes(
            std::span(reinterpret_cast<const std::uint8_t*>(part->data.data()), part->data.size()), keys);
        ok = !scan.decoded.empty();
        md5 = zembra::testing::md5_hex(part->data);
      } catch (const std::exception&) {
      }
    }
    std::lock_guard lock(counts.mutex);
    (ok ? counts.decoded : counts.bad_files) += 1;
    counts.md5_of[tid_in(r.path, 0)] = md5;
    // Even a bad file is accepted, so the scan goes on and the failure shows in the counts.
    return Reply::status_only(200);
  });
  svc.on("PUT", "/upload/pc/*", Reply::status_only(200), false);
  svc.start();
  run.start();

  std::printf("%6s %6s %6s %8s %7s %9s %9s %8s\n", "t[s]", "scans", "thr", "fds", "rss[kB]", "out files", "out[kB]",
              "out .qmf");
  // -1 marks a value not sampled yet.
  long max_threads = 0, first_fds = -1, last_fds = -1, first_rss = -1, last_rss = -1;
  const auto begin = std::chrono::steady_clock::now();
  auto sample = [&] {
    const pid_t pid = run.pid();
    long files = 0, qmf = 0;
    std::uintmax_t bytes = 0;
    std::error_code ec;
    for (fs::directory_iterator it(run.path("output"), ec), end; !ec && it != end; it.increment(ec)) {
      ++files;
      if (it->path().extension() == ".qmf") ++qmf;
      bytes += it->is_regular_file(ec) ? it->file_size(ec) : 0;
    }
    const long threads = status_field(pid, "Threads"), rss = status_field(pid, "VmRSS"), fds = fd_count(pid);
    max_threads = std::max(max_threads, threads);
    // The baseline is the first row, taken one interval into the run, so growth during start-up is
    // left out. A run shorter than the interval has only the closing sample, and first and last
    // are then equal.
    if (first_fds < 0) first_fds = fds, first_rss = rss;
    last_fds = fds, last_rss = rss;
    int finished;
    {
      std::lock_guard lock(counts.mutex);
      finished = counts.finished;
    }
    const auto t = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
    std::printf("%6lld %6d %6ld %8ld %7ld %9ld %9ju %8ld\n", static_cast<long long>(t.count()), finished, threads, fds,
                rss, files, bytes / 1024, qmf);
    std::fflush(stdout);
    svc.clear_requests();  // the service's record would grow with every upload
  };
  // Threads and descriptors are watched every 200 ms for their peaks; the
  // table shows a row every `every`.
  long max_fds = 0;
  auto next_row = begin + every;
  while (std::chrono::steady_clock::now() - begin < duration) {
    std::this_thread::sleep_for(200ms);
    // A failed read gives -1, which cannot lower the peak.
    max_threads = std::max(max_threads, status_field(run.pid(), "Threads"));
    max_fds = std::max(max_fds, fd_count(run.pid()));
    if (std::chrono::steady_clock::now() >= next_row) {
      sample();
      // Advances from the planned time, not from now, so the sampling's own duration does not make
      // the rows drift.
      next_row += every;
    }
  }
  // Must come before the wait: otherwise new scans would keep starting and started could stay
  // ahead of finished.
  scanning = false;
  std::this_thread::sleep_for(15s);  // the last scan ends
  // Taken before the stop, while the process still has its /proc entries.
  sample();
  const auto status = run.stop(SIGTERM, 5s);

  std::lock_guard lock(counts.mutex);
  std::printf("scans started %d, finished with the uploaded file's MD5 %d, decoded %d, undecodable %d, cancelled %d\n",
              counts.started, counts.finished, counts.decoded, counts.bad_files, counts.cancelled);
  std::printf("threads at most %ld; descriptors %ld -> %ld (at most %ld); RSS %ld kB -> %ld kB; exit status %d\n",
              max_threads, first_fds, last_fds, max_fds, first_rss, last_rss, status.value_or(-1));
  // Without started > 0, a run in which no scan began would pass with 0 == 0. At most 23 threads
  // pass, and a stop that yields no exit status fails the comparison with 0. Descriptor and memory
  // growth is printed but not judged.
  const bool ok = counts.started > 0 && counts.finished == counts.started && counts.decoded == counts.started &&
                  counts.bad_files == 0 && counts.cancelled == 0 && max_threads < 24 && status == 0;
  std::printf("%s\n", ok ? "soak: ok" : "soak: FAILED");
  return ok ? 0 : 1;
}
