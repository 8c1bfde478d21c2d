/*
 * Serves HTTPS on the loopback address, records each request it has read in full and answers it
 * from a table of routes. An accept loop makes one Session per connection, which goes through
 * handshake, header, body, dispatch and answer as a chain of asynchronous steps and then closes.
 * All of these run on a single thread that start() creates and stop() joins. The tests' threads
 * share the routes, the records and the connection count with it under one mutex, and a condition
 * variable wakes those waiting for a request.
 */
#include "support/cloud_service/test_cloud_service.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zembra::testing {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower() is undefined for negative values, which a plain char above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string str(beast::string_view v) { return std::string(v.data(), v.size()); }

// '*' matches any run of characters except '/'.
bool glob_match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    for (std::size_t i = 0;; ++i) {
      if (glob_match(pattern.substr(1), text.substr(i))) return true;
      if (i >= text.size() || text[i] == '/') return false;
    }
  }
  return !text.empty() && pattern[0] == text[0] && glob_match(pattern.substr(1), text.substr(1));
}

// "%41" becomes "A" and "+" a space; an escape that is cut short or has no hex digits, such as
// "%4" at the end, is copied unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value of `key` in a header value such as `form-data; name="a"`.
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
  std::size_t pos = 0;
  while (pos < value.size()) {
    std::size_t semi = value.find(';', pos);
    std::string_view item = value.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    std::size_t eq = item.find('=');
    // In `form-data; name="a"` the first item has no "=" and is passed over; the second matches
    // "name", and its quotes are taken off.
    if (eq != std::string_view::npos && lower(item.substr(0, eq)) == lower(key)) {
      std::string_view v = item.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return std::nullopt;
}

// Returns the parts read up to the closing delimiter, or up to the first place where the body
// departs from the format.
std::vector<FormPartRecord> parse_multipart(const std::string& body, const std::string& boundary) {
  std::vector<FormPartRecord> parts;
  const std::string delimiter = "--" + boundary;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    // Two dashes after the delimiter mark the end of the whole body; a line end there starts
    // another part.
    if (body.compare(pos, 2, "--") == 0) break;
    if (body.compare(pos, 2, "\r\n") != 0) break;
    pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    // The line end before a delimiter belongs to the delimiter, not to the data. The search starts
    // right behind the blank line, so an empty part is found with length 0.
    std::size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) break;
    FormPartRecord part;
    std::string_view head(body.data() + pos, head_end - pos);
    std::size_t line_start = 0;
    while (line_start <= head.size()) {
      std::size_t line_end = head.find("\r\n", line_start);
      std::string_view line =
          head.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos : line_end - line_start);
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name = lower(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (name == "content-disposition") {
          part.name = header_param(value, "name").value_or("");
          part.filename = header_param(value, "filename");
        } else if (name == "content-type") {
          part.content_type = std::string(value);
        }
      }
      if (line_end == std::string_view::npos) break;
      line_start = line_end + 2;
    }
    part.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    // Skips the line end only, so that pos is at the delimiter again, as the top of the loop
    // expects.
    pos = next + 2;
  }
  return parts;
}

std::vector<FormPartRecord> parse_urlencoded(const std::string& body) {
  std::vector<FormPartRecord> parts;
  std::size_t pos = 0;
  // An empty body gives no parts. Since pos may equal the size, "a=1&" gives two: "a" and one with
  // an empty name.
  while (pos <= body.size() && !body.empty()) {
    std::size_t amp = body.find('&', pos);
    std::string item = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    std::size_t eq = item.find('=');
    FormPartRecord part;
    // Decoding comes after the splitting, so that an encoded "&" or "=" stays part of its name or
    // value.
    part.name = percent_decode(item.substr(0, eq));
    if (eq != std::string::npos) part.data = percent_decode(item.substr(eq + 1));
    parts.push_back(std::move(part));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return parts;
}

void record_peer(SSL* ssl, RecordedRequest& rec) {
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) rec.sni = name;
  // This call hands over a reference of its own, which X509_free() gives back at the end.
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return;
  rec.client_cert_presented = true;
  // The context's verify callback lets every certificate through, but OpenSSL still keeps the
  // error it found, and that is read here. Without a certificate the result would also be
  // X509_V_OK, hence the return above.
  rec.client_cert_verified = SSL_get_verify_result(ssl) == X509_V_OK;
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied before BIO_free().
  long n = BIO_get_mem_data(bio, &data);
  rec.client_subject.assign(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  n = BIO_get_mem_data(bio, &data);
  rec.client_cert_pem.assign(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  // Kept as decimal text, the form in which the enrolment issuer handles serials, since they may
  // exceed 64 bits.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* dec = BN_bn2dec(bn);
  rec.client_serial = dec;
  OPENSSL_free(dec);
  BN_free(bn);
  X509_free(cert);
}

}  // namespace

// ---- RecordedRequest and Reply ----

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Names are compared without regard to case, and the first of several equal ones wins;
  // header_count() shows repeats.
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == lower(name); }));
}

