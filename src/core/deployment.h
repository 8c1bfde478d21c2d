// Deployment settings: the service's URLs and domain and every key of this
// device, read once from "configs/deployment.json" under the working
// directory. Values are secrets or site data; nothing here ever logs them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zembra::deployment {

inline constexpr const char* kDefaultPath = "configs/deployment.json";

struct Settings {
  std::string server_url_production;          // "https://host[:port]"
  std::string server_url_development;         // "https://host[:port]"
  std::string server_domain;                  // host name of the service
  std::optional<std::string> server_ca_file;  // none: the system trust store
  std::string reg_decrypt_key;                // 43 base64 characters (32 bytes, final "=" dropped)
  std::string reg_decrypt_salt;               // 11 ASCII characters
  std::string reg_passphrase;                 // 43 base64 characters (32 bytes, final "=" dropped)
  // 12 base64 characters of a 9-byte format text with one %d, %x or %X;
  // kept encoded, decoded where the pass phrase is derived.
  std::string issued_key_passphrase_pattern;
  std::string feedback_api_key;  // 36 letters and digits
  std::string qmf_aes_key1;      // 16 lower-case hex digits, the key's own bytes
  std::string qmf_aes_key2;      // 16 lower-case hex digits, the key's own bytes
  std::uint8_t qmf_xor_key = 0;
  std::string soft_ap_default_passphrase;  // eight decimal digits
  std::string portal_cert_country;         // two letters
  std::string portal_cert_state;
  std::string portal_cert_city;
};

// A missing or unreadable file, bad JSON, a missing key or a malformed value.
// The message names the file and the key, never a value.
class DeploymentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads and checks one settings file. Throws DeploymentError.
Settings load_file(const std::filesystem::path& path);

// Checks the settings text `text` as load_file checks a file's, its errors
// naming `name` for the file.
Settings parse(std::string_view text, const std::string& name);

// The process's settings: read from kDefaultPath (relative to the working
// directory) on first use, then kept. Throws DeploymentError while the file
// cannot be read; a later call tries again. Safe from any thread.
const Settings& get();

// Makes `settings` the process's settings in place of the file. For tools
// that take a settings path of their own, and for tests.
void install(Settings settings);

}  // namespace zembra::deployment
