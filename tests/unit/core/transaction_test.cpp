/*
 * Checks what closing a transaction does to its record and to the files on disk. The fixture
 * supplies a temporary directory, a record and a map from file names to full paths; a test fills
 * in path fields, creates files, calls close and looks at what is left. Close marks the record
 * stopped first, then removes the raw mesh and after it the reduced one.
 */
#include "core/transaction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/temp_dir.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

class ScanTransactionTest : public ::testing::Test {
 protected:
  // Only builds path strings; no file exists until a test writes it.
  ScanTransactionTest() : trans("scanner-1", "t42") {
    for (const char* name : {"t42_raw.obj", "t42.obj", "t42_raw.txt", "t42.qmf", "t42_pc.tar.bz2"}) {
      paths[name] = (dir / name).string();
    }
  }
  // Sets the five path fields without creating files, so a test decides which of the named files
  // are missing.
  void fill_all() {
    trans.raw_file_path = paths["t42_raw.obj"];
    trans.local_file_path = paths["t42.obj"];
    trans.pc_file_path = paths["t42_raw.txt"];
    trans.qmf_file_path = paths["t42.qmf"];
    trans.zip_pc_file_path = paths["t42_pc.tar.bz2"];
  }

  TempDir dir;
  ScanTransaction trans;
  std::map<std::string, std::string> paths;
};

TEST_F(ScanTransactionTest, StartsEmpty) {
  EXPECT_EQ(trans.scanner_id, "scanner-1");
  EXPECT_EQ(trans.tid, "t42");
  // An optional counts as true once it holds a value, even an empty string, so this finds any
  // field that is set.
  EXPECT_FALSE(trans.upload_url || trans.pc_upload_url || trans.cloud_file_path || trans.raw_file_path ||
               trans.local_file_path || trans.pc_file_path || trans.qmf_file_path || trans.zip_pc_file_path ||
               trans.file_md5);
  EXPECT_FALSE(trans.scanned);
  EXPECT_FALSE(trans.stopped);
}

TEST_F(ScanTransactionTest, CloseOnAFreshRecordOnlyStops) {
  write_file(paths["t42_raw.obj"], "v 0 0 0\n");
  trans.close();
  EXPECT_TRUE(trans.stopped);
  EXPECT_TRUE(fs::exists(paths["t42_raw.obj"])) << "no path set, nothing touched";
}

TEST_F(ScanTransactionTest, CloseRemovesOnlyTheTwoMeshesAndCanRunTwice) {
  fill_all();
  for (auto& [name, path] : paths) write_file(path, name);
  trans.close();
  EXPECT_TRUE(trans.stopped);
  EXPECT_FALSE(fs::exists(paths["t42_raw.obj"]));
  EXPECT_FALSE(fs::exists(paths["t42.obj"]));
  for (const char* kept : {"t42_raw.txt", "t42.qmf", "t42_pc.tar.bz2"}) {
    EXPECT_TRUE(fs::exists(paths[kept])) << kept;
  }
  // The paths are still set but both meshes are gone, so the second run must accept missing files.
  EXPECT_NO_THROW(trans.close());
  EXPECT_TRUE(trans.stopped);
  EXPECT_EQ(*trans.raw_file_path, paths["t42_raw.obj"]) << "paths stay for later events";
}

TEST_F(ScanTransactionTest, MissingReducedMeshIsNoError) {
  fill_all();
  write_file(paths["t42_raw.obj"], "x");
  EXPECT_NO_THROW(trans.close());
  EXPECT_FALSE(fs::exists(paths["t42_raw.obj"]));
}

TEST_F(ScanTransactionTest, EmptyPathIsSkipped) {
  // An empty string is a set path, unlike no path at all. It must be passed over without keeping
  // the second mesh from removal.
  trans.raw_file_path = "";
  trans.local_file_path = paths["t42.obj"];
  write_file(paths["t42.obj"], "x");
  trans.close();
  EXPECT_FALSE(fs::exists(paths["t42.obj"]));
}

TEST_F(ScanTransactionTest, FailedRemovalEscapesAfterStoppingAndSkipsTheSecondFile) {
  // A non-empty directory at the raw mesh's path cannot be removed.
  fs::create_directories(dir / "t42_raw.obj" / "inside");
  fill_all();
  write_file(paths["t42.obj"], "x");
  EXPECT_THROW(trans.close(), fs::filesystem_error);
  // The flag is set although close threw, so it is set before the removals. The reduced mesh
  // survives because the exception leaves close before its turn.
  EXPECT_TRUE(trans.stopped);
  EXPECT_TRUE(fs::exists(paths["t42.obj"]));
}

TEST(GenericTransactionTest, HoldsItsIdentityAndCloseChangesNothing) {
  GenericTransaction trans("scanner-1", "");
  EXPECT_EQ(trans.tid, "");
  EXPECT_EQ(trans.results, "");
  trans.results = nlohmann::json::array({nlohmann::json::array({1, 2}), "./configs/calibration/icp_revise.ini"});
  trans.close();
  EXPECT_EQ(trans.results[1], "./configs/calibration/icp_revise.ini");
}

}  // namespace
}  // namespace zembra
