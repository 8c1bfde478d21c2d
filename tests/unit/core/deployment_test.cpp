/*
 * Runs deployment::load_file on JSON files written into a temporary directory. The tests start
 * from the valid document of test_deployment_json, change at most one key, write it out and load
 * it from kDefaultPath; the tests for missing or broken files write raw text or nothing. A
 * rejected file must give a DeploymentError that helps to find the mistake without giving away the
 * configured secret.
 */
#include "core/deployment.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_deployment.h"

namespace zembra {
namespace {

using testing::TempDir;

TEST(DeploymentTest, ReadsAValidFile) {
  TempDir dir;
  testing::write_deployment(dir.path(), testing::test_deployment_json("https://svc.test:9443", "svc.test"));
  auto s = deployment::load_file(dir / deployment::kDefaultPath);
  EXPECT_EQ(s.server_url_production, "https://svc.test:9443");
  EXPECT_EQ(s.server_domain, "svc.test");
  EXPECT_EQ(s.qmf_xor_key, 90);
  // An optional setting: the file loads while this is unset.
  EXPECT_FALSE(s.server_ca_file);
  EXPECT_EQ(s.soft_ap_default_passphrase, "12345678");
}

struct BadCase {
  const char* name;
  const char* key;
  // A JSON null stands for removal, so this table cannot express a key that is present with the
  // value null.
  nlohmann::json value;  // null: remove the key
  const char* expected;  // part of the message
};

class DeploymentErrorTest : public ::testing::TestWithParam<BadCase> {};

// One changed key in an otherwise valid document, so the error can be put down to that key. The
// message has to carry the file name, the quoted key and the reason.
TEST_P(DeploymentErrorTest, NamesTheFileAndTheKeyButNeverTheValue) {
  TempDir dir;
  auto doc = testing::test_deployment_json();
  const BadCase& c = GetParam();
  if (c.value.is_null()) {
    doc.erase(c.key);
  } else {
    // The JSON type is kept: 1234 goes in as a number and "12" as text, which is what the
    // wrong-type cases rely on.
    doc[c.key] = c.value;
  }
  testing::write_deployment(dir.path(), doc);
  try {
    deployment::load_file(dir / deployment::kDefaultPath);
    // Reached when load_file returns normally. An exception of another type is not caught below,
    // and gtest reports it as a failure.
    FAIL() << "accepted";
  } catch (const deployment::DeploymentError& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("deployment.json"), std::string::npos) << msg;
    // The quotes are part of the search, so a longer key that merely contains this one does not
    // match.
    EXPECT_NE(msg.find(std::string("\"") + c.key + "\""), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.expected), std::string::npos) << msg;
    // An empty text is left out because find("") succeeds at position 0 in any message, which
    // would look like a leak. Numbers are not searched for.
    if (c.value.is_string() && !c.value.get<std::string>().empty()) {
      // The random name of the temporary directory may hold a short value by chance.
      std::string without_dir = msg;
      // The path may occur more than once, so the search starts again after each removal until
      // find returns npos.
      for (std::size_t at; (at = without_dir.find(dir.path().string())) != std::string::npos;) {
        without_dir.erase(at, dir.path().string().size());
      }
      EXPECT_EQ(without_dir.find(c.value.get<std::string>()), std::string::npos) << msg;
    }
  }
}

