// Enrolment against the test service: enrolment files made by
// python3-cryptography, client certificates issued with serials above
// 2^64 and keys encrypted under the pass phrase the service derives.
#include <gtest/gtest.h>

#include "cloud/cloud_api.h"
#include "cloud/errors.h"
#include "cloud_world.h"
#include "support/cloud_service/enrolment_kit.h"
#include "support/log_capture.h"

namespace zembra {
namespace {

using nlohmann::json;
using testing::g_world;
using testing::Reply;

::testing::Environment* const kWorld = ::testing::AddGlobalTestEnvironment(new testing::CloudWorldEnvironment);

// The form in which the service reports the subject: the attributes stand in the reverse of the
// order that SetUp passes to issue_client.
constexpr const char* kEnrolmentSubject = "CN=enrolment-batch-7,O=Zembra Manufacturing";

// Each test runs in a temporary working directory with its own random secrets, because enrolment
// reads "reg.dat" by a bare relative name. The deployment settings, the client identity and the
// service's routes outlive a test, so SetUp puts all of them back to a known state.
class EnrolmentTest : public ::testing::Test {
 protected:
  EnrolmentTest() : cwd_(work_.path()) {}

  // The secrets come first: use_pattern installs them, the enrolment key is encrypted under a pass
  // phrase taken from them, and reg.dat is written with them.
  void SetUp() override {
    secrets_ = testing::random_enrolment_secrets();
    use_pattern("zembra-%d");
    enrolment_ = g_world->ca.issue_client({{"O", "Zembra Manufacturing"}, {"CN", "enrolment-batch-7"}}, "",
                                          testing::enrolment_key_passphrase(secrets_));
    // An old token: there is no time-to-live.
    testing::write_enrolment_file("reg.dat", secrets_, testing::enrolment_plaintext(enrolment_), {.time = 86400});
    // The identity is process-wide; without this a pair issued in an earlier test would still be
    // in place.
    cloud_api::testing::set_identity({}, std::nullopt);
    // This also drops the enrolment route that use_pattern has just registered, which is why that
    // route is added again below. The issuer itself stays.
    service().clear_routes();
    service().clear_requests();
    // The two wildcards take the scanner id and the transaction id, as in
    // "/api/v1/scanners/scanner-0001/t-1/scanned".
    service().on("POST", "/api/v1/scanners/*/*/scanned", Reply::status_only(200));
    service().on("POST", "/api/v1/scanners", issuer_->handler());
  }

  // `format_text`: the 9 bytes that the pattern setting encodes.
  void use_pattern(const std::string& format_text) {
    // Works on a copy of the world's settings, so a value that another test has spoilt does not
    // carry over and the shared settings stay as they were.
    deployment::Settings settings = g_world->settings;
    testing::apply(settings, secrets_);
    settings.issued_key_passphrase_pattern = testing::pattern_setting(format_text);
    deployment::install(settings);
    // A new issuer starts with an empty list of issued identities, so a test that loops over
    // patterns finds exactly one per round. The route has to be registered again to lead to the
    // new issuer.
    issuer_ = std::make_unique<testing::EnrolmentIssuer>(g_world->ca, settings.issued_key_passphrase_pattern);
    service().on("POST", "/api/v1/scanners", issuer_->handler());
  }

  static testing::TestCloudService& service() { return g_world->service; }

  // The first test expects these five values, in this order, as model, serial, soft_id, fw_version
  // and sw_version in the request body.
  cloud_api::RegisterResult enrol() { return cloud_api::register_scanner("Z1", "SN-42", "soft-1", "fw-1.2", "sw-3.4"); }

  // The requests that reached the enrolment endpoint.
  std::vector<testing::RecordedRequest> enrolments() { return service().requests_to("/api/v1/scanners"); }

