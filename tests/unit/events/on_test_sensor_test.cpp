// The sensor self-test job: OnTestSensor and OnSensorTested.
#include "events/on_test_sensor.h"

#include <gtest/gtest.h>

#include "device/utils.h"
#include "event_fixture.h"
#include "events/on_sensor_tested.h"
#include "sim/fault_plan.h"

namespace zembra::events {
namespace {

using device::Fault;
using device::FaultPlan;
using evtest::CloudEventsTest;
using evtest::run_direct;
using evtest::with;
using nlohmann::json;
using testing::Reply;

// Built from the two ids given to the transaction in job(), "dev-1" and "s-1"; they have to stay
// in step.
constexpr const char* kReportPath = "/api/v1/scanners/dev-1/test_sensor/s-1/finished";

class SensorTestJobTest : public CloudEventsTest {
 protected:
  std::shared_ptr<GenericTransaction> job() { return std::make_shared<GenericTransaction>("dev-1", "s-1"); }
};

// Runs the job's two steps in turn: OnTestSensor stores the result and queues TESTED, then the
// queued event reports it and queues CLEANUP. A failed test follows the same path as a passed one,
// with the error text as its result.
TEST_F(SensorTestJobTest, TheResultIsStoredAndReportedWhateverTheFlag) {
  const json per_sensor = {{{"index", 0}, {"status", "ok"}}};
  // One row names the device call to fake, the value it gives, the result to be stored and
  // reported, and the exact log lines and device calls.
  struct Case {
    const char* name;
    const char* fault_call;
    Fault fault;
    json result;
    std::vector<std::string> lines;
    std::vector<std::string> calls;
  };
  // A text result is logged without quotes, while the list of sensors is logged as its JSON dump.
  // In the last row the scanner never starts, so testSensors is missing from the calls.
  const std::vector<Case> cases = {
      {"passed",
       "scanner.testSensors",
       Fault::returns({true, per_sensor}),
       per_sensor,
       {"INFO Starting test sensor", "INFO Test sensor finished, result: " + per_sensor.dump()},
       {"utils.init_scanner()", "scanner.testSensors()"}},
      {"failed",
       "scanner.testSensors",
       Fault::returns({false, "sensor 3 silent"}),
       "sensor 3 silent",
       {"INFO Starting test sensor", "ERROR Failed to test sensors",
        "INFO Test sensor finished, result: sensor 3 silent"},
       {"utils.init_scanner()", "scanner.testSensors()"}},
      {"scanner does not come up",
       "utils.init_scanner",
       Fault::fail(),
       "Failed to init scanner",
       {"ERROR Failed to init scanner", "INFO Test sensor finished, result: Failed to init scanner"},
       {"utils.init_scanner()"}},
  };
  service->on("POST", kReportPath, Reply::status_only(200));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the fault of the row before; the journal is cleared after it so that only calls made
    // by the event are compared.
    FaultPlan::instance().clear();
    FaultPlan::instance().set(c.fault_call, c.fault);
    FaultPlan::instance().clear_journal();
    service->clear_requests();
    log.clear();
    auto trans = job();

    run_direct<OnTestSensor>(with(trans));
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_EQ(journal(), c.calls) << "no uninit_scanner on any path";
    EXPECT_EQ(trans->results, c.result);
    auto queued = drain();
    ASSERT_EQ(types(queued), std::vector{EventType::TESTED});
    // The queued event must carry the same transaction object, since the result is passed on
    // through it.
    ASSERT_EQ(queued[0]->args().trans, trans);

    // Executes the event that was really queued instead of building a new one, so the hand-over
    // between the steps is tested too.
    queued[0]->execute();
    auto reports = requests_to(kReportPath);
    ASSERT_EQ(reports.size(), 1u);
    // Compares the whole body, so an extra field would fail as well.
    EXPECT_EQ(reports[0].json(), (json{{"result", c.result}}));
    auto cleanup = drain();
    ASSERT_EQ(types(cleanup), std::vector{EventType::CLEANUP});
    EXPECT_EQ(cleanup[0]->args().trans, trans);
  }
}

TEST_F(SensorTestJobTest, AFailingSelfTestEndsTheJob) {
  // The other rows answer with a flag and a result; this answer has the flag only, so reading the
  // result throws.
  FaultPlan::instance().set("scanner.testSensors", Fault::returns(json::array({true})));  // no result item
  auto trans = job();
  EXPECT_ANY_THROW(run_direct<OnTestSensor>(with(trans)));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO Starting test sensor"});
  // The exception comes before anything is stored or queued, so the result keeps its initial empty
  // value and no report or clean-up follows.
  EXPECT_EQ(trans->results, "");
  EXPECT_TRUE(drain().empty());
}

// A 422 is an answer, not a transport error: it costs two log lines, and the clean-up is queued as
// after an accepted report.
TEST_F(SensorTestJobTest, ARefusedReportIsLoggedAndTheJobStillCleansUp) {
  service->on("POST", kReportPath, Reply::text(422, "bad"));
  auto trans = job();
  // OnSensorTested is run alone here, so the result that OnTestSensor would have stored is set by
  // hand.
  trans->results = "all fine";
  run_direct<OnSensorTested>(with(trans));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"WARNING Error: 422 bad", "ERROR Failed to report test sensor results"}));
  auto queued = drain();
  ASSERT_EQ(types(queued), std::vector{EventType::CLEANUP});
  EXPECT_EQ(queued[0]->args().trans, trans);
}

// Each step checks for the null transaction before it touches the scanner or the service. The
// clean-up is still queued, with a null transaction, once per step.
TEST_F(SensorTestJobTest, WithoutATransactionBothStepsOnlyCleanUp) {
  run_direct<OnTestSensor>(with(nullptr));
  run_direct<OnSensorTested>(with(nullptr));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"ERROR Transaction is null", "ERROR Transaction is null"}));
  auto queued = drain();
  ASSERT_EQ(types(queued), (std::vector{EventType::CLEANUP, EventType::CLEANUP}));
  EXPECT_EQ(queued[0]->args().trans, nullptr);
  EXPECT_EQ(queued[1]->args().trans, nullptr);
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(service->requests().empty());
}

}  // namespace
}  // namespace zembra::events
