#include "core/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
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

class FileIoTest : public ::testing::Test {
 protected:
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir dir;
  FaultInjectingEnv faults;
  ScopedEnv scoped{faults};
};

std::string text_of(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST_F(FileIoTest, WholeWritesAndReadsGoOnAfterInterruptsAndShortTransfers) {
  const std::string text = text_of(10000);
  faults.limit_writes(999);
  faults.fail(Op::kWrite, 2, EINTR);
  UniqueFd fd;
  ASSERT_FALSE(create(dir / "f", fd));
  ASSERT_FALSE(write_all(fd, text));
  ASSERT_FALSE(pwrite_all(fd, "XYZ", 3, 5000));
  EXPECT_GT(faults.calls(Op::kWrite), 10) << "short writes";
  ASSERT_FALSE(close(fd));
  std::string want = text;
  want.replace(5000, 3, "XYZ");
  EXPECT_EQ(read_file(dir / "f"), want);

  UniqueFd in(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  faults.fail(Op::kRead, 1, EINTR);
  std::string buffer(6000, '\0');
  std::size_t count = 0;
  ASSERT_FALSE(read_all(in, buffer, count));
  EXPECT_EQ(count, 6000u);
  ASSERT_FALSE(read_all(in, buffer, count));
  EXPECT_EQ(count, 4000u) << "up to the end";
  EXPECT_EQ(buffer.substr(0, count), want.substr(6000));

  faults.fail(Op::kRead, 1, EIO);
  EXPECT_EQ(read_all(in, buffer, count), std::error_code(EIO, std::generic_category()));
}

TEST_F(FileIoTest, AtomicFileReplacesTheTargetOnlyWhenCommitted) {
  write_file(dir / "victim", "someone else's");
  fs::create_symlink(dir / "victim", dir / "out");
  {
    AtomicFile file(dir / "out");
    file.write("new ");
    file.pwrite("N", 0);
    file.write("bytes");
    EXPECT_EQ(fs::symlink_status(dir / "out").type(), fs::file_type::symlink) << "untouched until the commit";
    ASSERT_EQ(names().size(), 3u);
    const std::string temp = names()[0];
    EXPECT_EQ(temp.rfind(".out.", 0), 0u) << temp;
    EXPECT_TRUE(temp.ends_with(".tmp")) << temp;
    EXPECT_EQ(temp.size(), std::string(".out.").size() + 12 + 4) << temp;
    file.commit();
  }
  EXPECT_EQ(fs::symlink_status(dir / "out").type(), fs::file_type::regular);
  EXPECT_EQ(read_file(dir / "out"), "New bytes");
  EXPECT_EQ(fs::status(dir / "out").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(dir / "victim"), "someone else's");
  EXPECT_EQ(names(), (std::vector<std::string>{"out", "victim"}));

  // The mode asked for, less the umask.
  const mode_t old_mask = ::umask(022);
  AtomicFile shared(dir / "shared", 0666);
  shared.commit();
  ::umask(old_mask);
  EXPECT_EQ(fs::status(dir / "shared").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// A failed write, close or rename, or an error of the caller's before the
// commit: the real error, no temporary file, the target as it was.
TEST_F(FileIoTest, AtomicFileLeavesNothingBehindOnEveryWayOut) {
  struct Case {
    const char* name;
    Op op;
    int error;
    const char* message;
  };
  const Case cases[] = {
      {"write", Op::kWrite, EIO, "cannot write "},
      {"close", Op::kClose, ENOSPC, "cannot finish "},
      {"rename", Op::kRename, EXDEV, "cannot replace "},
  };
  write_file(dir / "out", "old");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    faults.fail(tc.op, 1, tc.error);
    try {
      AtomicFile file(dir / "out");
      file.write(text_of(100));
      file.commit();
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::error_code(tc.error, std::generic_category()));
      EXPECT_EQ(std::string(e.what()), tc.message + (dir / "out").string() + ": " + e.code().message());
    }
    EXPECT_EQ(names(), std::vector<std::string>{"out"});
    EXPECT_EQ(read_file(dir / "out"), "old");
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
