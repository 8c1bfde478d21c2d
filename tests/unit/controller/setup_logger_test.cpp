// The set-up takes over the process's output, so each case runs it in a
// forked child while the test itself watches from outside.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "controller/logging.h"
#include "core/log.h"
#include "support/temp_dir.h"
#include "syslog_peer.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::ends_with;
using testing::FakeSyslog;
using testing::in_child;

bool wait_for_text(const fs::path& p, const std::string& needle) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(p) && testing::read_file(p).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SetupLoggerTest, SyslogModeSendsFormattedDatagramsAndTakesOverOutput) {
  testing::TempDir dir;
  FakeSyslog syslog(dir / "log.sock");
  // A stand-in for the logger utility that keeps its pid, arguments and input.
  testing::write_file(dir / "bin" / "logger", "#!/bin/sh\necho $$ > '" + (dir / "pid").string() +
                                                  "'\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" +
                                                  (dir / "argv").string() + "'\nexec cat > '" +
                                                  (dir / "input").string() + "'\n");
  fs::permissions(dir / "bin" / "logger", fs::perms::owner_all);
  std::string path = (dir / "bin").string() + ":" + std::getenv("PATH");

  int status = in_child([&] {
    ::setenv("PATH", path.c_str(), 1);
    controller::setup_logger(false, (dir / "log.sock").string());
    ZLOG_WARNING("disk {} full", "/var");
    std::cerr << "cannot open 50% of {} sensors\n";
    std::cout << "hello" << std::endl;
    (void)!::write(1, "from fd one\n", 12);
    (void)!::write(2, "from fd two\n", 12);
    // A line written in two pieces stays one line; one longer than an
    // atomic pipe write goes on in pieces of that size.
    (void)!::write(1, "in two ", 7);
    (void)!::write(2, "pieces\n", 7);
    const std::string long_line = std::string(PIPE_BUF + 100, 'x') + "\n";
    (void)!::write(1, long_line.data(), long_line.size());
    (void)!::write(1, "last\n", 5);
    // Once the logger child has gone, writes fail but the process lives on.
    for (int i = 0; i < 500 && !wait_for_text(dir / "input", "last"); ++i) {
    }
    ::kill(std::stoi(testing::read_file(dir / "pid")), SIGKILL);
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 3; ++i) (void)!::write(1, "after\n", 6);
    std::cout << "still here" << std::endl;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  std::string d = syslog.next();
  EXPECT_EQ(d.rfind("<12>orvo_zembra[", 0), 0u) << d;
  EXPECT_NE(d.find("] WARNING (setup_logger_test.cpp:"), std::string::npos) << d;
  EXPECT_TRUE(ends_with(d, ") - [root] disk /var full")) << d;
  d = syslog.next();
  EXPECT_EQ(d.rfind("<11>orvo_zembra[", 0), 0u) << d;
  EXPECT_TRUE(ends_with(d, " - [STDERR] cannot open 50% of {} sensors")) << d;
  EXPECT_NE(d.find("] ERROR ("), std::string::npos) << d;
  d = syslog.next();
  EXPECT_EQ(d.rfind("<14>orvo_zembra[", 0), 0u) << d;
  EXPECT_TRUE(ends_with(d, " - [STDOUT] hello")) << d;
  EXPECT_TRUE(ends_with(syslog.next(), " - [STDOUT] still here"));

  EXPECT_EQ(testing::read_file(dir / "argv"), "[-t orvo_zembra]") << "two entries: the program and one argument";
  EXPECT_EQ(testing::read_file(dir / "input"), "from fd one\nfrom fd two\nin two pieces\n" +
                                                   std::string(PIPE_BUF - 1, 'x') + "\n" + std::string(101, 'x') +
                                                   "\nlast\n");
}

using testing::quiet_logger_path;

TEST(SetupLoggerTest, FailsWhenTheSyslogSocketIsMissingOrRefuses) {
  struct Case {
    const char* name;
    bool stale_socket;  // a socket file that nobody listens on any more
  };
  for (const Case& tc : {Case{"missing", false}, Case{"refusing", true}}) {
    SCOPED_TRACE(tc.name);
    testing::TempDir dir;
    const fs::path sock = dir / "log.sock";
    if (tc.stale_socket) {
      int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ::close(fd);
    }
    std::string path = quiet_logger_path(dir);
    const fs::path what = dir / "what";
    int status = in_child([&] {
      ::setenv("PATH", path.c_str(), 1);
      try {
        controller::setup_logger(false, sock.string());
      } catch (const std::system_error& e) {
        testing::write_file(what, e.what());
        std::_Exit(3);
      }
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "the set-up did not fail";
    std::string message = testing::read_file(what);
    EXPECT_NE(message.find("cannot use the system log socket \"" + sock.string() + "\""), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(dir / "logger-started")) << "the set-up stops before the logger child";
  }
}

TEST(SetupLoggerTest, RecordsReachARestartedSyslogDaemon) {
  testing::TempDir dir;
  const fs::path sock = dir / "log.sock";
  const fs::path restarted = dir / "restarted";
  auto first = std::make_unique<FakeSyslog>(sock);
  std::string path = quiet_logger_path(dir);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(first->fd());  // the daemon's socket is the daemon's alone
    ::setenv("PATH", path.c_str(), 1);
    controller::setup_logger(false, sock.string());
    ZLOG_INFO("before the restart");
    for (int i = 0; i < 500 && !fs::exists(restarted); ++i) std::this_thread::sleep_for(10ms);
    ZLOG_INFO("first after the restart");
    ZLOG_INFO("second after the restart");
    std::_Exit(0);
  }
  EXPECT_TRUE(ends_with(first->next(), " - [root] before the restart"));
  // The daemon goes away with its socket and makes a new one.
  first.reset();
  fs::remove(sock);
  FakeSyslog second(sock);
  testing::write_file(restarted, "");
  EXPECT_TRUE(ends_with(second.next(), " - [root] first after the restart"));
  EXPECT_TRUE(ends_with(second.next(), " - [root] second after the restart"));
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A daemon that stops reading holds up no thread that logs: what does not
// fit is dropped, oldest first, and the daemon learns how much, right where
// the records are missing, once it reads again.
TEST(SetupLoggerTest, AStalledSyslogDaemonHoldsUpNothingAndLearnsWhatWasDropped) {
  testing::TempDir dir;
  const fs::path sock = dir / "log.sock";
  FakeSyslog syslog(sock);
  std::string path = quiet_logger_path(dir);
  constexpr int kRecords = 2000;  // beyond what the socket and the sink's queue hold
  pid_t pid = testing::start_child([&] {
    ::close(syslog.fd());
    ::setenv("PATH", path.c_str(), 1);
    controller::setup_logger(false, sock.string());
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRecords; ++i) ZLOG_INFO("record {}", i);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    testing::write_file(dir / "logged", std::to_string(took.count()));
    testing::wait_for_file(dir / "drained");
    ZLOG_INFO("record {}", kRecords);
    testing::wait_for_file(dir / "seen");
  });
  if (!testing::wait_for_file(dir / "logged")) ::kill(pid, SIGKILL);
  ASSERT_TRUE(fs::exists(dir / "logged")) << "the logging thread is held by the full socket";
  EXPECT_LT(std::stoi(testing::read_file(dir / "logged")), 1000) << "ms for all records";

  // What the socket took while stalled: the first records, in order.
  std::vector<std::string> got;
  while (auto d = syslog.next_now()) got.push_back(*d);
  const std::size_t taken = got.size();
  EXPECT_GT(taken, 0u);
  testing::touch(dir / "drained");
  while (got.empty() || !ends_with(got.back(), " - [root] record " + std::to_string(kRecords))) {
    std::string d = syslog.next();
    ASSERT_NE(d, "<nothing>");
    got.push_back(d);
  }
  testing::touch(dir / "seen");

  // Every record arrived in order or was counted; the first count stands
  // where the records are missing.
  int expected = 0;
  long counted = 0;
  bool first_gap_reported = true;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::string& d = got[i];
    const auto notice = d.find(" log records dropped while the system log took none");
    if (notice != std::string::npos) {
      EXPECT_EQ(d.rfind("<12>orvo_zembra[", 0), 0u) << d;
      EXPECT_NE(d.find("] WARNING (logging.cpp:"), std::string::npos) << d;
      counted += std::stol(d.substr(d.rfind("] ", notice) + 2));
      continue;
    }
    const auto at = d.find(" - [root] record ");
    ASSERT_NE(at, std::string::npos) << d;
    const int n = std::stoi(d.substr(at + 17));
    EXPECT_GE(n, expected) << "out of order: " << d;
    if (n > expected && counted == 0) first_gap_reported = false;
    expected = n + 1;
  }
  EXPECT_TRUE(first_gap_reported) << "records were missing before any count";
  const long received = static_cast<long>(std::count_if(
      got.begin(), got.end(), [](const std::string& d) { return d.find(" - [root] record ") != std::string::npos; }));
  EXPECT_GT(counted, 0);
  EXPECT_EQ(received + counted, kRecords + 1);
  EXPECT_TRUE(WIFEXITED(testing::wait_child(pid)));
}

TEST(SetupLoggerTest, StdoutModeWritesTimeStampedLinesAndStartsNoChild) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int status = in_child([&] {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::setenv("PATH", "/nonexistent", 1);  // a logger child could not start
    controller::setup_logger(true);
    ZLOG_INFO("ready {}", 1);
    std::cout << "plain" << std::endl;  // the streams stay as they were
  });
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // "2026-12-26 09:14:10,123 [pid][tid] INFO (file:line) - [root] ready 1\n"
  ASSERT_GT(out.size(), 24u) << out;
  EXPECT_EQ(out[4], '-');
  EXPECT_EQ(out[10], ' ');
  EXPECT_EQ(out[19], ',');
  EXPECT_EQ(out.substr(23, 2), " [");
  EXPECT_NE(out.find("] INFO (setup_logger_test.cpp:"), std::string::npos) << out;
  EXPECT_TRUE(ends_with(out, " - [root] ready 1\nplain\n")) << out;
}

}  // namespace
}  // namespace zembra
