#include "lan/file_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
// GCC 12 with the sanitizers reports a false maybe-uninitialized inside
// Beast's parser (a boost::optional it fills before use).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "core/config.h"
#include "core/error.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "net/http_kit.h"
#include "net/send_progress.h"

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

using httpkit::RequestParser;
using httpkit::SendProgress;
using Clock = httpkit::Clock;

// The session's parser: the head and the body bounded by the options.
void limit(RequestParser& parser, const FileServerOptions& options) {
  httpkit::set_limits(parser, options.max_header_bytes, options.max_body_bytes);
}

httpkit::SendBounds send_bounds(const FileServerOptions& options) {
  return {options.send_idle_timeout, options.send_rate_window, options.send_min_rate};
}

// Sends one answer over a connection whose request has been read, and ends
// the connection. Sending follows the client's progress (SendProgress); what
// the client sends meanwhile is read and dropped, so a client that talks on
// while it takes the answer neither blocks nor has it reset.
class AnswerSender {
 public:
  AnswerSender(net::io_context& ioc, tcp::socket& socket, const FileServerOptions& options)
      : ioc_(ioc), socket_(socket), progress_(send_bounds(options), Clock::now()) {
    socket_.native_non_blocking(true);
  }

  // For an answer of `size` bytes in all. One that the socket's buffer
  // cannot hold at once is streamed as the client takes it, corked: the
  // socket then sends full segments only, and the shutdown at the end the
  // rest with the FIN (over loopback some 15 % more throughput for 20 MB).
  // One that fits is queued at once and leaves as it is (corking it cost
  // a few per cent for 200 KB and 2 MB). Best effort: either way it works.
  void expect(std::uint64_t size) {
    int buffer = 0;
    socklen_t length = sizeof buffer;
    if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDBUF, &buffer, &length) != 0 ||
        size <= static_cast<std::uint64_t>(std::max(buffer, 0))) {
      return;
    }
    const int on = 1;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  }

  void send(std::string_view bytes, const char* what) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent >= 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        accepted_ += static_cast<std::uint64_t>(sent);
        continue;
      }
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN) {
        wait_writable();
        continue;
      }
      throw std::system_error(error, std::generic_category(), what);
    }
  }

  // The body goes from the page cache to the socket without a copy in here.
  void send_file(int fd, off_t size, const std::filesystem::path& path) {
    off_t offset = 0;
    while (offset < size) {
      const ssize_t sent = ::sendfile(socket_.native_handle(), fd, &offset, static_cast<std::size_t>(size - offset));
      if (sent > 0) {
        accepted_ += static_cast<std::uint64_t>(sent);
        continue;
      }
      if (sent == 0) throw std::runtime_error(path.string() + " shrank while being sent");
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN) {
        wait_writable();
        continue;
      }
      take_pending_sigpipe();
      throw std::system_error(error, std::generic_category(), "sending " + path.string());
    }
  }

  // Once the whole answer is queued: the FIN right behind it, then the wait
  // until the client has it, under the same progress bounds.
  void finish() {
    beast::error_code ec;
    const httpkit::AnswerEnd end = httpkit::finish_answer(
        ioc_, socket_,
        [this](std::uint64_t unacknowledged, Clock::time_point now) {
          const std::uint64_t queued = accepted_ + 1;  // the FIN counts as one
          progress_.update(queued - std::min(queued, unacknowledged), now);
          return progress_.deadline();
        },
        SendProgress::kCheckInterval, ec);
    switch (end) {
      case httpkit::AnswerEnd::taken:
      case httpkit::AnswerEnd::client_closed:
        return;
      case httpkit::AnswerEnd::cut:
        throw std::runtime_error(progress_.cut_reason(Clock::now()));
      case httpkit::AnswerEnd::failed:
        break;
    }
    throw beast::system_error(ec, "ending the answer");
  }

 private:
  // Of the bytes the socket accepted, those the client has acknowledged.
  std::uint64_t taken() {
    beast::error_code ec;
    const std::uint64_t left = httpkit::unacknowledged(socket_, ec);
    if (ec) throw beast::system_error(ec, "reading the client's progress");
    return accepted_ - std::min(accepted_, left);
  }

  // Waits until the socket takes more of the answer; throws once the client
  // is to be cut.
  void wait_writable() {
    for (;;) {
      const Clock::time_point now = Clock::now();
      progress_.update(taken(), now);
      if (progress_.cut(now)) throw std::runtime_error(progress_.cut_reason(now));
      httpkit::Readiness ready;
      const beast::error_code ec =
          httpkit::wait_ready(ioc_, socket_, progress_.next_check(now), !client_ended_, true, ready);
      if (ec) throw beast::system_error(ec);
      if (ready.readable) drop_input();
      if (ready.writable) return;
    }
  }

  // Reads what the client has sent, some buffers at most: the next wait
  // finds the rest.
  void drop_input() {
    beast::error_code ec;
    if (httpkit::drop_input(socket_, dropped_, ec)) return;
    if (ec) throw beast::system_error(ec, "reading while the answer is sent");
    // A client that has ended its side may still read: the answer goes on.
    client_ended_ = true;
  }

  net::io_context& ioc_;
  tcp::socket& socket_;
  SendProgress progress_;
  std::uint64_t accepted_ = 0;  // bytes the socket took
  bool client_ended_ = false;
  std::array<char, 16 * 1024> dropped_;
};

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
  RequestParser parser;
  limit(parser, options);
  const beast::error_code ec = httpkit::read_request_from_memory(request, parser);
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

  void send_file(AnswerSender& sender, const CheckedFile& file, WallTime now);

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
  stream.expires_never();

  const ServerHandler handler(std::filesystem::path(config::SCAN_OUTPUT_DIR),
                              std::chrono::seconds(config::URL_EXPIRED_TIME), options_.clock);
  const std::optional<Answer> answer = answer_after_read(ec, parser, handler, options_);
  if (!answer) return;
  AnswerSender sender(ioc_, stream.socket(), options_);
  if (answer->file) {
    send_file(sender, *answer->file, handler.now());
  } else {
    const beast::string_view reason = http::obsolete_reason(static_cast<http::status>(answer->status));
    sender.send(fmt::format("HTTP/1.0 {} {}\r\nServer: {}\r\nDate: {}\r\n\r\n", answer->status, view(reason),
                            kServerName, http_date(handler.now())),
                "sending the answer");
  }
  sender.finish();
}

void FileServer::Impl::send_file(AnswerSender& sender, const CheckedFile& file, WallTime now) {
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
  const std::string head = fmt::format(
      "HTTP/1.0 200 OK\r\nServer: {}\r\nDate: {}\r\nContent-type: application/octet-stream\r\n"
      "Content-Length: {}\r\n\r\n",
      kServerName, http_date(now), st.st_size);
  sender.expect(head.size() + static_cast<std::uint64_t>(st.st_size));
  sender.send(head, "sending the answer's head");
  sender.send_file(fd.get(), st.st_size, file.path);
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
