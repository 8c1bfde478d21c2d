// The TLS layer against real peers: the test HTTPS service (client
// certificates requested and recorded) and plain TCP listeners.
#include "cloud/cert_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "cloud/errors.h"
#include "cloud/http_client.h"
#include "raw_listener.h"
#include "support/cloud_service/test_cloud_service.h"
#include "support/pki.h"
#include "support/temp_dir.h"

namespace zembra {
namespace {

using testing::Identity;
using testing::RawListener;
using testing::TestCa;
using testing::TestCloudService;

// Pass phrases are bytes: NUL and 0xff included.
const std::string kPass("pa\0ss\xff-1", 9);
const std::string kOtherPass = "another pass phrase";

// All the parties of the tests. The members depend on one another in declaration order: the
// identities need `ca`, `ca_file` needs `dir`, and `untrusted` needs `stranger`, so reordering
// them would use objects not yet constructed.
struct Peers {
  TestCa ca{"Zembra Test CA"};
  TestCa stranger{"Some Other CA"};
  testing::TempDir dir;
  std::string ca_file = (dir / "ca.pem").string();
  Identity client = ca.issue_client({{"O", "Zembra"}, {"CN", "tech-1"}}, "", kPass);
  Identity client_other_pass = ca.issue_client({{"CN", "tech-2"}}, "", kOtherPass);
  TestCloudService service{ca};
  TestCloudService untrusted{ca, untrusted_options()};

  // Runs while Peers is still being constructed and may therefore touch only members declared
  // above `untrusted`. The certificate it makes is sound but signed by `stranger`, so clients
  // holding `ca_file` must refuse it.
  testing::ServiceOptions untrusted_options() {
    testing::ServiceOptions options;
    options.server_identity = stranger.issue_server({"cloud.localhost"});
    return options;
  }

  Peers() {
    ca.write_cert(ca_file);
    testing::write_file(dir / "garbage.pem", "this is no certificate\n");
    service.start();
    untrusted.start();
    // Only `service` gets a page to serve. Requests to `untrusted` are judged by whether the
    // handshake succeeds, not by their reply.
    service.set_default([](const testing::RecordedRequest&) { return testing::Reply::text(200, "hello"); });
  }
};

// Shares one set of peers among the tests, because building it generates several RSA keys and
// starts two servers. What a test may change is put back in SetUp.
class CertTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new Peers; }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }
  void SetUp() override {
    // The pass phrase is process-wide state that several tests replace, so it is set again before
    // each test.
    cert_transport::inject_into_http_client(kPass);
    peers_->service.clear_requests();
  }

  // A verified request without a client identity. The two time limits bound a test whose peer
  // never answers.
  static http_client::Request get(const std::string& url) {
    http_client::Request req;
    req.url = url;
    req.ca_file = peers_->ca_file;
    req.connect_timeout = std::chrono::seconds(5);
    req.timeout = std::chrono::seconds(10);
    return req;
  }

  static Peers* peers_;
};

Peers* CertTransportTest::peers_ = nullptr;

// One way to hand over certificate and key, with what the service should then see: whether a
// certificate arrived and, if so, its subject.
struct IdentityCase {
  const char* name;
  std::optional<std::string> cert;
  std::optional<std::string> key;
  bool presented;
  std::string subject;
};

TEST_F(CertTransportTest, PresentsTheIdentityGivenAsPemText) {
  const Identity& c = peers_->client;
  // The key may stand in the certificate text, before or after the certificate, and an empty key
  // text counts like a missing one. A key without a certificate presents nothing, yet the request
  // still succeeds, as the service asks for a certificate without insisting. The subject is
  // printed last entry first: O and then CN were issued, "CN=...,O=..." is expected.
  const std::vector<IdentityCase> cases{
      {"cert_and_encrypted_key", c.cert_pem, c.key_pem, true, "CN=tech-1,O=Zembra"},
      {"one_text_holding_both", c.cert_pem + c.key_pem, std::nullopt, true, "CN=tech-1,O=Zembra"},
      {"empty_key_text_takes_the_cert_text", c.key_pem + c.cert_pem, "", true, "CN=tech-1,O=Zembra"},
      {"key_alone", std::nullopt, c.key_pem, false, ""},
      {"nothing", std::nullopt, std::nullopt, false, ""},
  };
  for (const IdentityCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Cleared for each case, so that exactly one recorded request belongs to it.
    peers_->service.clear_requests();
    http_client::Request req = get(peers_->service.url_on("cloud.localhost", "/who"));
    req.identity = http_client::ClientIdentity{tc.cert, tc.key};
    http_client::Response res = http_client::perform(req);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "hello");
    auto recorded = peers_->service.requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].client_cert_presented, tc.presented);
    EXPECT_EQ(recorded[0].client_cert_verified, tc.presented);
    EXPECT_EQ(recorded[0].client_subject, tc.subject);
    EXPECT_EQ(recorded[0].sni, "cloud.localhost");
  }
}

