// Whole chains on the real queue, from one OnIdle to the next: the scan
// transaction with the simulated scanner, the real encoder and device
// operations and the test HTTPS service, its failure rows, and the
// maintenance jobs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/config.h"
#include "core/deployment.h"
#include "core/shared_state.h"
#include "device/utils.h"
#include "event_fixture.h"
#include "events/on_idle.h"
#include "events/on_send_feedback.h"
#include "sim/fault_plan.h"
#include "unit/qmf/qmf_reader.h"

namespace zembra::events {
namespace {

namespace fs = std::filesystem;
using device::Fault;
using device::FaultPlan;
using evtest::CloudEventsTest;
using nlohmann::json;
using testing::RecordedRequest;
using testing::Reply;
using E = EventType;

class ScanFlowTest : public CloudEventsTest {
 protected:
  // The log and crash directories named here are not created, so the feedback job in the
  // maintenance test finds nothing to select and stays away from real device paths.
  void SetUp() override {
    CloudEventsTest::SetUp();
    set_feedback_paths_for_testing(
        {(dir / "no-log").string(), (dir / "no-crash").string(), (dir / "tmp" / "logs.zip").string()});
  }
  void TearDown() override {
    set_feedback_paths_for_testing({});
    CloudEventsTest::TearDown();
  }

  // The service as it answers a scan transaction `tid` that goes well.
  void serve_scan(const std::string& tid) {
    // Each route a scan needs is registered here with a good answer; failure tests call this first
    // and then replace single routes.
    const std::string d = "/api/v1/scanners/dev-1/";
    service->on("POST", d + "idle", Reply::json(200, {{"cmd", 2}, {"tid", tid}}));
    // The two upload URLs use different hosts on purpose. The scan file goes to the service's own
    // base URL and is sent as a multipart form, while the point cloud goes to "localhost" and is
    // sent as a raw PUT.
    service->on("POST", d + tid + "/wait_start",
                Reply::json(200, {{"upload_url", service->base_url() + "/uploads/" + tid + ".qmf"},
                                  {"pc_upload_url", service->url_on("localhost", "/uploads/" + tid + "_pc.tar.bz2")}}));
    service->on("POST", d + tid + "/scanned", Reply::status_only(200));
    service->on("POST", d + tid + "/finished", Reply::status_only(200));
    service->on("POST", d + tid + "/cancel", Reply::status_only(200));
    // The wildcard covers both the scan file and the point-cloud archive; a route for an exact
    // path can be put over it.
    service->on("PUT", "/uploads/*", Reply::status_only(200), false);
  }

  // Queues and runs one OnIdle, then plays the main loop up to the next one.
  EventPtr run_cycle(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // seen and loop_error belong to the fixture and are filled while the cycle runs, so they are
    // reset for tests that run several cycles.
    seen.clear();
    loop_error = nullptr;
    queue->push_event(std::make_shared<OnIdle>());
    // The opening OnIdle is fetched and executed here, outside run_until. That is why seen starts
    // with the event after it and its only IDLE is the one that closes the cycle.
    EventPtr first = queue->get_event(1);
    if (!first) return nullptr;
    first->execute();
    // Gives back the next IDLE event without executing it, or null if the cycle does not get that
    // far.
    return run_until(E::IDLE, limit);
  }