  // The order of these two counts: cwd_ is built from work_'s path, and members are destroyed in
  // reverse, so cwd_ goes before the directory object does.
  testing::TempDir work_;
  testing::ScopedCwd cwd_;
  testing::EnrolmentSecrets secrets_;
  testing::Identity enrolment_;
  std::unique_ptr<testing::EnrolmentIssuer> issuer_;
  testing::LogCapture log_;
};

// Follows one enrolment from end to end for each pattern: the request goes out under the
// certificate from reg.dat, the reply's pair becomes the current identity, and the next call has
// to present that pair.
TEST_F(EnrolmentTest, EnrolsWithTheFilesPairAndThenPresentsTheIssuedOne) {
  struct Case {
    const char* pattern;
    // Decimal text, since these serials do not fit a 64-bit integer.
    std::string serial;
  };
  // All above 2^64. 2^67 + 0xABCDEF has 68 bits: its hexadecimal form
  // "80000000000ABCDEF" has an odd number of digits, so a whole-byte
  // conversion would add a leading "0".
  const std::vector<Case> cases{
      {"zembra-%d", testing::random_serial_decimal(72)},
      {"%X-zembra", "147573952589687672303"},
      {"k%x%%-key", "295147905179352890062"},  // 2^68 + 0xFACE
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.pattern);
    // Must come before queue_serials, because it replaces the issuer. Read as a printf pattern,
    // "k%x%%-key" with 2^68 + 0xFACE gives "k10000000000000face%-key": lower-case digits and one
    // literal percent sign.
    use_pattern(tc.pattern);
    issuer_->queue_serials({tc.serial});
    // Drops the previous round's requests, so that the counts of one below hold in every round.
    service().clear_requests();

    cloud_api::RegisterResult result = enrol();
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.uuid, "scanner-0001");

    auto sent = enrolments();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].client_subject, kEnrolmentSubject);
    EXPECT_TRUE(sent[0].client_cert_verified);
    EXPECT_EQ(sent[0].header("Content-type"), "application/json");
    EXPECT_EQ(sent[0].json(), (json{{"model", "Z1"},
                                    {"serial", "SN-42"},
                                    {"soft_id", "soft-1"},
                                    {"fw_version", "fw-1.2"},
                                    {"sw_version", "sw-3.4"}}));

    auto issued = issuer_->issued();
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0].identity.serial_decimal, tc.serial);
    // The expected pass phrase is derived separately from the pattern and the decimal serial, so
    // this checks the issuer. The client's own derivation is checked by the scanned call further
    // down, which needs the key opened.
    EXPECT_EQ(issued[0].passphrase,
              testing::derive_issued_passphrase_python(testing::pattern_setting(tc.pattern), tc.serial));
    cloud_api::ClientCert cert = cloud_api::g_cert();
    EXPECT_EQ(cert.cert, issued[0].identity.cert_pem);
    EXPECT_EQ(cert.key, issued[0].identity.key_pem);

    // The issued key opens only with the pass phrase derived from its serial.
    EXPECT_TRUE(cloud_api::scanned("scanner-0001", "t-1"));
    auto report = service().requests_to("/api/v1/scanners/scanner-0001/t-1/scanned");
    ASSERT_EQ(report.size(), 1u);
    EXPECT_TRUE(report[0].client_cert_verified);
    // The serial shows that the issued certificate was presented here and not the one from
    // reg.dat.
    EXPECT_EQ(report[0].client_serial, tc.serial);
  }
  // Covers the log of all three rounds: neither a private key nor either enrolment secret may
  // appear in any message, whatever its level.
  for (const testing::LogRecord& r : log_.records()) {
    EXPECT_EQ(r.message.find("PRIVATE KEY"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(secrets_.reg_decrypt_key), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(secrets_.reg_passphrase), std::string::npos) << r.message;
  }
}

