/*
 * Checks OnScanned, which reports a finished capture to the service, saves and converts the
 * result, releases the scanner and schedules the follow-up work. The fixture leaves a capture in
 * the simulated scanner, and answer_report() scripts the reply while noting what had already
 * happened when the report arrived. The device journal then shows the order of the calls, and the
 * queue and delayed events show what was handed on. Refusals and failed saves end in a CANCEL with
 * the scanner released, whereas thrown errors leave the handler with nothing queued and no
 * release.
 */
#include "events/on_scanned.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cloud/errors.h"
#include "core/config.h"
#include "core/shared_state.h"
#include "device/scanner.h"
#include "device/utils.h"
#include "event_fixture.h"
#include "events/on_check_transaction.h"
#include "events/on_timeout.h"
#include "sim/fault_plan.h"

namespace zembra::events {
namespace {

namespace fs = std::filesystem;
using device::Fault;
using device::FaultPlan;
using evtest::CloudEventsTest;
using evtest::run_direct;
using evtest::with;
using testing::RecordedRequest;
using testing::Reply;

constexpr const char* kScannedPath = "/api/v1/scanners/dev-1/abc/scanned";

class OnScannedTest : public CloudEventsTest {
 protected:
  void SetUp() override {
    CloudEventsTest::SetUp();
    // A capture held by the scanner, as OnScan leaves it.
    ASSERT_TRUE(utils::init_scanner());
    // The order matters: the sensors are opened before the capture. The checks are fatal, as the
    // tests build on a held capture.
    ASSERT_TRUE(shared_state::get_scanner()->openSensors());
    ASSERT_TRUE(shared_state::get_scanner()->fastScan());
    FaultPlan::instance().clear_journal();
  }

  // Answers the report with `reply` and notes what the queue and the device
  // journal held when it arrived.
  void answer_report(Reply reply) {
    // The callback keeps its own copy of the reply, as it runs long after answer_report() has
    // returned. It also holds this, so it must not be called once the fixture is gone.
    service->on("POST", kScannedPath, [this, reply](const RecordedRequest&) {
      queue_at_report_ = types(queue_snapshot());
      journal_at_report_ = journal().size();
      return reply;
    });
  }
  // The queue is read by emptying it and pushing the same events back in order, so the handler
  // finds it unchanged after the report.
  std::vector<EventPtr> queue_snapshot() {
    auto events = drain();
    for (auto& e : events) queue->push_event(e);
    return events;
  }

