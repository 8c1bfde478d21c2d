#include "portal/portal_cert.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>

#include "core/deployment.h"
#include "core/fault_injecting_env.h"
#include "support/temp_dir.h"
#include "support/test_deployment.h"
#include "unit/portal/portal_test_support.h"

namespace zembra::portal {
namespace {

using testing::files_in;
using testing::portal_tmpdir;
using testing::read_file;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<X509, X509Free> load_cert(const std::string& path) {
  std::string pem = read_file(path);
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return std::unique_ptr<X509, X509Free>(x);
}

// Fails the read when the key would need a pass phrase.
int no_passphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

std::unique_ptr<EVP_PKEY, KeyFree> load_key(const std::string& path, bool& asked_passphrase) {
  std::string pem = read_file(path);
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, no_passphrase, &asked_passphrase);
  BIO_free(b);
  return std::unique_ptr<EVP_PKEY, KeyFree>(k);
}

std::string serial_of(X509* x) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  char* dec = BN_bn2dec(bn);
  std::string s(dec);
  OPENSSL_free(dec);
  BN_free(bn);
  return s;
}

std::vector<std::pair<std::string, std::string>> name_entries(X509_NAME* name) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    out.emplace_back(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))),
                     std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n)));
    OPENSSL_free(utf8);
  }
  return out;
}

class PortalCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deployment::Settings s = testing::test_deployment();
    s.portal_cert_country = "DE";
    s.portal_cert_state = "Baden-Württemberg";
    s.portal_cert_city = "Stuttgart";
    deployment::install(s);
  }
  void TearDown() override { deployment::install(testing::test_deployment()); }
};

TEST_F(PortalCertTest, CertificateCarriesTheFixedIdentityAndMatchesItsKey) {
  std::time_t before = std::time(nullptr);
  CertFiles files = createCert();
  std::time_t after = std::time(nullptr);

  EXPECT_EQ(std::filesystem::path(files.certPath).parent_path(), portal_tmpdir());
  EXPECT_EQ(std::filesystem::path(files.keyPath).parent_path(), portal_tmpdir());
  for (const std::string& path : {files.certPath, files.keyPath}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
  }

  auto cert = load_cert(files.certPath);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_1);
  EXPECT_EQ(X509_get_ext_count(cert.get()), 0);
  EXPECT_EQ(serial_of(cert.get()), "1000");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  std::vector<std::pair<std::string, std::string>> expected{
      {"C", "DE"},          {"ST", "Baden-Württemberg"},          {"L", "Stuttgart"},
      {"O", "ORVO Studio"}, {"OU", "Auto-generated Certificate"}, {"CN", "10.0.0.1"},
  };
  EXPECT_EQ(name_entries(X509_get_subject_name(cert.get())), expected);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);

  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);

  // Not before is "now"; not after 315360000 s later (one more if the clock
  // ticked between the two settings).
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
  long span = days * 86400L + seconds;
  EXPECT_TRUE(span == 315360000L || span == 315360001L) << span;
  // X509_cmp_time: -1 when the certificate's time is earlier or equal, 1 when later.
  std::time_t just_before = before - 1;
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert.get()), &just_before), 1);
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert.get()), &after), -1);

  std::string key_pem = read_file(files.keyPath);
  EXPECT_NE(key_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  bool asked = false;
  auto key = load_key(files.keyPath, asked);
  ASSERT_TRUE(key);
  EXPECT_FALSE(asked);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);  // self-signed with that key
}

TEST_F(PortalCertTest, EveryCallMakesANewKeyAndTwoNewFiles) {
  CertFiles first = createCert();
  CertFiles second = createCert();
  std::set<std::string> paths{first.certPath, first.keyPath, second.certPath, second.keyPath};
  EXPECT_EQ(paths.size(), 4u);

  auto c1 = load_cert(first.certPath);
  auto c2 = load_cert(second.certPath);
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(serial_of(c1.get()), "1000");
  EXPECT_EQ(serial_of(c2.get()), "1000");
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(c1.get()), X509_get0_pubkey(c2.get())), 1);
  // The first pair is still in place.
  EXPECT_TRUE(std::filesystem::exists(first.certPath));
  EXPECT_TRUE(std::filesystem::exists(first.keyPath));
}

TEST_F(PortalCertTest, FailuresRaiseCertError) {
  // A country that is no two-letter code cannot be put in the subject; the
  // error comes before any file is made.
  deployment::Settings s = testing::test_deployment();
  s.portal_cert_country = "DEU";
  deployment::install(s);
  auto files_before = files_in(portal_tmpdir());
  EXPECT_THROW(createCert(), CertError);
  EXPECT_EQ(files_in(portal_tmpdir()), files_before);

  // No temporary directory to write to.
  deployment::install(testing::test_deployment());
  std::string saved = std::getenv("TMPDIR");
  ::setenv("TMPDIR", (portal_tmpdir() / "missing").c_str(), 1);
  EXPECT_THROW(createCert(), CertError);
  ::setenv("TMPDIR", saved.c_str(), 1);
}

// A file that cannot be made, written or closed: the real error, and no
// file of the failed call stays behind.
TEST_F(PortalCertTest, FileErrorsRaiseTheRealErrorAndLeaveNoFile) {
  using Op = file_io::FaultInjectingEnv::Op;
  struct Case {
    Op op;
    int nth;
    int error;
    const char* step;
  };
  const Case cases[] = {
      {Op::kOpen, 2, EMFILE, "temporary file: "}, {Op::kWrite, 1, EIO, "writing "}, {Op::kWrite, 2, ENOSPC, "writing "},
      {Op::kClose, 1, ENOSPC, "closing "},        {Op::kClose, 2, EIO, "closing "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.step) + std::to_string(tc.nth));
    const auto files_before = files_in(portal_tmpdir());
    file_io::FaultInjectingEnv faults;
    file_io::ScopedEnv scoped(faults);
    faults.fail(tc.op, tc.nth, tc.error);
    try {
      createCert();
      ADD_FAILURE() << "no error";
    } catch (const CertError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind(std::string("createCert: ") + tc.step, 0), 0u) << what;
      EXPECT_TRUE(what.ends_with(std::strerror(tc.error))) << what;
    }
    EXPECT_EQ(files_in(portal_tmpdir()), files_before);
  }
}

}  // namespace
}  // namespace zembra::portal
