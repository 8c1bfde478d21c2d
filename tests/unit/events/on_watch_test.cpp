// OnCheckTransaction and OnTimeout: the watch and the time-out of a scan.
#include <gtest/gtest.h>

#include "core/config.h"
#include "event_fixture.h"
#include "events/on_cancel.h"
#include "events/on_check_transaction.h"
#include "events/on_timeout.h"

namespace zembra::events {
namespace {

using evtest::EventsTest;
using evtest::run_direct;
using evtest::with;

class WatchTest : public EventsTest {};

// One table serves both events, because the watch and the time-out test the same flags in the same
// order and log the same skip lines.
struct FlagCase {
  const char* name;
  bool null_trans;
  bool stopped;
  bool scanned;
  std::vector<std::string> skip_lines;  // empty: the transaction runs on
};

const std::vector<FlagCase> kFlagCases = {
    {"null transaction", true, false, false, {"ERROR Transaction is null"}},
    {"stopped", false, true, false, {"INFO Skip to check, transaction is already stopped"}},
    {"scanned", false, false, true, {"INFO Skip to check, scanning is finished"}},
    {"stopped and scanned: stopped is tested first",
     false,
     true,
     true,
     {"INFO Skip to check, transaction is already stopped"}},
    {"running", false, false, false, {}},
};

// The watch is a chain: while the transaction runs, each pass queues its own successor with a
// delay. Any skip reason breaks the chain, because no successor is queued.
TEST_F(WatchTest, CheckTransactionLogsAndRequeuesItselfOnlyWhileTheTransactionRuns) {
  for (const auto& c : kFlagCases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // The transaction is made even for the null row, where the event is given nullptr in its
    // place.
    auto trans = scan_trans();
    trans->stopped = c.stopped;
    trans->scanned = c.scanned;
    run_direct<OnCheckTransaction>(with(c.null_trans ? nullptr : trans));

    // Delayed and immediate pushes are read separately: the watch may only use the delayed way, so
    // the plain queue must be empty in every row.
    auto delayed = take_delayed();
    EXPECT_TRUE(drain().empty());
    if (!c.skip_lines.empty()) {
      EXPECT_EQ(log.lines(), c.skip_lines);
      EXPECT_TRUE(delayed.empty());
      continue;
    }
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"DEBUG Check if user still in the room", "INFO User is still in the room"}));
    ASSERT_EQ(delayed.size(), 1u);
    EXPECT_EQ(delayed[0].event->type(), EventType::CHECK_TRANS);
    // The delay between passes is the regular interval, not the separate first-check interval.
    EXPECT_EQ(delayed[0].delay_millis, config::CHECK_TRANS_INTERVAL);
    EXPECT_EQ(delayed[0].event->args().trans, trans);
    EXPECT_FALSE(trans->stopped) << "the watch never ends the transaction";
  }
}

// The time-out does not stop the transaction itself: it queues CANCEL and leaves the rest to that
// event. Once the scan is captured it no longer interferes, even if later steps are still running.
TEST_F(WatchTest, TimeoutCancelsOnlyATransactionThatIsNeitherStoppedNorScanned) {
  for (const auto& c : kFlagCases) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto trans = scan_trans();
    trans->stopped = c.stopped;
    trans->scanned = c.scanned;
    run_direct<OnTimeout>(with(c.null_trans ? nullptr : trans));

    auto queued = drain();
    // The time-out is a single shot, so it never queues itself again.
    EXPECT_TRUE(take_delayed().empty());
    if (!c.skip_lines.empty()) {
      EXPECT_EQ(log.lines(), c.skip_lines);
      EXPECT_TRUE(queued.empty());
      continue;
    }
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO Timed out, force to stop transaction"});
    ASSERT_EQ(types(queued), std::vector{EventType::CANCEL});
    EXPECT_EQ(queued[0]->args().trans, trans);
  }
}

// The count adds the first check to the whole intervals that fit after it: 23 by integer division,
// plus 1, gives 24.
TEST_F(WatchTest, AWatchChainGoesOnUntilTheTimeoutCancelsAndThenEnds) {
  auto trans = scan_trans();
  // 24 passes fit before the time-out with the configured intervals.
  ASSERT_EQ((config::TRANS_TIMEOUT_INTERVAL - config::FIRST_CHECK_TRANS_INTERVAL) / config::CHECK_TRANS_INTERVAL + 1,
            24);
  EventPtr watch = std::make_shared<OnCheckTransaction>(with(trans));
  for (int pass = 0; pass < 24; ++pass) {
    watch->execute();
    auto delayed = take_delayed();
    ASSERT_EQ(delayed.size(), 1u);
    // Takes the successor the pass has just queued, so the loop follows the real chain and not the
    // same event 24 times.
    watch = delayed[0].event;
  }
  EXPECT_FALSE(trans->stopped);
  // The time-out is run by hand after the last pass; no real time goes by in this test.
  std::make_shared<OnTimeout>(with(trans))->execute();
  auto cancel = drain();
  ASSERT_EQ(types(cancel), std::vector{EventType::CANCEL});
  // The queued cancel is not executed, so its effect on the flag is imitated here.
  trans->stopped = true;  // as the cancel sets it
  log.clear();
  // This is the pass that was already queued when the cancel came. It finds the flag, logs the
  // skip and queues no successor, which ends the chain.
  watch->execute();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO Skip to check, transaction is already stopped"});
  EXPECT_TRUE(take_delayed().empty());
}

}  // namespace
}  // namespace zembra::events