// The listener accepts TCP and stays silent, counting bytes. Zero bytes proves that the key was
// read before the client hello was sent, so a local key problem never shows up as a failed
// handshake.
TEST_F(CertTransportTest, KeyThatCannotBeReadFailsBeforeAnyTlsRecord) {
  const Identity& c = peers_->client;
  struct Case {
    const char* name;
    std::optional<std::string> passphrase;
    std::optional<std::string> key;
  };
  // OpenSSL's reason for a wrong pass phrase varies ("bad decrypt" mostly,
  // an ASN.1 error when the wrong key happens to leave valid padding).
  const std::vector<Case> cases{
      {"wrong_passphrase", kOtherPass, c.key_pem},
      {"no_passphrase", std::nullopt, c.key_pem},
      {"cert_text_without_key", kPass, std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Replaces the pass phrase SetUp injected; nullopt means that none is known.
    cert_transport::inject_into_http_client(tc.passphrase);
    RawListener listener(RawListener::Mode::silent);
    http_client::Request req = get("https://localhost:" + std::to_string(listener.port()) + "/");
    req.identity = http_client::ClientIdentity{c.cert_pem, tc.key};
    try {
      http_client::perform(req);
      ADD_FAILURE() << "no error";
    } catch (const TlsError& e) {
      std::string what = e.what();
      // rfind with position 0 matches at the start only, so this is a prefix test.
      EXPECT_EQ(what.rfind("cannot read the client private key: ", 0), 0u) << what;
      EXPECT_EQ(what.find("bad handshake"), std::string::npos) << what;
    }
    // Waits for the client to close before the count is read; otherwise bytes still on their way
    // could be missed.
    ASSERT_TRUE(listener.wait_closed(std::chrono::seconds(5)));
    ASSERT_TRUE(listener.accepted());
    EXPECT_EQ(listener.bytes_received(), 0u);
  }
}

TEST_F(CertTransportTest, CertificateTextThatIsNoCertificateFails) {
  http_client::Request req = get(peers_->service.base_url() + "/");
  req.identity = http_client::ClientIdentity{"not a certificate", peers_->client.key_pem};
  try {
    http_client::perform(req);
    ADD_FAILURE() << "no error";
  } catch (const TlsError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot read the client certificate: ", 0), 0u) << e.what();
  }
  // The error arises before a request reaches the service.
  EXPECT_TRUE(peers_->service.requests().empty());
}

TEST_F(CertTransportTest, KeyThatDoesNotMatchTheCertificateFails) {
  http_client::Request req = get(peers_->service.base_url() + "/");
  req.identity = http_client::ClientIdentity{peers_->client.cert_pem, peers_->client_other_pass.key_pem};
  // The key is encrypted with this pass phrase. With kPass the test would stop at "cannot read"
  // and never get to the comparison of key and certificate.
  cert_transport::inject_into_http_client(kOtherPass);
  try {
    http_client::perform(req);
    ADD_FAILURE() << "no error";
  } catch (const TlsError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot use the client private key: ", 0), 0u) << e.what();
  }
}

// The pass phrase in force when a request is performed decides, not the one from when the identity
// was issued: after the change the first key no longer opens and the second does.
TEST_F(CertTransportTest, TheLastInjectedPassphraseOpensTheKeys) {
  auto request_with = [&](const Identity& id) {
    http_client::Request req = get(peers_->service.base_url() + "/");
    req.identity = http_client::ClientIdentity{id.cert_pem, id.key_pem};
    return req;
  };
  EXPECT_EQ(http_client::perform(request_with(peers_->client)).status, 200);
  cert_transport::inject_into_http_client(kOtherPass);
  EXPECT_THROW(http_client::perform(request_with(peers_->client)), TlsError);
  EXPECT_EQ(http_client::perform(request_with(peers_->client_other_pass)).status, 200);
  auto recorded = peers_->service.requests();
  // The refused request in the middle never arrived, so the second record is that of tech-2.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1].client_subject, "CN=tech-2");
}

// Keys and trust stores are kept between connections, but never past what
// they were read from: a new pass phrase reads the key again (and fails
// before any TLS record), a changed CA file is read again.
TEST_F(CertTransportTest, KeptKeyAndStoreFollowTheirSources) {
  const Identity& c = peers_->client;
  http_client::Request req = get(peers_->service.base_url() + "/");
  req.identity = http_client::ClientIdentity{c.cert_pem, c.key_pem};
  EXPECT_EQ(http_client::perform(req).status, 200);
  // The same identity again, which may now be served from the kept key.
  EXPECT_EQ(http_client::perform(req).status, 200);

  cert_transport::inject_into_http_client(kOtherPass);
  RawListener listener(RawListener::Mode::silent);
  http_client::Request silent = get("https://localhost:" + std::to_string(listener.port()) + "/");
  // The very key text that worked a moment ago, so only the new pass phrase can make it fail.
  silent.identity = req.identity;
  try {
    http_client::perform(silent);
    ADD_FAILURE() << "no error";
  } catch (const TlsError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot read the client private key: ", 0), 0u) << e.what();
  }
  ASSERT_TRUE(listener.wait_closed(std::chrono::seconds(5)));
  EXPECT_EQ(listener.bytes_received(), 0u);
  cert_transport::inject_into_http_client(kPass);
  EXPECT_EQ(http_client::perform(req).status, 200);

  // One CA file path, its content replaced between connections.
  const std::string ca_file = (peers_->dir / "changing-ca.pem").string();
  peers_->ca.write_cert(ca_file);
  http_client::Request ours = get(peers_->service.base_url() + "/");
  http_client::Request theirs = get(peers_->untrusted.base_url() + "/");
  // Both requests name the same path, so the path alone cannot tell the old trust store from the
  // new one.
  ours.ca_file = theirs.ca_file = ca_file;
  EXPECT_EQ(http_client::perform(ours).status, 200);
  EXPECT_THROW(http_client::perform(theirs), TlsError);
  peers_->stranger.write_cert(ca_file);
  EXPECT_THROW(http_client::perform(ours), TlsError);
  EXPECT_NO_THROW(http_client::perform(theirs));  // verified; no page there
  // SetUp does not clear this service's records, and ServerThatDoesNotVerifyIsBadHandshake expects
  // to find none.
  peers_->untrusted.clear_requests();
  // A file that turned unusable must be an error; going on with the store read earlier would hide
  // it.
  testing::write_file(ca_file, "this is no certificate\n");
  try {
    http_client::perform(ours);
    ADD_FAILURE() << "no error";
  } catch (const TlsError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("bad ca_certs: '" + ca_file + "': ", 0), 0u) << e.what();
  }
}

