#include "events/on_cleanup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "event_fixture.h"
#include "events/on_check_transaction.h"
#include "events/on_timeout.h"

namespace zembra::events {
namespace {

namespace fs = std::filesystem;
using evtest::EventsTest;
using evtest::run_direct;
using evtest::with;
using testing::write_file;

class OnCleanupTest : public EventsTest {};

TEST_F(OnCleanupTest, ClosesTheScanRecordRemovingBothMeshesAndLeavingTheOtherFiles) {
  auto trans = scan_trans("abc");
  trans->raw_file_path = "output/abc_raw.obj";
  trans->local_file_path = "output/abc.obj";
  trans->pc_file_path = "output/abc_raw.txt";
  trans->qmf_file_path = "output/abc.qmf";
  for (const char* f : {"output/abc_raw.obj", "output/abc.obj", "output/abc_raw.txt", "output/abc.qmf"}) {
    write_file(f, "x");
  }
  queue->push_event(std::make_shared<OnTimeout>(with(trans)));

  run_direct<OnCleanup>(with(trans));

  EXPECT_TRUE(trans->stopped);
  EXPECT_FALSE(fs::exists("output/abc_raw.obj"));
  EXPECT_FALSE(fs::exists("output/abc.obj"));
  EXPECT_TRUE(fs::exists("output/abc_raw.txt")) << "the point cloud belongs to its own job";
  EXPECT_TRUE(fs::exists("output/abc.qmf")) << "the scan file belongs to its own job";
  auto queued = drain();
  ASSERT_EQ(types(queued), std::vector{EventType::IDLE}) << "the waiting time-out is dropped";
  EXPECT_EQ(queued[0]->args().trans, nullptr);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG Cleanup transaction abc"});
}

TEST_F(OnCleanupTest, RecordsWithoutFilesAndNoRecordAtAll) {
  struct Case {
    const char* name;
    std::shared_ptr<Transaction> trans;
    std::vector<std::string> lines;
  };
  auto unnamed = scan_trans("t-9");  // cancelled before any file was named
  auto gone = scan_trans("t-8");     // named, but neither file is there
  gone->raw_file_path = "output/t-8_raw.obj";
  gone->local_file_path = "output/t-8.obj";
  const std::vector<Case> cases = {
      {"scan record without paths", unnamed, {"DEBUG Cleanup transaction t-9"}},
      {"scan record whose files are gone", gone, {"DEBUG Cleanup transaction t-8"}},
      {"VPN job with an empty tid", std::make_shared<GenericTransaction>("dev-1", ""), {"DEBUG Cleanup transaction "}},
      {"no record", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    run_direct<OnCleanup>(with(c.trans));
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_EQ(types(drain()), std::vector{EventType::IDLE});
  }
  EXPECT_TRUE(unnamed->stopped);
  EXPECT_TRUE(gone->stopped);
}

TEST_F(OnCleanupTest, TheFirstOfTwoQueuedCleanupsDropsTheSecondAndEverythingBehindIt) {
  queue->push_event(std::make_shared<OnCleanup>());
  queue->push_event(std::make_shared<OnCleanup>());
  queue->push_event(std::make_shared<OnCheckTransaction>(with(scan_trans())));

  EventPtr first = queue->get_event(0);
  first->execute();

  EXPECT_EQ(types(drain()), std::vector{EventType::IDLE});
}

TEST_F(OnCleanupTest, AFailingRemovalEscapesBeforeTheQueueIsTouched) {
  auto trans = scan_trans("abc");
  trans->raw_file_path = "output/abc_raw.obj";
  trans->local_file_path = "output/abc.obj";
  write_file("output/abc_raw.obj/inside", "a directory that cannot be removed as a file");
  write_file("output/abc.obj", "x");
  queue->push_event(std::make_shared<OnCheckTransaction>(with(trans)));

  EXPECT_THROW(run_direct<OnCleanup>(with(trans)), fs::filesystem_error);

  EXPECT_TRUE(trans->stopped);
  EXPECT_TRUE(fs::exists("output/abc.obj")) << "the reduced mesh is not tried after the raw one failed";
  EXPECT_EQ(types(drain()), std::vector{EventType::CHECK_TRANS}) << "queue untouched, no idle queued";
}

}  // namespace
}  // namespace zembra::events
