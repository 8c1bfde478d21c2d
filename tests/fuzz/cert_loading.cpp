// The TLS layer's loading of the client certificate, the client key and the
// CA file, against OpenSSL's own verdict: the same PEM texts loaded into
// another context with OpenSSL's file functions (SSL_CTX_use_certificate_file,
// SSL_CTX_use_PrivateKey_file, SSL_CTX_load_verify_file) must fail at the
// same step, or give the same certificate, key and trust anchors; the
// certificate is read without a pass phrase, the key with it. Each input is
// set up twice, the second time from what the first has kept.
//
// Input: one byte, then the certificate text, the key text and the CA file's
// text, separated by lines "--". The byte's two low bits pick the pass
// phrase: none, empty, "zembra-fuzz-pass" or "zembra\0fuzz\xff". Without a
// key section the identity has no key text; without a CA section the
// default verify paths are the trust anchors. The seeds hold throw-away
// keys and certificates made with openssl for them alone.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cert_transport.h"
#include "cloud/errors.h"
#include "cloud/http_client.h"
#include "fuzz_support.h"

namespace {

using zembra::fuzz::check;
using zembra::fuzz::fail;

// Where the set-up stopped.
enum class Step { kDone, kCertRead, kCertUse, kKeyRead, kKeyUse, kTrust };

const char* name_of(Step step) {
  switch (step) {
    case Step::kDone:
      return "none";
    case Step::kCertRead:
      return "reading the certificate";
    case Step::kCertUse:
      return "using the certificate";
    case Step::kKeyRead:
      return "reading the key";
    case Step::kKeyUse:
      return "using the key";
    case Step::kTrust:
      return "loading the trust anchors";
  }
  return "?";
}

struct Input {
  std::optional<std::string> passphrase;
  std::string cert;
  std::optional<std::string> key;
  std::optional<std::string> ca;
};

Input read_input(const std::uint8_t* data, std::size_t size) {
  Input in;
  static const std::string kPass = "zembra-fuzz-pass";
  static const std::string kBinaryPass("zembra\0fuzz\xff", 12);
  switch (data[0] & 3) {
    case 0:
      break;
    case 1:
      in.passphrase = "";
      break;
    case 2:
      in.passphrase = kPass;
      break;
    default:
      in.passphrase = kBinaryPass;
  }
  // Sections end after the newline before a "--" line.
  std::string_view rest = zembra::fuzz::text_of(data + 1, size - 1);
  std::vector<std::string> sections;
  for (;;) {
    const std::size_t mark = rest.find("\n--\n");
    if (mark == std::string_view::npos || sections.size() == 2) {
      sections.emplace_back(rest);
      break;
    }
    sections.emplace_back(rest.substr(0, mark + 1));
    rest.remove_prefix(mark + 4);
  }
  in.cert = sections[0];
  if (sections.size() > 1) in.key = sections[1];
  if (sections.size() > 2) in.ca = sections[2];
  return in;
}

struct CtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxDeleter>;

CtxPtr new_context() {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) fail("cannot make an SSL_CTX");
  return ctx;
}

// What a set-up gave: where it stopped, and the context it filled.
struct Outcome {
  Step stopped = Step::kDone;
  CtxPtr ctx;
};

Step step_of_message(const std::string& what) {
  struct Prefix {
    const char* text;
    Step step;
  };
  static constexpr Prefix kPrefixes[] = {
      {"cannot read the client certificate: ", Step::kCertRead},
      {"cannot use the client certificate: ", Step::kCertUse},
      {"cannot read the client private key: ", Step::kKeyRead},
      {"cannot use the client private key: ", Step::kKeyUse},
      {"bad ca_certs: '", Step::kTrust},
  };
  for (const Prefix& p : kPrefixes) {
    if (what.rfind(p.text, 0) == 0) return p.step;
  }
  fail("a TLS error no caller expects: " + what);
}

