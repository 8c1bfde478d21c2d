/*
 * Runs OnSendFeedback against a test cloud service and temporary directories, checking which files
 * go into the uploaded zip, what the form says and when crash reports are deleted. The fixture
 * redirects the handler's log, crash and archive paths and fixes the device values, so the
 * comments text can be compared byte for byte. Each test registers a reply for the feedback path,
 * runs the event with run_direct, then inspects the recorded request, the log and the files left
 * on disk.
 */
#include "events/on_send_feedback.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/shared_state.h"
#include "event_fixture.h"
#include "sim/fault_plan.h"

namespace zembra::events {
namespace {

namespace fs = std::filesystem;
using device::Fault;
using device::FaultPlan;
using evtest::CloudEventsTest;
using evtest::run_command;
using evtest::run_direct;
using evtest::zip_entries;
using testing::Reply;
using testing::write_file;

constexpr const char* kFeedbackPath = "/api/v1/feedbacks";

class OnSendFeedbackTest : public CloudEventsTest {
 protected:
  // The base SetUp runs first because the paths below are built from its dir. Only the two input
  // directories are created here; the archive itself is left for the event to write.
  void SetUp() override {
    CloudEventsTest::SetUp();
    log_dir = dir / "var-log";
    crash_dir = dir / "var-crash";
    archive = dir / "tmp" / "zembra_logs.zip";
    fs::create_directories(log_dir);
    fs::create_directories(crash_dir);
    // The order is log directory, crash directory, archive. The override outlives the fixture
    // object, which is why TearDown has to replace it.
    set_feedback_paths_for_testing({log_dir.string(), crash_dir.string(), archive.string()});
    // The Wi-Fi password is a recognisable marker: the first test searches the whole log for it.
    shared_state::set_scanner_settings("Lab scanner", "wifi-secret", std::string("Europe/Paris"));
    // These four values come back in comments(); changing one here means changing it there too.
    FaultPlan::instance().set("utils.get_model", Fault::returns("ZB-16"));
    FaultPlan::instance().set("utils.get_serial", Fault::returns("SN-77"));
    FaultPlan::instance().set("utils.get_soft_id", Fault::returns("soft-3"));
    FaultPlan::instance().set("utils.get_sw_version", Fault::returns("2.4.1"));
  }
  void TearDown() override {
    set_feedback_paths_for_testing({});
    CloudEventsTest::TearDown();
  }

  // The regular files of `d` in the order the directory lists them (ls -U
  // does not sort), full paths; links by their target when `follow`.
  static std::vector<std::string> listed(const fs::path& d, const std::string& prefix, bool follow = true) {
    std::vector<std::string> out;
    // The path is put between single quotes for the shell, so it must not contain a quote itself.
    std::string names = run_command("ls -U '" + d.string() + "'");
    std::size_t start = 0;
    // Cuts the output at newlines and relies on ls ending each name with one. For "a\nb\n" the
    // first pass takes "a" and moves start to 2, the second takes "b" and moves it to 4, the size,
    // which ends the loop.
    while (start < names.size()) {
      std::size_t end = names.find('\n', start);
      std::string name = names.substr(start, end - start);
      start = end + 1;
      // status looks through a link, so a link to a regular file counts and a dangling one does
      // not. symlink_status describes the link itself, so no link passes as a regular file.
      auto status = follow ? fs::status(d / name) : fs::symlink_status(d / name);
      // rfind with position 0 can only match at the start of the name, which makes it a
      // case-sensitive prefix test.
      if (name.rfind(prefix, 0) == 0 && fs::is_regular_file(status)) out.push_back((d / name).string());
    }
    return out;
  }
  // Builds the exact text of the form field, including the missing comma after the soft-id value,
  // since the tests compare whole strings.
  static std::string comments(const std::string& title) {
    return "[" + title + "]\nname: Lab scanner,\nmodel: ZB-16,\nserial: SN-77,\nsoft-id: soft-3\nversion: 2.4.1";
  }

