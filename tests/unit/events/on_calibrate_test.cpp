// The calibration job: OnCalibrate and OnCalibrated.
#include "events/on_calibrate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/config.h"
#include "core/shared_state.h"
#include "device/utils.h"
#include "event_fixture.h"
#include "events/on_calibrated.h"
#include "sim/fault_plan.h"

namespace zembra::events {
namespace {

namespace fs = std::filesystem;
using device::Fault;
using device::FaultPlan;
using evtest::CloudEventsTest;
using evtest::run_direct;
using evtest::with;
using evtest::zip_entries;
using nlohmann::json;
using testing::Reply;
using testing::write_file;

// The path holds the device id and the transaction id that job() uses, so all three have to change
// together.
constexpr const char* kReportPath = "/api/v1/scanners/dev-1/calibration/c-1/finished";

class CalibrationTest : public CloudEventsTest {
 protected:
  // The scanner is initialised here and the journal then cleared, so journal() shows only what the
  // test itself causes. A failed ASSERT in SetUp keeps the test body from running.
  void SetUp() override {
    CloudEventsTest::SetUp();
    ASSERT_TRUE(utils::init_scanner());
    FaultPlan::instance().clear_journal();
  }
  std::shared_ptr<GenericTransaction> job() { return std::make_shared<GenericTransaction>("dev-1", "c-1"); }
};

// Exactly 16 scores count as success, with 15 and 17 probing both sides of that number. The count
// changes only the log line: the scores and the path are stored, and CALIBED is queued, in every
// case.
TEST_F(CalibrationTest, TheOutcomeIsStoredWhateverTheNumberOfScores) {
  struct Case {
    std::size_t scores;
    std::string line;
  };
  const std::vector<Case> cases = {
      {16, "INFO Calibration finished"},
      {15, "ERROR Failed to do calibration"},
      {17, "ERROR Failed to do calibration"},
      {0, "ERROR Failed to do calibration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scores);
    const std::vector<double> scores(c.scores, 0.75);
    // The simulated scanner call hands back these scores, so the handler sees the chosen count
    // without a real calibration.
    FaultPlan::instance().set("scanner.genReviseMatrix", Fault::returns(scores));
    log.clear();
    auto trans = job();

    run_direct<OnCalibrate>(with(trans));

    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Starting calibration", c.line}));
    EXPECT_EQ(trans->results, (json::array({scores, "./configs/calibration/icp_revise.ini"})));
    auto queued = drain();
    ASSERT_EQ(types(queued), std::vector{EventType::CALIBED});
    // The follow-up event must carry the very same transaction object, since the report step reads
    // the results from it.
    EXPECT_EQ(queued[0]->args().trans, trans);
  }
  // The journal still covers all four runs, as the loop never clears it; none of them may
  // initialise the scanner again.
  for (const auto& call : journal()) EXPECT_EQ(call.find("init_scanner"), std::string::npos) << call;
}

// Each step queues its own CLEANUP with a null transaction, and neither touches the device or the
// service.
TEST_F(CalibrationTest, WithoutATransactionBothStepsOnlyCleanUp) {
  run_direct<OnCalibrate>(with(nullptr));
  run_direct<OnCalibrated>(with(nullptr));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"ERROR Transaction is null", "ERROR Transaction is null"}));
  auto queued = drain();
  ASSERT_EQ(types(queued), (std::vector{EventType::CLEANUP, EventType::CLEANUP}));
  EXPECT_EQ(queued[0]->args().trans, nullptr);
  EXPECT_EQ(queued[1]->args().trans, nullptr);
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(CalibrationTest, NoScannerObjectEndsTheJobAfterItsFirstLine) {
  // This takes away the scanner that SetUp made. The error then leaves the handler before anything
  // is stored, and no follow-up event is queued, not even CLEANUP.
  shared_state::set_scanner(nullptr);
  auto trans = job();
  EXPECT_ANY_THROW(run_direct<OnCalibrate>(with(trans)));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO Starting calibration"});
  EXPECT_EQ(trans->results, "");
  EXPECT_TRUE(drain().empty());
}

TEST_F(CalibrationTest, TheReportCarriesTheScoresAndTheReviseMatrix) {
  service->on("POST", kReportPath, Reply::status_only(200));
  // The path is relative and so lies in the test's working directory, where the handler picks the
  // file up for the archive.
  write_file(config::CALIBRATION_OUTPUT, "[revise]\nm=1\n");
  auto trans = job();
  trans->results = json::array({std::vector<double>(16, 0.5), std::string(config::CALIBRATION_OUTPUT)});

  run_direct<OnCalibrated>(with(trans));

  auto reports = requests_to(kReportPath);
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_TRUE(reports[0].part("errors"));
  EXPECT_EQ(json::parse(reports[0].part("errors")->data), (json{{"scores", std::vector<double>(16, 0.5)}}));
  const auto* images = reports[0].part("images");
  ASSERT_TRUE(images);
  EXPECT_EQ(images->filename, "images.zip");
  // The received bytes go to disk because zip_entries needs a file. They are put beside tmp and
  // not inside it, as tmp must be empty for the check below.
  write_file(dir / "images.zip", images->data);
  EXPECT_EQ(zip_entries(dir / "images.zip"), std::vector<std::string>{"icp_revise.ini"});
  EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the report archive is gone after the report";
  EXPECT_TRUE(log.lines().empty());
  auto queued = drain();
  ASSERT_EQ(types(queued), std::vector{EventType::CLEANUP});
  EXPECT_EQ(queued[0]->args().trans, trans);
}

TEST_F(CalibrationTest, ARefusedReportIsLoggedAndTheJobStillCleansUp) {
  service->on("POST", kReportPath, Reply::text(500, "no"));
  auto trans = job();
  // No file is written at the output path this time. The report is sent all the same, with an
  // archive that has no entries, and a failed calibration's three scores are enough to send one.
  trans->results = json::array({std::vector<double>(3, 0.1), std::string(config::CALIBRATION_OUTPUT)});

  run_direct<OnCalibrated>(with(trans));

  auto reports = requests_to(kReportPath);
  ASSERT_EQ(reports.size(), 1u);
  write_file(dir / "images.zip", reports[0].part("images")->data);
  EXPECT_TRUE(zip_entries(dir / "images.zip").empty()) << "no revise matrix was written";
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"WARNING Error: 500 no", "ERROR Failed to report calibration results"}));
  EXPECT_EQ(types(drain()), std::vector{EventType::CLEANUP});
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(CalibrationTest, ResultsThatAreNoPairEndTheReportStepWithNothingSent) {
  service->on("POST", kReportPath, Reply::status_only(200));
  // The results must be an array of exactly two elements. The inputs are a plain string, an array
  // whose only element is itself a pair, and an array of three.
  for (const json& results :
       {json(""), json::array({json::array({1, 2})}), json::array({json::array({1}), "a", "b"})}) {
    SCOPED_TRACE(results.dump());
    auto trans = job();
    trans->results = results;
    EXPECT_ANY_THROW(run_direct<OnCalibrated>(with(trans)));
    EXPECT_TRUE(drain().empty());
  }
  // The service would have answered 200, so the empty request list shows that the check comes
  // before any sending.
  EXPECT_TRUE(service->requests().empty());
}

// A dropped connection differs from a refusal with status 500: it ends the handler with an
// exception, so CLEANUP is not queued. The temporary archive has to be removed on this path too.
TEST_F(CalibrationTest, AFailingReportQueuesNothingAndLeavesNoArchive) {
  service->on("POST", kReportPath, Reply::drop());
  auto trans = job();
  trans->results = json::array({std::vector<double>(16, 0.5), std::string(config::CALIBRATION_OUTPUT)});
  EXPECT_ANY_THROW(run_direct<OnCalibrated>(with(trans)));
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

}  // namespace
}  // namespace zembra::events
