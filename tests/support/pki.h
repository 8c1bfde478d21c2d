// Certificates made at test time: a CA that issues server and client
// certificates, optionally with encrypted keys and chosen serial numbers.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zembra::testing {

struct Identity {
  std::string cert_pem;
  std::string key_pem;  // encrypted when a pass phrase was given
  std::string serial_decimal;
};

class TestCa {
 public:
  // A self-signed CA (RSA 2048, SHA-256) named CN=`common_name`.
  explicit TestCa(const std::string& common_name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }
  void write_cert(const std::filesystem::path& path) const;

  // A server certificate with DNS and IP subject alternative names.
  Identity issue_server(const std::vector<std::string>& dns_names,
                        const std::vector<std::string>& ips = {"127.0.0.1"}) const;

  // A client certificate. `subject` entries are (short name, value) pairs,
  // e.g. {{"C","DE"},{"O","ACME"},{"CN","tech"}}; `serial_decimal` empty
  // means a random 64-bit serial; `passphrase` (any bytes) encrypts the key
  // as PKCS#8 with AES-256-CBC.
  Identity issue_client(const std::vector<std::pair<std::string, std::string>>& subject,
                        const std::string& serial_decimal = "",
                        const std::optional<std::string>& passphrase = std::nullopt) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string cert_pem_;
};

// A decimal serial number of `bits` random bits with the top bit set
// (so it is exactly that long), for serials above 2^64.
std::string random_serial_decimal(int bits);

}  // namespace zembra::testing
