// The pieces both local HTTP servers (the LAN file server, the calibration
// portal) are built from: a listening socket opened the same way, one
// asynchronous operation run to its end under the stream's deadline or one
// of its own, the send deadline of an answer, the lingering close,
// close-on-exec and the Date header.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <utility>

namespace zembra::httpkit {

// Marks `fd` close-on-exec, so children (the tools the controller runs)
// never inherit it. Best effort: a failing fcntl leaves the flag as it was.
void set_close_on_exec(int fd);

// The step of listen_on that failed.
enum class ListenStep { open, bind, listen };

// The SocketError text for a failed step, from the step, the port asked for
// and the system's message. Each server keeps its own wording.
using ListenFailureText = std::function<std::string(ListenStep, int port, const std::string&)>;

// Opens `acceptor` for IPv4, marks it close-on-exec, binds it to all
// interfaces at `port` (0: the system chooses), listens with `backlog` and
// returns the port bound. No address reuse: a port another socket still
// holds is a bind error, which the controller retries later. On failure
// closes `acceptor` and throws zembra::SocketError with `failure_text`'s
// text (reading back the port counts as the listen step). `port` must be in
// range.
int listen_on(boost::asio::ip::tcp::acceptor& acceptor, int port, int backlog, const ListenFailureText& failure_text);

// Runs one asynchronous operation, started by `initiate(handler)`, to its
// end on `ioc`, which only this thread runs, and returns its error. Blocking
// calls would ignore the stream's deadline (expires_after): it applies to
// asynchronous operations alone.
template <class Initiate>
boost::system::error_code run(boost::asio::io_context& ioc, Initiate&& initiate) {
  boost::system::error_code result = boost::asio::error::operation_aborted;
  std::forward<Initiate>(initiate)([&result](boost::system::error_code ec, auto&&...) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

using Deadline = std::chrono::steady_clock::time_point;

// Like run(), for an operation on `socket`, but cancels it once `deadline`
// has passed and then returns beast::error::timeout. Unlike a stream's
// deadline, which closes the socket, this one leaves it open for what
// follows.
template <class Initiate>
boost::system::error_code run_until(boost::asio::io_context& ioc, boost::asio::ip::tcp::socket& socket,
                                    Deadline deadline, Initiate&& initiate) {
  boost::system::error_code result = boost::asio::error::operation_aborted;
  bool done = false;
  bool expired = false;
  boost::asio::steady_timer timer(ioc, deadline);
  timer.async_wait([&](boost::system::error_code ec) {
    if (ec || done) return;
    expired = true;
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });
  std::forward<Initiate>(initiate)([&](boost::system::error_code ec, auto&&...) {
    result = ec;
    done = true;
    timer.cancel();
  });
  ioc.restart();
  ioc.run();
  if (expired && result == boost::asio::error::operation_aborted) return boost::beast::error::timeout;
  return result;
}

// Ends a connection whose answer is out, as a lingering close does. Closing
// with input of the client still unread (a pipelined request, a stray byte)
// makes the kernel answer with a reset and drop what is still queued of the
// answer. So our side ends with a FIN, what the client still sends is read
// and dropped until it closes its side, `until` passes or `max_bytes` were
// dropped, and only then is `socket` closed. Runs on `ioc`, which only this
// thread runs.
void linger_close(boost::asio::io_context& ioc, boost::asio::ip::tcp::socket& socket, Deadline until,
                  std::size_t max_bytes);

// The time an answer of `bytes` bytes may take: `min_time`, or the time its
// size takes at `min_rate` bytes a second (0 counts as 1) when that is
// longer, so a client reading a trickle cannot stretch it.
std::chrono::milliseconds send_time(std::uint64_t bytes, std::uint64_t min_rate, std::chrono::milliseconds min_time);

// An HTTP date (IMF-fixdate, always in English and GMT), for the Date header.
std::string http_date(std::time_t seconds);

}  // namespace zembra::httpkit
