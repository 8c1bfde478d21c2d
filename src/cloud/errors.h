// Errors of the cloud service client. Every failure of an exchange that is
// not an HTTP status escapes as one of these; the operations catch none.
#pragma once

#include <stdexcept>
#include <string>

namespace zembra {

// The exchange itself failed: name resolution, a refused or reset
// connection, a reply that is no HTTP, a time-out.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Nothing was heard in time: "select timed out" for a TLS handshake whose
// peer stays silent, and the time-outs and stall guard of the operations.
class TimeoutError : public TransportError {
 public:
  using TransportError::TransportError;
};

// The TLS layer failed: an unusable CA file ("bad ca_certs: ..."), a client
// certificate or key that cannot be read or installed (a wrong pass phrase
// among them), or a handshake that failed ("bad handshake: ...", a server
// certificate that does not verify among them).
class TlsError : public TransportError {
 public:
  using TransportError::TransportError;
};

// A success reply whose body is not the JSON object the operation reads, or
// one of whose members has the wrong type.
class ReplyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The enrolment file cannot be read or is not a token of this device's
// enrolment: the message says which.
class EnrolmentFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace zembra