  std::vector<EventType> queue_at_report_;
  // Starts at a value other than the expected 0, so a report that never arrived can't pass for one
  // that came before the scanner calls.
  std::size_t journal_at_report_ = 99;
};

TEST_F(OnScannedTest, ASuccessfulRunMakesTheFilesAndItsCallsInOrder) {
  answer_report(Reply::status_only(200));
  auto trans = scan_trans("abc");
  trans->stopped = true;  // processed like a running one
  // A watch event on either side of the timeout shows that removal goes by type through the whole
  // queue and does not stop at the first match.
  queue->push_event(std::make_shared<OnCheckTransaction>(with(trans)));
  queue->push_event(std::make_shared<OnTimeout>(with(trans)));
  queue->push_event(std::make_shared<OnCheckTransaction>(with(trans)));

  run_direct<OnScanned>(with(trans));

  EXPECT_TRUE(trans->scanned);
  EXPECT_EQ(queue_at_report_, std::vector{EventType::TIMEOUT}) << "watch events gone before the report";
  EXPECT_EQ(journal_at_report_, 0u) << "the report comes before any scanner call";
  EXPECT_EQ(trans->raw_file_path, "output/abc_raw.obj");
  EXPECT_EQ(trans->pc_file_path, "output/abc_raw.txt");
  EXPECT_EQ(trans->local_file_path, "output/abc.obj");
  EXPECT_EQ(trans->qmf_file_path, "output/abc.qmf");
  EXPECT_EQ(trans->zip_pc_file_path, "output/abc_pc.tar.bz2");
  // Each step works on the output of an earlier one: the saved mesh is reduced, the reduced mesh
  // converted, and the converted file hashed. The scanner is released last, since saveObj needs
  // its capture.
  EXPECT_EQ(journal(), (std::vector<std::string>{
                           "scanner.closeSensors()",
                           "scanner.saveObj(false, output/abc_raw.obj, output/abc_raw.txt)",
                           "utils.polygon_reduction(output/abc_raw.obj, output/abc.obj)",
                           "utils.convert_to_qmf(output/abc.obj, output/abc.qmf)",
                           "utils.md5_sum(output/abc.qmf)",
                           "utils.uninit_scanner()",
                       }));
  for (const char* f : {"output/abc_raw.obj", "output/abc_raw.txt", "output/abc.obj", "output/abc.qmf"}) {
    EXPECT_TRUE(fs::is_regular_file(f)) << f;
  }
  EXPECT_FALSE(fs::exists("output/abc_pc.tar.bz2")) << "the archive is the point-cloud job's";
  // Fatal, because the expected log line below dereferences the optional.
  ASSERT_TRUE(trans->file_md5);
  EXPECT_EQ(trans->file_md5, utils::md5_sum("output/abc.qmf"));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"INFO OBJ result save to output/abc_raw.obj, slim to output/abc.obj, qmf file: "
                                      "output/abc.qmf, md5: " +
                                          *trans->file_md5,
                                      "INFO PointCloud result save to output/abc_raw.txt"}));

  auto delayed = take_delayed();
  ASSERT_EQ(delayed.size(), 2u);
  EXPECT_EQ(delayed[0].event->type(), EventType::BG_HANDLE_PC);
  EXPECT_EQ(delayed[0].delay_millis, 5000);
  EXPECT_EQ(delayed[1].event->type(), EventType::BG_DELETE_QMF);
  // The constant is multiplied by 1000 to compare with a delay in milliseconds.
  EXPECT_EQ(delayed[1].delay_millis, config::URL_EXPIRED_TIME * 1000);
  auto queued = drain();
  // The timeout was queued before the run and is still first; UPLOAD_FILE is the one event the
  // handler added.
  EXPECT_EQ(types(queued), (std::vector{EventType::TIMEOUT, EventType::UPLOAD_FILE}));
  for (const auto& e : queued) EXPECT_EQ(e->args().trans, trans);
  for (const auto& d : delayed) EXPECT_EQ(d.event->args().trans, trans);
}

