/*
 * Builds zip and tar.bz2 archives from files in a temporary directory and lets the system's unzip
 * and tar judge them, so these tools, and md5sum for the digest test, must be installed. Further
 * tests make the archiving fail through missing inputs, failed allocations, file errors and
 * simulated power cuts. In each of these the directory afterwards must hold no temporary file, and
 * an archive that stood there before must survive unless a whole new one replaced it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "command.h"
#include "core/fault_injecting_env.h"
#include "device/platform.h"
#include "device/utils.h"
#include "support/alloc_fault.h"
#include "support/temp_dir.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_command;
using testing::TempDir;
using testing::write_file;

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "logs" / "orvo.log", "line one\nline two\n");
    write_file(dir / "logs" / "orvo_calib.log", std::string(200000, 'x'));
    write_file(dir / "crash" / "_usr_orvo_zembra.0.crash", "crash dump");
  }
  TempDir dir;
};

TEST_F(ArchiveTest, ZipIsReadableByUnzipAndKeepsPathsUnlessJunked) {
  std::vector<std::string> files{(dir / "logs" / "orvo.log").string(),
                                 (dir / "crash" / "_usr_orvo_zembra.0.crash").string()};
  utils::zip_files((dir / "full.zip").string(), files);
  auto listing = run_command("unzip -Z1 " + (dir / "full.zip").string());
  ASSERT_EQ(listing.status, 0) << listing.output;
  // The zip stores an absolute path without its leading slash, so /tmp/a/orvo.log is listed as
  // tmp/a/orvo.log.
  std::string without_slash = (dir / "logs" / "orvo.log").string().substr(1);
  EXPECT_NE(listing.output.find(without_slash), std::string::npos) << listing.output;

  utils::zip_files((dir / "flat.zip").string(), files, true);
  listing = run_command("unzip -Z1 " + (dir / "flat.zip").string());
  // With the third argument true, entries carry bare file names in the order of the list.
  EXPECT_EQ(listing.output, "orvo.log\n_usr_orvo_zembra.0.crash\n");
  auto content = run_command("unzip -p " + (dir / "flat.zip").string() + " orvo.log");
  EXPECT_EQ(content.output, "line one\nline two\n");
  EXPECT_EQ(run_command("unzip -tq " + (dir / "flat.zip").string()).status, 0);
}

TEST_F(ArchiveTest, TarBz2IsReadableByTar) {
  std::string src = (dir / "logs" / "orvo_calib.log").string();
  std::string out = (dir / "pc.tar.bz2").string();
  utils::bzip_files(out, {src});
  auto listing = run_command("tar -tjf " + out);
  ASSERT_EQ(listing.status, 0) << listing.output;
  // The tar form stores the bare name without being asked to, unlike the zip form.
  EXPECT_EQ(listing.output, "orvo_calib.log\n");
  fs::create_directory(dir / "x");
  ASSERT_EQ(run_command("tar -xjf " + out + " -C " + (dir / "x").string()).status, 0);
  EXPECT_EQ(read_file(dir / "x" / "orvo_calib.log"), read_file(src));
}

TEST_F(ArchiveTest, MissingInputRaisesAndLeavesNoArchive) {
  std::string out = (dir / "broken.zip").string();
  // The missing file stands second, so the archive already has a valid first input and still must
  // not stay behind half done.
  std::vector<std::string> files{(dir / "logs" / "orvo.log").string(), (dir / "nope.log").string()};
  EXPECT_THROW(utils::zip_files(out, files), std::runtime_error);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_THROW(utils::bzip_files((dir / "b.tar.bz2").string(), {(dir / "nope.txt").string()}), std::runtime_error);
  EXPECT_FALSE(fs::exists(dir / "b.tar.bz2"));
}

TEST_F(ArchiveTest, FlatFormSkipsListedFilesThatDoNotExist) {
  std::string out = (dir / "report.zip").string();
  // The flat form differs in more than names: a missing file is skipped here, while without the
  // flag it raises, as the test above shows.
  utils::zip_files(out, {(dir / "logs" / "orvo.log").string(), (dir / "nope" / "serials.txt").string()}, true);
  EXPECT_EQ(run_command("unzip -Z1 " + out).output, "orvo.log\n");
  utils::zip_files(out, {(dir / "nope.txt").string()}, true);
  ASSERT_TRUE(fs::is_regular_file(out));
  EXPECT_EQ(run_command("unzip -Z1 " + out).output, "Empty zipfile.\n") << "an archive without entries";
  // A listed directory still is no file to archive.
  EXPECT_THROW(utils::zip_files(out, {(dir / "logs").string()}, true), std::runtime_error);
}

// Whatever stands at the archive's path is replaced by a new owner-only file:
// a planted link's target and a planted file's permissions are not kept.
TEST_F(ArchiveTest, ArchivePathIsReplacedNeverWrittenThrough) {
  write_file(dir / "victim", "someone else's");
  // Read and write for the owner and for others, nothing for the group: a mode that differs from
  // the owner-only one expected of a new archive.
  const auto world_readable =
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read | fs::perms::others_write;
  fs::permissions(dir / "victim", world_readable);
  const std::vector<std::string> files{(dir / "logs" / "orvo.log").string()};
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  // Each entry puts something in the archive's way. The first link leads to an existing file, the
  // second to a name that must not come into being, and the last entry is a plain file with a wide
  // mode.
  const std::vector<Case> cases{
      {"link", [&](const fs::path& at) { fs::create_symlink(dir / "victim", at); }},
      {"dangling_link", [&](const fs::path& at) { fs::create_symlink(dir / "created-through-link", at); }},
      {"world_writable_file",
       [&](const fs::path& at) {
         write_file(at, "old");
         fs::permissions(at, world_readable);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (bool bz2 : {false, true}) {
      const fs::path out = dir / (std::string(tc.name) + (bz2 ? ".tar.bz2" : ".zip"));
      tc.plant(out);
      if (bz2) {
        utils::bzip_files(out.string(), files);
      } else {
        utils::zip_files(out.string(), files);
      }
      // Looks at the path itself without following a link, so a link left in place would not pass
      // as a regular file.
      auto st = fs::symlink_status(out);
      EXPECT_EQ(st.type(), fs::file_type::regular);
      EXPECT_EQ(st.permissions(), fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(run_command((bz2 ? "tar -tjf " : "unzip -tq ") + out.string()).status, 0);
    }
  }
  EXPECT_EQ(read_file(dir / "victim"), "someone else's");
  EXPECT_EQ(fs::status(dir / "victim").permissions(), world_readable);
  EXPECT_FALSE(fs::exists(dir / "created-through-link"));
  // Temporary files are recognised by a leading dot, so no name in the directory may start with
  // one.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << "a temporary file stayed: " << entry.path();
  }
}

// An archive that fails on its way, wherever an allocation fails (each one
// in turn), leaves no temporary file and the archive path as it was.
TEST_F(ArchiveTest, AFailedArchiveLeavesNoTemporaryFile) {
  const std::vector<std::string> files{(dir / "logs" / "orvo.log").string(),
                                       (dir / "logs" / "orvo_calib.log").string()};
  fs::create_directory(dir / "out");
  for (bool bz2 : {false, true}) {
    SCOPED_TRACE(bz2 ? "tar.bz2" : "zip");
    const fs::path out = dir / "out" / (bz2 ? "pc.tar.bz2" : "logs.zip");
    bool written = false;
    // Each round fails one allocation further on, until a round ends without reaching the failing
    // one. If archiving made 120 allocations, rounds 1 to 120 would fail and round 121 would write
    // the archive. The upper limit only keeps the loop finite.
    for (long nth = 1; !written && nth < 100000; ++nth) {
      bool failed = false;
      {
        // Lives in its own block so that the fault is gone before the test lists the directory,
        // which allocates as well.
        testing::FailingAllocation fault(nth);
        try {
          if (bz2) {
            utils::bzip_files(out.string(), files);
          } else {
            utils::zip_files(out.string(), files);
          }
        } catch (const std::bad_alloc&) {
        }
        failed = fault.failed();
      }
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(dir / "out")) names.push_back(entry.path().filename().string());
      if (failed) {
        // No archive was there before, so after a failure the directory must be empty.
        ASSERT_EQ(names, std::vector<std::string>{}) << "allocation " << nth;
      } else {
        ASSERT_EQ(names, std::vector<std::string>{out.filename().string()});
        written = true;
      }
    }
    EXPECT_TRUE(written);
    EXPECT_EQ(run_command((bz2 ? "tar -tjf " : "unzip -tq ") + out.string()).status, 0);
    // The next format must start from an empty directory too, since its checks count every name.
    fs::remove(out);
  }
}

// A read, write, close or rename that fails: the real error, no temporary
// file, and the archive that was there before still in place.
TEST_F(ArchiveTest, FileErrorsAreReportedAndLeaveTheArchiveAsItWas) {
  using Op = file_io::FaultInjectingEnv::Op;
  struct Case {
    const char* name;
    Op op;
    int error;
    const char* message;
  };
  // Each case names the operation that fails, the error it reports and how the message must begin.
  const Case cases[] = {
      {"read", Op::kRead, EIO, "cannot read "},
      {"write", Op::kWrite, EIO, "cannot "},
      {"close", Op::kClose, ENOSPC, "cannot finish "},
      {"rename", Op::kRename, EXDEV, "cannot replace "},
  };
  fs::create_directory(dir / "out");
  const std::vector<std::string> files{(dir / "logs" / "orvo_calib.log").string()};
  for (bool bz2 : {false, true}) {
    const fs::path out = dir / "out" / (bz2 ? "pc.tar.bz2" : "logs.zip");
    // Written once for all cases of a format, so each failure must leave it whole for the next.
    write_file(out, "the old archive");
    for (const Case& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (bz2 ? " tar.bz2" : " zip"));
      file_io::FaultInjectingEnv faults;
      file_io::ScopedEnv scoped(faults);
      faults.fail(tc.op, 1, tc.error);
      try {
        if (bz2) {
          utils::bzip_files(out.string(), files);
        } else {
          utils::zip_files(out.string(), files);
        }
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        // Searching only at position 0 makes this a test for a prefix. The end of the message must
        // be the system's text for the injected error, so a read failing with EIO must not be
        // reported with the error of some later cleanup step.
        EXPECT_EQ(what.rfind(tc.message, 0), 0u) << what;
        EXPECT_TRUE(what.ends_with(std::string(": ") + std::strerror(tc.error))) << what;
      }
      EXPECT_EQ(read_file(out), "the old archive");
      // Counts the directory's entries; the one allowed is the old archive.
      EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
    }
    fs::remove(out);
  }
}

// After a power cut at any call of the file layer, the archive is the one
// that was there before or the new one, whole (unzip and tar read it in
// full); the new one once the call returned.
TEST_F(ArchiveTest, AfterAPowerCutTheArchiveIsTheOldOneOrWhole) {
  const std::vector<std::string> files{(dir / "logs" / "orvo.log").string(),
                                       (dir / "logs" / "orvo_calib.log").string()};
  for (bool bz2 : {false, true}) {
    SCOPED_TRACE(bz2 ? "tar.bz2" : "zip");
    const fs::path out = dir / "out" / (bz2 ? "pc.tar.bz2" : "logs.zip");
    // The three functions set up the directory, write the archive and judge what a crash left
    // behind.
    file_io::for_every_crash(
        [&] {
          // Starts each run from the same state; write_file creates the missing directory again.
          fs::remove_all(dir / "out");
          write_file(out, "the old archive");
        },
        [&] {
          if (bz2) {
            utils::bzip_files(out.string(), files);
          } else {
            utils::zip_files(out.string(), files);
          }
        },
        [&](const file_io::Crash& crash) {
          SCOPED_TRACE(crash.before_call);
          EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
          // The old archive is acceptable only while the call had not returned. After a return the
          // check goes on and demands the new content.
          if (!crash.returned && read_file(out) == "the old archive") return;
          // Both commands print the contents of all entries in order, so a whole archive yields
          // the two files joined.
          EXPECT_EQ(run_command((bz2 ? "tar -xOjf " : "unzip -p ") + out.string()).output,
                    read_file(files[0]) + read_file(files[1]));
        });
  }
}

TEST_F(ArchiveTest, UnwritableArchivePathRaises) {
  EXPECT_THROW(utils::zip_files((dir / "no-such-dir" / "a.zip").string(), {(dir / "logs" / "orvo.log").string()}),
               std::runtime_error);
}

TEST_F(ArchiveTest, Md5MatchesMd5sumAndMissingFileGivesNone) {
  std::string path = (dir / "logs" / "orvo_calib.log").string();
  auto md5 = device::platform::md5_sum(path);
  ASSERT_TRUE(md5);
  auto ref = run_command("md5sum " + path);
  // md5sum prints 32 hex digits and then the file name, so only the digits are compared.
  EXPECT_EQ(*md5, ref.output.substr(0, 32));
  write_file(dir / "empty", "");
  // An empty file has a digest, that of zero bytes; only a missing file gives none.
  EXPECT_EQ(device::platform::md5_sum((dir / "empty").string()), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_FALSE(device::platform::md5_sum((dir / "missing").string()));
}

}  // namespace
}  // namespace zembra
