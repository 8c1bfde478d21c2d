// The TLS layer of the HTTP client: client certificates and encrypted keys
// presented from PEM text held in memory, the key opened with one
// process-wide pass phrase.
//
// Once injected, ssl_wrap_socket sets up every new HTTPS connection that
// http_client opens anywhere in the process, on any thread, with or
// without a client identity. What the connections read is kept for the
// next: the decoded certificate and key (by their PEM text, and the key by
// the injection whose pass phrase opened it; a new injection drops it) and
// the trust store (by CA file path, size and modification time). Only what
// was read without error is kept. The module logs nothing.
#pragma once

#include <openssl/types.h>

#include <optional>
#include <string>

#include "cloud/http_client.h"

namespace zembra::cert_transport {

// Stores `passphrase` (any bytes, zero bytes included; none for no pass
// phrase) as the pass phrase of client keys and installs ssl_wrap_socket in
// the HTTP client. May be called again at any time: the last call wins for
// connections opened afterwards; connections set up earlier keep the key
// they were given. Meant for the enrolment at start-up, before other
// threads make requests.
void inject_into_http_client(std::optional<std::string> passphrase = std::nullopt);

// Puts back the HTTP client's TLS set-up as it was when this module was
// loaded. The pass phrase keeps its value.
void extract_from_http_client();

// The per-connection set-up on libcurl's fresh context, in this order:
//  - client certificate (the first certificate of `cert_pem`) when set; a
//    missing or empty key text takes the certificate text for the key;
//  - client key (the first private key of the key text), decrypted with
//    the pass phrase as bytes with their length; a wrong or missing pass
//    phrase fails here, before any TLS record is sent, and the key is
//    never asked for on a terminal;
//  - verify mode: the server's chain must verify when `verify` is set;
//  - trust anchors: the CA file, with no CA directory, or else OpenSSL's
//    default verify paths, whatever `verify` says, as the context's
//    certificate store (shared between connections);
//  - TLS compression off; libcurl's default cipher list is kept.
// libcurl then sends SNI for host names (not for IP literals, which SNI
// cannot carry), matches the host name and runs the handshake.
// Throws TlsError: "bad ca_certs: '<path>': <OpenSSL error>" for a CA file
// OpenSSL refuses, "cannot read the client certificate: ...", "cannot read
// the client private key: ..." and "cannot use the client ...: ..." with
// OpenSSL's reasons otherwise.
void ssl_wrap_socket(SSL_CTX* ctx, const http_client::TlsParams& params);

}  // namespace zembra::cert_transport