Outcome ours(const Input& in, const std::string& ca_path) {
  Outcome out{Step::kDone, new_context()};
  zembra::http_client::ClientIdentity identity{in.cert, in.key};
  zembra::http_client::TlsParams params;
  params.identity = &identity;
  params.ca_file = in.ca ? &ca_path : nullptr;
  try {
    zembra::cert_transport::ssl_wrap_socket(out.ctx.get(), params);
  } catch (const zembra::TlsError& e) {
    const std::string what = e.what();
    if (in.passphrase && in.passphrase->size() >= 4) {
      check(what.find(*in.passphrase) == std::string::npos, "an error message shows the pass phrase");
    }
    // OpenSSL's own prompt ran: it reads the terminal when no pass phrase
    // callback is given, and says so with this reason when that fails.
    check(what.find("problems getting password") == std::string::npos, "a pass phrase was asked for on the terminal");
    out.stopped = step_of_message(what);
  }
  return out;
}

// OpenSSL's own reading: the pass phrase as bytes with their length, never
// asked for on a terminal.
int reference_passphrase(char* buf, int size, int, void* user) {
  const auto* pass = static_cast<const std::string*>(user);
  if (!pass || pass->size() > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buf, pass->data(), pass->size());
  return static_cast<int>(pass->size());
}

// A failed SSL_CTX_use_*_file: reading the PEM text, or installing what it
// held.
bool failed_reading() {
  const unsigned long e = ERR_peek_last_error();
  return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == ERR_R_PEM_LIB;
}

// OpenSSL reads a PEM file line by line as C strings, so a zero byte ends
// its line there; its memory reader, which the layer uses, goes on. Texts
// holding one are read from memory here too.
bool holds_zero(const std::string& text) { return text.find('\0') != std::string::npos; }

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
std::unique_ptr<BIO, BioDeleter> memory_bio(const std::string& text) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) fail("cannot make a memory BIO");
  return bio;
}

std::optional<Step> reference_certificate(SSL_CTX* ctx, const std::string& text, const std::string& path) {
  if (!holds_zero(text)) {
    if (SSL_CTX_use_certificate_file(ctx, path.c_str(), SSL_FILETYPE_PEM) == 1) return std::nullopt;
    return failed_reading() ? Step::kCertRead : Step::kCertUse;
  }
  X509* cert = PEM_read_bio_X509(memory_bio(text).get(), nullptr, reference_passphrase, nullptr);
  if (!cert) return Step::kCertRead;
  const int used = SSL_CTX_use_certificate(ctx, cert);
  X509_free(cert);
  return used == 1 ? std::nullopt : std::optional(Step::kCertUse);
}

std::optional<Step> reference_key(SSL_CTX* ctx, const std::string& text, const std::string& path,
                                  const std::optional<std::string>& passphrase) {
  if (!holds_zero(text)) {
    if (SSL_CTX_use_PrivateKey_file(ctx, path.c_str(), SSL_FILETYPE_PEM) == 1) return std::nullopt;
    return failed_reading() ? Step::kKeyRead : Step::kKeyUse;
  }
  EVP_PKEY* key = PEM_read_bio_PrivateKey(memory_bio(text).get(), nullptr, reference_passphrase,
                                          const_cast<std::string*>(passphrase ? &*passphrase : nullptr));
  if (!key) return Step::kKeyRead;
  const int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  return used == 1 ? std::nullopt : std::optional(Step::kKeyUse);
}

Outcome reference(const Input& in, const std::string& cert_path, const std::string& key_path,
                  const std::string& ca_path) {
  Outcome out{Step::kDone, new_context()};
  SSL_CTX* ctx = out.ctx.get();
  // The pass phrase opens the key only: a certificate is read without one.
  SSL_CTX_set_default_passwd_cb(ctx, reference_passphrase);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  ERR_clear_error();
  const bool has_cert = !in.cert.empty();
  const bool has_key = in.key && !in.key->empty();
  std::optional<Step> stopped;
  if (has_cert) stopped = reference_certificate(ctx, in.cert, cert_path);
  if (!stopped && (has_cert || has_key)) {
    SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<std::string*>(in.passphrase ? &*in.passphrase : nullptr));
    stopped = has_key ? reference_key(ctx, *in.key, key_path, in.passphrase)
                      : reference_key(ctx, in.cert, cert_path, in.passphrase);
  }
  if (!stopped && in.ca && SSL_CTX_load_verify_file(ctx, ca_path.c_str()) != 1) stopped = Step::kTrust;
  out.stopped = stopped.value_or(Step::kDone);
  ERR_clear_error();
  return out;
}

