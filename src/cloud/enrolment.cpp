// register_scanner: the device enrolment of cloud_api.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>

#include "cloud/cert_transport.h"
#include "cloud/cloud_api.h"
#include "cloud/errors.h"
#include "cloud/fernet.h"
#include "cloud/service_request.h"
#include "core/deployment.h"

namespace zembra::cloud_api {
namespace {

constexpr const char* kEnrolmentFile = "reg.dat";
constexpr std::string_view kSeparator = "\n=\n";
constexpr int kIterations = 100000;

// Key material wiped when it goes out of scope.
struct Secret {
  std::string bytes;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

[[noreturn]] void bad_setting(const char* key, const char* what) {
  throw deployment::DeploymentError(std::string("deployment setting \"") + key + "\" is malformed (" + what + ")");
}

// A setting written as standard base64 without its final "=".
std::string decode_setting(const char* key, const std::string& value) {
  std::optional<std::string> bytes = fernet::base64_decode(value + "=");
  if (!bytes) bad_setting(key, "expected standard base64 text without its final \"=\"");
  return *bytes;
}

std::string read_enrolment_file() {
  std::ifstream in(kEnrolmentFile, std::ios::binary);
  if (!in) throw EnrolmentFileError(std::string("cannot read the enrolment file \"") + kEnrolmentFile + "\"");
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw EnrolmentFileError(std::string("cannot read the enrolment file \"") + kEnrolmentFile + "\"");
  return content.str();
}

detail::EnrolmentPair decrypt_enrolment_file(const deployment::Settings& settings) {
  Secret password{decode_setting("reg_decrypt_key", settings.reg_decrypt_key)};
  Secret key{std::string(32, '\0')};
  if (PKCS5_PBKDF2_HMAC(password.bytes.data(), static_cast<int>(password.bytes.size()),
                        reinterpret_cast<const unsigned char*>(settings.reg_decrypt_salt.data()),
                        static_cast<int>(settings.reg_decrypt_salt.size()), kIterations, EVP_sha256(), 32,
                        reinterpret_cast<unsigned char*>(key.bytes.data())) != 1) {
    ERR_clear_error();
    throw std::runtime_error("PBKDF2-HMAC-SHA256 failed");
  }
  return detail::decode_enrolment_file(read_enrolment_file(), key.bytes);
}

struct OpenSslFree {
  void operator()(BIO* b) const { BIO_free(b); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(BIGNUM* n) const { BN_free(n); }
  void operator()(char* s) const { OPENSSL_free(s); }
};

// The serial number of a PEM certificate.
std::unique_ptr<BIGNUM, OpenSslFree> serial_of(const std::string& pem) {
  std::unique_ptr<BIO, OpenSslFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<X509, OpenSslFree> cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    ERR_clear_error();
    throw ReplyError("the enrolment reply's \"client_crt\" is not a PEM certificate");
  }
  std::unique_ptr<BIGNUM, OpenSslFree> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  if (!serial) throw std::runtime_error("cannot read the certificate's serial number");
  return serial;
}

// The serial as printf's %d, %x or %X would write it, of any size.
std::string format_number(const BIGNUM* n, char conversion) {
  std::unique_ptr<char, OpenSslFree> text(conversion == 'd' ? BN_bn2dec(n) : BN_bn2hex(n));
  if (!text) throw std::runtime_error("cannot format the serial number");
  std::string s(text.get());
  if (conversion == 'd') return s;
  // BN_bn2hex writes whole bytes: drop a leading zero digit, keep the sign.
  std::size_t digits = s[0] == '-' ? 1 : 0;
  if (s.size() > digits + 1 && s[digits] == '0') s.erase(digits, 1);
  if (conversion == 'x') {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

std::string format_pattern(const std::string& pattern, const BIGNUM* serial) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      out += pattern[i];
      continue;
    }
    char c = i + 1 < pattern.size() ? pattern[++i] : '\0';
    if (c == '%') {
      out += '%';
    } else if (c == 'd' || c == 'x' || c == 'X') {
      out += format_number(serial, c);
    } else {
      bad_setting("issued_key_passphrase_pattern", "only %d, %x, %X and %% are allowed");
    }
  }
  return out;
}

// The issued key's pass phrase: 24 characters of the base64 text of the
// SHA-256 of the pattern's format text filled with the serial number, from
// index 3. The setting holds the format text as 12 base64 characters.
std::string issued_passphrase(const std::string& pattern_setting, const BIGNUM* serial) {
  std::optional<std::string> decoded = fernet::base64_decode(pattern_setting);
  if (!decoded) bad_setting("issued_key_passphrase_pattern", "expected 12 standard base64 characters");
  Secret pattern{std::move(*decoded)};
  Secret text{format_pattern(pattern.bytes, serial)};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.bytes.data()), text.bytes.size(), digest);
  Secret encoded{fernet::base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest))};
  OPENSSL_cleanse(digest, sizeof digest);
  return encoded.bytes.substr(3, 24);
}

}  // namespace

namespace detail {

EnrolmentPair decode_enrolment_file(std::string_view token, std::string_view key) {
  Secret plain;
  try {
    plain.bytes = fernet::decrypt(token, key);
  } catch (const fernet::InvalidToken& e) {
    throw EnrolmentFileError(std::string("the enrolment file \"") + kEnrolmentFile +
                             "\" is not a valid token for this device: " + e.what());
  }
  std::size_t at = plain.bytes.find(kSeparator);
  if (at == std::string::npos) {
    throw EnrolmentFileError(std::string("the enrolment file \"") + kEnrolmentFile +
                             "\" holds no separator between certificate and key");
  }
  return {plain.bytes.substr(0, at), plain.bytes.substr(at + kSeparator.size())};
}

std::string issued_passphrase_for(const std::string& pattern, const std::string& cert_pem) {
  return issued_passphrase(pattern, serial_of(cert_pem).get());
}

}  // namespace detail

RegisterResult register_scanner(const std::string& model, const std::string& serial, const std::string& soft_id,
                                const std::string& fw_version, const std::string& sw_version) {
  const deployment::Settings& settings = deployment::get();
  detail::EnrolmentPair pair = decrypt_enrolment_file(settings);
  Secret enrolment_pass{decode_setting("reg_passphrase", settings.reg_passphrase)};
  cert_transport::inject_into_http_client(enrolment_pass.bytes);

  http_client::Request req = detail::service_post("/api/v1/scanners");
  req.identity = http_client::ClientIdentity{pair.cert, pair.key};
  detail::set_json_body(req, {{"model", model},
                              {"serial", serial},
                              {"soft_id", soft_id},
                              {"fw_version", fw_version},
                              {"sw_version", sw_version}});
  http_client::Response res = detail::exchange(std::move(req), detail::Wait::guarded);
  if (!detail::check_status(res, 201)) return {};

  nlohmann::json reply = detail::reply_object(res);
  ClientCert issued{detail::text_member(reply, "client_crt"), detail::text_member(reply, "client_key")};
  // A device id that is not text is no device id: the controller then treats
  // the reply as a refusal instead of an error.
  std::optional<nlohmann::json> uuid_value = detail::member(reply, "uuid");
  std::optional<std::string> uuid;
  if (uuid_value && uuid_value->is_string()) uuid = uuid_value->get<std::string>();
  detail::set_g_cert(issued);
  if (!issued.cert) throw ReplyError("the enrolment reply has no \"client_crt\"");
  cert_transport::inject_into_http_client(
      detail::issued_passphrase_for(settings.issued_key_passphrase_pattern, *issued.cert));
  return {true, std::move(uuid)};
}

}  // namespace zembra::cloud_api