// Throws when the body is not JSON; inside a route's handler, dispatch() turns that into a 500
// reply.
nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body); }

// The pointer leads into this request's parts and is valid only while they stay unchanged.
const FormPartRecord* RecordedRequest::part(std::string_view name) const {
  for (const FormPartRecord& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

Reply Reply::status_only(int status) { return text(status, ""); }

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "text/plain"}};
  return r;
}

Reply Reply::json(int status, const nlohmann::json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// A delay set with after() has no effect on this kind, because the session starts waiting for the
// client's close before it looks at the delay.
Reply Reply::hang() {
  Reply r;
  r.kind = Kind::hang;
  return r;
}

Reply Reply::drop() {
  Reply r;
  r.kind = Kind::drop;
  return r;
}

Reply Reply::garbage() {
  Reply r;
  r.kind = Kind::garbage;
  return r;
}

// The body is `flood` bytes sent as fast as the client takes them, then `trickle` pieces of 16
// bytes with `pause` after each.
Reply Reply::stream(int status, std::uint64_t flood, int trickle, std::chrono::milliseconds pause) {
  Reply r;
  r.kind = Kind::stream;
  r.status = status;
  r.flood = flood;
  r.trickle = trickle;
  r.pause = pause;
  return r;
}

// Works on a copy, so one reply can serve as the base of several with different delays.
Reply Reply::after(std::chrono::milliseconds d) const {
  Reply r = *this;
  r.delay = d;
  return r;
}

// ---- the service ----

class TestCloudService::Impl {
 public:
  Impl(const TestCa& ca, ServiceOptions options) : options_(std::move(options)) {
    // The certificate covers the host and its direct subdomains; with the host "cloud.localhost"
    // that includes "a.cloud.localhost".
    std::vector<std::string> names{options_.host, "*." + options_.host};
    names.insert(names.end(), options_.extra_names.begin(), options_.extra_names.end());
    // An identity from the options takes the place of an issued one, and the names above then play
    // no part.
    Identity server = options_.server_identity ? *options_.server_identity : ca.issue_server(names);
    ctx_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_compression);
    ctx_.use_certificate_chain(net::buffer(server.cert_pem));
    ctx_.use_private_key(net::buffer(server.key_pem), ssl::context::pem);
    // These are the CAs against which client certificates are judged.
    ctx_.add_certificate_authority(net::buffer(ca.cert_pem()));
    for (const std::string& pem : options_.extra_client_ca_pems) ctx_.add_certificate_authority(net::buffer(pem));
    // Ask for a client certificate, accept the handshake whatever comes, and
    // let each route judge what was presented.
    ctx_.set_verify_mode(ssl::verify_peer | ssl::verify_client_once);
    ctx_.set_verify_callback([](bool, ssl::verify_context&) { return true; });
    // OpenSSL servers that ask for client certificates need a session id context; without one, a
    // client's attempt to resume a session fails. The "- 1" leaves out the terminating zero.
    static const unsigned char sid[] = "zembra-test-cloud";
    SSL_CTX_set_session_id_context(ctx_.native_handle(), sid, sizeof sid - 1);
  }

  ~Impl() { stop(); }

  void start(std::uint16_t port) {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    // Port 0 lets the system choose, so the real number is read back after the bind. It is stored
    // before the thread starts, and port() reads it without a lock.
    port_ = acceptor_.local_endpoint().port();
    // An accept must be pending before run() is called, as run() returns at once when it has no
    // work.
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }

  void stop() {
    // Makes stop() harmless when the service was never started or has already stopped.
    if (!thread_.joinable()) return;
    net::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
    });
    ioc_.stop();
    // After the join no handler runs any more, so the objects that handlers refer to may then go.
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  const ServiceOptions& options() const { return options_; }

  // Routes may be added while the service runs; a request sees those present when it is
  // dispatched.
  void add_route(std::string method, std::string pattern, Handler handler, bool require_cert) {
    std::lock_guard lock(mutex_);
    routes_.push_back({std::move(method), std::move(pattern), std::move(handler), require_cert});
  }

  void set_default(Handler h) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(h);
  }

  void clear_routes() {
    std::lock_guard lock(mutex_);
    routes_.clear();
  }

  // Returns a copy, which the caller can read without the lock while new requests arrive.
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Requests recorded before the call count as well, and the earliest match is returned. The
  // predicate runs with mutex_ held, so it must not call back into the service: that would
  // deadlock.
  std::optional<RecordedRequest> wait_for(const std::function<bool(const RecordedRequest&)>& pred,
                                          std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    std::optional<RecordedRequest> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const RecordedRequest& r : requests_) {
        if (pred(r)) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  void clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

  std::size_t connection_count() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

  // Records the request and decides the reply; on the serving thread.
  Reply dispatch(const RecordedRequest& rec) {
    // The handler is copied out and called without the lock, so that it may itself add routes or
    // read requests().
    Handler handler;
    bool require_cert = false;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the reply is decided, so refused and unrouted requests are seen too. A
      // waiting test may wake before the client has its answer.
      requests_.push_back(rec);
      // Searched from the newest to the oldest: a test can override an earlier route by adding
      // another that matches the same path.
      for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
        if ((it->method == "*" || it->method == rec.method) && glob_match(it->pattern, rec.path)) {
          handler = it->handler;
          require_cert = it->require_cert;
          break;
        }
      }
      // The fallback asks for no client certificate, as require_cert is still false here.
      if (!handler) handler = fallback_;
    }
    cv_.notify_all();
    if (require_cert && !rec.client_cert_verified) return Reply::text(403, "client certificate required");
    if (!handler) return Reply::json(404, {{"error", "no route"}});
    try {
      // This is the one serving thread, so a handler that blocks holds up all connections;
      // Reply::after() delays a single one without that.
      return handler(rec);
    } catch (const std::exception& e) {
      return Reply::text(500, std::string("test handler failed: ") + e.what());
    }
  }

 private:
  class Session;

  void accept();

  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
    bool require_cert;
  };

  ServiceOptions options_;
  ssl::context ctx_{ssl::context::tls_server};
  // Steps still pending when the loop stops are destroyed with this object, and with them the last
  // references to their sessions.
  net::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
  std::uint16_t port_ = 0;

  // Guards the requests, routes, fallback and connection count below; the members above are set
  // before the thread starts or used by the loop.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  std::vector<Route> routes_;
  Handler fallback_;
  std::size_t connections_ = 0;
};

