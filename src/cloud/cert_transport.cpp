#include "cloud/cert_transport.h"

#include <cstring>
#include <memory>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "cloud/errors.h"

namespace zembra::cert_transport {
namespace {

// The HTTP client's own set-up, saved when the module is loaded.
const http_client::TlsSetup g_saved_setup = http_client::tls_setup();

// Shared with every connection being set up; held as an immutable value so
// a reader keeps its copy while the pass phrase is replaced.
std::mutex g_mutex;
std::shared_ptr<const std::string> g_passphrase;

std::shared_ptr<const std::string> current_passphrase() {
  std::lock_guard lock(g_mutex);
  return g_passphrase;
}

// OpenSSL's queued errors as one text, oldest first; the queue is emptied.
std::string openssl_errors() {
  std::string out;
  char buf[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown OpenSSL error") : out;
}

[[noreturn]] void fail(const std::string& what) { throw TlsError(what + ": " + openssl_errors()); }

// The pass phrase as bytes with their length; none fails the read rather
// than letting OpenSSL prompt.
int passphrase_callback(char* buf, int size, int, void* user) {
  const auto* pass = static_cast<const std::string*>(user);
  if (!pass || pass->size() > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buf, pass->data(), pass->size());
  return static_cast<int>(pass->size());
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<BIO, BioDeleter> memory_bio(const std::string& text) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) fail("cannot read PEM text");
  return bio;
}

// Python's %r of a text: between single quotes.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

bool set(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

void inject_into_http_client(std::optional<std::string> passphrase) {
  std::shared_ptr<const std::string> value;
  if (passphrase) {
    // Wiped when the last connection using it is done with it.
    value = std::shared_ptr<const std::string>(new std::string(std::move(*passphrase)),
                                               [](const std::string* s) {
                                                 auto* bytes = const_cast<std::string*>(s);
                                                 OPENSSL_cleanse(bytes->data(), bytes->size());
                                                 delete s;
                                               });
  }
  {
    std::lock_guard lock(g_mutex);
    g_passphrase = std::move(value);
  }
  http_client::set_tls_setup(&ssl_wrap_socket);
}

void extract_from_http_client() { http_client::set_tls_setup(g_saved_setup); }

void ssl_wrap_socket(SSL_CTX* ctx, const http_client::TlsParams& params) {
  ERR_clear_error();
  std::optional<std::string> cert_text;
  std::optional<std::string> key_text;
  if (params.identity) {
    cert_text = params.identity->cert_pem;
    key_text = params.identity->key_pem;
  }

  if (set(cert_text)) {
    if (!set(key_text)) key_text = cert_text;
    auto bio = memory_bio(*cert_text);
    std::unique_ptr<X509, BioDeleter> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) fail("cannot read the client certificate");
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) fail("cannot use the client certificate");
  }

  if (set(key_text)) {
    std::shared_ptr<const std::string> pass = current_passphrase();
    auto bio = memory_bio(*key_text);
    std::unique_ptr<EVP_PKEY, BioDeleter> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, passphrase_callback,
                                const_cast<std::string*>(pass.get())));
    if (!key) fail("cannot read the client private key");
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) fail("cannot use the client private key");
  }

  if (params.verify) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  if (params.ca_file) {
    if (SSL_CTX_load_verify_locations(ctx, params.ca_file->c_str(), nullptr) != 1) {
      fail("bad ca_certs: " + quoted(*params.ca_file));
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    fail("cannot load the default verify paths");
  }

  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
}

}  // namespace zembra::cert_transport
