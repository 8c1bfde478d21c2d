#include "core/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/fault_injecting_env.h"
#include "support/temp_dir.h"

namespace zembra::file_io {
namespace {

namespace fs = std::filesystem;
using Op = FaultInjectingEnv::Op;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class FileIoTest : public ::testing::Test {
 protected:
  std::vector<std::string> names() const { return names_in(dir.path()); }
  TempDir dir;
  FaultInjectingEnv faults;
  ScopedEnv scoped{faults};
};

std::string text_of(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

fs::perms perms_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

TEST_F(FileIoTest, WholeWritesAndReadsGoOnAfterInterruptsAndShortTransfers) {
  const std::string text = text_of(10000);
  faults.limit_writes(999);
  faults.fail(Op::kWrite, 2, EINTR);
  UniqueFd fd;
  ASSERT_FALSE(create(dir / "f", fd));
  ASSERT_FALSE(write_all(fd, text));
  EXPECT_GT(faults.calls(Op::kWrite), 10) << "short writes";
  ASSERT_FALSE(close(fd));
  EXPECT_EQ(read_file(dir / "f"), text);

  UniqueFd in(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  faults.fail(Op::kRead, 1, EINTR);
  std::string buffer(6000, '\0');
  std::size_t count = 0;
  ASSERT_FALSE(read_all(in, buffer, count));
  EXPECT_EQ(count, 6000u);
  ASSERT_FALSE(read_all(in, buffer, count));
  EXPECT_EQ(count, 4000u) << "up to the end";
  EXPECT_EQ(buffer.substr(0, count), text.substr(6000));

  faults.fail(Op::kRead, 1, EIO);
  EXPECT_EQ(read_all(in, buffer, count), std::error_code(EIO, std::generic_category()));
}

// The temporary file is unnamed where the file system allows it, else a
// hidden name beside the target; either way the target stands as it was
// until the commit, and then the new file has the mode asked for.
TEST_F(FileIoTest, AtomicFileReplacesTheTargetOnlyWhenCommitted) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    FaultInjectingEnv env;
    if (named) env.refuse_unnamed_files();
    ScopedEnv in_place(env);
    write_file(dir / "victim", "someone else's");
    fs::create_symlink(dir / "victim", dir / "out");
    {
      AtomicFile file(dir / "out");
      file.write("new ");
      file.write("bytes");
      EXPECT_EQ(fs::symlink_status(dir / "out").type(), fs::file_type::symlink) << "untouched until the commit";
      const std::vector<std::string> during = names();
      if (named) {
        ASSERT_EQ(during.size(), 3u);
        const std::string& temp = during[0];
        EXPECT_EQ(temp.rfind(".out.", 0), 0u) << temp;
        EXPECT_TRUE(temp.ends_with(".tmp")) << temp;
        EXPECT_EQ(temp.size(), std::string(".out.").size() + 12 + 4) << temp;
      } else {
        EXPECT_EQ(during, (std::vector<std::string>{"out", "victim"}));
      }
      file.commit();
    }
    EXPECT_EQ(fs::symlink_status(dir / "out").type(), fs::file_type::regular) << "replaced, not followed";
    EXPECT_EQ(read_file(dir / "out"), "new bytes");
    EXPECT_EQ(perms_of(dir / "out"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(dir / "victim"), "someone else's");
    EXPECT_EQ(names(), (std::vector<std::string>{"out", "victim"}));
    fs::remove(dir / "out");
    fs::remove(dir / "victim");

    // The mode asked for, less the umask.
    const mode_t old_mask = ::umask(022);
    AtomicFile shared(dir / "shared", 0666);
    shared.commit();
    ::umask(old_mask);
    EXPECT_EQ(perms_of(dir / "shared"),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fs::remove(dir / "shared");
  }
}

// A target whose own name is as long as the file system allows: its
// temporary file's name, longer by its digits, is cut short to fit.
TEST_F(FileIoTest, AtomicFileTakesTheLongestNameTheFileSystemTakes) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    FaultInjectingEnv env;
    if (named) env.refuse_unnamed_files();
    ScopedEnv in_place(env);
    const std::string name(NAME_MAX, 'n');
    {
      AtomicFile file(dir / name);
      file.write("whole");
      file.commit();
    }
    EXPECT_EQ(read_file(dir / name), "whole");
    EXPECT_EQ(names(), std::vector<std::string>{name});
    fs::remove(dir / name);
  }
}

// A failed write, sync, naming, close or rename, or an error of the
// caller's before the commit: the real error, the step it was, no temporary
// file, the target as it was. A failed sync of the directory comes last,
// once the new file stands at the target.
TEST_F(FileIoTest, AtomicFileLeavesNothingBehindOnEveryWayOut) {
  using Step = CommitError::Step;
  struct Case {
    const char* name;
    Op op;
    int error;
    const char* message;
    Step step;
  };
  const Case cases[] = {
      {"write", Op::kWrite, EIO, "cannot write ", Step::kClose},
      {"sync", Op::kSync, EIO, "cannot sync ", Step::kSync},
      {"naming", Op::kLink, ENOSPC, "cannot replace ", Step::kRename},
      {"close", Op::kClose, ENOSPC, "cannot finish ", Step::kClose},
      {"rename", Op::kRename, EXDEV, "cannot replace ", Step::kRename},
      {"directory sync", Op::kSyncDirectory, EIO, "cannot sync the directory of ", Step::kSyncDirectory},
  };
  for (const bool named : {false, true}) {
    for (const Case& tc : cases) {
      if (named && tc.op == Op::kLink) continue;  // a named file has its name already
      SCOPED_TRACE(std::string(named ? "named, " : "unnamed, ") + tc.name);
      write_file(dir / "out", "old");
      FaultInjectingEnv env;
      if (named) env.refuse_unnamed_files();
      ScopedEnv in_place(env);
      env.fail(tc.op, 1, tc.error);
      try {
        AtomicFile file(dir / "out");
        file.write(text_of(100));
        file.commit();
        ADD_FAILURE() << "no error";
      } catch (const CommitError& e) {
        EXPECT_EQ(e.step, tc.step);
        EXPECT_EQ(e.code(), std::error_code(tc.error, std::generic_category()));
        EXPECT_EQ(std::string(e.what()), tc.message + (dir / "out").string() + ": " + e.code().message());
      } catch (const std::system_error& e) {
        EXPECT_EQ(tc.op, Op::kWrite) << e.what();
        EXPECT_EQ(std::string(e.what()), tc.message + (dir / "out").string() + ": " + e.code().message());
      }
      EXPECT_EQ(names(), std::vector<std::string>{"out"});
      EXPECT_EQ(read_file(dir / "out"), tc.op == Op::kSyncDirectory ? text_of(100) : "old");
    }
  }
  EXPECT_THROW(
      {
        AtomicFile file(dir / "out");
        file.write("half");
        throw std::bad_alloc();
      },
      std::bad_alloc);
  EXPECT_EQ(names(), std::vector<std::string>{"out"});

  faults.fail(Op::kOpen, 1, EMFILE);
  try {
    AtomicFile file(dir / "out");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot create " + (dir / "out").string() + ": " + e.code().message());
  }
  EXPECT_THROW(AtomicFile(dir / "missing" / "out"), std::system_error);
}

// A directory at the target is refused before anything is written, however
// the path is spelt, and is left as it is.
TEST_F(FileIoTest, AtomicFileRefusesADirectory) {
  fs::create_directory(dir / "d");
  write_file(dir / "d" / "inside", "x");
  for (const bool as_opened : {false, true}) {
    for (const fs::path& target : {dir / "d", fs::path((dir / "d").string() + "/")}) {
      SCOPED_TRACE(target.string());
      try {
        AtomicFile file(target, 0600, {.as_opened = as_opened});
        ADD_FAILURE() << "no error";
      } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot create " + target.string() + ": Is a directory");
      }
      EXPECT_EQ(names_in(dir / "d"), std::vector<std::string>{"inside"});
    }
  }
}

// What opening a path for writing does to it, done by an AtomicFile: a
// link is followed, a device and a FIFO written in place, a file of several
// links keeps them, a file replaced keeps its mode (and its owner, where
// the process may change owners).
TEST_F(FileIoTest, AsOpenedWritesThroughWhatStandsAtTheTarget) {
  const AtomicFile::Options as_opened{.as_opened = true};
  auto commit = [&](const fs::path& target, const std::string& text) {
    AtomicFile file(target, 0666, as_opened);
    file.write(text);
    file.commit();
  };
  // A link, to a file of mode 0600, through a relative link.
  fs::create_directory(dir / "real");
  write_file(dir / "real" / "scan", "old");
  fs::permissions(dir / "real" / "scan", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink("real/scan", dir / "first");
  fs::create_symlink("first", dir / "link");
  commit(dir / "link", "new");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(fs::is_symlink(dir / "first"));
  EXPECT_EQ(read_file(dir / "real" / "scan"), "new");
  EXPECT_EQ(perms_of(dir / "real" / "scan"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"scan"});

  // A link to nothing yet: the file is made where it points.
  fs::create_symlink("real/later", dir / "dangling");
  commit(dir / "dangling", "made");
  EXPECT_EQ(read_file(dir / "real" / "later"), "made");
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));

