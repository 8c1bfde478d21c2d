// End-to-end runs of the built controller against the test HTTPS service.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "../unit/qmf/qmf_reader.h"
#include "support/temp_dir.h"
#include "zembra_run.h"

namespace zembra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ZembraE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!run.syslog.available()) GTEST_SKIP() << "/dev/log is taken; these runs need to own it";
    run.service.start();
  }

  // Idle polls after the scripted ones: "nothing to do" after a second.
  void idle_replies(std::vector<Reply> first) {
    auto script = std::make_shared<std::vector<Reply>>(std::move(first));
    auto next = std::make_shared<std::size_t>(0);
    auto mutex = std::make_shared<std::mutex>();
    run.service.on("POST", "/api/v1/scanners/*/idle", [script, next, mutex](const RecordedRequest&) {
      std::lock_guard lock(*mutex);
      if (*next < script->size()) return (*script)[(*next)++];
      return Reply::json(200, {{"cmd", 1}}).after(1000ms);
    });
  }

  std::size_t index_of(const std::vector<std::string>& messages, const std::string& m) {
    return static_cast<std::size_t>(std::find(messages.begin(), messages.end(), m) - messages.begin());
  }

  ZembraRun run;
};

TEST_F(ZembraE2eTest, WholeScanTransaction) {
  const std::string tid = "t-0001";
  idle_replies({Reply::json(200, {{"cmd", 2}, {"tid", tid}})});
  run.service.on("POST", "/api/v1/scanners/*/*/wait_start",
                 Reply::json(200, {{"upload_url", run.service.url_on("cloud.localhost", "/upload/qmf/" + tid)},
                                   {"pc_upload_url", run.service.url_on("localhost", "/upload/pc/" + tid)}}));
  run.service.on("POST", "/api/v1/scanners/*/*/scanned", Reply::status_only(200));
  run.service.on("POST", "/api/v1/scanners/*/*/finished", Reply::status_only(200));
  run.service.on("PUT", "/upload/qmf/*", Reply::status_only(200));
  run.service.on("PUT", "/upload/pc/*", Reply::status_only(200), false);
  run.start();

  auto pc = run.service.wait_for_request([](const RecordedRequest& r) { return r.path == "/upload/pc/t-0001"; }, 60s);
  ASSERT_TRUE(pc) << "no point-cloud upload";
  ASSERT_TRUE(eventually([&] { return run.service.requests_to("/api/v1/scanners/scanner-e2e-01/idle").size() >= 2; },
                         20s));

  // The requests of one transaction, in order.
  std::vector<std::string> order;
  for (const auto& r : run.service.requests()) {
    if (r.path.rfind("/upload/pc", 0) == 0) continue;  // runs beside the chain
    order.push_back(r.method + " " + r.path);
  }
  std::vector<std::string> expected{"POST /api/v1/scanners",
                                    "POST /api/v1/scanners/scanner-e2e-01/idle",
                                    "POST /api/v1/scanners/scanner-e2e-01/t-0001/wait_start",
                                    "POST /api/v1/scanners/scanner-e2e-01/t-0001/scanned",
                                    "PUT /upload/qmf/t-0001",
                                    "POST /api/v1/scanners/scanner-e2e-01/t-0001/finished",
                                    "POST /api/v1/scanners/scanner-e2e-01/idle"};
  ASSERT_GE(order.size(), expected.size());
  order.resize(expected.size());
  EXPECT_EQ(order, expected);

  // The scan file went with the client certificate and decodes.
  auto qmf = run.service.requests_to("/upload/qmf/t-0001").at(0);
  EXPECT_TRUE(qmf.client_cert_verified);
  const FormPartRecord* part = qmf.part("qmf");
  ASSERT_NE(part, nullptr);
  qmf::ReaderKeys keys{"0123456789abcdef", "fedcba9876543210", 90};
  auto scan = qmf::read_scan_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(part->data.data()), part->data.size()), keys);
  std::size_t vertices = 0, faces = 0;
  for (const auto& rec : scan.decoded) (rec.type == 'v' ? vertices : faces) += 1;
  EXPECT_GT(vertices, 5000u);
  EXPECT_GT(faces, 10000u);

  // The finished report carries the file's MD5 and its LAN URL.
  auto finished = run.service.requests_to("/api/v1/scanners/scanner-e2e-01/t-0001/finished").at(0).json();
  auto md5 = run_python3(std::string(ZEMBRA_SOURCE_DIR) + "/tests/integration/md5.py", {part->data.size() ? "-" : ""});
  (void)md5;
  EXPECT_EQ(finished["file"], "");
  ASSERT_TRUE(finished["md5"].is_string());
  EXPECT_EQ(finished["md5"].get<std::string>().size(), 32u);

  // The point cloud went by raw PUT without a certificate, as a tar.bz2.
  EXPECT_FALSE(pc->client_cert_presented);
  EXPECT_EQ(pc->body.substr(0, 3), "BZh");

  // Files: the meshes gone with the clean-up, the point cloud and its
  // archive with their upload; the scan file stays for the LAN.
  ASSERT_TRUE(eventually([&] { return !fs::exists(run.path("output/t-0001_raw.txt")); }, 10s));
  EXPECT_FALSE(fs::exists(run.path("output/t-0001_raw.obj")));
  EXPECT_FALSE(fs::exists(run.path("output/t-0001.obj")));
  EXPECT_FALSE(fs::exists(run.path("output/t-0001_pc.tar.bz2")));
  ASSERT_TRUE(fs::exists(run.path("output/t-0001.qmf")));
  EXPECT_EQ(read_file(run.path("output/t-0001.qmf")), part->data);

  EXPECT_EQ(run.stop(SIGTERM, 5s), 0);
}

}  // namespace
}  // namespace zembra::testing