// Many values miss by one property, so that a single check has to catch them. "0123456789abcdeZ"
// has the full 16 characters and fails on its last one; "0123456789ABCDEF" fails on case alone and
// gets its own message. 256 is one above the largest byte value. The salts of 10 and 12 characters
// lie on both sides of the accepted length, and "1234567" is one digit shorter than the accepted
// "12345678".
INSTANTIATE_TEST_SUITE_P(
    Cases, DeploymentErrorTest,
    ::testing::Values(
        BadCase{"missing_key", "reg_decrypt_key", nullptr, "missing key"},
        BadCase{"url_not_https", "server_url_production", "http://secret-host.example", "malformed"},
        BadCase{"url_with_path", "server_url_development", "https://host.example/api", "malformed"},
        BadCase{"empty_text", "feedback_api_key", "", "malformed"},
        BadCase{"text_as_number", "reg_passphrase", 1234, "malformed"},
        BadCase{"aes_key_short", "qmf_aes_key1", "0123abcd", "malformed"},
        BadCase{"aes_key_not_hex", "qmf_aes_key2", "0123456789abcdeZ", "malformed"},
        BadCase{"aes_key_upper_case", "qmf_aes_key1", "0123456789ABCDEF", "lower-case"},
        BadCase{"xor_too_big", "qmf_xor_key", 256, "malformed"}, BadCase{"xor_text", "qmf_xor_key", "12", "malformed"},
        // The pattern is the base64 text of a 9-byte format text.
        BadCase{"pattern_two_conversions", "issued_key_passphrase_pattern", "ayVkJXgta2V5", "malformed"},
        BadCase{"pattern_other_conversion", "issued_key_passphrase_pattern", "emItJXMta2V5", "malformed"},
        BadCase{"pattern_no_conversion", "issued_key_passphrase_pattern", "cGxhaW5zZWNy", "malformed"},
        BadCase{"pattern_lone_percent", "issued_key_passphrase_pattern", "JXgtemVtYnIl", "malformed"},
        BadCase{"pattern_decoded_text", "issued_key_passphrase_pattern", "zb-%X-key", "malformed"},
        BadCase{"pattern_not_base64", "issued_key_passphrase_pattern", "zb-%X-key!!!", "malformed"},
        BadCase{"pattern_padded", "issued_key_passphrase_pattern", "emItJVgtaw==", "malformed"},
        // Key material: 43 standard base64 characters, 32 bytes.
        BadCase{"key_with_final_pad", "reg_decrypt_key", "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=", "malformed"},
        BadCase{"key_url_safe", "reg_decrypt_key", "a-_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "malformed"},
        BadCase{"key_short", "reg_decrypt_key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "malformed"},
        BadCase{"passphrase_plain_text", "reg_passphrase", "correct horse battery staple", "malformed"},
        BadCase{"passphrase_long", "reg_passphrase", "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", "malformed"},
        BadCase{"salt_short", "reg_decrypt_salt", "salt-10chr", "malformed"},
        BadCase{"salt_long", "reg_decrypt_salt", "salt-12chars", "malformed"},
        BadCase{"salt_not_ascii", "reg_decrypt_salt", "salt-\u00e4\u00f6\u00fc-", "malformed"},
        BadCase{"api_key_uuid_form", "feedback_api_key", "123e4567-e89b-12d3-a456-426614174000", "malformed"},
        BadCase{"api_key_short", "feedback_api_key", "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1b", "malformed"},
        BadCase{"ap_pass_letters", "soft_ap_default_passphrase", "abcdefgh", "malformed"},
        BadCase{"ap_pass_short", "soft_ap_default_passphrase", "1234567", "malformed"},
        BadCase{"country_long", "portal_cert_country", "DEU", "malformed"},
        BadCase{"domain_with_scheme", "server_domain", "https://x.example", "malformed"}),
    [](const auto& info) { return std::string(info.param.name); });

// A doubled percent prints one literal percent and takes no argument. The pattern therefore still
// has a single conversion, %x, and must not be turned down like the case with two conversions.
TEST(DeploymentTest, PatternWithEscapedPercentIsAccepted) {
  TempDir dir;
  auto doc = testing::test_deployment_json();
  doc["issued_key_passphrase_pattern"] = "MTAlJS0leC1r";  // "10%%-%x-k"
  testing::write_deployment(dir.path(), doc);
  // Kept in its base64 form: enrolment decodes it.
  EXPECT_EQ(deployment::load_file(dir / deployment::kDefaultPath).issued_key_passphrase_pattern, "MTAlJS0leC1r");
}

TEST(DeploymentTest, MissingFileAndBadJsonNameTheFile) {
  TempDir dir;
  try {
    deployment::load_file(dir / "nope.json");
    FAIL();
  } catch (const deployment::DeploymentError& e) {
    EXPECT_NE(std::string(e.what()).find("nope.json"), std::string::npos);
  }
  // The text breaks off after a comma, with the secret already read. Parse errors of
  // nlohmann::json can quote their input, so the message may say where the trouble is but not
  // repeat that value.
  testing::write_file(dir / "bad.json", "{\"reg_passphrase\": \"hunter2\",");
  try {
    deployment::load_file(dir / "bad.json");
    FAIL();
  } catch (const deployment::DeploymentError& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("bad.json: not valid JSON"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
  }
  // Well-formed JSON, but not an object: this too must come out as a DeploymentError and not as an
  // exception of the JSON library.
  testing::write_file(dir / "array.json", "[1,2]");
  EXPECT_THROW(deployment::load_file(dir / "array.json"), deployment::DeploymentError);
}

}  // namespace
}  // namespace zembra
