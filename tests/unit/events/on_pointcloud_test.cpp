/*
 * Runs the OnPointcloud handler directly against a local test service and a real output directory,
 * and checks the archive it packs, the PUT that carries it and the removal of both files. Each
 * test gets a transaction from with_point_cloud(), scripts the reply for the upload path, runs the
 * handler and then looks at the disk, the log and the queue. The reply callbacks double as hooks:
 * they change the disk while the upload is in progress, between packing and clean-up. No test
 * expects a follow-up event.
 */
#include "events/on_pointcloud.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "event_fixture.h"

namespace zembra::events {
namespace {

namespace fs = std::filesystem;
using evtest::CloudEventsTest;
using evtest::run_direct;
using evtest::with;
using testing::read_file;
using testing::RecordedRequest;
using testing::Reply;
using testing::write_file;

constexpr const char* kPointCloud = "1.000000 2.000000 3.000000 0.0000 1.0000 0.0000\n";

class OnPointcloudTest : public CloudEventsTest {
 protected:
  // Writes the text file but merely names the archive, so an archive found later was made by the
  // handler. The files are relative to the working directory, and a handler run removes them, so
  // each run needs a new call.
  std::shared_ptr<ScanTransaction> with_point_cloud(const std::string& url_path = "/pc/abc") {
    auto trans = scan_trans("abc");
    trans->pc_file_path = "output/abc_raw.txt";
    trans->zip_pc_file_path = "output/abc_pc.tar.bz2";
    trans->pc_upload_url = service->url_on("localhost", url_path);
    write_file("output/abc_raw.txt", kPointCloud);
    return trans;
  }
};

TEST_F(OnPointcloudTest, UploadsTheArchiveByRawPutAndRemovesBothFiles) {
  service->on("PUT", "/pc/abc", Reply::status_only(200), false);
  auto trans = with_point_cloud();
  trans->stopped = true;  // a transaction that has ended meanwhile

  run_direct<OnPointcloud>(with(trans));

  auto uploads = requests_to("/pc/abc");
  ASSERT_EQ(uploads.size(), 1u);
  // The upload goes to a URL held by the transaction, and the handler must not present the
  // device's client certificate there.
  EXPECT_FALSE(uploads[0].client_cert_presented);
  EXPECT_EQ(uploads[0].header("Content-type"), "");
  // The body is the archive itself: unpack it with tar.
  write_file(dir / "received.tar.bz2", uploads[0].body);
  fs::create_directory(dir / "unpacked");
  // Fatal on a non-zero status, because the read below needs the unpacked file. Unpacking proves
  // that the body is a valid bzip2 tar holding the text under its bare name, without the output/
  // prefix.
  ASSERT_EQ(
      std::system(
          ("tar -xjf '" + (dir / "received.tar.bz2").string() + "' -C '" + (dir / "unpacked").string() + "'").c_str()),
      0);
  EXPECT_EQ(read_file(dir / "unpacked" / "abc_raw.txt"), kPointCloud);

  EXPECT_FALSE(fs::exists("output/abc_raw.txt"));
  EXPECT_FALSE(fs::exists("output/abc_pc.tar.bz2"));
  // Compares the complete log, so one more or one fewer line from the handler fails here.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Start handle point cloud file",
                                                   "INFO Uploading point cloud file: output/abc_pc.tar.bz2",
                                                   "INFO Finish to upload point cloud file"}));
  EXPECT_TRUE(drain().empty());
}

TEST_F(OnPointcloudTest, ARefusedUploadIsOnlyLoggedAndBothFilesGoAllTheSame) {
  service->on("PUT", "/pc/abc", Reply::text(403, "expired"), false);
  run_direct<OnPointcloud>(with(with_point_cloud()));
  EXPECT_TRUE(log.contains("ERROR", "Failed to upload point cloud file"));
  EXPECT_FALSE(fs::exists("output/abc_raw.txt"));
  EXPECT_FALSE(fs::exists("output/abc_pc.tar.bz2"));
  EXPECT_TRUE(drain().empty());
}

TEST_F(OnPointcloudTest, AFileGoneAtRemovalTimeIsSkippedAndTheOtherStillGoes) {
  auto trans = with_point_cloud();
  // The callback runs once the archive has been sent, so the text file vanishes after packing and
  // before the handler's own removal.
  service->on(
      "PUT", "/pc/abc",
      [](const RecordedRequest&) {
        fs::remove("output/abc_raw.txt");  // someone else removed it meanwhile
        return Reply::status_only(200);
      },
      false);
  run_direct<OnPointcloud>(with(trans));
  EXPECT_FALSE(fs::exists("output/abc_pc.tar.bz2"));
  EXPECT_TRUE(log.contains("INFO", "Finish to upload point cloud file"));
}

TEST_F(OnPointcloudTest, ErrorsEndTheJobAndItsFilesGoAllTheSame) {
  // The point-cloud text cannot be removed: logged, and the archive goes.
  auto trans = with_point_cloud();
  // Set by hand here, so that the check after the run can see the handler clear it even though a
  // removal failed.
  trans->pc_job_pending = true;
  service->on(
      "PUT", "/pc/abc",
      [](const RecordedRequest&) {
        fs::remove("output/abc_raw.txt");
        // Puts a directory with an entry where the text file was. A plain, non-recursive remove
        // fails on that with an error, unlike a missing file, which counts as nothing to remove.
        write_file("output/abc_raw.txt/blocker", "a non-empty directory in its place");
        return Reply::status_only(200);
      },
      false);
  EXPECT_NO_THROW(run_direct<OnPointcloud>(with(trans)));
  EXPECT_FALSE(fs::exists("output/abc_pc.tar.bz2"));
  EXPECT_FALSE(trans->pc_job_pending) << "the clean-up of a cancelled transaction no longer waits for it";
  // The blocking directory is still there and would keep with_point_cloud() from writing a file of
  // that name.
  fs::remove_all("output");
  fs::create_directory("output");

  // No point-cloud text: no archive, no upload.
  auto missing = with_point_cloud();
  fs::remove("output/abc_raw.txt");
  // Forgets the upload of the first part, so that the empty request list below speaks for this run
  // alone.
  service->clear_requests();
  EXPECT_ANY_THROW(run_direct<OnPointcloud>(with(missing)));
  EXPECT_TRUE(service->requests().empty());
  EXPECT_FALSE(fs::exists("output/abc_pc.tar.bz2"));

  // The transfer fails, or there is no URL to send to: both files go.
  service->on("PUT", "/pc/abc", Reply::drop(), false);
  // Three ways to fail after packing: a valid URL whose connection is dropped, an empty URL and no
  // URL. Each must throw, yet leave neither file behind.
  for (std::optional<std::string> url : {std::optional<std::string>(service->url_on("localhost", "/pc/abc")),
                                         std::optional<std::string>(""), std::optional<std::string>()}) {
    SCOPED_TRACE(url.value_or("none"));
    // Made anew in each pass, since the pass before has removed the text file.
    auto trans = with_point_cloud();
    trans->pc_upload_url = url;
    EXPECT_ANY_THROW(run_direct<OnPointcloud>(with(trans)));
    EXPECT_FALSE(fs::exists("output/abc_raw.txt"));
    EXPECT_FALSE(fs::exists("output/abc_pc.tar.bz2"));
  }
  EXPECT_TRUE(drain().empty());
}

TEST_F(OnPointcloudTest, WithoutATransactionNothingHappens) {
  run_direct<OnPointcloud>(with(nullptr));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARNING Transaction is null"});
  EXPECT_TRUE(service->requests().empty());
}

}  // namespace
}  // namespace zembra::events