// The certificates of a store, in the store's (sorted) order.
std::vector<X509*> anchors_of(SSL_CTX* ctx) {
  std::vector<X509*> out;
  STACK_OF(X509)* certs = X509_STORE_get1_all_certs(SSL_CTX_get_cert_store(ctx));
  if (!certs) fail("cannot list a store's certificates");
  for (int i = 0; i < sk_X509_num(certs); ++i) out.push_back(sk_X509_value(certs, i));
  // Each certificate stays referenced by its store.
  sk_X509_pop_free(certs, X509_free);
  return out;
}

bool same_anchors(SSL_CTX* a, SSL_CTX* b) {
  const std::vector<X509*> x = anchors_of(a);
  const std::vector<X509*> y = anchors_of(b);
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (X509_cmp(x[i], y[i]) != 0) return false;
  }
  return true;
}

// OpenSSL's default trust anchors, read once.
SSL_CTX* default_anchors() {
  static SSL_CTX* const ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c || SSL_CTX_set_default_verify_paths(c) != 1) fail("cannot load the default verify paths");
    ERR_clear_error();
    return c;
  }();
  return ctx;
}

void expect_same(const Outcome& got, const Outcome& want, bool custom_ca, const char* which) {
  if (got.stopped != want.stopped) {
    fail(std::string(which) + ": stopped at " + name_of(got.stopped) + ", OpenSSL at " + name_of(want.stopped));
  }
  // A failed set-up leaves no connection to make.
  if (got.stopped != Step::kDone) return;
  const X509* cert = SSL_CTX_get0_certificate(got.ctx.get());
  const X509* want_cert = SSL_CTX_get0_certificate(want.ctx.get());
  check((cert == nullptr) == (want_cert == nullptr) && (!cert || X509_cmp(cert, want_cert) == 0),
        std::string(which) + ": another certificate than OpenSSL's");
  EVP_PKEY* key = SSL_CTX_get0_privatekey(got.ctx.get());
  EVP_PKEY* want_key = SSL_CTX_get0_privatekey(want.ctx.get());
  check((key == nullptr) == (want_key == nullptr) && (!key || EVP_PKEY_eq(key, want_key) == 1),
        std::string(which) + ": another key than OpenSSL's");
  check(same_anchors(got.ctx.get(), custom_ca ? want.ctx.get() : default_anchors()),
        std::string(which) + ": other trust anchors than OpenSSL's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::string dir = zembra::fuzz::scratch_dir().string();
  static const std::string cert_path = dir + "/cert.pem";
  static const std::string key_path = dir + "/key.pem";
  static const std::string ca_path = dir + "/ca.pem";
  static std::int64_t generation = 0;

  const Input in = read_input(data, size);
  zembra::fuzz::write_file(cert_path, in.cert);
  zembra::fuzz::write_file(key_path, in.key.value_or(""));
  if (in.ca) {
    zembra::fuzz::write_file(ca_path, *in.ca);
    // A new modification time for every input: the layer reads a CA file
    // again when its size or time changed, and a rewrite within the clock's
    // resolution could keep both.
    ++generation;
    const struct timespec times[2] = {{1000000000 + generation, 0}, {1000000000 + generation, 0}};
    if (::utimensat(AT_FDCWD, ca_path.c_str(), times, 0) != 0) fail("cannot set the CA file's time");
  }

  zembra::cert_transport::inject_into_http_client(in.passphrase);
  const Outcome want = reference(in, cert_path, key_path, ca_path);
  const Outcome first = ours(in, ca_path);
  expect_same(first, want, in.ca.has_value(), "first set-up");
  const Outcome again = ours(in, ca_path);
  expect_same(again, want, in.ca.has_value(), "set-up from what was kept");
  ERR_clear_error();
  return 0;
}