TEST_F(CertTransportTest, UnusableCaFileIsBadCaCerts) {
  const std::string missing = (peers_->dir / "missing.pem").string();
  const std::string garbage = (peers_->dir / "garbage.pem").string();
  for (const std::string& path : {missing, garbage}) {
    // The CA file is loaded even when the peer is not verified, so a bad path is reported in both
    // modes.
    for (bool verify : {true, false}) {
      SCOPED_TRACE(path + (verify ? " verified" : " unverified"));
      http_client::Request req = get(peers_->service.base_url() + "/");
      req.ca_file = path;
      req.verify = verify;
      try {
        http_client::perform(req);
        ADD_FAILURE() << "no error";
      } catch (const TlsError& e) {
        std::string what = e.what();
        EXPECT_EQ(what.rfind("bad ca_certs: '" + path + "': ", 0), 0u) << what;
      }
    }
  }
  EXPECT_TRUE(peers_->service.requests().empty());
}

TEST_F(CertTransportTest, ServerThatDoesNotVerifyIsBadHandshake) {
  struct Case {
    const char* name;
    std::optional<std::string> ca_file;
  };
  // The stranger's certificate chains to neither the CA file nor the
  // system's trust store.
  for (const Case& tc : {Case{"ca_file", peers_->ca_file}, Case{"default_paths", std::nullopt}}) {
    SCOPED_TRACE(tc.name);
    http_client::Request req = get(peers_->untrusted.base_url() + "/");
    req.ca_file = tc.ca_file;
    try {
      http_client::perform(req);
      ADD_FAILURE() << "no error";
    } catch (const TlsError& e) {
      std::string what = e.what();
      EXPECT_EQ(what.rfind("bad handshake: ", 0), 0u) << what;
      // The message must also carry the reason for the refusal, not just the general prefix.
      EXPECT_NE(what.find("certificate"), std::string::npos) << what;
    }
  }
  EXPECT_TRUE(peers_->untrusted.requests().empty());
}

