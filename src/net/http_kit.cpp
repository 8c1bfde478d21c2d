/*
 * Turns asynchronous Asio operations and raw Linux socket calls into plain blocking steps for a
 * thread that drives its own io_context. A step starts its handlers, runs the context until no
 * work is left and only then returns, so handlers may refer to the step's locals. The end of an
 * answer combines the others: it polls the unacknowledged byte count, asks the caller for a
 * deadline, sleeps in the readiness wait and drains input. Socket errors come back as error codes,
 * except when listening fails, which throws.
 */
#include "net/http_kit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>

#include "core/error.h"

namespace zembra::httpkit {

void set_close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

int listen_on(boost::asio::ip::tcp::acceptor& acceptor, int port, int backlog, const ListenFailureText& failure_text) {
  using tcp = boost::asio::ip::tcp;
  // The cast keeps 16 bits: 65536 would become 0 and bind a port the system picks.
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
    // A separate code keeps the close from overwriting `ec`, whose message goes into the
    // exception.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    throw SocketError(failure_text(step, port, ec.message()));
  }
  return bound;
}

void set_limits(RequestParser& parser, std::size_t header_bytes, std::size_t body_bytes) {
  parser.header_limit(static_cast<std::uint32_t>(header_bytes));
  parser.body_limit(static_cast<std::uint64_t>(body_bytes));
}

boost::system::error_code read_request_from_memory(std::string_view bytes, RequestParser& parser) {
  boost::asio::io_context ioc{1};
  boost::beast::test::stream stream(ioc, boost::beast::string_view(bytes.data(), bytes.size()));
  // Ends the client's side, so a read past the last byte reports the end of the stream instead of
  // waiting for more.
  stream.close_remote();
  boost::beast::flat_buffer buffer;
  return run(ioc, [&](auto handler) { boost::beast::http::async_read(stream, buffer, parser, std::move(handler)); });
}

boost::system::error_code wait_ready(boost::asio::io_context& ioc, boost::asio::ip::tcp::socket& socket,
                                     Deadline deadline, bool read, bool write, Readiness& ready) {
  using tcp = boost::asio::ip::tcp;
  ready = {};
  boost::system::error_code result;
  bool expired = false;
  // Socket waits still outstanding; handlers run only inside ioc.run(), so the count needs no
  // lock.
  int pending = 0;
  boost::asio::steady_timer timer(ioc, deadline);
  timer.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    expired = true;
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });
  // The first wait to end cancels the other; the last one the timer.
  auto on_ready = [&](bool& flag) {
    return [&](boost::system::error_code ec) {
      --pending;
      if (!ec) {
        // An abort is usually the echo of a cancel made here, so only other errors are kept, the
        // first one winning.
        flag = true;
      } else if (ec != boost::asio::error::operation_aborted && !result) {
        result = ec;
      }
      boost::system::error_code ignored;
      if (pending == 0) {
        timer.cancel();
      } else {
        socket.cancel(ignored);
      }
    };
  };
  if (read) {
    ++pending;
    socket.async_wait(tcp::socket::wait_read, on_ready(ready.readable));
  }
  if (write) {
    ++pending;
    socket.async_wait(tcp::socket::wait_write, on_ready(ready.writable));
  }
  if (pending == 0) return {};
  // An earlier run leaves the context stopped; without the restart, run() would return at once
  // with no handler called.
  ioc.restart();
  ioc.run();
  // Readiness outranks an error or an expiry seen in the same run. An abort that neither explains
  // came from outside.
  if (ready.readable || ready.writable) return {};
  if (result) return result;
  if (expired) return {};
  return boost::asio::error::operation_aborted;
}

std::uint64_t unacknowledged(boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec) {
  int bytes = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &bytes) != 0) {
    ec.assign(errno, boost::system::system_category());
    return 0;
  }
  ec.clear();
  return bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
}

// `buffer` must not be empty: recv would return 0, which reads here as the client's end. An
// interrupted call uses up one of the 16 reads.
bool drop_input(boost::asio::ip::tcp::socket& socket, std::span<char> buffer, boost::system::error_code& ec) {
  ec.clear();
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    ec.assign(errno, boost::system::system_category());
    return false;
  }
  return true;
}

AnswerEnd finish_answer(boost::asio::io_context& ioc, boost::asio::ip::tcp::socket& socket,
                        const std::function<Deadline(std::uint64_t unacknowledged, Clock::time_point now)>& deadline,
                        std::chrono::milliseconds max_check, boost::system::error_code& ec) {
  using tcp = boost::asio::ip::tcp;
  std::array<char, 16 * 1024> dropped;
  ec.clear();
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return AnswerEnd::failed;
  // Acknowledgements come within a round trip or as the client reads: look
  // soon, then less and less often.
  std::chrono::milliseconds check{1};
  for (;;) {
    // Looked at before the deadline, so a client that has taken everything just as time runs out
    // still counts as `taken`.
    const std::uint64_t left = unacknowledged(socket, ec);
    if (ec) return AnswerEnd::failed;
    if (left == 0) {
      // What is already here is read too: closing over it would reset a
      // connection the client has not read to its end yet.
      drop_input(socket, dropped, ec);
      ec.clear();
      return AnswerEnd::taken;
    }
    const Clock::time_point now = Clock::now();
    const Deadline cut = deadline(left, now);
    if (cut <= now) return AnswerEnd::cut;
    Readiness ready;
    // Waits for reading only: after the shutdown the socket always polls writable, and the loop
    // would spin.
    ec = wait_ready(ioc, socket, std::min(cut, now + check), true, false, ready);
    if (ec) return AnswerEnd::failed;
    // With a `max_check` of 100 ms the waits run 1, 2, 4, 8, 16, 32, 64, then 100 ms.
    check = std::min(check * 2, max_check);
    if (ready.readable && !drop_input(socket, dropped, ec)) return ec ? AnswerEnd::failed : AnswerEnd::client_closed;
  }
}

std::chrono::milliseconds send_time(std::uint64_t bytes, std::uint64_t min_rate, std::chrono::milliseconds min_time) {
  const std::uint64_t rate = std::max<std::uint64_t>(min_rate, 1);
  // Whole seconds and remainder are scaled apart, so `bytes` * 1000 cannot overflow. For 40000
  // bytes at 16384 a second: 2 * 1000 + 7232 * 1000 / 16384 = 2441 ms.
  const std::chrono::milliseconds at_rate(static_cast<std::int64_t>(bytes / rate * 1000 + bytes % rate * 1000 / rate));
  return std::max(min_time, at_rate);
}

std::string http_date(std::time_t seconds) {
  // Fixed names keep the locale out; tm_wday counts from Sunday as 0, so time 0 gives "Thu, 01 Jan
  // 1970 00:00:00 GMT".
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace zembra::httpkit
