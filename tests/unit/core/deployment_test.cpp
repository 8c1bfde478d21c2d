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
  EXPECT_FALSE(s.server_ca_file);
  EXPECT_EQ(s.soft_ap_default_passphrase, "12345678");
}

struct BadCase {
  const char* name;
  const char* key;
  nlohmann::json value;  // null: remove the key
  const char* expected;  // part of the message
};

class DeploymentErrorTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(DeploymentErrorTest, NamesTheFileAndTheKeyButNeverTheValue) {
  TempDir dir;
  auto doc = testing::test_deployment_json();
  const BadCase& c = GetParam();
  if (c.value.is_null()) {
    doc.erase(c.key);
  } else {
    doc[c.key] = c.value;
  }
  testing::write_deployment(dir.path(), doc);
  try {
    deployment::load_file(dir / deployment::kDefaultPath);
    FAIL() << "accepted";
  } catch (const deployment::DeploymentError& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("deployment.json"), std::string::npos) << msg;
    EXPECT_NE(msg.find(std::string("\"") + c.key + "\""), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.expected), std::string::npos) << msg;
    if (c.value.is_string() && !c.value.get<std::string>().empty()) {
      EXPECT_EQ(msg.find(c.value.get<std::string>()), std::string::npos) << msg;
    }
  }
}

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
        BadCase{"xor_too_big", "qmf_xor_key", 256, "malformed"},
        BadCase{"xor_text", "qmf_xor_key", "12", "malformed"},
        BadCase{"pattern_two_conversions", "issued_key_passphrase_pattern", "k%d%x", "malformed"},
        BadCase{"pattern_other_conversion", "issued_key_passphrase_pattern", "k%s", "malformed"},
        BadCase{"pattern_none", "issued_key_passphrase_pattern", "plainsecret", "malformed"},
        BadCase{"ap_pass_letters", "soft_ap_default_passphrase", "abcdefgh", "malformed"},
        BadCase{"ap_pass_short", "soft_ap_default_passphrase", "1234567", "malformed"},
        BadCase{"country_long", "portal_cert_country", "DEU", "malformed"},
        BadCase{"domain_with_scheme", "server_domain", "https://x.example", "malformed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeploymentTest, PatternWithEscapedPercentIsAccepted) {
  TempDir dir;
  auto doc = testing::test_deployment_json();
  doc["issued_key_passphrase_pattern"] = "100%%-%x";
  testing::write_deployment(dir.path(), doc);
  EXPECT_EQ(deployment::load_file(dir / deployment::kDefaultPath).issued_key_passphrase_pattern, "100%%-%x");
}

TEST(DeploymentTest, MissingFileAndBadJsonNameTheFile) {
  TempDir dir;
  try {
    deployment::load_file(dir / "nope.json");
    FAIL();
  } catch (const deployment::DeploymentError& e) {
    EXPECT_NE(std::string(e.what()).find("nope.json"), std::string::npos);
  }
  testing::write_file(dir / "bad.json", "{\"reg_passphrase\": \"hunter2\",");
  try {
    deployment::load_file(dir / "bad.json");
    FAIL();
  } catch (const deployment::DeploymentError& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("bad.json: not valid JSON"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
  }
  testing::write_file(dir / "array.json", "[1,2]");
  EXPECT_THROW(deployment::load_file(dir / "array.json"), deployment::DeploymentError);
}

}  // namespace
}  // namespace zembra
