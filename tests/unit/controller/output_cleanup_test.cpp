#include "controller/output_cleanup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/event.h"
#include "core/handler.h"
#include "core/transaction.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zembra::controller {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A file's status-change time cannot be set back, so the sweep is run at
// chosen moments after the files were made instead.
TEST(OutputCleanupTest, RemovesTemporaryAndIntermediateFilesAndWhatHasExpired) {
  testing::TempDir dir;
  for (const char* name : {"t-2.qmf", "copied.qmf", ".t-1.qmf.0a1b2c3d4e5f.tmp", "t-1_raw.obj", "t-1.obj",
                           "t-1_raw.txt", "t-1_pc.tar.bz2", "notes.txt"}) {
    std::ofstream(dir / name) << "x";
  }
  // Copied in with its old modification time: the file server offers it, as
  // it ages files by their status-change time.
  fs::last_write_time(dir / "copied.qmf", fs::file_time_type::clock::now() - 3600s);
  fs::create_directory(dir / "kept_dir.obj");
  fs::create_symlink(dir / "t-2.qmf", dir / "link.tmp");
  const auto made = Clock::now();

  Sweep sweep = sweep_output(dir.path(), 900s, made + 1s);
  EXPECT_EQ(sweep.removed, 5u);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"copied.qmf", "kept_dir.obj", "link.tmp", "notes.txt", "t-2.qmf"}));
  std::vector<std::string> kept;
  for (const KeptScanFile& f : sweep.scan_files) {
    kept.push_back(f.path.filename().string());
    EXPECT_EQ(f.path.parent_path(), dir.path());
    EXPECT_LE(f.offered_for, 899s);
    EXPECT_GT(f.offered_for, 898s);
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"copied.qmf", "t-2.qmf"})) << "scan files only";

  // A clock behind the files' times: they are kept, for no longer than a
  // new file would be.
  sweep = sweep_output(dir.path(), 900s, made - 24h * 365);
  EXPECT_EQ(sweep.removed, 0u);
  ASSERT_EQ(sweep.scan_files.size(), 2u);
  for (const KeptScanFile& f : sweep.scan_files) EXPECT_EQ(f.offered_for, 900s);

  EXPECT_EQ(sweep_output(dir.path(), 900s, made + 899s).removed, 0u) << "still offered";
  sweep = sweep_output(dir.path(), 900s, made + 901s);
  EXPECT_EQ(sweep.removed, 3u);
  EXPECT_TRUE(sweep.scan_files.empty());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"kept_dir.obj", "link.tmp"}));
}

TEST(OutputCleanupTest, AMissingDirectoryRemovesNothing) {
  testing::TempDir dir;
  Sweep sweep = sweep_output(dir / "none", 900s);
  EXPECT_EQ(sweep.removed, 0u);
  EXPECT_TRUE(sweep.scan_files.empty());
}

// A scan file left by a killed run is deleted when its offer ends, as the
// scan's own deletion job would have done.
TEST(OutputCleanupTest, KeptScanFilesAreDeletedWhenTheirOfferEnds) {
  testing::TempDir dir;
  std::ofstream(dir / "k-1.qmf") << "scan";
  const auto made = std::chrono::steady_clock::now();
  Sweep sweep = sweep_output(dir.path(), 1s);
  ASSERT_EQ(sweep.scan_files.size(), 1u);

  auto queue = Handler::create();
  schedule_deletions(*queue, "scanner-1", sweep.scan_files);
  EXPECT_EQ(queue->get_event(0.5), nullptr) << "not before the offer ends";
  EventPtr event = queue->get_event(3);
  ASSERT_NE(event, nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - made, 900ms);
  EXPECT_EQ(event->type(), EventType::BG_DELETE_QMF);
  auto trans = std::dynamic_pointer_cast<ScanTransaction>(event->args().trans);
  ASSERT_NE(trans, nullptr);
  EXPECT_EQ(trans->scanner_id, "scanner-1");
  EXPECT_EQ(trans->tid, "k-1");
  EXPECT_EQ(trans->qmf_file_path, (dir / "k-1.qmf").string());

  event->execute();  // on a thread of its own
  for (int i = 0; i < 200 && fs::exists(dir / "k-1.qmf"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(dir / "k-1.qmf"));
}

// Each kept file's line says when it goes, the moment rounded up as the
// delay is; the clock's "now" is the given one.
TEST(OutputCleanupTest, EachKeptScanFileIsLoggedWithItsRemovalTime) {
  auto queue = Handler::create();
  testing::LogCapture logs;
  schedule_deletions(*queue, "scanner-1", {{"output/a.qmf", 1250ms}, {"output/b.qmf", 2000ms}},
                     make_local_time(2026, 12, 31, 23, 59, 59, 500000));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "INFO Keep scan file output/a.qmf until 2027-01-01 00:00:01, removed in 2 seconds",
                              "INFO Keep scan file output/b.qmf until 2027-01-01 00:00:02, removed in 2 seconds"}));
  // Both delayed pushes end before the queue does.
  for (int i = 0; i < 2; ++i) EXPECT_NE(queue->get_event(5), nullptr);
}

}  // namespace
}  // namespace zembra::controller
