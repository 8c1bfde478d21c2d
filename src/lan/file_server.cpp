#include "lan/file_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <deque>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "core/config.h"
#include "core/error.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "net/http_kit.h"

namespace zembra::lan {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr const char* kServerName = "zembra";

std::string_view view(boost::string_view s) { return {s.data(), s.size()}; }

// SIGPIPE stays blocked on the serving thread, so a write to a vanished
// client only fails with EPIPE; the pending signal is taken here so it can
// never reach the rest of the process.
sigset_t sigpipe_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

void block_sigpipe_on_this_thread() {
  sigset_t set = sigpipe_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void take_pending_sigpipe() {
  sigset_t set = sigpipe_set();
  timespec zero{};
  while (::sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
}

// Errors that end one connection are logged, one line each; the serving loop
// then takes the next connection.
void report(std::string_view what) { ZLOG_ERROR("File server: {}", what); }

using RequestParser = http::request_parser<http::string_body>;
using Clock = std::chrono::steady_clock;

// What a client has taken of an answer over time, and when sending gives up
// on it if it takes nothing more (the bounds of FileServerOptions).
class SendProgress {
 public:
  SendProgress(const FileServerOptions& options, Clock::time_point start)
      : idle_timeout_(options.send_idle_timeout),
        window_(options.send_rate_window),
        window_due_(options.send_min_rate * static_cast<std::uint64_t>(options.send_rate_window.count()) / 1000),
        samples_{{start, 0}} {}

  // `taken`: the bytes the client has taken in all by `now`.
  void update(std::uint64_t taken, Clock::time_point now) {
    if (taken > samples_.back().taken) samples_.push_back({now, taken});
    // Of the samples before the window only the last one still counts.
    while (samples_.size() > 1 && samples_[1].at <= now - window_) samples_.pop_front();
    // Nor does one after which the window's due has been taken already: it
    // never can again, as what is taken only grows. So deadline() looks at
    // the first sample only, however fast the client takes the answer.
    while (samples_.size() > 1 && samples_.front().taken + window_due_ <= samples_.back().taken) samples_.pop_front();
  }

  // The idle bound, or the moment the window, moving on without more
  // progress, leaves behind the first sample after which the client took
  // less than the window's due (the first sample is the start, so the rate
  // is judged from a whole window after it on).
  Clock::time_point deadline() const {
    const Sample& last = samples_.back();
    const Clock::time_point cut = last.at + idle_timeout_;
    const Sample& first = samples_.front();
    return first.taken + window_due_ > last.taken ? std::min(cut, first.at + window_) : cut;
  }

  std::string cut_reason(Clock::time_point now) const {
    if (now >= samples_.back().at + idle_timeout_) {
      return fmt::format("the client took no data for {} ms", idle_timeout_.count());
    }
    return fmt::format("the client took less than {} bytes in {} ms", window_due_, window_.count());
  }

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t taken;
  };
  std::chrono::milliseconds idle_timeout_;
  std::chrono::milliseconds window_;
  std::uint64_t window_due_;
  std::deque<Sample> samples_;
};

// Of the `accepted` bytes the socket took, those the client has acknowledged:
// the kernel's buffers hold megabytes, so the socket's readiness alone would
// show a slow reader's progress only in large steps.
std::uint64_t taken_by_client(tcp::socket& socket, std::uint64_t accepted) {
  int unacknowledged = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) return accepted;
  return accepted - std::min(accepted, static_cast<std::uint64_t>(unacknowledged));
}

// The session's parser: the head and the body bounded by the options.
void limit(RequestParser& parser, const FileServerOptions& options) {
  parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
  parser.body_limit(static_cast<std::uint64_t>(options.max_body_bytes));
}

// The answer to a request whose reading ended with `ec`: none for a client
// that left without a word; a bare error status for a request that cannot
// be read or is too large; else the handler's answer. Throws for a reading
// that gave no request (a time-out, a connection closed within the request,
// a socket error), which the session reports.
std::optional<Answer> answer_after_read(const beast::error_code& ec, const RequestParser& parser,
                                        const ServerHandler& handler, const FileServerOptions& options) {
  if (ec == http::error::end_of_stream) return std::nullopt;  // connected and left without a word
  if (ec == beast::error::timeout) {
    throw std::runtime_error(fmt::format("no request within {} ms", options.request_timeout.count()));
  }
  if (ec == http::error::partial_message) {
    throw std::runtime_error("connection closed in the middle of the request");
  }
  if (ec) {
    if (ec.category() != http::make_error_code(http::error::bad_target).category()) {
      throw beast::system_error(ec);
    }
    // An unparsable or oversized request gets an error answer and nothing else.
    const unsigned status = ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
    return Answer{status, std::nullopt};
  }
  const auto& request = parser.get();
  return handler.handle(view(request.method_string()), view(request.target()));
}

}  // namespace

