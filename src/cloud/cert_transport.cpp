#include "cloud/cert_transport.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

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
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using CertPtr = std::unique_ptr<X509, BioDeleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, BioDeleter>;
using StorePtr = std::unique_ptr<X509_STORE, BioDeleter>;

// What the last connections read, so that the next one installs it instead
// of reading it again: decoding the key runs its PBKDF2, and a CA file is
// parsed certificate by certificate. The decoded objects are only read once
// made and are shared by reference count between the contexts of any
// threads. Made once and never destroyed: connections on detached threads
// may still be set up while the process ends.
struct CachedStore {
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  StorePtr store;
};
struct Cache {
  std::mutex mutex;  // guards all below
  std::string cert_text;
  CertPtr cert;
  std::string key_text;
  std::shared_ptr<const std::string> key_passphrase;  // the injection that opened the key
  KeyPtr key;
  std::map<std::string, CachedStore> stores;  // by path; "" for the default paths
};
Cache& cache() {
  static Cache* const instance = new Cache;
  return *instance;
}

void forget_key() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  if (c.key_text.size() != 0) OPENSSL_cleanse(c.key_text.data(), c.key_text.size());
  c.key_text.clear();
  c.key_passphrase.reset();
  c.key.reset();
}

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
    value = std::shared_ptr<const std::string>(new std::string(std::move(*passphrase)), [](const std::string* s) {
      auto* bytes = const_cast<std::string*>(s);
      OPENSSL_cleanse(bytes->data(), bytes->size());
      delete s;
    });
  }
  {
    std::lock_guard lock(g_mutex);
    g_passphrase = std::move(value);
  }
  // A key opened with the old pass phrase is not kept.
  forget_key();
  http_client::set_tls_setup(&ssl_wrap_socket);
}

void extract_from_http_client() { http_client::set_tls_setup(g_saved_setup); }

namespace {

CertPtr client_certificate(const std::string& text) {
  Cache& c = cache();
  {
    std::lock_guard lock(c.mutex);
    if (c.cert && c.cert_text == text) {
      X509_up_ref(c.cert.get());
      return CertPtr(c.cert.get());
    }
  }
  auto bio = memory_bio(text);
  // No pass phrase opens a certificate: without a callback OpenSSL would ask
  // for one on the terminal when a block says it is encrypted.
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, passphrase_callback, nullptr));
  if (!cert) fail("cannot read the client certificate");
  std::lock_guard lock(c.mutex);
  X509_up_ref(cert.get());
  c.cert_text = text;
  c.cert.reset(cert.get());
  return cert;
}

// Only a key that opened is kept: a wrong pass phrase fails at every
// connection, before any byte is sent.
KeyPtr client_key(const std::string& text) {
  Cache& c = cache();
  std::shared_ptr<const std::string> pass = current_passphrase();
  {
    std::lock_guard lock(c.mutex);
    if (c.key && c.key_passphrase == pass && c.key_text == text) {
      EVP_PKEY_up_ref(c.key.get());
      return KeyPtr(c.key.get());
    }
  }
  auto bio = memory_bio(text);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, passphrase_callback, const_cast<std::string*>(pass.get())));
  if (!key) fail("cannot read the client private key");
  std::lock_guard lock(c.mutex);
  // An injection since the pass phrase was taken has dropped the cache;
  // a key opened with the old one is not kept.
  if (pass == current_passphrase()) {
    EVP_PKEY_up_ref(key.get());
    if (!c.key_text.empty()) OPENSSL_cleanse(c.key_text.data(), c.key_text.size());
    c.key_text = text;
    c.key_passphrase = std::move(pass);
    c.key.reset(key.get());
  }
  return key;
}

// The trust anchors of `ca_file` (none: OpenSSL's default verify paths),
// read again only when the file's size or modification time changed.
StorePtr trust_store(const std::string* ca_file) {
  Cache& c = cache();
  std::string path;
  if (ca_file) {
    path = *ca_file;
  } else {
    const char* env = std::getenv(X509_get_default_cert_file_env());
    path = env ? env : X509_get_default_cert_file();
  }
  struct stat st {};
  const bool found = ::stat(path.c_str(), &st) == 0;
  const std::int64_t mtime_ns = found ? std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec : -1;
  const auto size = found ? static_cast<std::uintmax_t>(st.st_size) : 0;
  const std::string key = ca_file ? path : std::string();
  {
    std::lock_guard lock(c.mutex);
    auto it = c.stores.find(key);
    if (found && it != c.stores.end() && it->second.size == size && it->second.mtime_ns == mtime_ns) {
      X509_STORE_up_ref(it->second.store.get());
      return StorePtr(it->second.store.get());
    }
  }
  StorePtr store(X509_STORE_new());
  if (!store) fail("cannot make a certificate store");
  if (ca_file) {
    if (X509_STORE_load_locations(store.get(), ca_file->c_str(), nullptr) != 1) {
      fail("bad ca_certs: " + quoted(*ca_file));
    }
  } else if (X509_STORE_set_default_paths(store.get()) != 1) {
    fail("cannot load the default verify paths");
  }
  if (found) {
    std::lock_guard lock(c.mutex);
    X509_STORE_up_ref(store.get());
    c.stores[key] = CachedStore{size, mtime_ns, StorePtr(store.get())};
  }
  return store;
}

}  // namespace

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
    CertPtr cert = client_certificate(*cert_text);
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) fail("cannot use the client certificate");
  }

  if (set(key_text)) {
    KeyPtr key = client_key(*key_text);
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) fail("cannot use the client private key");
  }

  if (params.verify) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  // The shared store takes the place of the context's own, which holds no
  // anchors; the verify flags libcurl set on that one move to the context.
  StorePtr store = trust_store(params.ca_file);
  const unsigned long flags = X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(SSL_CTX_get_cert_store(ctx)));
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), flags);
  SSL_CTX_set1_cert_store(ctx, store.get());

  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
}

}  // namespace zembra::cert_transport
