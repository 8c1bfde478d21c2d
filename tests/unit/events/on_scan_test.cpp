/*
 * Checks OnScan, which opens the sensors, runs the fast scan and queues either SCANNED or CANCEL.
 * The scanner is a simulated one behind a fault-injecting layer: FaultPlan makes chosen calls fail
 * or throw, and its journal shows which calls were made and in what order. Each run is judged by
 * the journal, the log, the queued events and the sensor state together. FaultPlan and the scanner
 * in shared_state are shared by the whole process, so they must be put back between runs.
 */
#include "events/on_scan.h"

#include <gtest/gtest.h>

#include "core/shared_state.h"
#include "device/utils.h"
#include "event_fixture.h"
#include "sim/fault_injecting.h"
#include "sim/fault_plan.h"
#include "sim/simulated_scanner.h"

namespace zembra::events {
namespace {

using device::Fault;
using device::FaultPlan;
using evtest::EventsTest;
using evtest::run_direct;
using evtest::with;

class OnScanTest : public EventsTest {
 protected:
  void SetUp() override {
    EventsTest::SetUp();
    ASSERT_TRUE(utils::init_scanner());
    // Gives each test closed sensors, and the journal is cleared afterwards so that this call does
    // not count as the handler's.
    shared_state::get_scanner()->closeSensors();
    FaultPlan::instance().clear_journal();
  }
  // Reaches through the fault layer to the simulator, since the state is read from the simulator
  // itself. An unexpected scanner type throws rather than returning false, which would pass for
  // closed sensors.
  bool sensors_open() {
    auto layer = std::dynamic_pointer_cast<device::FaultInjectingScanner>(shared_state::get_scanner());
    auto scanner = layer ? std::dynamic_pointer_cast<device::SimulatedScanner>(layer->target()) : nullptr;
    if (!scanner) throw std::logic_error("no simulated scanner");
    return scanner->sensors_open();
  }
};

TEST_F(OnScanTest, OutcomesOfTheCapture) {
  struct Case {
    const char* name;
    const char* fault_call;
    Fault fault;
    bool stopped;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
    std::vector<EventType> queued;
    bool sensors_open;
  };
  // An empty fault_call means that no fault is set. Sensors are closed again on both failure
  // paths, but stay open after a good capture, even for a stopped transaction, which then queues
  // nothing.
  const std::vector<Case> cases = {
      {"capture handed on",
       "",
       {},
       false,
       {"scanner.openSensors()", "scanner.fastScan()"},
       {"INFO Starting fast scan", "INFO Fast scan finished"},
       {EventType::SCANNED},
       true},
      {"sensors do not open",
       "scanner.openSensors",
       Fault::fail(),
       false,
       {"scanner.openSensors()", "scanner.closeSensors()"},
       {"INFO Starting fast scan", "ERROR Failed to open sensors"},
       {EventType::CANCEL},
       false},
      {"capture fails",
       "scanner.fastScan",
       Fault::fail(),
       false,
       {"scanner.openSensors()", "scanner.fastScan()", "scanner.closeSensors()"},
       {"INFO Starting fast scan", "ERROR Failed to do fast scan"},
       {EventType::CANCEL},
       false},
      {"stopped meanwhile: the flag is read only after the capture",
       "",
       {},
       true,
       {"scanner.openSensors()", "scanner.fastScan()"},
       {"INFO Starting fast scan", "INFO Fast scan finished"},
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults stay set until cleared, so the openSensors failure would otherwise spoil the cases
    // after it.
    FaultPlan::instance().clear();
    FaultPlan::instance().clear_journal();
    log.clear();
    if (*c.fault_call) FaultPlan::instance().set(c.fault_call, c.fault);
    auto trans = scan_trans();
    trans->stopped = c.stopped;

    run_direct<OnScan>(with(trans));

    EXPECT_EQ(journal(), c.calls);
    EXPECT_EQ(log.lines(), c.lines);
    auto queued = drain();
    EXPECT_EQ(types(queued), c.queued);
    // Compares pointers: the queued event must carry this same transaction object, not an equal
    // one.
    for (const auto& e : queued) EXPECT_EQ(e->args().trans, trans);
    EXPECT_EQ(sensors_open(), c.sensors_open);
    // Two cases end with open sensors, and the next must start closed. The journal entry this
    // leaves is cleared at the top of the loop.
    shared_state::get_scanner()->closeSensors();
  }
}

TEST_F(OnScanTest, WithoutATransactionOnlyACancelWithoutOneIsQueued) {
  run_direct<OnScan>(with(nullptr));
  EXPECT_TRUE(journal().empty()) << "the scanner is not touched";
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR Transaction is null"});
  auto queued = drain();
  ASSERT_EQ(types(queued), std::vector{EventType::CANCEL});
  EXPECT_EQ(queued[0]->args().trans, nullptr);
}

TEST_F(OnScanTest, ErrorsEscapeWithNothingQueued) {
  // Unlike Fault::fail(), which the handler sees as an ordinary failure and answers with CANCEL,
  // this one throws out of the call and through the handler, so no CANCEL is queued.
  FaultPlan::instance().set("scanner.fastScan", Fault::raise("sensor bus reset"));
  EXPECT_THROW(run_direct<OnScan>(with(scan_trans())), device::SimulatedFault);
  EXPECT_TRUE(drain().empty());

  shared_state::set_scanner(nullptr);
  EXPECT_THROW(run_direct<OnScan>(with(scan_trans())), std::runtime_error) << "no scanner object";
  EXPECT_TRUE(drain().empty());
}

}  // namespace
}  // namespace zembra::events
