/*
 * Builds keys and X.509 certificates in memory with OpenSSL and hands them out as PEM text. TestCa
 * makes its own key and self-signed certificate in the constructor and keeps both in Impl; the two
 * issue methods later sign with that key and copy that certificate's subject in as issuer. Each
 * issued identity gets a fresh key, is filled in field by field, signed last, and turned into
 * strings before the OpenSSL objects are freed. OpenSSL failures that are checked end in fail(),
 * which throws.
 */
#include "support/pki.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace zembra::testing {
namespace {

// Reports the oldest error in OpenSSL's queue, which is usually the root cause, and then empties
// the queue so that a later failure does not report a leftover of this one.
[[noreturn]] void fail(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  throw std::runtime_error(std::string("pki: ") + what + ": " + buf);
}

std::string bio_string(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes must be copied into the string
  // before the caller frees the BIO.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  std::string s = bio_string(bio);
  BIO_free(bio);
  return s;
}

std::string key_to_pem(EVP_PKEY* key, const std::optional<std::string>& passphrase) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The pass phrase goes in with its length, so NUL bytes inside it count. Without one, the key is
  // written unencrypted.
  int ok = passphrase ? PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), passphrase->data(),
                                                      static_cast<int>(passphrase->size()), nullptr, nullptr)
                      : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  if (ok != 1) fail("writing key");
  std::string s = bio_string(bio);
  BIO_free(bio);
  return s;
}

// Appends one extension, written in OpenSSL's configuration syntax, such as "critical,CA:TRUE".
// The context names issuer and subject because some values are computed from them. X509_add_ext
// stores a copy, so the extension made here is freed afterwards.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) fail("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void set_serial(X509* cert, const std::string& serial_decimal) {
  BIGNUM* bn = nullptr;
  if (serial_decimal.empty()) {
    bn = BN_new();
    // The top bit is forced to one, so the number is exactly 63 bits long: at least 2^62 and below
    // 2^63, never zero.
    BN_rand(bn, 63, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
  } else if (!BN_dec2bn(&bn, serial_decimal.c_str())) {
    fail("serial");
  }
  // Writes into the serial number object the certificate already owns; nothing has to be set back.
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
}

// Reads the serial back from the certificate instead of repeating the caller's text, so the result
// is in plain decimal form: "007" comes back as "7".
std::string serial_of(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* dec = BN_bn2dec(bn);
  std::string s(dec);
  OPENSSL_free(dec);
  BN_free(bn);
  return s;
}

}  // namespace

struct TestCa::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Both free functions accept null, so a constructor that throws halfway still cleans up through
  // impl_.
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCa::TestCa(const std::string& common_name) : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_RSA_gen(2048);
  if (!impl_->key) fail("CA key");
  X509* cert = X509_new();
  // Handed to impl_ at once, so that it is released if a later step throws.
  impl_->cert = cert;
  X509_set_version(cert, X509_VERSION_3);
  set_serial(cert, "");
  // Starts an hour in the past, which tolerates a clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
  X509_set_pubkey(cert, impl_->key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // Issuer equals subject, which makes the certificate self-issued. The name is copied, so the CN
  // has to be in it by now.
  X509_set_issuer_name(cert, name);
  add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // "hash" is computed from the subject's public key, so X509_set_pubkey must have run before.
  add_ext(cert, cert, NID_subject_key_identifier, "hash");
  // The signature covers all the fields above; a change after this line would invalidate it.
  if (X509_sign(cert, impl_->key, EVP_sha256()) <= 0) fail("signing CA");
  cert_pem_ = cert_to_pem(cert);
}

// Defaulted here because unique_ptr can destroy Impl only where that type is complete.
TestCa::~TestCa() = default;

// Replaces whatever the file held. A bare file name has no parent path, and then no directory is
// created.
void TestCa::write_cert(const std::filesystem::path& path) const {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << cert_pem_;
}

Identity TestCa::issue_server(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) const {
  std::vector<std::pair<std::string, std::string>> subject{
      {"CN", dns_names.empty() ? std::string("localhost") : dns_names.front()}};
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
  // "text" + std::string temporaries.
  std::string san;
  auto add = [&san](const char* kind, const std::string& value) {
    if (!san.empty()) san += ',';
    san += kind;
    san += value;
  };
  for (const auto& d : dns_names) add("DNS:", d);
  for (const auto& ip : ips) add("IP:", ip);

  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  set_serial(cert, "");
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 30);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(subject[0].second.c_str()), -1, -1, 0);
  // Must equal the CA's subject exactly, since verifiers find the issuer by this name.
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
  if (!san.empty()) add_ext(cert, impl_->cert, NID_subject_alt_name, san);
  add_ext(cert, impl_->cert, NID_ext_key_usage, "serverAuth");
  if (X509_sign(cert, impl_->key, EVP_sha256()) <= 0) fail("signing server certificate");
  Identity id{cert_to_pem(cert), key_to_pem(key, std::nullopt), serial_of(cert)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

Identity TestCa::issue_client(const std::vector<std::pair<std::string, std::string>>& subject,
                              const std::string& serial_decimal, const std::optional<std::string>& passphrase) const {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  set_serial(cert, serial_decimal);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 30);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  // Entries are added in the caller's order, each as a name component of its own. An unknown field
  // name ends in an exception.
  for (const auto& [field, value] : subject) {
    if (!X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0)) {
      fail("subject entry");
    }
  }
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
  add_ext(cert, impl_->cert, NID_ext_key_usage, "clientAuth");
  if (X509_sign(cert, impl_->key, EVP_sha256()) <= 0) fail("signing client certificate");
  Identity id{cert_to_pem(cert), key_to_pem(key, passphrase), serial_of(cert)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

// With 72 bits the result lies between 2^71 and 2^72 - 1, a number of 22 digits that fits no
// 64-bit integer; hence the decimal text.
std::string random_serial_decimal(int bits) {
  BIGNUM* bn = BN_new();
  BN_rand(bn, bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
  char* dec = BN_bn2dec(bn);
  std::string s(dec);
  OPENSSL_free(dec);
  BN_free(bn);
  return s;
}

}  // namespace zembra::testing
