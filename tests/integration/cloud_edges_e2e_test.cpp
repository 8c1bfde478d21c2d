// End-to-end runs of the built controller at the edges of its cloud
// exchanges: a name server that never answers, replies nested past any
// sensible depth.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "zembra_run.h"

namespace zembra::testing {
namespace {

using namespace std::chrono_literals;

// A name server for this process and the programs it starts: the test's
// own mount namespace (e2e_main.cpp) gets an /etc/resolv.conf that names a
// UDP socket on a loopback address of its own (resolv.conf knows no port
// but 53). It answers every A query with 127.0.0.1 while answering, and
// otherwise hears queries without a word, as a name server that is gone.
class NameServer {
 public:
  NameServer() {
    if (!bind_socket()) return;
    write_file(dir_ / "resolv.conf", "nameserver " + address_ + "\n");
    if (::mount((dir_ / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      failure_ = std::string("cannot mount over /etc/resolv.conf: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    thread_ = std::thread([this] { serve(); });
  }

  ~NameServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (mounted_) ::umount2("/etc/resolv.conf", MNT_DETACH);
    if (fd_ >= 0) ::close(fd_);
  }

  // Empty when the name server is in place.
  const std::string& failure() const { return failure_; }
  void set_answering(bool answering) { answering_ = answering; }
  // Queries heard while not answering.
  std::size_t unanswered() const { return unanswered_; }

 private:
  bool bind_socket() {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 20; ++attempt) {
      address_ = "127.53." + std::to_string(random() % 250 + 1) + "." + std::to_string(random() % 250 + 1);
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(53);
      ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
      ::close(fd_);
      fd_ = -1;
    }
    failure_ = std::string("cannot bind a name server socket: ") + std::strerror(errno);
    return false;
  }

  void serve() {
    unsigned char query[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n = ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 12) continue;
      if (!answering_) {
        ++unanswered_;
        continue;
      }
      std::vector<unsigned char> reply = answer(query, static_cast<std::size_t>(n));
      if (!reply.empty()) {
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
    }
  }

  // The answer to one query: its question, and for type A the address
  // 127.0.0.1; other types get no record.
  static std::vector<unsigned char> answer(const unsigned char* q, std::size_t n) {
    std::size_t end = 12;
    while (end < n && q[end] != 0) end += q[end] + 1u;
    end += 5;  // the root label, type and class
    if (end > n) return {};
    const bool type_a = q[end - 4] == 0 && q[end - 3] == 1;
    std::vector<unsigned char> r(q, q + end);
    r[2] = 0x80 | (q[2] & 0x01);  // a response, recursion desired as asked
    r[3] = 0x80;                  // recursion available, no error
    r[4] = 0, r[5] = 1;           // one question
    r[6] = 0, r[7] = type_a ? 1 : 0;
    r[8] = r[9] = r[10] = r[11] = 0;
    if (type_a) {
      const unsigned char record[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 1};
      r.insert(r.end(), std::begin(record), std::end(record));
    }
    return r;
  }

  TempDir dir_;
  std::string failure_;
  std::string address_;
  int fd_ = -1;
  bool mounted_ = false;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> answering_ = false;
  std::atomic<std::size_t> unanswered_ = 0;
};

// `levels` arrays around the number 1.
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

bool logged(const ZembraRun& run, const std::string& message) {
  auto ms = run.syslog.messages();
  return std::find(ms.begin(), ms.end(), message) != ms.end();
}

void show_run_on_failure(const ZembraRun& run) {
  if (!::testing::Test::HasFailure()) return;
  std::cerr << "--- controller log ---\n";
  for (const auto& d : run.syslog.datagrams()) std::cerr << d << "\n";
  std::cerr << "--- controller output ---\n" << run.output();
}

// The service is reached by a name that only the test's name server knows.
class HungLookupTest : public ::testing::Test {
 protected:
  static ServiceOptions named_service() {
    ServiceOptions options;
    options.host = "cloud.zembra.test";
    options.extra_names = {};
    return options;
  }

  void SetUp() override {
    ASSERT_EQ(dns.failure(), "");
    named.on("POST", "/api/v1/scanners", run.issuer.handler());
    named.start();
    for (const char* key : {"server_url_production", "server_url_development"}) {
      run.settings_changes[key] = named.base_url();
    }
    run.settings_changes["server_domain"] = "cloud.zembra.test";
  }

  void TearDown() override { show_run_on_failure(run); }

  // Waits until a lookup goes unanswered and stops the program inside it:
  // it ends well before the resolver would give up, with the shutdown only
  // when the main loop runs.
  void stop_during_the_lookup(bool serving) {
    // A query heard is a lookup under way: its resolver now waits 5 s for
    // the answer, twice, before it gives up.
    ASSERT_TRUE(eventually([&] { return dns.unanswered() > 0; }, 60s)) << "no lookup went unanswered";
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(run.stop(SIGTERM, 15s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, kPromptStop);
    EXPECT_TRUE(logged(run, "Start to stopping zembra"));
    EXPECT_EQ(logged(run, "Got keyboard interrupt or system exit"), serving);
    EXPECT_EQ(logged(run, "---- Zembra stopped ----"), serving);
  }

  NameServer dns;
  ZembraRun run;
  TestCloudService named{run.ca, named_service()};
};

TEST_F(HungLookupTest, SigtermDuringTheEnrolmentsLookupEndsWithoutTheShutdown) {
  run.start();
  stop_during_the_lookup(false);
  EXPECT_TRUE(named.requests().empty());
}

TEST_F(HungLookupTest, SigtermDuringAReportsLookupShutsDownInOrder) {
  dns.set_answering(true);
  named.on("POST", "/api/v1/scanners/*/idle", Reply::json(200, {{"cmd", 2}, {"tid", "d-1"}}));
  // The start signal is the last answer of the name server: the scanned
  // report of the main loop then waits for its lookup.
  named.on("POST", "/api/v1/scanners/*/d-1/wait_start", [this](const RecordedRequest&) {
    dns.set_answering(false);
    return Reply::json(200, {{"upload_url", named.url_on("cloud.zembra.test", "/upload/qmf/d-1")}});
  });
  run.start();
  stop_during_the_lookup(true);
  EXPECT_TRUE(named.requests_to("/api/v1/scanners/scanner-e2e-01/d-1/scanned").empty());
}

class CloudEdgesTest : public ::testing::Test {
 protected:
  void SetUp() override { run.service.start(); }
  void TearDown() override { show_run_on_failure(run); }

  ZembraRun run;
};

TEST_F(CloudEdgesTest, DeeplyNestedIdleReplyIsRefusedAndPollingGoesOn) {
  const std::string idle_path = "/api/v1/scanners/scanner-e2e-01/idle";
  auto polls = std::make_shared<std::atomic<int>>(0);
  // About half a megabyte: 262144 arrays deep.
  const std::string nested = "{\"cmd\": 1, \"tid\": \"n-1\", \"settings\": " + nested_arrays(262144) + "}";
  run.service.on("POST", "/api/v1/scanners/*/idle", [polls, nested](const RecordedRequest&) {
    if ((*polls)++ == 0) return Reply::text(200, nested);
    return Reply::json(200, {{"cmd", 1}}).after(500ms);
  });
  run.start();
  ASSERT_TRUE(eventually([&] { return run.service.requests_to(idle_path).size() >= 3; }, 30s))
      << "polling goes on after the refused reply";
  EXPECT_TRUE(logged(run, "Unexpected error when executing event: 1"));
  EXPECT_TRUE(logged(run, "Unexpected error: the reply is JSON nested too deep (over 64 levels)"));
  EXPECT_EQ(run.stop(SIGTERM, 5s), 0);
}

TEST_F(CloudEdgesTest, DeeplyNestedDeviceFileStopsTheProgramAtStart) {
  nlohmann::json deep = 1;
  for (int i = 0; i < 100; ++i) deep = nlohmann::json::array({deep});
  run.start({{"model", "Z1"}, {"notes", deep}});
  EXPECT_EQ(run.wait_exit(20s), 2);
  const std::string out = run.output();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("configs/device.json"), std::string::npos) << out;
  EXPECT_TRUE(run.service.requests().empty()) << "nothing is sent";
}

}  // namespace
}  // namespace zembra::testing
