#include "controller/output_cleanup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zembra::controller {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OutputCleanupTest, RemovesTemporaryAndIntermediateFilesAndWhatHasExpired) {
  testing::TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  auto make = [&](const std::string& name, std::chrono::seconds age) {
    std::ofstream(dir / name) << "x";
    fs::last_write_time(dir / name, now - age);
  };
  make("fresh.qmf", 10s);
  make("almost.qmf", 899s);
  make("expired.qmf", 901s);
  make(".t-1.qmf.0a1b2c3d4e5f.tmp", 1s);  // the encoder's, cut short
  make("t-1_raw.obj", 1s);
  make("t-1.obj", 1s);
  make("t-1_raw.txt", 1s);
  make("t-1_pc.tar.bz2", 1s);
  fs::create_directory(dir / "kept_dir.obj");
  fs::create_symlink(dir / "fresh.qmf", dir / "link.tmp");

  EXPECT_EQ(remove_leftovers(dir.path(), 900s, now), 6u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"almost.qmf", "fresh.qmf", "kept_dir.obj", "link.tmp"}));
}

TEST(OutputCleanupTest, AMissingDirectoryRemovesNothing) {
  testing::TempDir dir;
  EXPECT_EQ(remove_leftovers(dir / "none", 900s), 0u);
}

}  // namespace
}  // namespace zembra::controller