std::optional<Answer> answer_request(std::string_view request, const ServerHandler& handler,
                                     const FileServerOptions& options) {
  net::io_context ioc{1};
  beast::test::stream stream(ioc, beast::string_view(request.data(), request.size()));
  stream.close_remote();
  beast::flat_buffer buffer;
  RequestParser parser;
  limit(parser, options);
  beast::error_code ec;
  http::async_read(stream, buffer, parser, [&ec](beast::error_code e, std::size_t) { ec = e; });
  ioc.run();
  try {
    return answer_after_read(ec, parser, handler, options);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

class FileServer::Impl {
 public:
  Impl(int port, FileServerOptions options);
  int port() const { return port_; }
  [[noreturn]] void serve_forever();

 private:
  // Accepts one connection and answers its request.
  void serve_next();
  void serve_connection(tcp::socket socket);

  void write_head(beast::tcp_stream& stream, unsigned status, WallTime now,
                  std::optional<std::uintmax_t> content_length);
  void send_file(beast::tcp_stream& stream, const CheckedFile& file, WallTime now);
  // Waits until `socket` takes more of the answer, of which it has taken
  // `accepted` bytes; throws once the client is to be cut.
  void wait_writable(tcp::socket& socket, SendProgress& progress, std::uint64_t accepted);
  // Waits, under the same bounds, until the client has acknowledged all
  // `accepted` bytes of the answer or has ended its side; what it sends
  // meanwhile is read and dropped.
  void wait_taken(tcp::socket& socket, SendProgress& progress, std::uint64_t accepted);

  // Runs one asynchronous operation to its end on this thread's own context,
  // so that the deadlines of the stream apply.
  template <class Operation>
  beast::error_code run(Operation&& operation) {
    return httpkit::run(ioc_, std::forward<Operation>(operation));
  }

  net::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  FileServerOptions options_;
  int port_ = 0;
};

FileServer::Impl::Impl(int port, FileServerOptions options) : options_(std::move(options)) {
  if (port < 0 || port > 65535) throw std::invalid_argument(fmt::format("Invalid port {}", port));
  port_ = httpkit::listen_on(acceptor_, port, net::socket_base::max_listen_connections,
                             [](httpkit::ListenStep, int asked, const std::string& message) {
                               return fmt::format("Cannot listen on port {}: {}", asked, message);
                             });
}

void FileServer::Impl::serve_forever() {
  block_sigpipe_on_this_thread();
  for (;;) {
    // Nothing may leave this loop: an error escaping a thread ends the process.
    try {
      serve_next();
    } catch (const std::exception& e) {
      report(e.what());
    } catch (...) {
      report("unknown error");
    }
  }
}

void FileServer::Impl::serve_next() {
  // accept4 marks the descriptor close-on-exec and reports the peer in the
  // same call.
  sockaddr_in remote{};
  socklen_t remote_length = sizeof remote;
  int fd;
  do {
    fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&remote), &remote_length, SOCK_CLOEXEC);
  } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
  if (fd < 0) {
    report(fmt::format("accept failed: {}", std::generic_category().message(errno)));
    // Out of descriptors or memory: give the system a moment instead of spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return;
  }
  tcp::socket socket(ioc_);
  beast::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    throw beast::system_error(ec);
  }
  std::string peer = "client";
  if (remote.sin_family == AF_INET) {
    char address[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &remote.sin_addr, address, sizeof address) != nullptr) {
      peer = fmt::format("{}:{}", address, ntohs(remote.sin_port));
    }
  }
  try {
    serve_connection(std::move(socket));
  } catch (const std::exception& e) {
    report(fmt::format("error serving {}: {}", peer, e.what()));
  }
}

void FileServer::Impl::serve_connection(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  RequestParser parser;
  limit(parser, options_);

  stream.expires_after(options_.request_timeout);
  const beast::error_code ec = run([&](auto handler) { http::async_read(stream, buffer, parser, std::move(handler)); });

  const ServerHandler handler(std::filesystem::path(config::SCAN_OUTPUT_DIR),
                              std::chrono::seconds(config::URL_EXPIRED_TIME), options_.clock);
  const std::optional<Answer> answer = answer_after_read(ec, parser, handler, options_);
  if (!answer) return;
  if (answer->file) {
    send_file(stream, *answer->file, handler.now());
  } else {
    write_head(stream, answer->status, handler.now(), std::nullopt);
  }
  httpkit::linger_close(ioc_, stream.socket(), Clock::now() + options_.linger_time, options_.linger_bytes);
}

void FileServer::Impl::write_head(beast::tcp_stream& stream, unsigned status, WallTime now,
                                  std::optional<std::uintmax_t> content_length) {
  http::response<http::empty_body> head{static_cast<http::status>(status), 10};
  head.set(http::field::server, kServerName);
  head.set(http::field::date, http_date(now));
  if (content_length) {
    head.set("Content-type", "application/octet-stream");
    head.set("Content-Length", std::to_string(*content_length));
  }
  stream.expires_after(options_.send_idle_timeout);
  const beast::error_code ec = run([&](auto handler) { http::async_write(stream, head, std::move(handler)); });
  if (ec) throw beast::system_error(ec);
}