  fs::path log_dir, crash_dir, archive;
};

TEST_F(OnSendFeedbackTest, SelectsByExactPrefixAndRemovesTheCrashReportsOnlyAfterAcceptance) {
  // Only "orvo.log" and "orvo_zembra.log.1" begin with "orvo"; the others have it later, in
  // another case, or not at all.
  for (const char* name : {"orvo.log", "orvo_zembra.log.1", "xorvo.log", "Orvo.log", "syslog"}) {
    write_file(log_dir / name, name);
  }
  // A matching name is not enough: this directory must be left out because it is no regular file.
  fs::create_directory(log_dir / "orvo_dir");
  write_file(dir / "elsewhere.log", "target");
  fs::create_symlink(dir / "elsewhere.log", log_dir / "orvo_link");
  fs::create_symlink(dir / "missing", log_dir / "orvo_dangling");
  for (const char* name : {"_usr_orvo_zembra.1000.crash", "_usr_orvo_zembra.0.crash", "_usr_bin_other.crash"}) {
    write_file(crash_dir / name, name);
  }
  write_file(dir / "secret", "not a crash report");
  // The name and the target would both qualify, so only the fact that it is a link can keep it
  // out.
  fs::create_symlink(dir / "secret", crash_dir / "_usr_orvo_zembra.planted.crash");
  // Both listings are taken before the first run, because the accepted run deletes the crash
  // reports and the expected archive order depends on them.
  const auto logs = listed(log_dir, "orvo");
  const auto crashes = listed(crash_dir, "_usr_orvo_zembra", false);
  // The three logs are the two matching files and orvo_link; the two crash reports are the .1000
  // and .0 files.
  ASSERT_EQ(logs.size(), 3u);
  ASSERT_EQ(crashes.size(), 2u);

  // The refused run has to come first: after the 204 the crash reports are gone and a second
  // upload could not contain them.
  for (int status : {500, 204}) {
    SCOPED_TRACE(status);
    service->on("POST", kFeedbackPath, Reply::status_only(status));
    service->clear_requests();

    run_direct<OnSendFeedback>();

    auto uploads = requests_to(kFeedbackPath);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].query, "apikey=testfeedbackapikey0123456789abcdefgh");
    ASSERT_TRUE(uploads[0].part("app"));
    EXPECT_EQ(uploads[0].part("app")->data, "ZB-16");
    EXPECT_EQ(uploads[0].part("comments")->data, comments("Auto Report"));
    const auto* part = uploads[0].part("logs");
    ASSERT_TRUE(part);
    // zip_entries reads from a file, so the received bytes are written out first.
    write_file(dir / "received.zip", part->data);
    std::vector<std::string> expected;
    // Entry names are full paths without the leading slash: "/x/orvo.log" is stored as
    // "x/orvo.log".
    for (const auto& p : logs) expected.push_back(p.substr(1));
    for (const auto& p : crashes) expected.push_back(p.substr(1));
    EXPECT_EQ(zip_entries(dir / "received.zip"), expected) << "logs first, each in listing order";
    EXPECT_TRUE(drain().empty());
    for (const auto& p : logs) EXPECT_TRUE(fs::exists(p)) << "log files are never removed";
  }
  // The 500 gives the error line, the 204 the success line, and the removals follow in listing
  // order.
  std::vector<std::string> expected_lines = {"ERROR Failed to send feedback\n", "INFO Success to send feedback\n"};
  for (const auto& p : crashes) {
    expected_lines.push_back("INFO Remove crash report: " + p + "\n");
    EXPECT_FALSE(fs::exists(p));
  }
  std::vector<std::string> lines;
  // Keeps only lines about feedback or crash reports, so other log output does not affect the
  // comparison.
  for (const auto& l : log.lines()) {
    if (l.find("feedback") != std::string::npos || l.find("crash report") != std::string::npos) lines.push_back(l);
  }
  // The refused upload kept every crash report for the second run.
  EXPECT_EQ(lines, expected_lines);
  EXPECT_TRUE(fs::exists(crash_dir / "_usr_bin_other.crash"));
  EXPECT_TRUE(fs::is_symlink(crash_dir / "_usr_orvo_zembra.planted.crash"))
      << "a planted link is neither sent nor removed";
  EXPECT_TRUE(fs::exists(archive)) << "the archive is left in place";
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("wifi-secret"), std::string::npos) << l;
}

