// End-to-end runs of the built controller whose service goes away: the
// pace of its idle polls, on the real clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zembra_run.h"

namespace zembra::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP relay in front of the test service whose port can be closed and
// opened again. Closed, connections to the port are refused and the relayed
// ones are reset. One thread owns every descriptor.
class Gate {
 public:
  explicit Gate(std::uint16_t target) : target_(target) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("gate: pipe");
    listen_fd_ = listen_on(0);
    thread_ = std::thread([this] { run(); });
  }
  ~Gate() {
    stopping_ = true;
    wake();
    thread_.join();
    set_closed();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  std::uint16_t port() const { return port_; }
  // Both return once the port refuses, or listens again.
  void close() { want(false); }
  void open() { want(true); }

 private:
  int listen_on(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("gate: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    return fd;
  }

  static int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  // Closes with a reset rather than a clean end.
  static void reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }

  void set_closed() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    for (auto [a, b] : pairs_) {
      reset(a);
      reset(b);
    }
    pairs_.clear();
  }

  void wake() { [[maybe_unused]] auto n = ::write(wake_[1], "x", 1); }

  void want(bool open) {
    std::unique_lock lock(mutex_);
    want_open_ = open;
    wake();
    changed_.wait(lock, [&] { return is_open_ == open; });
  }

  // Copies what `from` has to `to`; false when either side has ended.
  static bool relay(int from, int to) {
    char buf[65536];
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
      ssize_t m = ::send(to, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (m <= 0) return false;
      sent += m;
    }
    return true;
  }

  void run() {
    while (!stopping_) {
      {
        std::lock_guard lock(mutex_);
        if (want_open_ != is_open_) {
          if (want_open_) {
            listen_fd_ = listen_on(port_);
          } else {
            set_closed();
          }
          is_open_ = want_open_;
          changed_.notify_all();
        }
      }
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      for (auto [a, b] : pairs_) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
      std::vector<std::pair<int, int>> kept;
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        auto [a, b] = pairs_[i];
        bool live = true;
        if (fds[2 + 2 * i].revents) live = relay(a, b);
        if (live && fds[3 + 2 * i].revents) live = relay(b, a);
        if (live) {
          kept.push_back(pairs_[i]);
        } else {
          ::close(a);
          ::close(b);
        }
      }
      pairs_ = std::move(kept);
      if (listen_fd_ >= 0 && fds[1].revents) {
        int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        int server = client >= 0 ? connect_to(target_) : -1;
        if (server >= 0) {
          pairs_.emplace_back(client, server);
        } else if (client >= 0) {
          ::close(client);
        }
      }
    }
  }

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::vector<std::pair<int, int>> pairs_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool want_open_ = true;
  bool is_open_ = true;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

// When each of the controller's log records was sent: the kernel's time
// stamps, so that a late turn of the test's own threads moves none of them.
class Timeline {
 public:
  explicit Timeline(const SyslogListener& syslog) : syslog_(syslog) {}

  struct Entry {
    Clock::time_point at;
    std::string message;
  };

  // The records that begin with `prefix`, once there are `count` of them;
  // fewer when `timeout` passes first.
  std::vector<Entry> wait_for(const std::string& prefix, std::size_t count, std::chrono::milliseconds timeout) {
    std::vector<Entry> out;
    eventually(
        [&] {
          out = matching(prefix);
          return out.size() >= count;
        },
        timeout);
    return out;
  }

  std::vector<Entry> matching(const std::string& prefix) const {
    std::vector<Entry> out;
    for (const auto& r : syslog_.records()) {
      if (r.datagram.find(">orvo_zembra[") == std::string::npos) continue;
      std::string message = record_message(r.datagram);
      if (message.starts_with(prefix)) out.push_back({r.at, std::move(message)});
    }
    return out;
  }

 private:
  const SyslogListener& syslog_;
};

constexpr const char* kIdlePath = "/api/v1/scanners/scanner-e2e-01/idle";
constexpr const char* kStart = "Start idling with uuid: ";
constexpr const char* kRestart = "Restart the controller after ";

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The wait a restart line names, in seconds.
double named_wait(const Timeline::Entry& restart) { return std::stod(restart.message.substr(std::strlen(kRestart))); }

