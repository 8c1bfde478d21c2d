// A system log that is slow, gone or full, and a `logger` child that takes
// nothing: the threads that log and the processes that write are never held,
// and every record or line lost is counted somewhere a person can read.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller/logging.h"
#include "core/log.h"
#include "support/temp_dir.h"
#include "syslog_peer.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ends_with;
using testing::FakeSyslog;
using testing::touch;
using testing::wait_for_file;

long ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// A daemon that takes records at 20 a second: 60 records, three times what
// the socket holds, cost the thread that logs them nothing, and all of them
// arrive, in order, by the time the program has finished its logging.
TEST(SlowLogTest, ASlowDaemonHoldsUpNoThreadAndGetsEveryRecordInOrder) {
  testing::TempDir dir;
  const fs::path sock = dir / "log.sock";
  FakeSyslog syslog(sock);
  const std::string path = testing::quiet_logger_path(dir);
  constexpr int kRecords = 60;
  pid_t pid = testing::start_child([&] {
    ::close(syslog.fd());
    ::setenv("PATH", path.c_str(), 1);
    controller::setup_logger(false, sock.string());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRecords; ++i) ZLOG_INFO("record {}", i);
    testing::write_file(dir / "logged", std::to_string(ms_since(start)));
    controller::finish_logging(20s);
    testing::write_file(dir / "finished", std::to_string(ms_since(start)));
  });
  std::vector<std::string> got;
  while (got.size() < kRecords) {
    std::this_thread::sleep_for(50ms);
    std::string d = syslog.next();
    if (d == "<nothing>") break;
    got.push_back(d);
  }
  const int status = testing::wait_child(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(fs::exists(dir / "logged"));
  EXPECT_LT(std::stol(testing::read_file(dir / "logged")), 1000) << "ms to log all records";
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) EXPECT_TRUE(ends_with(got[i], " - [root] record " + std::to_string(i))) << got[i];
  EXPECT_FALSE(syslog.next_now()) << "nothing was dropped, so nothing is reported";
  // The end waited for the queue to empty: its last record could go only
  // once the daemon had taken 50.
  EXPECT_GE(std::stol(testing::read_file(dir / "finished")), 2000);
}

