// The HTTP client of the cloud service client: one blocking exchange per
// call, on a libcurl handle of its own (no connection, TLS session or CA
// store outlives a call), with a replaceable TLS set-up for new connections.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zembra::http_client {

// A client certificate and its private key as PEM text held in memory,
// never file paths. A missing key text means the certificate text holds
// the key as well.
struct ClientIdentity {
  std::optional<std::string> cert_pem;
  std::optional<std::string> key_pem;
};

// One part of a form: a text field (`file` null) or a file part streamed
// from `file`, which the caller opened and keeps open for the call.
struct FormPart {
  std::string name;
  std::string value;
  std::FILE* file = nullptr;
  std::uint64_t size = 0;
  std::string filename;
  std::optional<std::string> content_type;  // none: no type of its own

  static FormPart field(std::string name, std::string value) {
    FormPart p;
    p.name = std::move(name);
    p.value = std::move(value);
    return p;
  }
  static FormPart file_part(std::string name, std::FILE* file, std::uint64_t size, std::string filename,
                            std::optional<std::string> content_type = std::nullopt) {
    FormPart p;
    p.name = std::move(name);
    p.file = file;
    p.size = size;
    p.filename = std::move(filename);
    p.content_type = std::move(content_type);
    return p;
  }
};

enum class Body {
  none,  // GET
  text,  // `text` as the body, possibly empty (Content-Length: 0)
  form,  // multipart/form-data when a part holds a file, else URL-encoded
  file,  // `file` (`file_size` bytes from its current position) as the raw body
};

// The service answers with small JSON documents and small parameter files;
// a larger reply is a fault of the peer, not something to keep in memory.
inline constexpr std::size_t kMaxReplyBody = 1024 * 1024;

struct Request {
  std::string method = "GET";
  std::string url;
  // libcurl's syntax: "Name: value"; "Name;" sends the header with an empty value.
  std::vector<std::string> headers;
  Body body = Body::none;
  std::string text;
  std::vector<FormPart> form;
  std::FILE* file = nullptr;
  std::uint64_t file_size = 0;
  bool verify = true;                                // server certificate and host name
  std::optional<std::string> ca_file;                // none: the default verify paths
  std::optional<ClientIdentity> identity;            // none: no client certificate
  std::optional<std::chrono::milliseconds> timeout;  // the whole exchange
  std::chrono::milliseconds connect_timeout{30000};  // TCP and TLS handshakes
  // When set, less than one byte per second in either direction for this
  // long fails the exchange (a peer that stops answering).
  std::optional<std::chrono::seconds> stall_time;
  // A reply body larger than this fails the exchange; no more of it is kept.
  std::size_t max_body = kMaxReplyBody;
};

struct Response {
  long status = 0;
  std::string body;  // the whole reply body, at most the request's max_body
};

// Makes the exchange and returns once the whole reply is in. Redirects are
// not followed and no proxy is used. Failures escape as TransportError
// (a reply body over `max_body`: "the reply body exceeds <n> bytes"; a
// reply header line over libcurl's CURL_MAX_HTTP_HEADER: "the reply header
// is too large: a line over <n> bytes"),
// TimeoutError or TlsError (cloud/errors.h); a failure of the
// installed TLS set-up escapes as that set-up raised it. Handshake failures
// read "bad handshake: <libcurl's and OpenSSL's reason>", a handshake that
// hears nothing within `connect_timeout` "select timed out".
// Safe from any thread; each call uses its own handle.
//
// On a thread that called interrupt_on_stop_request(), the exchange ends
// within a fraction of a second once the process's stop request is raised,
// however long the peer holds its answer or the name server its lookup, by
// calling the `raise` given there.
Response perform(const Request& request);

// Makes the exchanges of the calling thread end on the stop request: `raise`
// is then called in place of returning and must throw (the program's
// stop::StopRequest, say). Exchanges of other threads run to their end.
void interrupt_on_stop_request(void (*raise)());

// What a TLS set-up is told about one new connection.
struct TlsParams {
  const ClientIdentity* identity = nullptr;  // null: no client certificate
  bool verify = true;
  const std::string* ca_file = nullptr;  // null: the default verify paths
};

// A TLS set-up for new HTTPS connections, run on the fresh OpenSSL context
// that libcurl made for the connection, before the first TLS record is
// sent. It installs client certificate, key and trust anchors itself; an
// exception it raises ends the exchange and reaches perform()'s caller.
using TlsSetup = void (*)(SSL_CTX* ctx, const TlsParams& params);

// Installs `setup` for every connection opened from then on, in the whole
// process; nullptr puts libcurl's own set-up back (client identity as PEM
// blobs without pass phrase, CA file or libcurl's default bundle).
// Not synchronised with perform() calls running at the time.
void set_tls_setup(TlsSetup setup);
TlsSetup tls_setup();

}  // namespace zembra::http_client
