// A real HTTPS service on loopback standing in for the cloud service in
// tests and development programs: TLS with a certificate of the test CA,
// client certificates requested (not demanded) at the TLS layer and
// checked per route, every request recorded, replies from a script.
//
// One serving thread runs every connection; handlers run on it and must
// not block (use Reply::after for delays). Routes, the default handler and
// the record may be changed and read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/pki.h"

namespace zembra::testing {

// One field of a multipart/form-data or URL-encoded body.
struct FormPartRecord {
  std::string name;
  std::optional<std::string> filename;      // file parts only
  std::optional<std::string> content_type;  // the part's own type, if any
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;                                         // after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::vector<FormPartRecord> parts;  // parsed multipart or URL-encoded body
  bool client_cert_presented = false;
  bool client_cert_verified = false;  // chains to a trusted CA
  std::string client_subject;         // RFC 2253 ("CN=x,O=y"); empty without a certificate
  std::string client_serial;          // decimal
  std::string client_cert_pem;
  std::string sni;  // server name the client sent, empty when none

  // The first header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  // The body parsed as JSON; throws nlohmann::json::parse_error.
  nlohmann::json json() const;
  // The first part of that name, or null.
  const FormPartRecord* part(std::string_view name) const;
};

// What the service does with one request.
struct Reply {
  enum class Kind {
    respond,  // status, headers and body
    hang,     // never answers; the connection stays until the client goes
    drop,     // closes the connection without an answer
    garbage,  // answers bytes that are no HTTP
    stream,   // status and a body made as it is sent, never held whole
  };
  Kind kind = Kind::respond;
  int status = 200;
  std::string body;  // not sent with 1xx, 204 and 304, which carry none
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before answering or dropping
  // A streamed body: `flood` bytes at full speed, then `trickle` pieces of
  // 16 bytes, one every `pause`; its Content-Length announces all of them.
  // Its `headers` go into the head as they are, of any length.
  std::uint64_t flood = 0;
  int trickle = 0;
  std::chrono::milliseconds pause{0};

  static Reply status_only(int status);
  static Reply text(int status, std::string body);
  static Reply json(int status, const nlohmann::json& body);
  static Reply hang();
  static Reply drop();
  static Reply garbage();
  static Reply stream(int status, std::uint64_t flood, int trickle = 0, std::chrono::milliseconds pause = {});
  Reply after(std::chrono::milliseconds d) const;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct ServiceOptions {
  // The service's host name: base_url() uses it and the server certificate
  // names it and its sub-domains. Names under "localhost" reach loopback
  // through libcurl without any resolver set-up.
  std::string host = "cloud.localhost";
  std::vector<std::string> extra_names = {"localhost"};  // more DNS names in the certificate
  std::optional<Identity> server_identity;               // default: issued by the CA for the names above
  std::vector<std::string> extra_client_ca_pems;         // further CAs trusted for client certificates
};

class TestCloudService {
 public:
  // `ca` issues the server certificate and is trusted for client
  // certificates; it must outlive the service.
  explicit TestCloudService(const TestCa& ca, ServiceOptions options = {});
  ~TestCloudService();
  TestCloudService(const TestCloudService&) = delete;
  TestCloudService& operator=(const TestCloudService&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port) and serves until stop().
  void start(std::uint16_t port = 0);
  // Ends every connection and the serving thread. Also done by the destructor.
  void stop();

  std::uint16_t port() const;
  // "https://<host>:<port>"
  std::string base_url() const;
  // "https://<host>:<port><path>" for another host name that reaches the
  // service (a sub-domain, "localhost", "127.0.0.1").
  std::string url_on(const std::string& host, const std::string& path) const;

  // Answers requests whose method (or "*") and path match; in the path
  // pattern "*" matches any run of characters but "/". The newest matching
  // route wins. A route that requires a client certificate answers 403
  // "client certificate required" to a request without a verified one.
  void on(std::string method, std::string path_pattern, Handler handler, bool require_client_cert = true);
  void on(std::string method, std::string path_pattern, Reply reply, bool require_client_cert = true);
  // For requests no route matches; default: 404 {"error": "no route"}.
  void set_default(Handler handler);
  void clear_routes();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  // The first recorded request (already recorded or arriving within
  // `timeout`) for which `pred` holds.
  std::optional<RecordedRequest> wait_for_request(const std::function<bool(const RecordedRequest&)>& pred,
                                                  std::chrono::milliseconds timeout) const;
  void clear_requests();
  // TLS connections the service accepted, handshaken or not.
  std::size_t connection_count() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zembra::testing
