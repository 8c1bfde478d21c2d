/*
 * Checks how OnUploadFile sends a scan file and which event it queues next. An accepted upload
 * leads to FINISHED, a refused upload or a missing file to CANCEL, and a transfer that throws to
 * nothing. The transaction is the shared state: the tests set its paths and stopped flag before
 * the event and read cloud_file_path afterwards. Each test sets up its route before run_direct,
 * because the event sends its request during that call.
 */
#include "events/on_upload_file.h"

#include <gtest/gtest.h>

#include "event_fixture.h"

namespace zembra::events {
namespace {

using evtest::CloudEventsTest;
using evtest::run_direct;
using evtest::with;
using testing::RecordedRequest;
using testing::Reply;
using testing::write_file;

class OnUploadFileTest : public CloudEventsTest {
 protected:
  // Gives a transaction that is ready for upload, with its file really on disk. The file path is
  // relative, so it resolves against the current working directory.
  std::shared_ptr<ScanTransaction> uploadable() {
    auto trans = scan_trans("abc");
    trans->upload_url = service->base_url() + "/uploads/abc.qmf";
    trans->qmf_file_path = "output/abc.qmf";
    write_file("output/abc.qmf", "qmf0 scan bytes");
    return trans;
  }
};

TEST_F(OnUploadFileTest, AnAcceptedUploadHandsOnToTheFinishedReport) {
  service->on("PUT", "/uploads/abc.qmf", Reply::status_only(200));
  auto trans = uploadable();

  run_direct<OnUploadFile>(with(trans));

  auto uploads = requests_to("/uploads/abc.qmf");
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_TRUE(uploads[0].part("qmf")) << "a service URL gets the multipart upload";
  EXPECT_EQ(uploads[0].part("qmf")->data, "qmf0 scan bytes");
  // An accepted upload stores an empty string here, while a failed one leaves the field unset; the
  // failure tests rely on that difference.
  EXPECT_EQ(trans->cloud_file_path, "");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Start to upload result, url: " + *trans->upload_url,
                                                   "INFO Upload finished"}));
  auto queued = drain();
  ASSERT_EQ(types(queued), std::vector{EventType::FINISHED});
  EXPECT_EQ(queued[0]->args().trans, trans);
}

// The handler sets the flag while the request is being answered, so the stop falls between the
// start of the upload and the choice of the next event. The upload still counts as finished, but
// no FINISHED is queued.
TEST_F(OnUploadFileTest, AStopDuringTheUploadEndsTheEventAfterIt) {
  auto trans = uploadable();
  // Captures the shared pointer by value, so the route keeps the transaction alive as long as it
  // exists.
  service->on("PUT", "/uploads/abc.qmf", [trans](const RecordedRequest&) {
    trans->stopped = true;
    return Reply::status_only(200);
  });
  run_direct<OnUploadFile>(with(trans));
  EXPECT_EQ(trans->cloud_file_path, "");
  EXPECT_TRUE(log.contains("INFO", "Upload finished"));
  EXPECT_TRUE(drain().empty());
}

TEST_F(OnUploadFileTest, FailuresCancel) {
  // qmf_path may be unset, empty or point to a missing file. upload_tried tells whether a request
  // must reach the service.
  struct Case {
    const char* name;
    std::optional<std::string> qmf_path;
    bool stopped;
    bool upload_tried;
    std::string error;
  };
  // The second row shows that a stop does not silence a refusal: CANCEL is queued all the same,
  // while an accepted upload after a stop queues nothing.
  const std::vector<Case> cases = {
      {"refused", "output/abc.qmf", false, true, "Failed to upload file"},
      {"refused after a stop", "output/abc.qmf", true, true, "Failed to upload file"},
      {"scan file gone: nothing is sent", "output/gone.qmf", false, false, "Failed to upload file"},
      {"no scan file named", std::nullopt, false, false, "Could not upload file, file is missing"},
      {"empty scan file path", "", false, false, "Could not upload file, file is missing"},
  };
  service->on("PUT", "/uploads/abc.qmf", Reply::text(507, "full"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->clear_requests();
    log.clear();
    // uploadable() always writes output/abc.qmf; the path set after it decides whether the event
    // can find a file.
    auto trans = uploadable();
    trans->qmf_file_path = c.qmf_path;
    trans->stopped = c.stopped;

    run_direct<OnUploadFile>(with(trans));

    EXPECT_EQ(requests_to("/uploads/abc.qmf").size(), c.upload_tried ? 1u : 0u);
    EXPECT_TRUE(log.contains("ERROR", c.error));
    // The start line appears as soon as a path is named. For output/gone.qmf it is logged although
    // no request follows.
    EXPECT_EQ(log.any_contains("Start to upload result"), c.qmf_path.value_or("") != "");
    EXPECT_FALSE(trans->cloud_file_path);
    auto queued = drain();
    ASSERT_EQ(types(queued), std::vector{EventType::CANCEL});
    EXPECT_EQ(queued[0]->args().trans, trans);
  }
}

TEST_F(OnUploadFileTest, WithoutATransactionOnlyACancelWithoutOne) {
  // The cancel carries the null transaction on, so whatever handles it must accept null.
  run_direct<OnUploadFile>(with(nullptr));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR Transaction is null"});
  auto queued = drain();
  ASSERT_EQ(types(queued), std::vector{EventType::CANCEL});
  EXPECT_EQ(queued[0]->args().trans, nullptr);
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(OnUploadFileTest, AFailedTransferQueuesNoSuccessor) {
  // The exception leaves the event before it queues anything, so this event by itself neither
  // finishes nor cancels the transaction.
  service->on("PUT", "/uploads/abc.qmf", Reply::drop());
  auto trans = uploadable();
  EXPECT_ANY_THROW(run_direct<OnUploadFile>(with(trans)));
  EXPECT_FALSE(trans->cloud_file_path);
  EXPECT_TRUE(drain().empty());
}

}  // namespace
}  // namespace zembra::events
