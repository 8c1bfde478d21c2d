/*
 * Builds an RSA key and a certificate signed with it in memory, encodes both as PEM and only then
 * creates the two files. OpenSSL failures go through fail, file failures carry the message of
 * their error code, and both surface as CertError. Each resource is owned by a scope object, so a
 * throw at any step frees the OpenSSL objects and removes files that were not yet kept.
 */
#include "portal/portal_cert.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "core/deployment.h"
#include "core/file_io.h"

namespace zembra::portal {
namespace {

constexpr long kSerialNumber = 1000;
// 3650 * 86400 seconds, which still fits a 32-bit long, the type X509_gmtime_adj takes.
constexpr long kValiditySeconds = 315360000L;  // 3650 days
constexpr const char* kOrganization = "ORVO Studio";
constexpr const char* kOrganizationalUnit = "Auto-generated Certificate";
// The address of the device's own access point, where technicians reach us.
constexpr const char* kCommonName = "10.0.0.1";

// Reports the oldest entry of OpenSSL's error queue, if there is one, then empties the queue. The
// queue belongs to the thread, so leftovers could be mistaken for the error of a later OpenSSL
// call.
[[noreturn]] void fail(const std::string& what) {
  std::string detail;
  if (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    detail = std::string(": ") + buf;
  }
  ERR_clear_error();
  throw CertError("createCert: " + what + detail);
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};

// The length -1 lets OpenSSL measure the value up to its terminating null. The location -1 with
// set 0 appends each entry as a new relative name, so the order of calls is the order in the
// subject.
void add_name_entry(X509_NAME* name, const char* field, const std::string& value) {
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                 -1, 0) != 1) {
    fail(std::string("subject entry ") + field);
  }
}

// A new file in the temporary directory for one PEM text. It is removed
// when the object goes unless kept: a failed createCert leaves none behind.
class PemFile {
 public:
  PemFile() : file_(open_new()), path_(file_.path().string()) {}

  const std::string& path() const { return path_; }

  void write_all(const std::string& data) {
    if (const std::error_code ec = file_io::write_all(file_.fd(), data)) {
      throw CertError("createCert: writing " + path_ + ": " + ec.message());
    }
  }

  void close() {
    // Its close is checked: a write may only fail there.
    if (const std::error_code ec = file_io::close(file_.fd())) {
      throw CertError("createCert: closing " + path_ + ": " + ec.message());
    }
  }

  void keep() { file_.keep(); }

 private:
  static file_io::TempFile open_new() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) throw CertError("createCert: temporary directory: " + ec.message());
    // Turns the system_error of TempFile into CertError, so that callers meet one type for file
    // trouble.
    try {
      return file_io::TempFile(dir, "tmp");  // created exclusively, mode 0600
    } catch (const std::system_error& e) {
      throw CertError("createCert: temporary file: " + e.code().message());
    }
  }

  // Must stay declared before path_, which is initialised from it.
  file_io::TempFile file_;
  std::string path_;
};

// `write` gets a memory BIO and must return 1 for success, as the PEM_write_bio functions do.
template <class Write>
std::string to_pem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get()) != 1) fail("PEM encoding");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The data pointer leads into the BIO's own buffer, so the text is copied before the BIO is
  // freed on return.
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

CertFiles createCert() {
  // Read first, so that unreadable settings end the call before the slow key generation.
  const deployment::Settings& settings = deployment::get();

  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_RSA_gen(2048));
  if (!key) fail("RSA key generation");

  // The version is left at its default: version 1, which carries no extensions.
  std::unique_ptr<X509, CertFree> cert(X509_new());
  if (!cert) fail("certificate");
  // This pointer belongs to the certificate: entries added through it change the certificate
  // directly, and it must not be freed here.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // OpenSSL accepts only a two-letter value for C; another length ends in fail.
  add_name_entry(subject, "C", settings.portal_cert_country);
  add_name_entry(subject, "ST", settings.portal_cert_state);
  add_name_entry(subject, "L", settings.portal_cert_city);
  add_name_entry(subject, "O", kOrganization);
  add_name_entry(subject, "OU", kOrganizationalUnit);
  add_name_entry(subject, "CN", kCommonName);
  if (ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), kSerialNumber) != 1) fail("serial number");
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds)) {
    fail("validity");
  }
  // Copies the subject as it stands, so all entries must have been added by now; equal names are
  // what makes the certificate self-issued.
  if (X509_set_issuer_name(cert.get(), subject) != 1) fail("issuer");
  if (X509_set_pubkey(cert.get(), key.get()) != 1) fail("public key");
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's length, hence the test against 0 instead of 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("signing");

  std::string cert_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  std::string key_pem =
      to_pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });

  // Written through the descriptors of the exclusive creation, so the bytes
  // can only land in the files just made.
  PemFile cert_file;
  PemFile key_file;
  cert_file.write_all(cert_pem);
  key_file.write_all(key_pem);
  cert_file.close();
  key_file.close();
  // Both files are kept only after both have closed without error. If closing the key file fails,
  // the certificate file goes too, and no half pair remains.
  cert_file.keep();
  key_file.keep();
  return {cert_file.path(), key_file.path()};
}

}  // namespace zembra::portal
