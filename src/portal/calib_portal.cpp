#include "portal/calib_portal.h"

#include <array>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

// GCC 12 with the sanitizers reports a false maybe-uninitialized inside
// Beast's parser (a boost::optional it fills before use).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#pragma GCC diagnostic pop
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/error.h"
#include "core/log.h"
#include "net/http_kit.h"
#include "portal/portal_cert.h"

namespace zembra::portal {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using TlsStream = ssl::stream<beast::tcp_stream>;

constexpr int kListenBacklog = 5;
constexpr const char* kServerName = "ZembraCalibPortal";
constexpr unsigned char kSessionIdContext[] = "zembra-calib-portal";
constexpr std::chrono::milliseconds kAcceptRetryPause{50};
// How often the end of a connection looks whether the client has
// acknowledged its answer, at the most.
constexpr std::chrono::milliseconds kAckCheck{100};

using httpkit::run;

// Status line and the server's own headers.
std::string response_head(int code) {
  beast::string_view reason = http::obsolete_reason(static_cast<http::status>(code));
  return fmt::format("HTTP/1.0 {} {}\r\nServer: {}\r\nDate: {}\r\n", code,
                     std::string_view(reason.data(), reason.size()), kServerName,
                     httpkit::http_date(std::time(nullptr)));
}

// The answer to a request that could not be read, or none when the client
// has gone or stalled.
std::optional<int> read_error_answer(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) return 400;
  return std::nullopt;
}

std::string object_name(const ASN1_OBJECT* object) {
  std::array<char, 128> buf{};
  int n = OBJ_obj2txt(buf.data(), static_cast<int>(buf.size()), object, 0);
  if (n < 0) throw std::runtime_error("client certificate: unreadable attribute type");
  if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  OBJ_obj2txt(big.data(), n + 1, object, 0);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

PeerCertificate read_certificate(X509* cert) {
  PeerCertificate out;
  X509_NAME* name = X509_get_subject_name(cert);
  int last_set = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    // Attributes of one multi-valued name share their set number.
    int set = X509_NAME_ENTRY_set(entry);
    if (out.subject.empty() || set != last_set) out.subject.emplace_back();
    last_set = set;
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (n < 0) {
      ERR_clear_error();
      throw std::runtime_error("client certificate: subject value is not text");
    }
    std::string value(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    out.subject.back().push_back({object_name(X509_NAME_ENTRY_get_object(entry)), std::move(value)});
  }
  return out;
}

using httpkit::RequestParser;

// The serving loop's parser: the head and the body bounded by `limits`.
void limit(RequestParser& parser, const PortalLimits& limits) {
  httpkit::set_limits(parser, limits.header_limit, limits.body_limit);
}

// One deadline for a whole answer, growing with what it has sent, so a
// client that reads a trickle cannot stretch it write by write; it holds
// until the client has acknowledged the answer.
class AnswerDeadline {
 public:
  explicit AnswerDeadline(const PortalLimits& limits) : limits_(limits) {}

  // The deadline once `bytes` more of the answer are written.
  httpkit::Deadline add(std::size_t bytes) {
    if (!started_) started_ = std::chrono::steady_clock::now();
    bytes_ += bytes;
    return at();
  }
  httpkit::Deadline at() {
    if (!started_) started_ = std::chrono::steady_clock::now();
    return *started_ + httpkit::send_time(bytes_, limits_.write_min_rate, limits_.write_timeout);
  }

 private:
  const PortalLimits& limits_;
  std::optional<std::chrono::steady_clock::time_point> started_;
  std::uint64_t bytes_ = 0;
};

// A request that was read whole; the head of its answer is collected here
// and goes out with the first write.
class RequestExchange : public HttpExchange {
 public:
  explicit RequestExchange(http::request<http::string_body>& request)
      : request_(request), command_(request.method_string()), path_(request.target()) {}

  const std::string& command() const override { return command_; }
  const std::string& path() const override { return path_; }

  std::optional<std::string> getheader(std::string_view name) const override {
    auto it = request_.find(beast::string_view(name.data(), name.size()));
    if (it == request_.end()) return std::nullopt;
    return std::string(it->value());
  }

  std::string read(std::size_t count) override {
    const std::string& body = request_.body();
    std::string out = body.substr(std::min(read_offset_, body.size()), count);
    read_offset_ += out.size();
    return out;
  }

  void send_response(int code) override { head_ += response_head(code); }

  void send_header(std::string_view name, std::string_view value) override {
    head_ += fmt::format("{}: {}\r\n", name, value);
  }

  void end_headers() override {
    head_ += "\r\n";
    std::string head = std::move(head_);
    head_.clear();
    write_raw(head);
  }

  void write(std::string_view data) override { write_raw(data); }

 protected:
  virtual void write_raw(std::string_view data) = 0;

 private:
  http::request<http::string_body>& request_;
  std::string command_;
  std::string path_;
  std::size_t read_offset_ = 0;
  std::string head_;
};

class TlsExchange final : public RequestExchange {
 public:
  TlsExchange(net::io_context& ioc, TlsStream& stream, http::request<http::string_body>& request,
              AnswerDeadline& deadline)
      : RequestExchange(request), ioc_(ioc), stream_(stream), deadline_(deadline) {}

  std::optional<PeerCertificate> getpeercert() const override {
    X509* cert = SSL_get1_peer_certificate(stream_.native_handle());
    if (!cert) return std::nullopt;
    std::unique_ptr<X509, decltype(&X509_free)> guard(cert, X509_free);
    return read_certificate(cert);
  }

 private:
  void write_raw(std::string_view data) override {
    beast::get_lowest_layer(stream_).expires_at(deadline_.add(data.size()));
    beast::error_code ec = run(ioc_, [&](auto handler) {
      net::async_write(stream_, net::buffer(data.data(), data.size()), std::move(handler));
    });
    if (ec) throw boost::system::system_error(ec, "writing the answer");
  }

  net::io_context& ioc_;
  TlsStream& stream_;
  AnswerDeadline& deadline_;
};

// The same request without a connection: no client certificate, the
// answer kept.
class MemoryExchange final : public RequestExchange {
 public:
  MemoryExchange(http::request<http::string_body>& request, std::string& answer)
      : RequestExchange(request), answer_(answer) {}

  std::optional<PeerCertificate> getpeercert() const override { return std::nullopt; }

 private:
  void write_raw(std::string_view data) override { answer_.append(data); }

  std::string& answer_;
};

}  // namespace