TEST_F(OnScannedTest, ARefusedReportOrAFailedSaveCancelsAndStillReleasesTheScanner) {
  struct Case {
    const char* name;
    Reply report;
    bool save_fails;
    std::vector<std::string> calls;
    bool paths_set;
    std::string line;
  };
  // The two cases stop at different depths. A refused report ends the run before any path is set
  // or file saved; a failed save comes after the paths are set, so paths_set tells them apart.
  // Both close the sensors and release the scanner.
  const std::vector<Case> cases = {
      {"report refused",
       Reply::text(409, "late"),
       false,
       {"scanner.closeSensors()", "utils.uninit_scanner()"},
       false,
       "ERROR Failed to report scanned event"},
      {"save fails",
       Reply::status_only(200),
       true,
       {"scanner.closeSensors()", "scanner.saveObj(false, output/abc_raw.obj, output/abc_raw.txt)",
        "utils.uninit_scanner()"},
       true,
       "ERROR Failed to save OBJ to output/abc_raw.obj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the reply for the same path anew, so the second case gets its 200 and not the 409 of
    // the first.
    answer_report(c.report);
    FaultPlan::instance().clear();
    if (c.save_fails) FaultPlan::instance().set("scanner.saveObj", Fault::fail());
    FaultPlan::instance().clear_journal();
    log.clear();
    auto trans = scan_trans("abc");

    run_direct<OnScanned>(with(trans));

    EXPECT_TRUE(trans->scanned);
    EXPECT_EQ(journal(), c.calls);
    EXPECT_EQ(trans->raw_file_path.has_value(), c.paths_set);
    EXPECT_EQ(trans->zip_pc_file_path.has_value(), c.paths_set);
    EXPECT_FALSE(trans->file_md5);
    // Drops the first six characters, "ERROR ", because contains() takes level and message apart.
    EXPECT_TRUE(log.contains("ERROR", c.line.substr(6)));
    auto queued = drain();
    ASSERT_EQ(types(queued), std::vector{EventType::CANCEL});
    EXPECT_EQ(queued[0]->args().trans, trans);
    EXPECT_TRUE(take_delayed().empty());
    EXPECT_TRUE(fs::is_empty("output"));
  }
}

TEST_F(OnScannedTest, ATransactionIdThatIsNoPlainFileNameWritesNoFileAndCancels) {
  // These ids change the report's path, so the reply is set as the default rather than for
  // kScannedPath.
  service->set_default([](const RecordedRequest&) { return Reply::status_only(200); });
  // The directory must exist, or a write through the second id would fail by itself and prove
  // nothing. As a file name, "../elsewhere/x" would give output/../elsewhere/x_raw.obj, and
  // "../escaped" would give escaped_raw.obj beside output; the checks after the loop look in both
  // places.
  fs::create_directories("elsewhere");
  for (const std::string tid : {"../escaped", "../elsewhere/x"}) {
    SCOPED_TRACE(tid);
    FaultPlan::instance().clear_journal();
    log.clear();
    auto trans = scan_trans(tid);

    run_direct<OnScanned>(with(trans));

    EXPECT_TRUE(trans->scanned);
    EXPECT_FALSE(trans->raw_file_path) << "no file is named by it";
    EXPECT_FALSE(trans->qmf_file_path);
    EXPECT_EQ(journal(), (std::vector<std::string>{"scanner.closeSensors()", "utils.uninit_scanner()"}));
    ASSERT_EQ(log.messages("ERROR").size(), 1u);
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(log.messages("ERROR")[0].rfind("Could not name the output files, transaction id: ", 0), 0u);
    auto queued = drain();
    ASSERT_EQ(types(queued), std::vector{EventType::CANCEL});
    EXPECT_EQ(queued[0]->args().trans, trans);
    EXPECT_TRUE(take_delayed().empty());
  }
  EXPECT_TRUE(fs::is_empty("output"));
  EXPECT_TRUE(fs::is_empty("elsewhere"));
  EXPECT_FALSE(fs::exists("escaped_raw.obj"));
}

TEST_F(OnScannedTest, WithoutATransactionOnlyACancelIsQueued) {
  run_direct<OnScanned>(with(nullptr));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR Transaction is null"});
  auto queued = drain();
  ASSERT_EQ(types(queued), std::vector{EventType::CANCEL});
  EXPECT_EQ(queued[0]->args().trans, nullptr);
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(service->requests().empty());
}

// The scanned flag is set before the report is sent, so it holds in each case, even where the
// report itself fails.
TEST_F(OnScannedTest, ErrorsLeaveTheRunWhereTheyArise) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> calls;  // made before the error
  };
  // The order of the cases counts: the second takes the scanner away, and the third has to create
  // it again before it can reach the mesh reduction.
  const std::vector<Case> cases = {
      {"report fails", [&] { answer_report(Reply::drop()); }, {}},
      {"no scanner object",
       [&] {
         answer_report(Reply::status_only(200));
         shared_state::set_scanner(nullptr);
       },
       {}},
      {"mesh reduction fails",
       [&] {
         answer_report(Reply::status_only(200));
         ASSERT_TRUE(utils::init_scanner());
         FaultPlan::instance().set("utils.polygon_reduction", Fault::raise("reduction failed"));
       },
       {"scanner.closeSensors()", "scanner.saveObj(false, output/abc_raw.obj, output/abc_raw.txt)",
        "utils.polygon_reduction(output/abc_raw.obj, output/abc.obj)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    service->clear_requests();
    // Cleared after arrange(), which may itself call the device, so the journal holds the
    // handler's calls alone.
    FaultPlan::instance().clear_journal();
    auto trans = scan_trans("abc");
    EXPECT_ANY_THROW(run_direct<OnScanned>(with(trans)));
    EXPECT_TRUE(trans->scanned);
    // One report per case, also where the reply is dropped: the service records the request before
    // it breaks the connection, and the handler does not try again.
    EXPECT_EQ(requests_to(kScannedPath).size(), 1u);
    // The release is skipped when an error is thrown, in contrast to the refused report and the
    // failed save, where the handler carries on to it.
    EXPECT_EQ(journal(), c.calls) << "no uninit_scanner after an error";
    EXPECT_TRUE(drain().empty());
    EXPECT_TRUE(take_delayed().empty());
  }
}

}  // namespace
}  // namespace zembra::events