class IdlePacingE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run.service.start();
    gate = std::make_unique<Gate>(run.service.port());
    const std::string url = "https://cloud.localhost:" + std::to_string(gate->port());
    run.settings_changes["server_url_production"] = url;
    run.settings_changes["server_url_development"] = url;
  }
  void TearDown() override {
    if (!HasFailure()) return;
    std::cerr << "--- controller log ---\n";
    for (const auto& d : run.syslog.datagrams()) std::cerr << d << "\n";
  }

  std::size_t idle_requests() { return run.service.requests_to(kIdlePath).size(); }

  ZembraRun run;
  std::unique_ptr<Gate> gate;
};

// Polls against a port that refuses come 1, 2, 4 s apart (each plus up to
// a fifth), a 200 ends the run of failures, and a refused poll and a
// refused connection after it count on in one run.
TEST_F(IdlePacingE2eTest, PollsAgainstAClosedPortArePacedAndA200EndsThePace) {
  // 200s, each after 300 ms, as long as `accepted_left` lasts; then 500s.
  auto accepted_left = std::make_shared<std::atomic<int>>(1000);
  run.service.on("POST", "/api/v1/scanners/*/idle", [accepted_left](const RecordedRequest&) {
    if (accepted_left->fetch_sub(1) > 0) return Reply::json(200, {{"cmd", 1}}).after(300ms);
    return Reply::text(500, "overloaded");
  });
  Timeline timeline(run.syslog);
  run.start();
  ASSERT_TRUE(eventually([&] { return idle_requests() >= 2; }, 30s));

  gate->close();
  const auto closed_at = Clock::now();
  // The poll under way (or the next one) fails at once; then three refused
  // connections, the last of which waits 4 s.
  auto restarts = timeline.wait_for(kRestart, 3, 20s);
  ASSERT_EQ(restarts.size(), 3u);
  *accepted_left = 1;
  gate->open();
  const std::size_t before_reopen = idle_requests();

  const double bases[] = {1, 2, 4};
  auto starts = timeline.matching(kStart);
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(restarts[k].message);
    const double wait = named_wait(restarts[k]);
    EXPECT_GE(wait, bases[k]);
    EXPECT_LE(wait, bases[k] * 1.2);
    if (k == 0) {
      EXPECT_LT(seconds_between(closed_at, restarts[0].at), 0.5) << "the first failure comes at once";
    }
    // The next poll starts when the named wait is over, not before.
    auto next = std::find_if(starts.begin(), starts.end(), [&](const auto& s) { return s.at > restarts[k].at; });
    if (k < 2) {
      ASSERT_NE(next, starts.end());
      const double gap = seconds_between(restarts[k].at, next->at);
      EXPECT_GE(gap, wait - 0.03);
      EXPECT_LE(gap, wait + 0.5);
    }
  }

  // The poll after the reopening is answered 200; the next is refused and
  // waits 1 s again; close the port during that wait, and the refused
  // connection that follows waits 2 s.
  const auto refused = timeline.wait_for("Error: 500 overloaded", 1, 10s);
  ASSERT_EQ(refused.size(), 1u);
  gate->close();
  EXPECT_EQ(idle_requests(), before_reopen + 2);
  restarts = timeline.wait_for(kRestart, 4, 10s);
  ASSERT_EQ(restarts.size(), 4u);
  starts = timeline.matching(kStart);
  ASSERT_GE(starts.size(), 2u);
  const double after_refusal = seconds_between(refused[0].at, starts.back().at);
  EXPECT_GE(after_refusal, 1.0 - 0.03) << "the 200 ended the run: one second after the refusal";
  EXPECT_LE(after_refusal, 1.2 + 0.5);
  const double wait = named_wait(restarts[3]);
  EXPECT_GE(wait, 2.0) << "the refused connection counts on after the refused poll: " << restarts[3].message;
  EXPECT_LE(wait, 2.4) << restarts[3].message;

  EXPECT_EQ(run.stop(SIGTERM, 5s), 0) << "a stop ends the wait";
}

}  // namespace
}  // namespace zembra::testing