  // The record of the scan the cycle opened (its watch holds it).
  std::shared_ptr<ScanTransaction> record_of(const std::vector<evtest::DelayedPush>& delayed) {
    // Takes the first delayed event whose transaction is a ScanTransaction; the cast gives null
    // for other kinds and for events without one. The result is null when the cycle opened no
    // scan.
    for (const auto& d : delayed) {
      if (auto t = std::dynamic_pointer_cast<ScanTransaction>(d.event->args().trans)) return t;
    }
    return nullptr;
  }
  // Returns the first event of the type, or null, so callers must know that the cycle has
  // scheduled it.
  EventPtr delayed_of(const std::vector<evtest::DelayedPush>& delayed, EventType type) {
    for (const auto& d : delayed) {
      if (d.event->type() == type) return d.event;
    }
    return nullptr;
  }
};

// Counts the lines of a mesh file that start with the prefix. The callers pass "v " with its
// space, so that "vn" and "vt" lines are not counted as vertices.
std::size_t lines_starting(const fs::path& obj, const std::string& prefix) {
  std::ifstream in(obj);
  std::size_t n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
  return n;
}

TEST_F(ScanFlowTest, AWholeScanFromIdleToIdle) {
  serve_scan("abc");
  // The point-cloud job is normally delayed by 5000 ms. It is run within the cycle here, yet still
  // shows up in the delayed list with its delay.
  deliver_at_once({E::BG_HANDLE_PC});
  // The reduced mesh goes with the clean-up: keep a copy when the report
  // arrives, to compare with what the scan file holds.
  service->on("POST", "/api/v1/scanners/dev-1/abc/finished", [&](const RecordedRequest&) {
    // The handler runs while the finished step waits for its answer, which is before CLEANUP
    // deletes the reduced mesh.
    fs::copy_file("output/abc.obj", dir / "reduced.obj");
    return Reply::status_only(200);
  });

  ASSERT_TRUE(run_cycle()) << "no next idle cycle";
  ASSERT_FALSE(loop_error);
  // The position of BG_HANDLE_PC comes from the immediate delivery; the other events form the
  // chain in which each step queues the next.
  EXPECT_EQ(seen, (std::vector{E::WAIT_START, E::SCAN, E::SCANNED, E::BG_HANDLE_PC, E::UPLOAD_FILE, E::FINISHED,
                               E::CLEANUP, E::IDLE}));

  // Takes the recorded delayed pushes out of the fixture; the events are kept in this list and
  // executed by hand further down.
  auto delayed = take_delayed();
  ASSERT_EQ(delayed.size(), 4u);
  std::vector<std::pair<E, std::int64_t>> schedule;
  for (const auto& d : delayed) schedule.emplace_back(d.event->type(), d.delay_millis);
  EXPECT_EQ(schedule,
            (std::vector<std::pair<E, std::int64_t>>{
                {E::CHECK_TRANS, 5000}, {E::TIMEOUT, 360000}, {E::BG_HANDLE_PC, 5000}, {E::BG_DELETE_QMF, 900000}}));
  auto trans = record_of(delayed);
  ASSERT_TRUE(trans);
  EXPECT_TRUE(trans->scanned);
  EXPECT_TRUE(trans->stopped) << "closed by the clean-up";

  // The five files named by the transaction's tid.
  EXPECT_EQ(trans->raw_file_path, "output/abc_raw.obj");
  EXPECT_EQ(trans->pc_file_path, "output/abc_raw.txt");
  EXPECT_EQ(trans->local_file_path, "output/abc.obj");
  EXPECT_EQ(trans->qmf_file_path, "output/abc.qmf");
  EXPECT_EQ(trans->zip_pc_file_path, "output/abc_pc.tar.bz2");
  // Both meshes are removed by the clean-up, while the scan file stays until its own delayed
  // deletion.
  EXPECT_FALSE(fs::exists("output/abc_raw.obj"));
  EXPECT_FALSE(fs::exists("output/abc.obj"));

  // The reports, in order.
  std::vector<std::string> reports;
  // Keeps only scanner calls, so the uploads are left out. The prefix is 23 characters long, which
  // turns "/api/v1/scanners/dev-1/abc/scanned" into "abc/scanned". The exact list also proves that
  // no cancel was reported.
  for (const auto& r : service->requests()) {
    if (r.path.rfind("/api/v1/scanners/dev-1/", 0) == 0) reports.push_back(r.path.substr(23));
  }
  EXPECT_EQ(reports, (std::vector<std::string>{"idle", "abc/wait_start", "abc/scanned", "abc/finished"}));

  // The scan file decodes and is the one reported.
  const auto& s = deployment::get();
  // Decodes with the keys of the current deployment settings, the same source for every run, so
  // the test holds no key of its own.
  auto scan = testing::qmf::read_scan_file("output/abc.qmf", {s.qmf_aes_key1, s.qmf_aes_key2, s.qmf_xor_key});
  std::size_t vertices = 0, faces = 0;
  for (const auto& r : scan.decoded) {
    vertices += r.type == 'v';
    faces += r.type == 'f';
  }
  // The reduced mesh copied by the handler is the reference: each vertex and face in it must be in
  // the scan file.
  EXPECT_EQ(vertices, lines_starting(dir / "reduced.obj", "v "));
  EXPECT_EQ(faces, lines_starting(dir / "reduced.obj", "f "));
  // Without this, an empty mesh and an empty scan file would agree at zero.
  EXPECT_GT(faces, 0u);
  // md5sum prints the digest first, as 32 hex digits, followed by the file name, which is cut off.
  const std::string md5 = evtest::run_command("md5sum output/abc.qmf").substr(0, 32);
  auto finished = requests_to("/api/v1/scanners/dev-1/abc/finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].json()["md5"], md5);
  EXPECT_EQ(finished[0].json()["file"], "");
  auto upload = requests_to("/uploads/abc.qmf");
  ASSERT_EQ(upload.size(), 1u);
  ASSERT_TRUE(upload[0].part("qmf"));
  EXPECT_EQ(upload[0].part("qmf")->data, testing::read_file("output/abc.qmf"));

  // The point cloud went by a raw PUT, and both its files are gone.
  ASSERT_TRUE(eventually([&] { return !fs::exists("output/abc_raw.txt") && !fs::exists("output/abc_pc.tar.bz2"); }));
  auto pc = requests_to("/uploads/abc_pc.tar.bz2");
  ASSERT_EQ(pc.size(), 1u);
  // No form parts means that the archive was the request body itself; "BZh" is the signature at
  // the start of a bzip2 file.
  EXPECT_TRUE(pc[0].parts.empty());
  EXPECT_EQ(pc[0].body.substr(0, 3), "BZh");

  // The late watch and time-out find the transaction stopped; the deletion
  // removes the scan file once its offer ran out.
  log.clear();
  // In real use these two fire long after the scan. They are executed now, when the clean-up has
  // already set stopped, and may neither queue anything nor cancel.
  delayed_of(delayed, E::CHECK_TRANS)->execute();
  delayed_of(delayed, E::TIMEOUT)->execute();
  EXPECT_EQ(log.messages("INFO"), (std::vector<std::string>{"Skip to check, transaction is already stopped",
                                                            "Skip to check, transaction is already stopped"}));
  EXPECT_EQ(queue->event_count(), 0u);
  EventPtr deletion = delayed_of(delayed, E::BG_DELETE_QMF);
  deletion->execute();
  // The deletion may finish after execute() returns, so the test waits for the file to go.
  EXPECT_TRUE(eventually([] { return !fs::exists("output/abc.qmf"); }));
  // With the scan file gone nothing at all is left of the transaction, whichever step made the
  // file.
  EXPECT_TRUE(fs::is_empty("output"));
}

// Makes each step of a scan fail once and checks that every failure ends the same way: one cancel
// report, clean-up and the next idle, with no error reaching the main loop. The chain shows how
// far the scan got.
TEST_F(ScanFlowTest, FalseResultsEndInCancelCleanupAndTheNextIdle) {
  struct Case {
    const char* name;
    std::function<void(testing::TestCloudService&, const std::string& tid)> arrange;
    std::vector<E> chain;
  };
  // Both helpers return a function that is called later in the loop, so everything is captured by
  // value.
  auto fault = [](const char* call, Fault f) {
    return [call, f](testing::TestCloudService&, const std::string&) { FaultPlan::instance().set(call, f); };
  };
  auto reply = [](const char* step, const char* method, Reply r) {
    return [=](testing::TestCloudService& svc, const std::string& tid) {
      // A step that starts with a slash is an upload prefix: "/uploads/" with tid "t8" gives
      // "/uploads/t8.qmf". Any other step is a scanner call: "scanned" with "t6" gives
      // "/api/v1/scanners/dev-1/t6/scanned".
      std::string path =
          step[0] == '/' ? std::string(step) + tid + ".qmf" : "/api/v1/scanners/dev-1/" + tid + "/" + step;
      svc.on(method, path, r, step[0] != '/');
    };
  };
  // Each list is named after the last step that ran, which is the one that failed; CANCEL, CLEANUP
  // and IDLE follow it in each of them.
  const std::vector<E> at_wait = {E::WAIT_START, E::CANCEL, E::CLEANUP, E::IDLE};
  const std::vector<E> at_scan = {E::WAIT_START, E::SCAN, E::CANCEL, E::CLEANUP, E::IDLE};
  const std::vector<E> at_scanned = {E::WAIT_START, E::SCAN, E::SCANNED, E::CANCEL, E::CLEANUP, E::IDLE};
  const std::vector<E> at_upload = {E::WAIT_START, E::SCAN, E::SCANNED, E::UPLOAD_FILE, E::CANCEL, E::CLEANUP, E::IDLE};
  const std::vector<E> at_finished = {E::WAIT_START, E::SCAN,   E::SCANNED, E::UPLOAD_FILE,
                                      E::FINISHED,   E::CANCEL, E::CLEANUP, E::IDLE};
  const std::vector<Case> cases = {
      {"scanner does not come up", fault("utils.init_scanner", Fault::fail()), at_wait},
      {"start signal refused", reply("wait_start", "POST", Reply::text(500, "x")), at_wait},
      {"start signal without upload URL", reply("wait_start", "POST", Reply::json(200, json::object())), at_wait},
      {"sensors do not open", fault("scanner.openSensors", Fault::fail()), at_scan},
      {"capture fails", fault("scanner.fastScan", Fault::fail()), at_scan},
      {"scanned report refused", reply("scanned", "POST", Reply::text(500, "x")), at_scanned},
      {"save fails", fault("scanner.saveObj", Fault::fail()), at_scanned},
      {"scan file upload refused", reply("/uploads/", "PUT", Reply::text(500, "x")), at_upload},
      {"no digest", fault("utils.md5_sum", Fault::fail()), at_finished},
      {"finished report refused", reply("finished", "POST", Reply::text(500, "x")), at_finished},
      {"cancel report refused as well",
       [&](testing::TestCloudService& svc, const std::string& tid) {
         // Two replies are needed: the first refusal causes the cancel, the second refuses the
         // cancel report. The chain is the same as with an accepted report, so a refused one does
         // not hold up the clean-up.
         reply("scanned", "POST", Reply::text(500, "x"))(svc, tid);
         reply("cancel", "POST", Reply::text(500, "x"))(svc, tid);
       },
       at_scanned},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tid per row, "t1", "t2" and so on, keeps apart the files in output. The delayed
    // point-cloud job does not run here, so its input can stay behind from an earlier row.
    const std::string tid = fmt::format("t{}", ++n);
    FaultPlan::instance().clear();
    // The order counts: old routes go first, then the good answers are registered, and arrange
    // comes last so that its reply wins.
    service->clear_routes();
    service->clear_requests();
    serve_scan(tid);
    c.arrange(*service, tid);

    ASSERT_TRUE(run_cycle()) << "no next idle cycle";
    EXPECT_FALSE(loop_error);
    EXPECT_EQ(seen, c.chain);
    // Taking the delayed events also empties the record, so the next row cannot find this row's
    // transaction.
    auto trans = record_of(take_delayed());
    ASSERT_TRUE(trans);
    EXPECT_TRUE(trans->stopped);
    EXPECT_EQ(requests_to("/api/v1/scanners/dev-1/" + tid + "/cancel").size(), 1u);
    // A scan that failed before the capture may not have set these paths, so unset ones are
    // skipped.
    for (const auto& p : {trans->raw_file_path, trans->local_file_path}) {
      if (p) {
        EXPECT_FALSE(fs::exists(*p)) << *p;
      }
    }
    EXPECT_FALSE(shared_state::is_scanner_idling());
  }
}

// An error on a step's own thread is a refused step: the transaction is
// cancelled at once and polling resumes, not minutes later at its time-out.
TEST_F(ScanFlowTest, AnErrorOnAStepThreadCancelsTheTransactionAtOnce) {
  // These rows raise errors where the table above returns failures; the chains must nevertheless
  // look the same.
  struct Case {
    const char* name;
    std::function<void(testing::TestCloudService&, const std::string&)> arrange;
    std::vector<E> chain;
  };
  const std::vector<Case> cases = {
      {"start-signal poll dropped",
       [](testing::TestCloudService& svc, const std::string& tid) {
         svc.on("POST", "/api/v1/scanners/dev-1/" + tid + "/wait_start", Reply::drop());
       },
       {E::WAIT_START, E::CANCEL, E::CLEANUP, E::IDLE}},
      {"start-signal reply no JSON",
       [](testing::TestCloudService& svc, const std::string& tid) {
         svc.on("POST", "/api/v1/scanners/dev-1/" + tid + "/wait_start", Reply::text(200, "<html>"));
       },
       {E::WAIT_START, E::CANCEL, E::CLEANUP, E::IDLE}},
      {"capture throws",
       [](testing::TestCloudService&, const std::string&) {
         FaultPlan::instance().set("scanner.fastScan", Fault::raise("usb reset"));
       },
       {E::WAIT_START, E::SCAN, E::CANCEL, E::CLEANUP, E::IDLE}},
      {"closing the sensors throws",
       [](testing::TestCloudService&, const std::string&) {
         // The failed opening makes the step close the sensors again, and that call then throws.
         // Even an error during this closing must lead to the cancel.
         FaultPlan::instance().set("scanner.openSensors", Fault::fail());
         FaultPlan::instance().set("scanner.closeSensors", Fault::raise("usb gone"));
       },
       {E::WAIT_START, E::SCAN, E::CANCEL, E::CLEANUP, E::IDLE}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The prefix "e" keeps these transactions apart from the "t" ones of the test above.
    const std::string tid = fmt::format("e{}", ++n);
    FaultPlan::instance().clear();
    service->clear_routes();
    serve_scan(tid);
    c.arrange(*service, tid);

    // The limit of 5 seconds lies far below the time-out of 360000 ms, so the cycle can only pass
    // if the error itself triggers the cancel.
    EXPECT_TRUE(run_cycle(std::chrono::seconds(5))) << "polling resumes at once";
    EXPECT_EQ(seen, c.chain);
    auto trans = record_of(take_delayed());
    ASSERT_TRUE(trans);
    EXPECT_TRUE(trans->stopped);
    EXPECT_EQ(requests_to("/api/v1/scanners/dev-1/" + tid + "/cancel").size(), 1u);
  }
}

// Unlike the steps on their own threads, this one lets the exception through: no cancel is queued
// and the chain ends at SCANNED.
TEST_F(ScanFlowTest, AnErrorInTheScanResultReachesTheMainLoopAndTheTimeoutLeavesItAlone) {
  serve_scan("abc");
  // The raised error hits the mesh reduction, after the capture has succeeded and the scanned flag
  // is set.
  FaultPlan::instance().set("utils.polygon_reduction", Fault::raise("mesh broken"));
  EXPECT_FALSE(run_cycle());
  ASSERT_TRUE(loop_error) << "OnScanned runs on the main loop";
  EXPECT_EQ(seen, (std::vector{E::WAIT_START, E::SCAN, E::SCANNED}));
  EXPECT_EQ(queue->event_count(), 0u);
  auto delayed = take_delayed();
  log.clear();
  // The flag makes the time-out skip, so it does not cancel this transaction either and the queue
  // stays empty.
  delayed_of(delayed, E::TIMEOUT)->execute();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO Skip to check, scanning is finished"});
  EXPECT_EQ(queue->event_count(), 0u);
}

TEST_F(ScanFlowTest, AFailedScanFileUploadCancelsTheTransactionAndLeavesNoFile) {
  serve_scan("abc");
  // Registered after serve_scan, so this exact path takes the place of the wildcard for the scan
  // file only; the point cloud would still be accepted.
  service->on("PUT", "/uploads/abc.qmf", Reply::drop(), false);
  ASSERT_TRUE(run_cycle(std::chrono::seconds(5)));
  EXPECT_EQ(seen, (std::vector{E::WAIT_START, E::SCAN, E::SCANNED, E::UPLOAD_FILE, E::CANCEL, E::CLEANUP, E::IDLE}));
  EXPECT_EQ(requests_to("/api/v1/scanners/dev-1/abc/cancel").size(), 1u);
  // The scan file is checked too: after a cancel there is no finished offer, so it may not wait
  // for the delayed deletion.
  for (const char* f : {"output/abc_raw.obj", "output/abc.obj", "output/abc.qmf"}) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists("output/abc_raw.txt")) << "left to its point-cloud job, still to run";

  // That job runs later all the same and takes the point cloud with it.
  auto delayed = take_delayed();
  // Nothing delivered this job early, so it is still in the delayed list. It works on a
  // transaction that is already cancelled and must still remove its input and its archive.
  delayed_of(delayed, E::BG_HANDLE_PC)->execute();
  EXPECT_TRUE(eventually([] { return !fs::exists("output/abc_raw.txt") && !fs::exists("output/abc_pc.tar.bz2"); }));
}

// Each command of the idle reply starts its own short chain, and all of them must end in one
// CLEANUP and the next IDLE. report_path is null where the job reports nothing.
TEST_F(ScanFlowTest, MaintenanceJobsComeBackToIdle) {
  ASSERT_TRUE(utils::init_scanner());  // the calibration uses the scanner as it finds it
  struct Case {
    const char* name;
    json reply;
    const char* report_path;
    std::vector<E> chain;
  };
  // The cmd value picks the chain, for example 4 gives CALIB and 32 gives SEND_FEEDBACK. Settings
  // are applied without an event of their own, so that chain begins with CLEANUP.
  const std::vector<Case> cases = {
      {"calibration",
       {{"cmd", 4}, {"tid", "c-1"}},
       "/api/v1/scanners/dev-1/calibration/c-1/finished",
       {E::CALIB, E::CALIBED, E::CLEANUP, E::IDLE}},
      {"sensor test",
       {{"cmd", 16}, {"tid", "s-1"}},
       "/api/v1/scanners/dev-1/test_sensor/s-1/finished",
       {E::TEST, E::TESTED, E::CLEANUP, E::IDLE}},
      {"VPN",
       {{"cmd", 64},
        {"tid", "v-1"},
        {"host", "h"},
        {"username", "u"},
        {"password", "p"},
        {"openvpn_conf_url", nullptr}},
       "/api/v1/scanners/dev-1/connect_vpn/v-1/finished",
       {E::CONNECT_VPN, E::CLEANUP, E::IDLE}},
      {"logs", {{"cmd", 32}}, "/api/v1/feedbacks", {E::SEND_FEEDBACK, E::CLEANUP, E::IDLE}},
      {"settings", {{"cmd", 8}, {"settings", {{"name", "N"}, {"wifi_pwd", "W"}}}}, nullptr, {E::CLEANUP, E::IDLE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->clear_routes();
    service->clear_requests();
    service->on("POST", "/api/v1/scanners/dev-1/idle", Reply::json(200, c.reply));
    // Answers every path that has no route, so the rows need no routes for their reports. Feedback
    // gets a 204, the reply used for an accepted upload in its own tests.
    service->set_default(
        [](const RecordedRequest& r) { return Reply::status_only(r.path == "/api/v1/feedbacks" ? 204 : 200); });

    ASSERT_TRUE(run_cycle());
    EXPECT_FALSE(loop_error);
    EXPECT_EQ(seen, c.chain);
    if (c.report_path) {
      // Exactly one report per job: neither lost nor sent twice.
      EXPECT_EQ(requests_to(c.report_path).size(), 1u);
    }
  }
  // The settings row is the last one and has no report to check, so its effect is read from the
  // shared state.
  EXPECT_EQ(shared_state::get_scanner_settings().name, "N");
}

}  // namespace
}  // namespace zembra::events