// Records lost to a datagram the socket cannot take, or to a daemon that is
// gone, are counted, and the count reaches the daemon before the next record
// or, when none follows, as the program ends.
TEST(SlowLogTest, EveryLostRecordIsCountedWhateverLostIt) {
  struct Case {
    const char* name;
    bool daemon_gone;       // the daemon's socket goes away, and comes back
    std::size_t lost_size;  // of the record lost; beyond a datagram's limit unless the daemon is gone
    bool another_record;    // the program logs again, or ends
    const char* count;
  };
  const Case cases[] = {
      {"too large", false, 300000, true, "1 log records dropped as too large for the system log"},
      {"daemon gone", true, 10, true, "1 log records dropped while the system log took none"},
      {"daemon gone, then the end", true, 10, false, "1 log records dropped while the system log took none"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::TempDir dir;
    const fs::path sock = dir / "log.sock";
    auto daemon = std::make_unique<FakeSyslog>(sock);
    const std::string path = testing::quiet_logger_path(dir);
    pid_t pid = testing::start_child([&] {
      ::close(daemon->fd());
      ::setenv("PATH", path.c_str(), 1);
      controller::setup_logger(false, sock.string());
      ZLOG_INFO("before");
      wait_for_file(dir / "go");
      ZLOG_INFO("{}", std::string(tc.lost_size, 'x'));
      touch(dir / "lost");
      wait_for_file(dir / "back");
      if (tc.another_record) {
        ZLOG_INFO("next");
      } else {
        controller::finish_logging();
      }
      wait_for_file(dir / "seen");
    });
    EXPECT_TRUE(ends_with(daemon->next(), " - [root] before"));
    if (tc.daemon_gone) {
      daemon.reset();
      fs::remove(sock);
    }
    touch(dir / "go");
    ASSERT_TRUE(wait_for_file(dir / "lost"));
    if (tc.daemon_gone) daemon = std::make_unique<FakeSyslog>(sock);
    touch(dir / "back");
    const std::string notice = daemon->next();
    EXPECT_EQ(notice.rfind("<12>orvo_zembra[", 0), 0u) << notice;
    EXPECT_TRUE(ends_with(notice, ") - [root] " + std::string(tc.count))) << notice;
    if (tc.another_record) {
      EXPECT_TRUE(ends_with(daemon->next(), " - [root] next"));
    }
    touch(dir / "seen");
    EXPECT_TRUE(WIFEXITED(testing::wait_child(pid)));
    EXPECT_FALSE(daemon->next_now()) << "one count, once";
  }
}

// A daemon that takes nothing as the program ends: the end waits only the
// time it is given, and the count of what never went out goes to the
// standard error the program had before the set-up.
TEST(SlowLogTest, AtTheEndTheCountOfRecordsStillQueuedGoesToStandardError) {
  testing::TempDir dir;
  const fs::path sock = dir / "log.sock";
  FakeSyslog syslog(sock);
  const std::string path = testing::quiet_logger_path(dir);
  const fs::path err = dir / "stderr";
  constexpr int kRecords = 100;
  const int status = testing::in_child([&] {
    ::close(syslog.fd());
    FILE* f = std::fopen(err.c_str(), "w");
    ::dup2(::fileno(f), 2);
    ::setenv("PATH", path.c_str(), 1);
    controller::setup_logger(false, sock.string());
    for (int i = 0; i < kRecords; ++i) ZLOG_INFO("record {}", i);
    const auto start = std::chrono::steady_clock::now();
    controller::finish_logging(100ms);
    testing::write_file(dir / "finished", std::to_string(ms_since(start)));
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(std::stol(testing::read_file(dir / "finished")), 1000) << "ms to finish";
  int taken = 0;
  while (auto d = syslog.next_now()) {
    EXPECT_TRUE(ends_with(*d, " - [root] record " + std::to_string(taken))) << *d;
    ++taken;
  }
  EXPECT_GT(taken, 0);
  EXPECT_EQ(testing::read_file(err),
            "zembra: " + std::to_string(kRecords - taken) + " log records dropped while the system log took none\n");
}

// A daemon that takes nothing holds up the `logger` child, but never a
// process that writes to descriptors 1 and 2: it writes far more than the
// pipes hold and ends. Lines go on whole and in order; those that did not
// fit are counted in the log once the `logger` child takes lines again.
TEST(SlowLogTest, ALoggerChildThatTakesNothingHoldsUpNoWriter) {
  testing::TempDir dir;
  const fs::path sock = dir / "log.sock";
  FakeSyslog syslog(sock);
  const fs::path input = dir / "input";
  // It starts to read once told, or after 30 s whatever happens.
  testing::write_file(dir / "bin" / "logger", "#!/bin/sh\ni=0\nwhile [ ! -e '" + (dir / "go").string() +
                                                  "' ] && [ $i -lt 1500 ]; do sleep 0.02; i=$((i+1)); done\n"
                                                  "exec cat > '" +
                                                  input.string() + "'\n");
  fs::permissions(dir / "bin" / "logger", fs::perms::owner_all);
  const std::string path = (dir / "bin").string() + ":" + std::getenv("PATH");
  constexpr int kLines = 5000;  // 500 kB of 100-byte lines
  const std::string writer =
      "i=0; while [ $i -lt " + std::to_string(kLines) + " ]; do printf 'line %05d %088d\\n' $i 0; i=$((i+1)); done";
  pid_t pid = testing::start_child([&] {
    ::close(syslog.fd());
    ::setenv("PATH", path.c_str(), 1);
    controller::setup_logger(false, sock.string());
    const auto start = std::chrono::steady_clock::now();
    const int rc = std::system(writer.c_str());
    testing::write_file(dir / "written", std::to_string(rc) + " " + std::to_string(ms_since(start)));
    wait_for_file(dir / "seen", 30s);
  });
  if (!wait_for_file(dir / "written", 10s)) ::kill(pid, SIGKILL);
  ASSERT_TRUE(fs::exists(dir / "written")) << "the writer is held";
  EXPECT_EQ(testing::read_file(dir / "written").substr(0, 2), "0 ");
  touch(dir / "go");

  const std::string notice = syslog.next();
  const auto count = testing::count_before(notice, " lines of child output dropped while the system log took none");
  ASSERT_TRUE(count && notice.find(") - [root] " + std::to_string(*count) + " lines") != std::string::npos) << notice;
  const long dropped = *count;
  EXPECT_GT(dropped, 0);

  // Once the backlog is out, the `logger` child's input holds the rest.
  std::vector<std::string> lines;
  for (int i = 0; i < 500 && static_cast<long>(lines.size()) + dropped < kLines; ++i) {
    std::this_thread::sleep_for(10ms);
    lines.clear();
    const std::string text = testing::read_file(input);
    for (std::size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
      lines.push_back(text.substr(pos, end - pos));
    }
  }
  EXPECT_EQ(static_cast<long>(lines.size()) + dropped, kLines);
  int previous = -1;
  for (const std::string& line : lines) {
    ASSERT_TRUE(line.size() == 99 && line.rfind("line ", 0) == 0 && line[10] == ' ' &&
                line.find_first_not_of('0', 11) == std::string::npos)
        << "not a whole line: " << line;
    const int n = std::stoi(line.substr(5, 5));
    EXPECT_GT(n, previous);
    previous = n;
  }
  EXPECT_EQ(previous, kLines - 1) << "the newest lines are kept";
  touch(dir / "seen");
  EXPECT_TRUE(WIFEXITED(testing::wait_child(pid)));
}

// The threads of the set-up start before the controller blocks SIGTERM for
// its own watcher: they must never be the ones to take it, or it would end
// the process at once.
TEST(SlowLogTest, TheLoggingThreadsTakeNoSignal) {
  testing::TempDir dir;
  FakeSyslog syslog(dir / "log.sock");
  const std::string path = testing::quiet_logger_path(dir);
  const int status = testing::in_child([&] {
    ::setenv("PATH", path.c_str(), 1);
    controller::setup_logger(false, (dir / "log.sock").string());
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(200ms);
    sigset_t pending;
    ::sigpending(&pending);
    std::_Exit(sigismember(&pending, SIGTERM) ? 0 : 3);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace zembra
