#include "events/on_delete_qmf.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "event_fixture.h"

namespace zembra::events {
namespace {

namespace fs = std::filesystem;
using evtest::EventsTest;
using evtest::run_direct;
using evtest::with;
using testing::write_file;

class OnDeleteQmfTest : public EventsTest {};

TEST_F(OnDeleteQmfTest, RemovesTheScanFileEvenAfterTheTransactionEnded) {
  auto trans = scan_trans("abc");
  trans->qmf_file_path = "output/abc.qmf";
  trans->stopped = true;
  write_file("output/abc.qmf", "qmf");
  write_file("output/abd.qmf", "another transaction's file");

  run_direct<OnDeleteQmf>(with(trans));

  EXPECT_FALSE(fs::exists("output/abc.qmf"));
  EXPECT_TRUE(fs::exists("output/abd.qmf"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO Delete QMF file: output/abc.qmf"});
  EXPECT_TRUE(drain().empty());
}

TEST_F(OnDeleteQmfTest, NothingToRemove) {
  struct Case {
    const char* name;
    std::shared_ptr<ScanTransaction> trans;
    std::string line;
  };
  auto gone = scan_trans("abc");
  gone->qmf_file_path = "output/abc.qmf";
  auto empty = scan_trans("abc");
  empty->qmf_file_path = "";
  const std::vector<Case> cases = {
      {"file already gone", gone, "INFO QMF file does not exist, path: output/abc.qmf"},
      {"path never set", scan_trans("abc"), "INFO QMF file does not exist, path: None"},
      {"path empty", empty, "INFO QMF file does not exist, path: "},
      {"no transaction", nullptr, "WARNING Transaction is null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    run_direct<OnDeleteQmf>(with(c.trans));
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    EXPECT_TRUE(drain().empty());
  }
}

}  // namespace
}  // namespace zembra::events