void FileServer::Impl::send_file(beast::tcp_stream& stream, const CheckedFile& file, WallTime now) {
  // Non-blocking: a special file put in its place must not stall the open.
  const UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot open " + file.path.string());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot stat " + file.path.string());
  }
  if (!S_ISREG(st.st_mode) || st.st_dev != file.device || st.st_ino != file.inode) {
    throw std::runtime_error(file.path.string() + " was replaced after its checks");
  }

  SendProgress progress(options_, Clock::now());
  std::uint64_t accepted = 0;

  // The head, exactly as write_head would put it, goes out flagged MSG_MORE:
  // the kernel holds it for the body, so both leave in the same segments.
  tcp::socket& socket = stream.socket();
  socket.native_non_blocking(true);
  const std::string head = fmt::format(
      "HTTP/1.0 200 OK\r\nServer: {}\r\nDate: {}\r\nContent-type: application/octet-stream\r\n"
      "Content-Length: {}\r\n\r\n",
      kServerName, http_date(now), st.st_size);
  for (std::string_view rest = head; !rest.empty();) {
    const ssize_t sent = ::send(socket.native_handle(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_MORE);
    if (sent >= 0) {
      rest.remove_prefix(static_cast<std::size_t>(sent));
      accepted += static_cast<std::uint64_t>(sent);
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN) {
      wait_writable(socket, progress, accepted);
      continue;
    }
    throw std::system_error(error, std::generic_category(), "sending the answer's head");
  }

  // The body goes from the page cache to the socket without a copy in here.
  off_t offset = 0;
  const off_t size = st.st_size;
  while (offset < size) {
    const ssize_t sent = ::sendfile(socket.native_handle(), fd.get(), &offset, static_cast<std::size_t>(size - offset));
    if (sent > 0) {
      accepted += static_cast<std::uint64_t>(sent);
      continue;
    }
    if (sent == 0) throw std::runtime_error(file.path.string() + " shrank while being sent");
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN) {
      wait_writable(socket, progress, accepted);
      continue;
    }
    take_pending_sigpipe();
    throw std::system_error(error, std::generic_category(), "sending " + file.path.string());
  }
  // A close with part of the answer still queued would lose that part
  // should the client send anything after it: the kernel resets the
  // connection then.
  wait_taken(socket, progress, accepted);
}

void FileServer::Impl::wait_writable(tcp::socket& socket, SendProgress& progress, std::uint64_t accepted) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    progress.update(taken_by_client(socket, accepted), now);
    const Clock::time_point deadline = progress.deadline();
    if (deadline <= now) throw std::runtime_error(progress.cut_reason(now));
    const beast::error_code ec = httpkit::run_until(
        ioc_, socket, deadline, [&](auto handler) { socket.async_wait(tcp::socket::wait_write, std::move(handler)); });
    // At the deadline the progress made meanwhile decides.
    if (ec == beast::error::timeout) continue;
    if (ec) throw beast::system_error(ec);
    return;
  }
}

void FileServer::Impl::wait_taken(tcp::socket& socket, SendProgress& progress, std::uint64_t accepted) {
  // No event tells of an acknowledgement: look again this often, and at
  // once when the client sends something or ends its side.
  constexpr auto kAckCheck = std::chrono::milliseconds(20);
  std::array<char, 16 * 1024> dropped;
  std::size_t dropped_bytes = 0;
  for (;;) {
    const Clock::time_point now = Clock::now();
    const std::uint64_t taken = taken_by_client(socket, accepted);
    if (taken >= accepted) return;
    progress.update(taken, now);
    const Clock::time_point deadline = progress.deadline();
    if (deadline <= now) throw std::runtime_error(progress.cut_reason(now));
    const beast::error_code ec =
        httpkit::run_until(ioc_, socket, std::min(deadline, now + kAckCheck),
                           [&](auto handler) { socket.async_wait(tcp::socket::wait_read, std::move(handler)); });
    if (ec == beast::error::timeout) continue;
    if (ec) throw beast::system_error(ec);
    const ssize_t n = ::recv(socket.native_handle(), dropped.data(), dropped.size(), MSG_DONTWAIT);
    if (n == 0) return;  // the client has ended its side and can send nothing more
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw std::system_error(errno, std::generic_category(), "reading while the answer is taken");
    }
    // A client that sends more than a lingering close would drop gets
    // no more patience than there.
    dropped_bytes += static_cast<std::size_t>(n);
    if (dropped_bytes >= options_.linger_bytes) return;
  }
}

FileServer::FileServer(int port, FileServerOptions options)
    : impl_(std::make_shared<Impl>(port, std::move(options))), port_(impl_->port()) {}

FileServer::~FileServer() = default;

void FileServer::start() {
  if (started_) throw std::logic_error("the file server's serving thread runs already");
  started_ = true;
  // The thread shares the server's state, so it can outlive this object.
  std::thread([impl = impl_] { impl->serve_forever(); }).detach();
}

void FileServer::stop() {}

}  // namespace zembra::lan