// Serves one request on one connection. Each pending step holds a shared pointer to the session,
// so it lives as long as something is outstanding and is destroyed when a step ends without
// starting another. Its members need no lock, since the steps all run on the serving thread.
class TestCloudService::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& impl, tcp::socket socket)
      : impl_(impl), stream_(beast::tcp_stream(std::move(socket)), impl.ctx_), timer_(impl.ioc_) {}

  // Separate from the constructor because shared_from_this() needs a shared pointer that already
  // owns the object. A client that does not finish the handshake in 10 seconds is cut off.
  void run() {
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(10));
    stream_.async_handshake(ssl::stream_base::server,
                            [self = shared_from_this()](beast::error_code ec) { self->on_handshake(ec); });
  }

 private:
  void on_handshake(beast::error_code ec) {
    // A failed handshake leaves no recorded request, though the connection has been counted.
    if (ec) return;
    record_peer(stream_.native_handle(), rec_);
    parser_.emplace();
    // Raises Beast's default for request bodies, 1 MiB, to 256 MiB, so that large uploads get
    // through.
    parser_->body_limit(256u * 1024 * 1024);
    parser_->header_limit(64 * 1024);
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec) return;
    // The header is read on its own for this case: such a client may hold back its body until it
    // gets the interim answer, and a read of the whole message would wait for it.
    auto expect = parser_->get().find(http::field::expect);
    if (expect != parser_->get().end() && lower(str(expect->value())) == "100-continue") {
      // Static because the asynchronous write uses the bytes after this function has returned.
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (!ec) self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    // Goes on with the same buffer and parser, which hold the header and whatever part of the body
    // came with it.
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return;
    const auto& req = parser_->get();
    rec_.method = str(req.method_string());
    rec_.target = str(req.target());
    // "/a?x=1" gives the path "/a" and the query "x=1"; without a "?" the path is the whole
    // target. Routes are matched on the path alone.
    std::size_t q = rec_.target.find('?');
    rec_.path = rec_.target.substr(0, q);
    rec_.query = q == std::string::npos ? "" : rec_.target.substr(q + 1);
    for (const auto& field : req) rec_.headers.emplace_back(str(field.name_string()), str(field.value()));
    rec_.body = req.body();
    if (auto type = rec_.header("Content-Type")) {
      std::string t = lower(*type);
      if (t.rfind("multipart/form-data", 0) == 0) {
        // The boundary is taken from the original text, not from the lower-case copy, because its
        // case matters.
        if (auto boundary = header_param(*type, "boundary")) rec_.parts = parse_multipart(rec_.body, *boundary);
      } else if (t.rfind("application/x-www-form-urlencoded", 0) == 0) {
        rec_.parts = parse_urlencoded(rec_.body);
      }
    }
    reply_ = impl_.dispatch(rec_);
    // Lifts the 30-second limit of the reading, which would otherwise cut short a hanging or long
    // delayed reply.
    beast::get_lowest_layer(stream_).expires_never();
    if (reply_.kind == Reply::Kind::hang) {
      wait_for_close();
      return;
    }
    if (reply_.delay.count() > 0) {
      timer_.expires_after(reply_.delay);
      timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->answer();
      });
      return;
    }
    answer();
  }

  // Holds the connection, unanswered, until the client closes it.
  void wait_for_close() {
    stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // What the client sends is thrown away; its close shows up as an error, which ends the chain
      // and frees the session.
      if (!ec) self->wait_for_close();
    });
  }

  void answer() {
    // Gives the sending a limit of its own in place of the one lifted in on_read().
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
    switch (reply_.kind) {
      case Reply::Kind::drop: {
        // Closes the TCP connection without a TLS closing message or any reply, so the client sees
        // it break off after its request.
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream_).socket().close(ignored);
        return;
      }
      case Reply::Kind::garbage: {
        static const std::string kGarbage = "THIS IS NOT HTTP\r\n\r\n";
        net::async_write(stream_, net::buffer(kGarbage),
                         [self = shared_from_this()](beast::error_code, std::size_t) { self->finish(); });
        return;
      }
      case Reply::Kind::stream:
        start_stream();
        return;
      default:
        break;
    }
    response_.version(11);
    response_.result(static_cast<unsigned>(reply_.status));
    // set() replaces an earlier field of the same name, so of repeated names the last value is
    // sent; a streamed reply sends them all.
    for (const auto& [k, v] : reply_.headers) response_.set(k, v);
    response_.keep_alive(false);
    // These statuses carry no body in HTTP.
    const bool bodyless = reply_.status == 204 || reply_.status == 304 || reply_.status < 200;
    response_.body() = bodyless ? std::string() : reply_.body;
    // Works out Content-Length from the body, so it must follow the body's assignment; it also
    // replaces such a header given in the reply.
    response_.prepare_payload();
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code, std::size_t) { self->finish(); });
  }

  // The head, then the flood in large pieces, then the trickle; a client
  // that goes away ends it.
  void start_stream() {
    // A trickle with long pauses may take more than the 30 seconds that answer() has just set.
    beast::get_lowest_layer(stream_).expires_never();
    // Announces exactly what send_stream() will send: a flood of 100000 and a trickle of 3 make
    // 100048 bytes.
    const std::uint64_t length = reply_.flood + 16u * static_cast<std::uint64_t>(reply_.trickle);
    head_ = "HTTP/1.1 " + std::to_string(reply_.status) + " Streamed\r\nContent-Type: application/json\r\n" +
            "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n";
    // Written as they are: no size limit of the HTTP library applies.
    for (const auto& [name, value] : reply_.headers) head_ += name + ": " + value + "\r\n";
    head_ += "\r\n";
    flood_left_ = reply_.flood;
    trickle_left_ = reply_.trickle;
    net::async_write(stream_, net::buffer(head_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->send_stream();
    });
  }

  void send_stream() {
    static const std::string kFiller(64 * 1024, ' ');
    if (flood_left_ > 0) {
      // A flood of 100000 bytes goes out as 65536 and then 34464; each write starts when the one
      // before it is done, so a slow client holds back the rest.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(flood_left_, kFiller.size()));
      flood_left_ -= n;
      net::async_write(stream_, net::buffer(kFiller.data(), n),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (!ec) self->send_stream();
                       });
      return;
    }
    // Reached when the flood is used up. The pause follows the last piece too, so the connection
    // closes one pause after it.
    if (trickle_left_ == 0) return finish();
    --trickle_left_;
    net::async_write(stream_, net::buffer(kFiller.data(), 16),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return;
                       self->timer_.expires_after(self->reply_.pause);
                       // The timer's handler copies the shared pointer, which keeps the session
                       // alive through the pause.
                       self->timer_.async_wait([self](beast::error_code ec) {
                         if (!ec) self->send_stream();
                       });
                     });
  }

  void finish() {
    // The TLS shutdown waits for the client's closing message; a client that sends none is given 2
    // seconds.
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
      beast::error_code ignored;
      // Closed whatever the shutdown's outcome, as clients often leave without finishing it.
      beast::get_lowest_layer(self->stream_).socket().close(ignored);
    });
  }

  Impl& impl_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // The response, like head_ below, is a member because its asynchronous write refers to it until
  // completion.
  http::response<http::string_body> response_;
  RecordedRequest rec_;
  Reply reply_;
  char scratch_[256];
  std::string head_;
  std::uint64_t flood_left_ = 0;
  int trickle_left_ = 0;
};

