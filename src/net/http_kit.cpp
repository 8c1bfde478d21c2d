#include "net/http_kit.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/error.h"

namespace zembra::httpkit {

void set_close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

int listen_on(boost::asio::ip::tcp::acceptor& acceptor, int port, int backlog, const ListenFailureText& failure_text) {
  using tcp = boost::asio::ip::tcp;
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::any(), static_cast<unsigned short>(port));
  boost::system::error_code ec;
  ListenStep step = ListenStep::open;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    set_close_on_exec(acceptor.native_handle());
    step = ListenStep::bind;
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    step = ListenStep::listen;
    acceptor.listen(backlog, ec);
  }
  int bound = 0;
  if (!ec) bound = acceptor.local_endpoint(ec).port();
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    throw SocketError(failure_text(step, port, ec.message()));
  }
  return bound;
}

void linger_close(boost::asio::io_context& ioc, boost::asio::ip::tcp::socket& socket, Deadline until,
                  std::size_t max_bytes) {
  using tcp = boost::asio::ip::tcp;
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) socket.non_blocking(true, ec);
  std::array<char, 16 * 1024> dropped;
  std::size_t total = 0;
  while (!ec && total < max_bytes) {
    total += socket.read_some(boost::asio::buffer(dropped), ec);
    if (ec == boost::asio::error::would_block) {
      ec = run_until(ioc, socket, until,
                     [&](auto handler) { socket.async_wait(tcp::socket::wait_read, std::move(handler)); });
    }
  }
  socket.close(ec);
}

std::chrono::milliseconds send_time(std::uint64_t bytes, std::uint64_t min_rate, std::chrono::milliseconds min_time) {
  const std::uint64_t rate = std::max<std::uint64_t>(min_rate, 1);
  const std::chrono::milliseconds at_rate(static_cast<std::int64_t>(bytes / rate * 1000 + bytes % rate * 1000 / rate));
  return std::max(min_time, at_rate);
}

std::string http_date(std::time_t seconds) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace zembra::httpkit
