/*
 * Produces deployment settings for tests as a JSON document, as a file and as parsed settings. The
 * parsed form takes the way through a real file, so the fixture passes through the same loader as
 * any other file given to load_file.
 */
#include "support/test_deployment.h"

#include "support/temp_dir.h"

namespace zembra::testing {

nlohmann::json test_deployment_json(const std::string& service, const std::string& domain) {
  return {
      {"server_url_production", service},
      {"server_url_development", service},
      {"server_domain", domain},
      {"reg_decrypt_key", "dGVzdC1yZWcta2V5LW1hdGVyaWFsLTMyLWJ5dGVzISE"},
      {"reg_decrypt_salt", "test-salt11"},
      {"reg_passphrase", "dGLlfQ7tFLkgvQIdlk3gtMFnz1NwDnBuEml3XEGkRVL"},
      {"issued_key_passphrase_pattern", "dHN0LSVYLWt5"},  // "tst-%X-ky"
      {"feedback_api_key", "testfeedbackapikey0123456789abcdefgh"},
      {"qmf_aes_key1", "0123456789abcdef"},
      {"qmf_aes_key2", "fedcba9876543210"},
      {"qmf_xor_key", 90},
      {"soft_ap_default_passphrase", "12345678"},
      {"portal_cert_country", "DE"},
      {"portal_cert_state", "Berlin"},
      {"portal_cert_city", "Berlin"},
  };
}

deployment::Settings test_deployment(const std::string& service, const std::string& domain) {
  // Lives until the function returns, so the file still exists while load_file reads it and is
  // gone afterwards.
  TempDir dir;
  write_deployment(dir.path(), test_deployment_json(service, domain));
  return deployment::load_file(dir.path() / deployment::kDefaultPath);
}

void write_deployment(const std::filesystem::path& dir, const nlohmann::json& doc) {
  // write_file creates the missing directories of the path below `dir`.
  write_file(dir / deployment::kDefaultPath, doc.dump(2));
}

}  // namespace zembra::testing
