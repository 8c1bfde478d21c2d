#include "core/deployment.h"

#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

namespace zembra::deployment {
namespace {

class Reader {
 public:
  Reader(std::string file, const nlohmann::json& doc) : file_(std::move(file)), doc_(doc) {}

  [[noreturn]] void fail(const std::string& key, const std::string& what) const {
    throw DeploymentError(file_ + ": key \"" + key + "\" " + what);
  }

  const nlohmann::json* find(const std::string& key) const {
    auto it = doc_.find(key);
    return it == doc_.end() ? nullptr : &*it;
  }

  std::string text(const std::string& key) const {
    const nlohmann::json* v = find(key);
    if (!v) throw DeploymentError(file_ + ": missing key \"" + key + "\"");
    if (!v->is_string()) fail(key, "is malformed (expected text)");
    std::string s = v->get<std::string>();
    if (s.empty()) fail(key, "is malformed (empty text)");
    return s;
  }

  std::string base_url(const std::string& key) const {
    std::string url = text(key);
    const std::string scheme = "https://";
    bool ok = url.rfind(scheme, 0) == 0 && url.size() > scheme.size();
    std::string rest = ok ? url.substr(scheme.size()) : "";
    ok = ok && rest.find_first_of("/?#@ ") == std::string::npos;
    if (!ok) fail(key, "is malformed (expected \"https://\" and a host, optionally a port, no path)");
    return url;
  }

  std::string hex16(const std::string& key) const {
    std::string s = text(key);
    bool ok = s.size() == 16 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (!ok) fail(key, "is malformed (expected 16 hexadecimal digits)");
    return s;
  }

  std::string pattern(const std::string& key) const {
    std::string s = text(key);
    int conversions = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '%') continue;
      if (i + 1 >= s.size()) fail(key, "is malformed (a lone %% at the end)");
      char c = s[i + 1];
      if (c == 'd' || c == 'x' || c == 'X') {
        ++conversions;
      } else if (c != '%') {
        fail(key, "is malformed (only %d, %x, %X and %% are allowed)");
      }
      ++i;
    }
    if (conversions != 1) fail(key, "is malformed (expected exactly one of %d, %x or %X)");
    return s;
  }

  std::uint8_t byte(const std::string& key) const {
    const nlohmann::json* v = find(key);
    if (!v) throw DeploymentError(file_ + ": missing key \"" + key + "\"");
    if (!v->is_number_integer()) fail(key, "is malformed (expected an integer from 0 to 255)");
    auto n = v->get<long long>();
    if (n < 0 || n > 255) fail(key, "is malformed (expected an integer from 0 to 255)");
    return static_cast<std::uint8_t>(n);
  }

 private:
  std::string file_;
  const nlohmann::json& doc_;
};

std::mutex g_mutex;
std::optional<Settings> g_settings;

}  // namespace

Settings load_file(const std::filesystem::path& path) {
  const std::string name = path.string();
  std::ifstream in(path, std::ios::binary);
  if (!in) throw DeploymentError(name + ": cannot open the deployment settings file");
  std::stringstream buffer;
  buffer << in.rdbuf();
  return parse(buffer.str(), name);
}

Settings parse(std::string_view text, const std::string& name) {
  // No parser message: it would quote the text around the fault.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) throw DeploymentError(name + ": not valid JSON");
  if (!doc.is_object()) throw DeploymentError(name + ": expected a JSON object");

  Reader r(name, doc);
  Settings s;
  s.server_url_production = r.base_url("server_url_production");
  s.server_url_development = r.base_url("server_url_development");
  s.server_domain = r.text("server_domain");
  if (s.server_domain.find_first_of("/:@ ") != std::string::npos) {
    r.fail("server_domain", "is malformed (expected a host name)");
  }
  if (const nlohmann::json* ca = r.find("server_ca_file"); ca && !ca->is_null()) {
    s.server_ca_file = r.text("server_ca_file");
  }
  s.reg_decrypt_key = r.text("reg_decrypt_key");
  s.reg_decrypt_salt = r.text("reg_decrypt_salt");
  s.reg_passphrase = r.text("reg_passphrase");
  s.issued_key_passphrase_pattern = r.pattern("issued_key_passphrase_pattern");
  s.feedback_api_key = r.text("feedback_api_key");
  s.qmf_aes_key1 = r.hex16("qmf_aes_key1");
  s.qmf_aes_key2 = r.hex16("qmf_aes_key2");
  s.qmf_xor_key = r.byte("qmf_xor_key");
  s.soft_ap_default_passphrase = r.text("soft_ap_default_passphrase");
  if (s.soft_ap_default_passphrase.size() != 8 ||
      s.soft_ap_default_passphrase.find_first_not_of("0123456789") != std::string::npos) {
    r.fail("soft_ap_default_passphrase", "is malformed (expected eight decimal digits)");
  }
  s.portal_cert_country = r.text("portal_cert_country");
  if (s.portal_cert_country.size() != 2 ||
      !std::isalpha(static_cast<unsigned char>(s.portal_cert_country[0])) ||
      !std::isalpha(static_cast<unsigned char>(s.portal_cert_country[1]))) {
    r.fail("portal_cert_country", "is malformed (expected a two-letter country code)");
  }
  s.portal_cert_state = r.text("portal_cert_state");
  s.portal_cert_city = r.text("portal_cert_city");
  return s;
}

const Settings& get() {
  std::lock_guard lock(g_mutex);
  if (!g_settings) g_settings = load_file(kDefaultPath);
  return *g_settings;
}

void install(Settings settings) {
  std::lock_guard lock(g_mutex);
  g_settings = std::move(settings);
}

}  // namespace zembra::deployment
