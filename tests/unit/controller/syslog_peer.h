// The peers of the logging tests: a datagram socket standing in for the
// syslog daemon, `logger` stand-ins, and a forked child that runs the set-up
// (which takes over the process's output) while the test watches.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace zembra::testing {

class FakeSyslog {
 public:
  explicit FakeSyslog(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeSyslog() { ::close(fd_); }
  FakeSyslog(const FakeSyslog&) = delete;
  FakeSyslog& operator=(const FakeSyslog&) = delete;

  int fd() const { return fd_; }
  // The next datagram, waiting up to 5 s.
  std::string next() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("<nothing>");
  }
  // The next datagram if one is there.
  std::optional<std::string> next_now() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_;
};

inline bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The number just before `tail` at the end of `text`, when it ends so.
inline std::optional<long> count_before(const std::string& text, const std::string& tail) {
  if (!ends_with(text, tail)) return std::nullopt;
  const std::size_t end = text.size() - tail.size();
  std::size_t begin = end;
  while (begin > 0 && text[begin - 1] >= '0' && text[begin - 1] <= '9') --begin;
  if (begin == end) return std::nullopt;
  return std::stol(text.substr(begin, end - begin));
}

// Forks; the child runs `body` and ends with status 0 unless `body` ends it.
inline pid_t start_child(const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    std::_Exit(0);
  }
  return pid;
}

inline int wait_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Runs `body` in a child process and returns its exit status.
inline int in_child(const std::function<void()>& body) { return wait_child(start_child(body)); }

inline bool wait_for_file(const std::filesystem::path& p,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!std::filesystem::exists(p)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline void touch(const std::filesystem::path& p) { write_file(p, ""); }

// A `logger` stand-in that leaves a mark when it starts and drops its input;
// returns a PATH that finds it first.
inline std::string quiet_logger_path(const TempDir& dir) {
  write_file(dir / "bin" / "logger",
             "#!/bin/sh\ntouch '" + (dir / "logger-started").string() + "'\nexec cat > /dev/null\n");
  std::filesystem::permissions(dir / "bin" / "logger", std::filesystem::perms::owner_all);
  return (dir / "bin").string() + ":" + std::getenv("PATH");
}

}  // namespace zembra::testing