// A 200 counts as a refusal just like a 403, even with a uuid in the body; the replies accepted in
// these tests carry 201. The warning quotes status and body, for example: Error: 403 {"uuid":"u"}.
TEST_F(EnrolmentTest, RefusalKeepsTheIdentity) {
  // Plain text will do, as enrolment presents the pair from reg.dat and has no need to parse the
  // current identity.
  const cloud_api::ClientCert before{"cert text", "key text"};
  for (int status : {200, 403}) {
    SCOPED_TRACE(status);
    cloud_api::testing::set_identity(before, std::nullopt);
    service().on("POST", "/api/v1/scanners", Reply::json(status, {{"uuid", "u"}}));
    // Leaves out the warning of the previous status, since the comparison below expects exactly
    // one.
    log_.clear();
    cloud_api::RegisterResult result = enrol();
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.uuid);
    EXPECT_EQ(log_.messages("WARNING"),
              std::vector<std::string>{"Error: " + std::to_string(status) + " {\"uuid\":\"u\"}"});
    EXPECT_EQ(cloud_api::g_cert().cert, before.cert);
    EXPECT_EQ(cloud_api::g_cert().key, before.key);
  }
}

// Separates a missing device id, which still counts as an accepted enrolment, from a reply without
// a usable certificate, which throws ReplyError.
TEST_F(EnrolmentTest, RepliesThatLackParts) {
  const testing::Identity issued = g_world->ca.issue_client({{"CN", "scanner-9"}}, "", "unused");
  struct Case {
    const char* name;
    Reply reply;
    bool throws;
    // The identity expected after the call, also when it throws: parts found in the reply are
    // stored by then. With "no_client_crt" the key is set and the certificate is not; with
    // "client_crt_not_pem" it is the other way round.
    std::optional<std::string> cert_after, key_after;
  };
  const std::vector<Case> cases{
      {"no_uuid", Reply::json(201, {{"client_crt", issued.cert_pem}, {"client_key", issued.key_pem}}), false,
       issued.cert_pem, issued.key_pem},
      // A device id of another type is no device id: a refusal for the
      // start-up, not an error.
      {"uuid_not_text",
       Reply::json(201, {{"client_crt", issued.cert_pem}, {"client_key", issued.key_pem}, {"uuid", {{"id", 7}}}}),
       false, issued.cert_pem, issued.key_pem},
      {"uuid_number", Reply::json(201, {{"client_crt", issued.cert_pem}, {"client_key", issued.key_pem}, {"uuid", 7}}),
       false, issued.cert_pem, issued.key_pem},
      {"no_json", Reply::text(201, "<html>created</html>"), true, std::nullopt, std::nullopt},
      {"no_client_crt", Reply::json(201, {{"client_key", issued.key_pem}, {"uuid", "u"}}), true, std::nullopt,
       issued.key_pem},
      {"client_crt_not_pem", Reply::json(201, {{"client_crt", "garbage"}, {"uuid", "u"}}), true, "garbage",
       std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Starts each case without an identity, so a part left by the previous case cannot pass for
    // one that this reply delivered.
    cloud_api::testing::set_identity({}, std::nullopt);
    service().on("POST", "/api/v1/scanners", tc.reply);
    if (tc.throws) {
      EXPECT_THROW(enrol(), ReplyError);
    } else {
      // ok alone does not mean that there is a device id: a caller has to look at uuid as well.
      cloud_api::RegisterResult result = enrol();
      EXPECT_TRUE(result.ok);
      EXPECT_FALSE(result.uuid);
    }
    EXPECT_EQ(cloud_api::g_cert().cert, tc.cert_after);
    EXPECT_EQ(cloud_api::g_cert().key, tc.key_after);
  }
}

TEST_F(EnrolmentTest, DamagedOrForeignEnrolmentFile) {
  const std::string plaintext = testing::enrolment_plaintext(enrolment_);
  struct Case {
    const char* name;
    // Run inside the loop and not while the table is built, because every case changes the same
    // reg.dat.
    std::function<void()> make;
    const char* says;
  };
  // The cases fail at successive stages: reading, base64, version byte, HMAC, and splitting the
  // decrypted text into certificate and key. Only the last has a valid token, whose plaintext
  // lacks the separator.
  const std::vector<Case> cases{
      {"missing", [] { std::filesystem::remove("reg.dat"); }, "cannot read"},
      {"bad_base64", [] { testing::write_file("reg.dat", "gAAAAAB\n"); }, "base64"},
      {"version_byte", [&] { testing::write_enrolment_file("reg.dat", secrets_, plaintext, {.first_byte = 0x81}); },
       "version byte 0x81"},
      {"other_settings",
       [&] { testing::write_enrolment_file("reg.dat", testing::random_enrolment_secrets(), plaintext); }, "HMAC"},
      {"no_separator",
       [&] { testing::write_enrolment_file("reg.dat", secrets_, enrolment_.cert_pem + enrolment_.key_pem); },
       "separator"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.make();
    try {
      enrol();
      ADD_FAILURE() << "enrolled";
    } catch (const EnrolmentFileError& e) {
      // The message has to give both the reason and the file's name.
      EXPECT_NE(std::string(e.what()).find(tc.says), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("reg.dat"), std::string::npos) << e.what();
    }
  }
  // All of these failures come before the service is contacted.
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(EnrolmentTest, EnrolmentKeyThatDoesNotOpen) {
  // Starts from the installed settings, which hold this test's secrets. Only the pass phrase is
  // swapped, so reg.dat still decrypts and the failure moves on to opening the private key, hence
  // TlsError instead of EnrolmentFileError.
  deployment::Settings settings = deployment::get();
  settings.reg_passphrase = testing::random_enrolment_secrets().reg_passphrase;
  deployment::install(settings);
  try {
    enrol();
    ADD_FAILURE() << "enrolled";
  } catch (const TlsError& e) {
    // rfind with position 0 matches only at the start, so this tests for a prefix.
    EXPECT_EQ(std::string(e.what()).rfind("cannot read the client private key", 0), 0u) << e.what();
  }
  EXPECT_TRUE(service().requests().empty());
}

// The error must name the setting at fault without repeating its value, which is a secret.
TEST_F(EnrolmentTest, MalformedSettingIsNamedNotShown) {
  for (const char* key : {"reg_decrypt_key", "reg_passphrase"}) {
    SCOPED_TRACE(key);
    // Built afresh for each key, so that just one setting is malformed at a time.
    deployment::Settings settings = g_world->settings;
    testing::apply(settings, secrets_);
    (std::string(key) == "reg_decrypt_key" ? settings.reg_decrypt_key : settings.reg_passphrase) = "not*base64";
    deployment::install(settings);
    try {
      enrol();
      ADD_FAILURE() << "enrolled";
    } catch (const deployment::DeploymentError& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("not*base64"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(EnrolmentTest, EachCallReadsTheFileAgain) {
  ASSERT_TRUE(enrol().ok);
  const testing::Identity next =
      g_world->ca.issue_client({{"CN", "enrolment-batch-8"}}, "", testing::enrolment_key_passphrase(secrets_));
  // Overwrites the file between two calls in one process; a pair cached from the first call would
  // show up as the old subject in the second request.
  testing::write_enrolment_file("reg.dat", secrets_, testing::enrolment_plaintext(next));
  ASSERT_TRUE(enrol().ok);
  auto sent = enrolments();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].client_subject, kEnrolmentSubject);
  EXPECT_EQ(sent[1].client_subject, "CN=enrolment-batch-8");
  auto issued = issuer_->issued();
  ASSERT_EQ(issued.size(), 2u);
  // The second enrolment replaces the identity of the first, and the call below shows that the new
  // pair is usable.
  EXPECT_EQ(cloud_api::g_cert().cert, issued[1].identity.cert_pem);
  EXPECT_TRUE(cloud_api::scanned("scanner-0001", "t-2"));
}

}  // namespace
}  // namespace zembra
