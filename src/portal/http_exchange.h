// One HTTP/1.0 request and its answer, as the portal's request handler sees
// them. The serving loop provides the TLS implementation; the handler code
// works on this interface only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembra::portal {

struct NameAttribute {
  std::string type;   // OpenSSL long name ("commonName"), or the dotted number
  std::string value;  // UTF-8
};
// One relative distinguished name: usually one attribute, more when
// multi-valued, possibly none.
using RelativeName = std::vector<NameAttribute>;

struct PeerCertificate {
  std::vector<RelativeName> subject;  // in certificate order
};

// Lives for one request on the serving thread. The request (line, headers
// and body) has been read whole, within the portal's size limits, before
// the handler runs. The answer is written as it is produced: send_response
// and send_header collect the head, end_headers sends it, write sends body
// bytes. Write failures (the client has gone, the write time-out) throw.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;

  // The method as received ("GET", "POST", "HEAD", ...).
  virtual const std::string& command() const = 0;
  // The request target as received on the request line, query included.
  virtual const std::string& path() const = 0;
  // The first header of that name, matched without regard to case.
  virtual std::optional<std::string> getheader(std::string_view name) const = 0;
  // Up to `count` further bytes of the request body; fewer at its end.
  virtual std::string read(std::size_t count) = 0;
  // The client certificate verified in the handshake, if the client sent one.
  virtual std::optional<PeerCertificate> getpeercert() const = 0;

  // Status line "HTTP/1.0 <code> <reason>", then the Server and Date headers.
  virtual void send_response(int code) = 0;
  virtual void send_header(std::string_view name, std::string_view value) = 0;
  virtual void end_headers() = 0;
  virtual void write(std::string_view data) = 0;

  // The server's own error answer: head only, no body.
  void send_error(int code) {
    send_response(code);
    send_header("Connection", "close");
    send_header("Content-Length", "0");
    end_headers();
  }
};

}  // namespace zembra::portal