struct CalibPortal::Server {
  explicit Server(const PortalLimits& limits) : limits(limits) {}

  void bind(int port) {
    if (port < 0 || port > 65535) throw std::invalid_argument(fmt::format("invalid port {}", port));
    httpkit::listen_on(acceptor, port, kListenBacklog,
                       [](httpkit::ListenStep step, int asked, const std::string& message) {
                         switch (step) {
                           case httpkit::ListenStep::open:
                             return fmt::format("portal socket: {}", message);
                           case httpkit::ListenStep::bind:
                             return fmt::format("portal cannot bind port {}: {}", asked, message);
                           case httpkit::ListenStep::listen:
                             break;
                         }
                         return fmt::format("portal cannot listen on port {}: {}", asked, message);
                       });
  }

  void set_up_tls(const CertFiles& files, const std::string& client_cas) {
    tls.emplace(ssl::context::tls_server);
    auto load = [](const std::string& what, const std::string& path, auto&& step) {
      try {
        step();
      } catch (const std::exception&) {
        ERR_clear_error();
        std::throw_with_nested(std::runtime_error("portal TLS set-up: " + what + " " + path));
      }
    };
    load("certificate", files.certPath, [&] { tls->use_certificate_chain_file(files.certPath); });
    load("key", files.keyPath, [&] { tls->use_private_key_file(files.keyPath, ssl::context::pem); });
    load("client CA file", client_cas, [&] { tls->load_verify_file(client_cas); });
    tls->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    // Without it a client that resumes a session fails the handshake.
    SSL_CTX_set_session_id_context(tls->native_handle(), kSessionIdContext, sizeof kSessionIdContext - 1);
  }

  void serve(const CalibServerHandler& handler) {
    for (;;) {
      tcp::socket socket(ioc);
      beast::error_code ec = run(ioc, [&](auto h) { acceptor.async_accept(socket, std::move(h)); });
      if (stopping) return;
      if (ec) {
        // Out of descriptors and the like: the next accept may work.
        std::this_thread::sleep_for(kAcceptRetryPause);
        continue;
      }
      serve_connection(std::move(socket), handler);
      if (stopping) return;
    }
  }

  void serve_connection(tcp::socket socket, const CalibServerHandler& handler) {
    httpkit::set_close_on_exec(socket.native_handle());
    // The head and the body of an answer go out as separate writes; without
    // this the body waits for the client's delayed acknowledgement.
    beast::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    TlsStream stream(beast::tcp_stream(std::move(socket)), *tls);
    beast::tcp_stream& tcp_layer = beast::get_lowest_layer(stream);
    current = &tcp_layer;
    struct Forget {
      beast::tcp_stream*& current;
      ~Forget() { current = nullptr; }
    } forget{current};

    // A failed handshake (no certificate, another CA, plain HTTP, a stall)
    // drops the client without an answer and without a log line.
    tcp_layer.expires_after(limits.handshake_timeout);
    beast::error_code ec = run(ioc, [&](auto h) { stream.async_handshake(ssl::stream_base::server, std::move(h)); });
    if (ec) {
      ERR_clear_error();
      tcp_layer.close();
      return;
    }

    beast::flat_buffer buffer;
    RequestParser parser;
    limit(parser, limits);
    tcp_layer.expires_after(limits.request_timeout);
    ec = run(ioc, [&](auto h) { http::async_read(stream, buffer, parser, std::move(h)); });
    AnswerDeadline deadline(limits);
    if (ec) {
      if (std::optional<int> code = read_error_answer(ec)) {
        std::string answer = response_head(*code) + "Connection: close\r\nContent-Length: 0\r\n\r\n";
        tcp_layer.expires_at(deadline.add(answer.size()));
        ec = run(ioc, [&](auto h) { net::async_write(stream, net::buffer(answer), std::move(h)); });
        if (!ec) {
          close(stream, deadline);
          return;
        }
      }
      tcp_layer.close();
      return;
    }

    TlsExchange exchange(ioc, stream, parser.get(), deadline);
    try {
      handler(exchange);
    } catch (...) {
      // The request ends here, without more of its answer; the portal
      // serves on.
      std::exception_ptr error = std::current_exception();
      ZLOG_ERROR("CalibServer request {} {} failed: {}", exchange.command(), exchange.path(), error_message(error));
      ZLOG_ERROR("{}", error_trace(error));
      ERR_clear_error();
      tcp_layer.close();
      return;
    }
    close(stream, deadline);
  }