  // Modes beyond the usual one, and none of the umask's doing.
  fs::permissions(dir / "real" / "later", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const mode_t old_mask = ::umask(077);
  commit(dir / "real" / "later", "again");
  ::umask(old_mask);
  EXPECT_EQ(perms_of(dir / "real" / "later"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  // A file of two links: both names see the new bytes, written only at the
  // commit.
  write_file(dir / "one", "old");
  fs::create_hard_link(dir / "one", dir / "two");
  {
    AtomicFile file(dir / "one", 0666, as_opened);
    file.write(text_of(BufferedWriter::kBufferSize + 3));
    EXPECT_EQ(read_file(dir / "two"), "old");
    file.commit();
  }
  EXPECT_EQ(fs::hard_link_count(dir / "one"), 2u);
  EXPECT_EQ(read_file(dir / "two"), text_of(BufferedWriter::kBufferSize + 3));

  // The owner, where this process may give files away.
  if (::geteuid() == 0) {
    write_file(dir / "owned", "old");
    ASSERT_EQ(::chown((dir / "owned").c_str(), 1234, 5678), 0);
    commit(dir / "owned", "new");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "owned").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }

  // A character device, reached through a link: still the device.
  fs::create_symlink("/dev/null", dir / "null");
  commit(dir / "null", "into the void");
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_TRUE(fs::is_symlink(dir / "null"));

  // A FIFO: its reader gets the bytes as they are written.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] { got = read_file(dir / "fifo"); });
  commit(dir / "fifo", "through the pipe");
  reader.join();
  EXPECT_EQ(got, "through the pipe");
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));

