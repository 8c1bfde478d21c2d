/*
 * Turns deployment settings in JSON into a checked Settings value and keeps one such value for the
 * process. get() fills g_settings on first use through load_file(), which passes the file's bytes
 * to parse(). parse() wraps the document in a Reader, whose methods fetch a key, check its form
 * and throw DeploymentError on a bad one, so a caller gets a complete Settings or none. install()
 * stores a value under the same mutex; done before the first get(), it keeps the default file from
 * being read.
 */
#include "core/deployment.h"

#include <cctype>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "core/json_parse.h"

namespace zembra::deployment {
namespace {

// Standard base64 without "=" padding, strict: none for any character
// outside the alphabet or a length no encoding has.
std::optional<std::string> decode_unpadded_base64(std::string_view text) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // One character left over after the groups of four carries 6 bits, too few for a byte. Two or
  // three left over are fine: 43 characters leave 3.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    std::size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    // The accumulator is never cleared: old bits move up and fall off the unsigned value, and the
    // mask below picks the eight wanted. For "TW" it holds 19 * 64 + 22 = 1238 with count 12;
    // count drops to 4 and 1238 >> 4 = 77, the letter "M".
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// Keeps a reference to the document, so it must not outlive it; parse() holds both as locals, the
// document declared first. The document must be a JSON object, which parse() checks before it
// builds a Reader.
class Reader {
 public:
  Reader(std::string file, const nlohmann::json& doc) : file_(std::move(file)), doc_(doc) {}

  // Being noreturn, it lets the checks below go on without a return of their own. Callers put the
  // expected form in `what`, not the value found, since the values are secrets.
  [[noreturn]] void fail(const std::string& key, const std::string& what) const {
    throw DeploymentError(file_ + ": key \"" + key + "\" " + what);
  }

  // Null means the key is absent. A key set to JSON null still gives a pointer, to a null value,
  // and parse() tells the two apart for the optional key.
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

  // The key is the text's own 16 bytes, so its one form is lower case: an
  // upper-case text would be another key.
  std::string hex16(const std::string& key) const {
    std::string s = text(key);
    bool ok = s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!ok) fail(key, "is malformed (expected 16 lower-case hexadecimal digits)");
    return s;
  }

  // 43 base64 characters: a 32-byte value without its final "=".
  std::string key32(const std::string& key) const {
    std::string s = text(key);
    // The length is tested before decoding: 43 characters are 258 bits, which give 32 bytes and 2
    // bits that are dropped.
    std::optional<std::string> bytes = s.size() == 43 ? decode_unpadded_base64(s) : std::nullopt;
    if (!bytes || bytes->size() != 32) {
      fail(key, "is malformed (expected 43 standard base64 characters: 32 bytes without the final \"=\")");
    }
    // The result is the base64 text itself; the decoded bytes serve the check alone.
    return s;
  }

  std::string ascii(const std::string& key, std::size_t length) const {
    std::string s = text(key);
    bool ok = s.size() == length;
    // Where char is signed, a byte from 0x80 up is negative and would pass the comparison without
    // the cast.
    for (char c : s) ok = ok && static_cast<unsigned char>(c) < 0x80;
    if (!ok) fail(key, "is malformed (expected " + std::to_string(length) + " ASCII characters)");
    return s;
  }

  std::string alnum(const std::string& key, std::size_t length) const {
    std::string s = text(key);
    bool ok = s.size() == length;
    // The ASCII test comes first because isalnum follows the locale and may accept bytes above
    // 0x7F as letters.
    for (char c : s) ok = ok && static_cast<unsigned char>(c) < 0x80 && std::isalnum(static_cast<unsigned char>(c));
    if (!ok) fail(key, "is malformed (expected " + std::to_string(length) + " letters and digits)");
    return s;
  }

