#include "events/on_cancel.h"

#include <gtest/gtest.h>

#include "cloud/errors.h"
#include "event_fixture.h"

namespace zembra::events {
namespace {

using evtest::CloudEventsTest;
using evtest::run_direct;
using evtest::with;
using testing::Reply;

constexpr const char* kCancelPath = "/api/v1/scanners/dev-1/t-1/cancel";

class OnCancelTest : public CloudEventsTest {};

TEST_F(OnCancelTest, EachCancelStopsReportsAndHandsTheRecordToTheCleanup) {
  service->on("POST", kCancelPath, Reply::status_only(200));
  auto trans = scan_trans();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    log.clear();
    run_direct<OnCancel>(with(trans));
    EXPECT_TRUE(trans->stopped);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARNING Transaction t-1 is canceled"});
    auto queued = drain();
    ASSERT_EQ(types(queued), std::vector{EventType::CLEANUP});
    EXPECT_EQ(queued[0]->args().trans, trans);
  }
  auto reports = requests_to(kCancelPath);
  ASSERT_EQ(reports.size(), 2u) << "an already stopped transaction is reported again";
  EXPECT_EQ(reports[0].body, "");
  EXPECT_EQ(reports[0].header("Content-type"), "application/json");
}

TEST_F(OnCancelTest, ARefusedReportIsOnlyLogged) {
  service->on("POST", kCancelPath, Reply::text(404, "unknown transaction"));
  auto trans = scan_trans();
  run_direct<OnCancel>(with(trans));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"WARNING Transaction t-1 is canceled", "WARNING Error: 404 unknown transaction",
                                      "WARNING Failed to cancel transaction t-1"}));
  auto queued = drain();
  ASSERT_EQ(types(queued), std::vector{EventType::CLEANUP});
  EXPECT_EQ(queued[0]->args().trans, trans);
}

TEST_F(OnCancelTest, WithoutATransactionOnlyTheCleanupFollows) {
  run_direct<OnCancel>(with(nullptr));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(service->requests().empty());
  auto queued = drain();
  ASSERT_EQ(types(queued), std::vector{EventType::CLEANUP});
  EXPECT_EQ(queued[0]->args().trans, nullptr);
}

TEST_F(OnCancelTest, AFailingReportEscapesWithTheTransactionStoppedButNotCleanedUp) {
  service->on("POST", kCancelPath, Reply::drop());
  auto trans = scan_trans();
  EXPECT_THROW(run_direct<OnCancel>(with(trans)), TransportError);
  EXPECT_TRUE(trans->stopped);
  EXPECT_TRUE(drain().empty());
}

}  // namespace
}  // namespace zembra::events