  std::vector<std::string> expected{"dangling", "fifo", "first", "link", "null", "one", "real", "two"};
  if (::geteuid() == 0) expected.insert(expected.begin() + 6, "owned");
  EXPECT_EQ(names(), expected) << "no temporary file left";
}

// After a power cut at any point, the target is the old file or the new
// one, whole, and the new one once the commit returned; no temporary file
// is left.
TEST(AtomicFileCrash, TheTargetIsOldOrNewAndNewOnceCommitted) {
  const std::string old_text = "the previous configuration\n";
  const std::string new_text = text_of(3 * BufferedWriter::kBufferSize + 11);
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    TempDir dir;
    bool old_seen = false;
    bool new_seen = false;
    for_every_crash(
        [&] {
          fs::remove_all(dir / "d");
          write_file(dir / "d" / "conf", old_text);
        },
        [&] {
          if (named) dynamic_cast<CrashSimulatingEnv&>(env()).refuse_unnamed_files();
          AtomicFile file(dir / "d" / "conf");
          for (std::size_t at = 0; at < new_text.size(); at += BufferedWriter::kBufferSize) {
            file.write(std::string_view(new_text).substr(at, BufferedWriter::kBufferSize));
          }
          file.commit();
        },
        [&](const Crash& crash) {
          SCOPED_TRACE(crash.before_call);
          EXPECT_TRUE(crash.returned || crash.before_call != 0);
          EXPECT_EQ(names_in(dir / "d"), std::vector<std::string>{"conf"});
          const std::string now = read_file(dir / "d" / "conf");
          if (crash.returned) {
            EXPECT_EQ(now, new_text);
          } else {
            EXPECT_TRUE(now == old_text || now == new_text) << now.size() << " bytes";
          }
          old_seen |= now == old_text;
          new_seen |= now == new_text && !crash.returned;
        });
    EXPECT_TRUE(old_seen && new_seen) << "crashes on both sides of the directory's sync";
  }
}

// Without the sync a committed file may come back empty: its name reaches
// the disk with the next directory sync, its data need not.
TEST(AtomicFileCrash, AFileNotSyncedMayComeBackEmpty) {
  TempDir dir;
  CrashSimulatingEnv power;
  {
    ScopedEnv scoped(power);
    AtomicFile mesh(dir / "mesh.obj", 0644, {.sync = false});
    mesh.write("v 1 2 3\n");
    mesh.commit();
    AtomicFile scan(dir / "scan.qmf", 0644);
    scan.write("scan");
    scan.commit();
    power.crash();
  }
  EXPECT_EQ(read_file(dir / "mesh.obj"), "");
  EXPECT_EQ(read_file(dir / "scan.qmf"), "scan");
}