  // 12 base64 characters of a 9-byte format text with one %d, %x or %X.
  // The setting keeps its base64 form; enrolment decodes it when it uses it.
  std::string pattern(const std::string& key) const {
    std::string s = text(key);
    std::optional<std::string> decoded = s.size() == 12 ? decode_unpadded_base64(s) : std::nullopt;
    if (!decoded) fail(key, "is malformed (expected 12 standard base64 characters)");
    const std::string& f = *decoded;
    int conversions = 0;
    // Each % must be followed by a permitted character at once, so flags and widths such as "%02x"
    // are refused.
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (f[i] != '%') continue;
      if (i + 1 >= f.size()) fail(key, "is malformed (its format text ends in a lone %)");
      char c = f[i + 1];
      if (c == 'd' || c == 'x' || c == 'X') {
        ++conversions;
      } else if (c != '%') {
        fail(key, "is malformed (its format text allows only %d, %x, %X and %%)");
      }
      // Steps over the character after the %, so the second % of "%%" does not begin a conversion.
      // "%%d" therefore counts none and is refused below.
      ++i;
    }
    if (conversions != 1) fail(key, "is malformed (its format text needs exactly one of %d, %x or %X)");
    return s;
  }

  std::uint8_t byte(const std::string& key) const {
    const nlohmann::json* v = find(key);
    if (!v) throw DeploymentError(file_ + ": missing key \"" + key + "\"");
    if (!v->is_number_integer()) fail(key, "is malformed (expected an integer from 0 to 255)");
    // An unsigned number too large for long long turns negative here and fails the range test too.
    // The test must precede the narrowing, where 256 would become 0.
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
  nlohmann::json doc = parse_json(text);
  // The parser reports bad text through a discarded value, which has to be ruled out before the
  // value is used.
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
  // Absent and null both leave the setting empty. Any other value goes through text(), so a number
  // or "" is an error and does not count as unset.
  if (const nlohmann::json* ca = r.find("server_ca_file"); ca && !ca->is_null()) {
    s.server_ca_file = r.text("server_ca_file");
  }
  s.reg_decrypt_key = r.key32("reg_decrypt_key");
  s.reg_decrypt_salt = r.ascii("reg_decrypt_salt", 11);
  s.reg_passphrase = r.key32("reg_passphrase");
  s.issued_key_passphrase_pattern = r.pattern("issued_key_passphrase_pattern");
  s.feedback_api_key = r.alnum("feedback_api_key", 36);
  s.qmf_aes_key1 = r.hex16("qmf_aes_key1");
  s.qmf_aes_key2 = r.hex16("qmf_aes_key2");
  s.qmf_xor_key = r.byte("qmf_xor_key");
  s.soft_ap_default_passphrase = r.text("soft_ap_default_passphrase");
  // Kept as text, so leading zeros count: "00000042" is valid and stays eight characters long.
  if (s.soft_ap_default_passphrase.size() != 8 ||
      s.soft_ap_default_passphrase.find_first_not_of("0123456789") != std::string::npos) {
    r.fail("soft_ap_default_passphrase", "is malformed (expected eight decimal digits)");
  }
  s.portal_cert_country = r.text("portal_cert_country");
  // The size test must stay first, as it makes the two index accesses valid.
  if (s.portal_cert_country.size() != 2 || !std::isalpha(static_cast<unsigned char>(s.portal_cert_country[0])) ||
      !std::isalpha(static_cast<unsigned char>(s.portal_cert_country[1]))) {
    r.fail("portal_cert_country", "is malformed (expected a two-letter country code)");
  }
  s.portal_cert_state = r.text("portal_cert_state");
  s.portal_cert_city = r.text("portal_cert_city");
  return s;
}

const Settings& get() {
  std::lock_guard lock(g_mutex);
  // The lock is held while the file is read, so threads that arrive together load it once. If
  // load_file() throws, nothing is assigned and g_settings stays empty for the next call.
  if (!g_settings) g_settings = load_file(kDefaultPath);
  return *g_settings;
}

void install(Settings settings) {
  std::lock_guard lock(g_mutex);
  g_settings = std::move(settings);
}

}  // namespace zembra::deployment
