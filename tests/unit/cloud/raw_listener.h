// A plain TCP listener on loopback for transport tests: it accepts one
// connection and either stays silent or closes it at once, counting the
// bytes the client sent.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

namespace zembra::testing {

class RawListener {
 public:
  enum class Mode { silent, close_at_once };

  explicit RawListener(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("raw listener: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~RawListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  bool accepted() const { return accepted_; }
  std::size_t bytes_received() const { return bytes_; }

  // Waits until the client has closed the connection (or `timeout` passed);
  // true when it has.
  bool wait_closed(std::chrono::milliseconds timeout) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return closed_;
  }

 private:
  // Every wait is bounded, so a test that goes wrong cannot hang here.
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    while (!stop_ && ::poll(&p, 1, 50) == 0) {
    }
    if (stop_) return;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    accepted_ = true;
    if (mode_ == Mode::close_at_once) {
      ::close(conn);
      return;
    }
    char buf[4096];
    pollfd c{conn, POLLIN, 0};
    while (!stop_) {
      if (::poll(&c, 1, 50) <= 0) continue;
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      bytes_ += static_cast<std::size_t>(n);
    }
    ::close(conn);
  }

  Mode mode_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> accepted_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> bytes_{0};
};

}  // namespace zembra::testing
