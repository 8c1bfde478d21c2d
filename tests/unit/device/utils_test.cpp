/*
 * Checks four device helpers: the search for crash reports, the session key, the choice of an IP
 * address and the conversion of an OBJ mesh to QMF. The tests share no fixture, and only the
 * conversion depends on global state, the deployment it installs first. Its output is decoded
 * again by the test's own QMF reader.
 */
#include "device/utils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "../qmf/qmf_reader.h"
#include "core/deployment.h"
#include "device/platform.h"
#include "support/temp_dir.h"
#include "support/test_deployment.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(CrashReportTest, OnlyARegularFileWithTheControllersPrefixCounts) {
  TempDir dir;
  EXPECT_FALSE(utils::detail::has_crash_report_in(dir / "missing")) << "no directory, no report";
  EXPECT_FALSE(utils::detail::has_crash_report_in(dir.path()));
  // Three near misses come first: a regular file with another prefix, a directory with the right
  // one, and a link with the right one. The link leads to a regular file, so following it would
  // wrongly count as a report.
  write_file(dir / "_usr_bin_other.crash", "x");
  fs::create_directory(dir / "_usr_orvo_zembra.dir");
  write_file(dir / "target", "x");
  fs::create_symlink(dir / "target", dir / "_usr_orvo_zembra.link.crash");
  EXPECT_FALSE(utils::detail::has_crash_report_in(dir.path()));
  write_file(dir / "_usr_orvo_zembra.1000.crash", "x");
  EXPECT_TRUE(utils::detail::has_crash_report_in(dir.path()));
}

TEST(SessionKeyTest, FreshHexKeysFromTheSecureSource) {
  std::string a = device::platform::random_session_key(), b = device::platform::random_session_key();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  // Sixteen hex digits span 64 bits, so two uniform keys agree by chance once in 2^64 runs.
  EXPECT_NE(a, b);
}

TEST(IpAddressTest, IsAnIpv4TextOrNone) {
  auto ip = device::platform::get_ip_addr();
  // A host may have no address to offer, and the test then passes without checking one.
  if (ip) {
    in_addr addr;
    EXPECT_EQ(::inet_pton(AF_INET, ip->c_str(), &addr), 1) << *ip;
    EXPECT_NE(ip->rfind("127.", 0), 0u) << "loopback is skipped";
  }
}

TEST(ConvertToQmfTest, EncodesTheMeshWithTheDeploymentKeys) {
  TempDir dir;
  deployment::install(testing::test_deployment());
  // Two vertices and one face make three records, so the face is decoded[2].
  testing::write_file(dir / "m.obj", "v 1.0 2.0 3.0\nv 1.125 0.875 3.0\nf 1 2 1\n");
  device::platform::convert_to_qmf((dir / "m.obj").string(), (dir / "m.qmf").string());
  // The two keys and the number must match those of test_deployment(), with which the file was
  // encoded.
  auto file = zembra::testing::qmf::read_scan_file(dir / "m.qmf", {"0123456789abcdef", "fedcba9876543210", 90});
  ASSERT_EQ(file.decoded.size(), 3u);
  EXPECT_EQ(file.decoded[2].type, 'f');
  EXPECT_THROW(device::platform::convert_to_qmf((dir / "none.obj").string(), (dir / "n.qmf").string()), std::exception);
  EXPECT_FALSE(fs::exists(dir / "n.qmf"));
}

}  // namespace
}  // namespace zembra
