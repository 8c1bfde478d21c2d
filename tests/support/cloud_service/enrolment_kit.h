// The service's side of the enrolment, for tests: enrolment settings,
// enrolment files made by python3-cryptography (an implementation
// independent of ours), and an issuer that answers enrolment requests the
// way the cloud service does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/deployment.h"
#include "support/cloud_service/test_cloud_service.h"
#include "support/pki.h"

namespace zembra::testing {

// The three enrolment settings, in their deployment form: key material and
// pass phrase as standard base64 of 32 random bytes without the final "=",
// an 11-character salt.
struct EnrolmentSecrets {
  std::string reg_decrypt_key;
  std::string reg_decrypt_salt;
  std::string reg_passphrase;
};

EnrolmentSecrets random_enrolment_secrets();
void apply(deployment::Settings& settings, const EnrolmentSecrets& secrets);
// The enrolment key's pass phrase: the 32 bytes behind `reg_passphrase`.
std::string enrolment_key_passphrase(const EnrolmentSecrets& secrets);

// Certificate PEM, the separator line "=", key PEM.
std::string enrolment_plaintext(const Identity& identity);

struct TokenOptions {
  std::optional<std::int64_t> time = std::nullopt;  // Unix time of the token; default now
  std::optional<int> first_byte = std::nullopt;     // replaces the version byte
};

// Writes `file` (with a final line feed) as the Fernet token of
// `plaintext` under the key derived from `secrets`, made by
// /usr/bin/python3 with python3-cryptography.
void write_enrolment_file(const std::filesystem::path& file, const EnrolmentSecrets& secrets,
                          const std::string& plaintext, const TokenOptions& options = {});

// The pass-phrase pattern setting of a 9-byte format text (one %d, %x or
// %X): its 12 standard base64 characters.
std::string pattern_setting(const std::string& format_text);

// The issued key's pass phrase for a certificate serial (decimal), as the
// service derives it from the pass-phrase pattern setting (12 base64
// characters of the format text).
std::string derive_issued_passphrase(const std::string& pattern, const std::string& serial_decimal);
// The same, computed by /usr/bin/python3 (for cross-checks).
std::string derive_issued_passphrase_python(const std::string& pattern, const std::string& serial_decimal);

// Runs /usr/bin/python3 with the script and arguments; returns its
// standard output. Throws std::runtime_error when it fails.
std::string run_python3(const std::filesystem::path& script, const std::vector<std::string>& args);

// Answers POST /api/v1/scanners like the service: 201 with a new client
// certificate of `ca` (subject CN=<uuid>, a random serial of
// `serial_bits` bits, so above 2^64 by default), its key encrypted under
// the pass phrase derived from that serial, and the "uuid". `pattern` is
// the pass-phrase pattern setting (12 base64 characters).
class EnrolmentIssuer {
 public:
  EnrolmentIssuer(const TestCa& ca, std::string pattern, std::string uuid = "scanner-0001", int serial_bits = 72);

  struct Issued {
    Identity identity;
    std::string passphrase;
  };

  // A handler for TestCloudService::on; the issuer must outlive it.
  Handler handler();
  Reply issue(const RecordedRequest& request);
  std::vector<Issued> issued() const;

  // Later issues use these serial sizes.
  void set_serial_bits(int bits);
  // Serials of the next issues, in order, before random ones (decimal).
  void queue_serials(std::vector<std::string> serials);

 private:
  const TestCa& ca_;
  std::string pattern_;
  std::string uuid_;
  int serial_bits_;
  mutable std::mutex mutex_;
  std::vector<std::string> queued_;
  std::vector<Issued> issued_;
};

}  // namespace zembra::testing
