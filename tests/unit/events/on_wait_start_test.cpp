/*
 * Checks the step in which OnWaitStart starts the scanner, polls the service for the start signal
 * and stores the upload URLs in the transaction. A reply with an upload URL queues SCAN; a
 * refusal, a missing URL or a scanner that does not start queues CANCEL. A stop during the poll,
 * or a poll that throws, queues nothing. Every test runs the event directly and then reads the
 * queue, the log and the transaction.
 */
#include "events/on_wait_start.h"

#include <gtest/gtest.h>

#include "cloud/errors.h"
#include "event_fixture.h"
#include "sim/fault_plan.h"

namespace zembra::events {
namespace {

using device::Fault;
using device::FaultPlan;
using evtest::CloudEventsTest;
using evtest::run_direct;
using evtest::with;
using testing::Reply;

// The ids are those of scan_trans() called without arguments.
constexpr const char* kWaitPath = "/api/v1/scanners/dev-1/t-1/wait_start";

class OnWaitStartTest : public CloudEventsTest {};

// upload_url alone decides between SCAN and CANCEL; pc_upload_url is optional and does not change
// the choice.
TEST_F(OnWaitStartTest, TheStartSignalReply) {
  struct Case {
    const char* name;
    Reply reply;
    EventType next;
    std::optional<std::string> upload_url, pc_upload_url;
    std::vector<std::string> lines;
  };
  // A missing point-cloud URL is logged as "None" and stays unset, while an empty one is logged
  // and stored as an empty string. Without a usable upload_url neither field is stored, even if
  // the other URL was sent.
  const std::vector<Case> cases = {
      {"both URLs",
       Reply::json(200, {{"upload_url", "https://u/q"}, {"pc_upload_url", "https://u/p"}}),
       EventType::SCAN,
       "https://u/q",
       "https://u/p",
       {"INFO Got upload url: https://u/q, pc upload url: https://u/p"}},
      {"no point-cloud URL still starts the capture",
       Reply::json(200, {{"upload_url", "https://u/q"}}),
       EventType::SCAN,
       "https://u/q",
       std::nullopt,
       {"INFO Got upload url: https://u/q, pc upload url: None"}},
      {"an empty point-cloud URL is stored as received",
       Reply::json(200, {{"upload_url", "https://u/q"}, {"pc_upload_url", ""}}),
       EventType::SCAN,
       "https://u/q",
       "",
       {"INFO Got upload url: https://u/q, pc upload url: "}},
      {"no upload URL",
       Reply::json(200, {{"pc_upload_url", "https://u/p"}}),
       EventType::CANCEL,
       std::nullopt,
       std::nullopt,
       {}},
      {"an empty upload URL",
       Reply::json(200, {{"upload_url", ""}, {"pc_upload_url", "https://u/p"}}),
       EventType::CANCEL,
       std::nullopt,
       std::nullopt,
       {}},
      {"refused",
       Reply::text(503, "later"),
       EventType::CANCEL,
       std::nullopt,
       std::nullopt,
       {"WARNING Error: 503 later"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering the path again replaces the reply of the row before.
    service->on("POST", kWaitPath, c.reply);
    log.clear();
    // A new transaction per row, so URLs stored by an earlier row cannot satisfy the checks.
    auto trans = scan_trans();

    run_direct<OnWaitStart>(with(trans));

    auto queued = drain();
    ASSERT_EQ(types(queued), std::vector{c.next});
    EXPECT_EQ(queued[0]->args().trans, trans);
    EXPECT_EQ(trans->upload_url, c.upload_url);
    EXPECT_EQ(trans->pc_upload_url, c.pc_upload_url);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

TEST_F(OnWaitStartTest, TheScannerIsInitialisedBeforeThePoll) {
  service->on("POST", kWaitPath, Reply::json(200, {{"upload_url", "https://u/q"}}));
  // Fails one call only: the first run is cancelled, and the second, with the same transaction,
  // gets its scanner and polls.
  FaultPlan::instance().set("utils.init_scanner", Fault::fail(1));
  auto trans = scan_trans();

  run_direct<OnWaitStart>(with(trans));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR Failed to init scanner"});
  auto queued = drain();
  ASSERT_EQ(types(queued), std::vector{EventType::CANCEL});
  EXPECT_EQ(queued[0]->args().trans, trans);
  EXPECT_TRUE(service->requests().empty()) << "no poll without a scanner";

  run_direct<OnWaitStart>(with(trans));
  EXPECT_EQ(journal(), (std::vector<std::string>{"utils.init_scanner()", "utils.init_scanner()"}));
  // The total over both runs is one request, and it belongs to the second.
  EXPECT_EQ(service->requests().size(), 1u);
}

// The null check comes before the scanner and the service, so both must be untouched; the cancel
// still goes out, with a null transaction.
TEST_F(OnWaitStartTest, WithoutATransactionNothingIsInitialisedOrSent) {
  run_direct<OnWaitStart>(with(nullptr));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR Transaction is null"});
  auto queued = drain();
  ASSERT_EQ(types(queued), std::vector{EventType::CANCEL});
  EXPECT_EQ(queued[0]->args().trans, nullptr);
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(OnWaitStartTest, AStopDuringThePollEndsTheEventSilently) {
  auto trans = scan_trans();
  // Tries a good reply and a refusal, since either would normally queue an event; after a stop
  // neither may.
  for (const Reply& reply : {Reply::json(200, {{"upload_url", "https://u/q"}}), Reply::text(500, "x")}) {
    // The reply is copied into the handler because the route outlives the loop pass; the
    // transaction is declared outside the loop, so a reference is enough.
    service->on("POST", kWaitPath, [&, reply](const testing::RecordedRequest&) {
      trans->stopped = true;  // the cancel of the main loop, while the poll waits
      return reply;
    });
    log.clear();
    run_direct<OnWaitStart>(with(trans));
    EXPECT_TRUE(drain().empty());
    // The first reply does carry a URL, but it must not be stored in a stopped transaction.
    EXPECT_FALSE(trans->upload_url);
    // Only the warning about the refused request may be logged; any other line fails the test.
    for (const auto& line : log.lines()) EXPECT_EQ(line.rfind("WARNING Error", 0), 0u) << line;
  }
}

TEST_F(OnWaitStartTest, APollThatFailsQueuesNothing) {
  service->on("POST", kWaitPath, Reply::drop());
  auto trans = scan_trans();
  // A dropped connection is thrown as TransportError and not turned into a refusal, so the event
  // itself queues no CANCEL.
  EXPECT_THROW(run_direct<OnWaitStart>(with(trans)), TransportError);
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(trans->stopped) << "left to the transaction's time-out";
}

}  // namespace
}  // namespace zembra::events