  // Under HTTP/1.0 the close ends the answer. Our TLS close notice goes
  // right behind it, and the FIN right behind that: the answer is queued
  // once both are with the socket. The client's own notice is not awaited
  // (the side that closes first need not read on, RFC 8446 6.1), it is
  // dropped with whatever else the client sends until it has taken the
  // answer, under the answer's deadline.
  void close(TlsStream& stream, AnswerDeadline& deadline) {
    beast::tcp_stream& tcp_layer = beast::get_lowest_layer(stream);
    tcp_layer.expires_never();
    tcp::socket& socket = tcp_layer.socket();
    const httpkit::Deadline until = deadline.at();
    // Marked as received, the peer's notice is not read: the shutdown sends
    // ours and ends.
    SSL* ssl = stream.native_handle();
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    beast::error_code ec = httpkit::run_until(ioc, socket, until, [&](auto h) { stream.async_shutdown(std::move(h)); });
    ERR_clear_error();
    if (!ec) {
      httpkit::finish_answer(
          ioc, socket, [until](std::uint64_t, httpkit::Clock::time_point) { return until; }, kAckCheck, ec);
    }
    tcp_layer.close();
  }

  // Runs on the serving thread: ends the wait for a connection and the
  // connection being served.
  void request_stop() {
    stopping = true;
    beast::error_code ec;
    acceptor.close(ec);
    if (current) current->close();
  }

  PortalLimits limits;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::optional<ssl::context> tls;
  std::thread thread;
  bool stopping = false;                 // serving thread only
  beast::tcp_stream* current = nullptr;  // serving thread only
};

CalibPortal::CalibPortal(int port, const std::string& clientCertCAs, PortalOptions options)
    : handler_(*this),
      serial_ports_(options.serial_ports ? std::move(options.serial_ports) : system_serial_ports()),
      calib_paths_(std::move(options.calib_paths)),
      sleep_(std::move(options.sleep)),
      server_(std::make_unique<Server>(options.limits)) {
  server_->bind(port);
  CertFiles files = createCert();
  status = PortalStatus{};
  server_->set_up_tls(files, clientCertCAs);
}

CalibPortal::~CalibPortal() {
  if (server_->thread.joinable()) {
    net::post(server_->ioc, [server = server_.get()] { server->request_stop(); });
    server_->thread.join();
  }
}

int CalibPortal::get_port() const {
  beast::error_code ec;
  tcp::endpoint local = server_->acceptor.local_endpoint(ec);
  if (ec) throw SocketError(fmt::format("portal socket: {}", ec.message()));
  return local.port();
}

void CalibPortal::start() {
  if (server_->thread.joinable()) throw std::logic_error("CalibPortal::start called twice");
  server_->thread = std::thread([this] { server_->serve(handler_); });
}

void CalibPortal::stop() {}

void CalibPortal::pause(std::chrono::milliseconds duration) {
  if (sleep_) {
    sleep_(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

void CalibServerHandlerClass::handle() {
  const std::string& method = request_.command();
  if (method == "GET") {
    do_GET();
  } else if (method == "POST") {
    do_POST();
  } else {
    request_.send_error(501);
  }
}

void CalibServerHandlerClass::log_request(const char* method) {
  if (std::string_view(method) == "POST") {
    ZLOG_INFO("CalibServer get POST request, path: {}", request_.path());
  } else {
    ZLOG_INFO("CalibServer get GET request, path: {}", request_.path());
  }
  std::optional<PeerCertificate> cert = request_.getpeercert();
  if (!cert) return;
  for (const RelativeName& name : cert->subject) {
    if (!name.empty()) ZLOG_INFO("{}: {}", name.front().type, name.front().value);
  }
}

MemoryRequest read_request_from_memory(std::string_view request, const PortalLimits& limits,
                                       const std::function<void(HttpExchange&)>& handler) {
  RequestParser parser;
  limit(parser, limits);
  const beast::error_code ec = httpkit::read_request_from_memory(request, parser);
  MemoryRequest out;
  if (ec) {
    out.error_answer = read_error_answer(ec);
    return out;
  }
  MemoryExchange exchange(parser.get(), out.answer);
  out.handled = true;
  handler(exchange);
  return out;
}

}  // namespace zembra::portal