TEST_F(CertTransportTest, ServiceCertificateVerifiesOnlyAgainstItsCa) {
  // Our own service needs the CA file: the default paths do not hold it.
  http_client::Request req = get(peers_->service.base_url() + "/");
  req.ca_file.reset();
  EXPECT_THROW(http_client::perform(req), TlsError);
  // Without verification the same request goes through, which shows that trust was the sole
  // obstacle.
  req.verify = false;
  EXPECT_EQ(http_client::perform(req).status, 200);
}

TEST_F(CertTransportTest, HandshakeWithoutAnswer) {
  {
    RawListener silent(RawListener::Mode::silent);
    http_client::Request req = get("https://localhost:" + std::to_string(silent.port()) + "/");
    // TCP connects at once, so this limit must cover the handshake too; the request's overall
    // limit of 10 s would overrun the 5 s checked below.
    req.connect_timeout = std::chrono::milliseconds(300);
    auto start = std::chrono::steady_clock::now();
    try {
      http_client::perform(req);
      ADD_FAILURE() << "no error";
    } catch (const TimeoutError& e) {
      EXPECT_STREQ(e.what(), "select timed out");
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Slightly under 300 ms, to allow for timer rounding.
    EXPECT_GE(elapsed, std::chrono::milliseconds(290));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_GT(silent.bytes_received(), 0u);  // the client hello went out
  }
  {
    // A peer that hangs up is a TLS error, in contrast to the time-out of a silent one.
    RawListener closing(RawListener::Mode::close_at_once);
    http_client::Request req = get("https://localhost:" + std::to_string(closing.port()) + "/");
    try {
      http_client::perform(req);
      ADD_FAILURE() << "no error";
    } catch (const TlsError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("bad handshake: ", 0), 0u) << e.what();
    }
  }
}

TEST_F(CertTransportTest, ExtractPutsLibcurlsOwnSetUpBack) {
  // Puts the injection back however the test ends, as the later part of the test and other tests
  // count on it.
  struct Reinject {
    ~Reinject() { cert_transport::inject_into_http_client(kPass); }
  } reinject;
  // The unusable CA file serves as a probe: with cert_transport installed the error begins with
  // "bad ca_certs", with libcurl's own set-up it does not.
  const std::string garbage = (peers_->dir / "garbage.pem").string();
  auto request = [&] {
    http_client::Request req = get(peers_->service.base_url() + "/");
    req.ca_file = garbage;
    return req;
  };
  // The set-up saved when the module was loaded comes back, not one that
  // was installed in between.
  http_client::set_tls_setup([](SSL_CTX*, const http_client::TlsParams&) {});
  cert_transport::inject_into_http_client(kPass);
  cert_transport::extract_from_http_client();
  EXPECT_EQ(http_client::tls_setup(), nullptr);
  try {
    http_client::perform(request());
    ADD_FAILURE() << "no error";
  } catch (const TlsError& e) {
    EXPECT_EQ(std::string(e.what()).find("bad ca_certs"), std::string::npos) << e.what();
  }
  cert_transport::inject_into_http_client(kPass);
  try {
    http_client::perform(request());
    ADD_FAILURE() << "no error";
  } catch (const TlsError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("bad ca_certs: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace zembra
