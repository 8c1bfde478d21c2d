// The built sensor_setup program: its exit status, its log on standard error
// and its table, once on this machine's real USB and once under umockdev-run.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sensor_layout.h"
#include "support/temp_dir.h"
#include "usb_records.h"

extern char** environ;

namespace zembra::sensor_setup {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedCwd;
using testing::TempDir;
using testing::write_file;

const fs::path kTable = "configs/configuration/configuration.ini";

struct Outcome {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs `argv` in the working directory with standard output and error in
// files; kills it after 30 s so a hang fails the test, not the CI run.
Outcome run_program(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);

  // An instrumented program behind umockdev's preload must not insist on
  // coming first in the library list.
  std::vector<std::string> env;
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      asan = entry + ":verify_asan_link_order=0";
    } else {
      env.push_back(entry);
    }
  }
  env.push_back(asan);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return {};
  }

  int wstatus = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << argv[0] << " did not end within 30 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Outcome outcome;
  outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  outcome.out = read_file("stdout.txt");
  outcome.err = read_file("stderr.txt");
  return outcome;
}

// "date time,ms " as the program's log pattern prints it.
bool has_timestamp(const std::string& text) {
  static constexpr std::string_view kMask = "dddd-dd-dd dd:dd:dd,ddd ";
  if (text.size() < kMask.size()) return false;
  for (std::size_t i = 0; i < kMask.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (kMask[i] == 'd' ? !digit : text[i] != kMask[i]) return false;
  }
  return true;
}

// The stderr lines without their time stamps, "LEVEL message"; fails on a
// line that is not "date time,ms LEVEL message" with level INFO or ERROR.
std::vector<std::string> log_lines(const std::string& err) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < err.size()) {
    std::size_t end = err.find('\n', pos);
    if (end == std::string::npos) end = err.size();
    std::string text = err.substr(pos, end - pos);
    std::string rest = has_timestamp(text) ? text.substr(24) : "";
    if (rest.rfind("INFO ", 0) == 0 || rest.rfind("ERROR ", 0) == 0) {
      out.push_back(rest);
    } else {
      ADD_FAILURE() << "not a log line: " << text;
    }
    pos = end + 1;
  }
  return out;
}

std::string layout_records(std::size_t sensors) {
  std::string records;
  for (int bus = 3; bus <= 17; bus += 2) records += testing::root_hub_record(bus);
  records += testing::usb_record(5, "3", 20, 0x05e3, 0x0608, true);
  for (std::size_t i = 0; i < sensors; ++i) {
    const auto& s = testing::kLayout[i];
    records += testing::usb_record(s.bus, std::to_string(s.port), s.address, testing::kSensorVid, testing::kSensorPid);
  }
  return records;
}

class SensorSetupProgramTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedCwd cwd{dir.path()};
};

TEST_F(SensorSetupProgramTest, RealUsbWithoutSensorsWritesNoTable) {
  Outcome o = run_program({SENSOR_SETUP_BIN});
  EXPECT_FALSE(fs::exists("configs"));
  EXPECT_EQ(o.out, "");
  auto lines = log_lines(o.err);
  if (o.status == 1) {
    // This machine has no sensors, or not sixteen of them.
    ASSERT_EQ(lines.size(), 2u) << o.err;
    EXPECT_EQ(lines[0].rfind("ERROR Device number does not enough, number of devices: ", 0), 0u);
    EXPECT_EQ(lines[1], "ERROR No enough devices");
  } else {
    // No USB subsystem or no access: one clear line, still no crash.
    EXPECT_EQ(o.status, 2) << o.err;
    ASSERT_EQ(lines.size(), 1u) << o.err;
    EXPECT_EQ(lines[0].rfind("ERROR Sensor URI table not written: libusb", 0), 0u) << lines[0];
  }
}

TEST_F(SensorSetupProgramTest, SixteenFakeSensorsGiveTheTable) {
  write_file("devices.umockdev", layout_records(16));
  fs::create_directories(kTable.parent_path());
  std::string old;  // longer than the new table: rewritten from its start
  for (int i = 0; i < 20; ++i) old += fmt::format("{} 1d27/0600@99/{}\n", i, i);
  write_file(kTable, old);

  Outcome o = run_program({"umockdev-run", "-d", "devices.umockdev", "--", SENSOR_SETUP_BIN});

  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(read_file(kTable), testing::kLayoutTable);
  auto lines = log_lines(o.err);
  ASSERT_EQ(lines.size(), 17u) << o.err;  // each record once
  EXPECT_EQ(lines[0], "INFO Generating uris:");
  EXPECT_EQ(lines[14], "INFO 13 1d27/0600@3/7");
}

TEST_F(SensorSetupProgramTest, FifteenFakeSensorsLeaveTheOldTable) {
  write_file("devices.umockdev", layout_records(15));
  fs::create_directories(kTable.parent_path());
  write_file(kTable, "old table\n");

  Outcome o = run_program({"umockdev-run", "-d", "devices.umockdev", "--", SENSOR_SETUP_BIN});

  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(read_file(kTable), "old table\n");
  EXPECT_EQ(log_lines(o.err), (std::vector<std::string>{"ERROR Device number does not enough, number of devices: 15",
                                                        "ERROR No enough devices"}));
}

}  // namespace
}  // namespace zembra::sensor_setup
