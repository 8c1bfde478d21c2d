// The pieces both local HTTP servers (the LAN file server, the calibration
// portal) are built from: a listening socket opened the same way, the
// reading of a request, one asynchronous operation run to its end under the
// stream's deadline or one of its own, the wait for a socket to be ready,
// the send deadline of an answer, the end of a connection once its answer is
// queued, close-on-exec and the Date header.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
// GCC 12 with the sanitizers reports a false maybe-uninitialized inside
// Beast's parser (a boost::optional it fills before use).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <string_view>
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

// The request parser of both servers: the head and the body, which is kept,
// each bounded.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
void set_limits(RequestParser& parser, std::size_t header_bytes, std::size_t body_bytes);

// Reads one request into `parser` from `bytes`, all that a client sent
// before it ended its side, exactly as the servers read one from a
// connection, and returns the reading's error: end_of_stream when there was
// nothing, partial_message when the bytes end within the request, a parse
// or limit error of Beast's. For tests and fuzzing.
boost::system::error_code read_request_from_memory(std::string_view bytes, RequestParser& parser);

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

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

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

// What a wait_ready saw: either or both, or neither once its deadline passed.
struct Readiness {
  bool readable = false;
  bool writable = false;
};

// Waits until `socket` is readable (when `read`) or writable (when `write`),
// or `deadline` has passed, on `ioc`, which only this thread runs. Returns
// operation_aborted when the socket is closed or cancelled meanwhile (that
// is how a server that stops ends the wait).
boost::system::error_code wait_ready(boost::asio::io_context& ioc, boost::asio::ip::tcp::socket& socket,
                                     Deadline deadline, bool read, bool write, Readiness& ready);

// The bytes `socket` has sent, or queued to send, that the client has not
// acknowledged yet; after a shutdown of the write side, the FIN counts as one.
// The kernel's buffers hold megabytes, so this, not the socket's readiness,
// tells what a client has taken.
std::uint64_t unacknowledged(boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec);

// Reads and drops what the client has sent on `socket`, 16 reads into
// `buffer` at most (a later wait finds the rest). True while the client's
// side stays open; false once it has ended it (`ec` clear) or the read
// failed (`ec` set).
bool drop_input(boost::asio::ip::tcp::socket& socket, std::span<char> buffer, boost::system::error_code& ec);

enum class AnswerEnd {
  taken,          // the client acknowledged all of it, the FIN included
  client_closed,  // the client ended its side: it can send nothing more
  cut,            // the deadline passed first
  failed,         // a socket error (the client reset the connection, say)
};

// Ends a connection whose whole answer the socket has accepted. The write
// side is shut down at once, so the FIN goes right behind the data and a
// client reading to the close has all of it as soon as it has the data.
// Closing now, with bytes of the client still unread or arriving later (a
// stray byte, a pipelined request), would have the kernel reset the
// connection and drop what is still queued of the answer. So what the
// client sends is read and dropped, however much, until it ends its side or
// has acknowledged everything, or until the time `deadline` gives back for
// the bytes still unacknowledged and the time. `max_check` bounds the time
// between two looks at what is acknowledged (no event tells of it). On
// `failed`, `ec` holds the error. The caller closes the socket; runs on
// `ioc`, which only this thread runs.
AnswerEnd finish_answer(boost::asio::io_context& ioc, boost::asio::ip::tcp::socket& socket,
                        const std::function<Deadline(std::uint64_t unacknowledged, Clock::time_point now)>& deadline,
                        std::chrono::milliseconds max_check, boost::system::error_code& ec);

// The time an answer of `bytes` bytes may take: `min_time`, or the time its
// size takes at `min_rate` bytes a second (0 counts as 1) when that is
// longer, so a client reading a trickle cannot stretch it.
std::chrono::milliseconds send_time(std::uint64_t bytes, std::uint64_t min_rate, std::chrono::milliseconds min_time);

// An HTTP date (IMF-fixdate, always in English and GMT), for the Date header.
std::string http_date(std::time_t seconds);

}  // namespace zembra::httpkit