// Where the file system has no unnamed files, a process ended by SIGTERM,
// SIGINT or SIGHUP while it writes leaves no temporary file, and ends as
// that signal ends it. A signal it was started to ignore (nohup) stays
// ignored.
TEST(SignalTest, NamedTemporaryFilesGoOnTerminatingSignals) {
  struct Case {
    int sig;
    bool hangup_ignored;  // and sent first
  };
  for (const Case c : {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGHUP, false}, Case{SIGTERM, true}}) {
    SCOPED_TRACE(c.sig);
    TempDir dir;
    write_file(dir / "out", "old");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      if (c.hangup_ignored) ::signal(SIGHUP, SIG_IGN);
      FaultInjectingEnv env;
      env.refuse_unnamed_files();
      ScopedEnv scoped(env);
      remove_temporary_files_on_signals();
      AtomicFile file(dir / "out");
      file.write("half of it");
      const bool told = ::write(ready[1], "x", 1) == 1;
      for (int i = 0; told && i < 600; ++i) ::usleep(100000);
      ::_exit(3);
    }
    ::close(ready[1]);
    char x = 0;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(names_in(dir.path()).size(), 2u) << "the temporary file is there";
    if (c.hangup_ignored) ::kill(pid, SIGHUP);
    ::kill(pid, c.sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out"});
    EXPECT_EQ(read_file(dir / "out"), "old");
  }
}

TEST_F(FileIoTest, TempFileHasAnOwnNameAndGoesUnlessKept) {
  fs::path kept;
  {
    TempFile a(dir.path(), "tmp");
    TempFile b(dir.path(), "zembra_calib_", ".zip");
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().parent_path(), dir.path());
    EXPECT_EQ(b.path().filename().string().rfind("zembra_calib_", 0), 0u);
    EXPECT_TRUE(b.path().filename().string().ends_with(".zip"));
    EXPECT_EQ(fs::status(a.path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_FALSE(write_all(a.fd(), "kept"));
    ASSERT_FALSE(close(a.fd()));
    a.keep();
    kept = a.path();
  }
  EXPECT_EQ(names(), std::vector<std::string>{kept.filename().string()});
  EXPECT_EQ(read_file(kept), "kept");
}

TEST_F(FileIoTest, BufferedWriterWritesInLargeBlocksAndSeeks) {
  UniqueFd fd;
  ASSERT_FALSE(create(dir / "f", fd));
  std::string want;
  {
    BufferedWriter out(fd, "f");
    for (int i = 0; i < 30000; ++i) {
      const std::string line = "line " + std::to_string(i) + "\n";
      char* p = out.room(line.size());
      line.copy(p, line.size());
      out.advance(line.size());
      want += line;
    }
    const std::string big = text_of(BufferedWriter::kBufferSize + 7);
    out.append(big);
    want += big;
    EXPECT_EQ(out.tell(), want.size());
    out.seek(out.tell());
    const int writes = faults.calls(Op::kWrite);
    out.append("tail");
    want += "tail";
    EXPECT_EQ(faults.calls(Op::kWrite), writes) << "buffered";
    out.seek(5);
    out.append("LINE");
    want.replace(5, 4, "LINE");
    out.flush();
    EXPECT_LT(faults.calls(Op::kWrite), 10);
    EXPECT_THROW(out.room(BufferedWriter::kBufferSize + 1), std::length_error);
  }
  ASSERT_FALSE(close(fd));
  EXPECT_EQ(read_file(dir / "f"), want);

  ASSERT_FALSE(create(dir / "g", fd));
  BufferedWriter out(fd, "g");
  out.append("x");
  faults.fail(Op::kWrite, 1, ENOSPC);
  try {
    out.flush();
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_STREQ(e.what(), "cannot write g: No space left on device");
  }
}

// Small writes that straddle the end of the buffer fill it first: every
// write but the last is a whole buffer.
TEST_F(FileIoTest, BufferedWriterFillsTheBufferBeforeWritingIt) {
  UniqueFd fd;
  ASSERT_FALSE(create(dir / "f", fd));
  std::string want;
  {
    BufferedWriter out(fd, "f");
    const std::string piece = text_of(100000);
    for (int i = 0; i < 8; ++i) {
      out.append(piece);
      want += piece;
      EXPECT_EQ(faults.calls(Op::kWrite), static_cast<int>(want.size() / BufferedWriter::kBufferSize));
    }
    out.flush();
  }
  ASSERT_FALSE(close(fd));
  EXPECT_EQ(read_file(dir / "f"), want);
}

TEST_F(FileIoTest, CreateTruncatesAndWritesThrough) {
  write_file(dir / "target", "a longer old text");
  fs::create_symlink(dir / "target", dir / "link");
  UniqueFd fd;
  ASSERT_FALSE(create(dir / "link", fd));
  ASSERT_FALSE(write_all(fd, "new"));
  faults.fail(Op::kClose, 1, ENOSPC);
  EXPECT_EQ(close(fd), std::error_code(ENOSPC, std::generic_category()));
  EXPECT_FALSE(fd);
  EXPECT_EQ(read_file(dir / "target"), "new");
  EXPECT_EQ(create(dir / "missing" / "f", fd), std::error_code(ENOENT, std::generic_category()));
}

}  // namespace
}  // namespace zembra::file_io