void TestCloudService::Impl::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // An error, such as the acceptor's closing, ends the accept loop, as no new accept is started.
    if (ec) return;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    // Small TLS records must not wait for delayed acknowledgements.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The pointer made here is temporary; the handshake's handler, started by run(), keeps the
    // session from then on.
    std::make_shared<Session>(*this, std::move(socket))->run();
    accept();
  });
}

TestCloudService::TestCloudService(const TestCa& ca, ServiceOptions options)
    : impl_(std::make_unique<Impl>(ca, std::move(options))) {}

// Defined here, where Impl is complete, as the unique_ptr needs that to delete it. Impl's own
// destructor stops the service.
TestCloudService::~TestCloudService() = default;

void TestCloudService::start(std::uint16_t port) { impl_->start(port); }
void TestCloudService::stop() { impl_->stop(); }
std::uint16_t TestCloudService::port() const { return impl_->port(); }

// The port is known only after start(), so URLs must be asked for after it.
std::string TestCloudService::base_url() const { return url_on(impl_->options().host, ""); }

std::string TestCloudService::url_on(const std::string& host, const std::string& path) const {
  return "https://" + host + ":" + std::to_string(impl_->port()) + path;
}

void TestCloudService::on(std::string method, std::string path_pattern, Handler handler, bool require_client_cert) {
  impl_->add_route(std::move(method), std::move(path_pattern), std::move(handler), require_client_cert);
}

void TestCloudService::on(std::string method, std::string path_pattern, Reply reply, bool require_client_cert) {
  // The fixed reply is copied into a handler, so both kinds of route take the same way through
  // dispatch().
  on(
      std::move(method), std::move(path_pattern), [reply](const RecordedRequest&) { return reply; },
      require_client_cert);
}

void TestCloudService::set_default(Handler handler) { impl_->set_default(std::move(handler)); }
void TestCloudService::clear_routes() { impl_->clear_routes(); }
std::vector<RecordedRequest> TestCloudService::requests() const { return impl_->requests(); }

std::vector<RecordedRequest> TestCloudService::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  // The loop runs over a copy of the records, so moving requests out of it leaves the service's
  // own list intact. The path is compared without the query.
  for (RecordedRequest& r : impl_->requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::optional<RecordedRequest> TestCloudService::wait_for_request(
    const std::function<bool(const RecordedRequest&)>& pred, std::chrono::milliseconds timeout) const {
  return impl_->wait_for(pred, timeout);
}

// Forgets the requests alone; connection_count() goes on from where it was.
void TestCloudService::clear_requests() { impl_->clear_requests(); }
std::size_t TestCloudService::connection_count() const { return impl_->connection_count(); }

}  // namespace zembra::testing