// The title depends on crash reports alone: log files by themselves still give "Triggered Report".
// The form is sent even when nothing was selected, then without a logs part.
TEST_F(OnSendFeedbackTest, TitleAndArchiveFollowWhatWasSelected) {
  struct Case {
    const char* name;
    bool log_file, crash_file, stale_archive;
    const char* title;
  };
  const std::vector<Case> cases = {
      {"nothing: no archive, a stale one is not sent", false, false, true, "Triggered Report"},
      {"only log files", true, false, false, "Triggered Report"},
      {"only a crash report", false, true, false, "Auto Report"},
  };
  service->on("POST", kFeedbackPath, Reply::status_only(204));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty directories and no archive, so files of the case before cannot
    // be selected or sent.
    fs::remove_all(log_dir);
    fs::remove_all(crash_dir);
    fs::create_directories(log_dir);
    fs::create_directories(crash_dir);
    fs::remove(archive);
    if (c.log_file) write_file(log_dir / "orvo.log", "log");
    if (c.crash_file) write_file(crash_dir / "_usr_orvo_zembra.1.crash", "crash");
    if (c.stale_archive) write_file(archive, "old archive");
    service->clear_requests();

    run_direct<OnSendFeedback>();

    auto uploads = requests_to(kFeedbackPath);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].part("comments")->data, comments(c.title));
    EXPECT_EQ(uploads[0].part("logs") != nullptr, c.log_file || c.crash_file);
    if (c.stale_archive) {
      // With nothing selected the archive path is not written at all, so the old content must
      // survive.
      EXPECT_EQ(testing::read_file(archive), "old archive");
    }
    EXPECT_TRUE(fs::exists(log_dir / "orvo.log") == c.log_file);
    // Trivially true where no crash file was made; in the last case it shows the removal after the
    // 204.
    EXPECT_FALSE(fs::exists(crash_dir / "_usr_orvo_zembra.1.crash"));
  }
}

TEST_F(OnSendFeedbackTest, AMissingDirectoryCountsAsEmptyButOtherListingErrorsEscape) {
  service->on("POST", kFeedbackPath, Reply::status_only(204));
  fs::remove_all(crash_dir);  // a device that never crashed has none
  write_file(log_dir / "orvo.log", "log");

  run_direct<OnSendFeedback>();
  auto uploads = requests_to(kFeedbackPath);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].part("comments")->data, comments("Triggered Report"));

  fs::remove_all(log_dir);
  // A regular file at the directory's path makes the listing fail with an error other than "not
  // found", which is the kind that must escape.
  write_file(log_dir, "a file where the directory should be");
  service->clear_requests();
  EXPECT_THROW(run_direct<OnSendFeedback>(), fs::filesystem_error);
  // The listing happens before the upload, so the error leaves no request behind.
  EXPECT_TRUE(service->requests().empty());
}

// The archive holds logs and crash reports: it is the controller's own,
// owner-only file even when another user planted a link at its path.
TEST_F(OnSendFeedbackTest, ArchiveIsOwnerOnlyAndAPlantedLinkIsNotWrittenThrough) {
  service->on("POST", kFeedbackPath, Reply::status_only(204));
  write_file(log_dir / "orvo.log", "log line");
  write_file(dir / "victim", "someone else's");
  fs::create_directories(archive.parent_path());
  fs::create_symlink(dir / "victim", archive);

  run_direct<OnSendFeedback>();

  auto uploads = requests_to(kFeedbackPath);
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_TRUE(uploads[0].part("logs"));
  // The old link target is unchanged, which shows that the link was replaced and not followed.
  EXPECT_EQ(testing::read_file(dir / "victim"), "someone else's");
  // symlink_status would report a link as a link, so a surviving one could not pass for a regular
  // file.
  auto st = fs::symlink_status(archive);
  EXPECT_EQ(st.type(), fs::file_type::regular);
  EXPECT_EQ(st.permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(testing::read_file(archive), uploads[0].part("logs")->data);
}

// A dropped connection surfaces as an exception, unlike a refusal, which is logged. The removal
// comes after the upload and is never reached.
TEST_F(OnSendFeedbackTest, AFailingUploadKeepsEveryCrashReport) {
  service->on("POST", kFeedbackPath, Reply::drop());
  write_file(crash_dir / "_usr_orvo_zembra.1.crash", "crash");
  EXPECT_ANY_THROW(run_direct<OnSendFeedback>());
  EXPECT_TRUE(fs::exists(crash_dir / "_usr_orvo_zembra.1.crash"));
}

}  // namespace
}  // namespace zembra::events
